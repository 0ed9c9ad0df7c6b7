#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

namespace kest {

// Remembers the main window's size, position and state across runs in the configuration folder
// (nowhere when the system names none, `file` then empty).
class WindowState {
 public:
  explicit WindowState(QString file) : file_(std::move(file)) {}
  // Whether a saved geometry was put back.
  bool restore(QWidget& window) const;
  void save(const QWidget& window) const;

 private:
  QString file_;
};

// The window's frame moved and shrunk into a screen's available area, never below `minimum`: a
// frameless window must keep its own title bar on the screen to be grabbed at all. A frame larger
// than the area (the minimum on a small screen) keeps its top-left corner at the area's.
QRect fit_to_area(const QRect& frame, const QRect& available, const QSize& minimum);

// Fits the window to the screen it opens on; `centre` places a first-run window in the middle.
void fit_to_screen(QWidget& window, bool centre);

}  // namespace kest
