#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <functional>

namespace kest {

// The page: only the launcher's own origin may be shown, and it opens no windows.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

  static bool is_own_origin(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// The frameless main window "main" holding the page.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  struct Handlers {
    std::function<bool()> page_ready;
    std::function<void()> close_requested;
    // Files dragged over the window: kind is "enter", "over", "drop" or "leave".
    std::function<void(const char* kind, const QStringList& paths, QPoint position)> file_drag;
  };

  MainWindow(Page* page, Handlers handlers);

  QWebEngineView* view() const { return view_; }

  // Show, un-minimise, focus.
  void show_main();
  void toggle_maximize();
  void start_drag();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWebEngineView* view_;
  Handlers handlers_;
  QStringList drag_paths_;
};

}  // namespace kest
