#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>

#include "shell/bridge/command.h"

namespace kest::bridge {

// Runs decoded calls where their command says: at once on the event-loop thread, on the worker
// pool, on the blocking pool, or through a dialog. Replies always come back on the event-loop
// thread.
class Dispatcher : public QObject {
  Q_OBJECT
 public:
  using Reply = std::function<void(Outcome)>;

  explicit Dispatcher(const CommandTable& table, QObject* parent = nullptr);
  ~Dispatcher() override;

  // Must be called on the event-loop thread.
  void dispatch(Call call, Reply reply);

 private:
  void run_on(QThreadPool& pool, const Command& command, Args args, Reply reply);

  const CommandTable& table_;
  // Owned, but left to the process's end when a task still runs as the dispatcher goes.
  QThreadPool* workers_;
  QThreadPool* blocking_;
};

}  // namespace kest::bridge
