#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace kest {

// One launcher per user: the first start holds a lock and listens on a local socket beside it;
// a later start hands its arguments and working folder over and ends.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, Secondary, Unguarded };

  explicit SingleInstance(QString dir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock. Secondary means another launcher holds it; Unguarded means the guard could
  // not be set up and this launcher runs on its own.
  Role acquire();
  // Primary only: starts listening for later starts.
  void listen();
  // Secondary only: tells the running launcher about this start. Retries while the first one is
  // still setting up its socket.
  bool hand_over(const QStringList& args, const QString& working_dir);

 signals:
  void activated();

 private:
  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace kest
