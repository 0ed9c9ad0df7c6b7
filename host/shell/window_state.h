#pragma once

#include <QString>
#include <QWidget>

namespace kest {

// Remembers the main window's size, position and state across runs in the configuration folder
// (nowhere when the system names none, `file` then empty).
class WindowState {
 public:
  explicit WindowState(QString file) : file_(std::move(file)) {}
  void restore(QWidget& window) const;
  void save(const QWidget& window) const;

 private:
  QString file_;
};

}  // namespace kest
