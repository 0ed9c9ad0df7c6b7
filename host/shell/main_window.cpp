/*
 * Keeps the page on the launcher's own origin and hosts it in a frameless window. Page accepts
 * navigation only to its own scheme and host; subframes may also load about:blank or about:srcdoc,
 * and new windows are refused. MainWindow's close asks the page through its handlers once the page
 * is ready, and otherwise ends the app. An application-wide event filter turns drags of local
 * files over any widget of this window into enter, over, drop and leave calls, leaving other drags
 * to the page. drag_paths_ records that a file drag is under way, so a leave is reported only
 * after a file enter.
 */
#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QVBoxLayout>
#include <QWindow>

#include "shell/app_identity.h"

namespace kest {

bool Page::is_own_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(app::kScheme) &&
         url.host() == QLatin1String(app::kOriginHost);
}

// Main-frame loads of about:blank are refused too; only subframes may start empty.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_own_origin(url)) return true;
  // Frames may start empty; nothing else from outside is ever loaded.
  return !is_main_frame && (url.toString() == QLatin1String("about:blank") ||
                            url.toString() == QLatin1String("about:srcdoc"));
}

// Returning nullptr refuses every request for a new window or tab.
QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

MainWindow::MainWindow(Page* page, Handlers handlers)
    : view_(new QWebEngineView(this)), handlers_(std::move(handlers)) {
  setObjectName(QString::fromLatin1(app::kMainWindowLabel));
  setWindowTitle(QString::fromLatin1(app::kMainWindowTitle));
  setWindowFlag(Qt::FramelessWindowHint);
  setMinimumSize(app::kWindowMinWidth, app::kWindowMinHeight);
  resize(app::kWindowWidth, app::kWindowHeight);
  setAcceptDrops(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  view_->setPage(page);
  // Reparenting ties the page's lifetime to the view.
  page->setParent(view_);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // Drops land on the view's inner widgets; watch them all from here.
  qApp->installEventFilter(this);
}

void MainWindow::show_main() {
  show();
  // Only the minimised bit is cleared, so a maximised window comes back maximised.
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::toggle_maximize() {
  if (isMaximized()) {
    showNormal();
  } else {
    showMaximized();
  }
}

void MainWindow::start_drag() {
  // Before the window is first shown there is no native handle, and the call does nothing.
  if (QWindow* handle = windowHandle()) handle->startSystemMove();
}

// Once the page is ready, closing is vetoed and the page decides. Before that no page can answer,
// so the app exits, since it does not quit when its last window closes.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (handlers_.page_ready()) {
    event->ignore();
    handlers_.close_requested();
    return;
  }
  event->accept();
  QApplication::exit(0);
}

namespace {

// Non-local URLs are skipped; a null or URL-less payload gives an empty list.
QStringList local_paths(const QMimeData* mime) {
  QStringList paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop &&
      type != QEvent::DragLeave) {
    return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  // The filter sees events for every widget in the app; only those inside this window count.
  if (!widget || widget->window() != this) return false;
  if (type == QEvent::DragLeave) {
    // A leave with no remembered file drag is passed on untouched.
    if (drag_paths_.isEmpty()) return false;
    handlers_.file_drag("leave", {}, {});
    drag_paths_.clear();
    return true;
  }
  auto* drop = static_cast<QDropEvent*>(event);
  const QStringList paths = local_paths(drop->mimeData());
  // Drags without local files are not consumed, so the web view still receives them.
  if (paths.isEmpty()) return false;  // not files: the page handles it
  // Example: an inner widget at (0, 40) in the window with a drop at (5, 5) reports (5, 45).
  const QPoint position = widget->mapTo(this, drop->position().toPoint());
  // Accepting each enter and move keeps the drag allowed; returning true keeps the event from the
  // view.
  drop->acceptProposedAction();
  if (type == QEvent::DragEnter) {
    drag_paths_ = paths;
    handlers_.file_drag("enter", paths, position);
  } else if (type == QEvent::DragMove) {
    handlers_.file_drag("over", paths, position);
  } else {
    drag_paths_.clear();
    handlers_.file_drag("drop", paths, position);
  }
  return true;
}

}  // namespace kest
