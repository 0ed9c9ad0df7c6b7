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

bool Page::isOwnOrigin(const QUrl& url) {
  return url.scheme() == QLatin1String(app::kScheme) &&
         url.host() == QLatin1String(app::kOriginHost);
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (isOwnOrigin(url)) return true;
  // Frames may start empty; nothing else from outside is ever loaded.
  return !isMainFrame && (url.toString() == QLatin1String("about:blank") ||
                          url.toString() == QLatin1String("about:srcdoc"));
}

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
  page->setParent(view_);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // Drops land on the view's inner widgets; watch them all from here.
  qApp->installEventFilter(this);
}

void MainWindow::showMain() {
  show();
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::toggleMaximize() {
  if (isMaximized()) {
    showNormal();
  } else {
    showMaximized();
  }
}

void MainWindow::startDrag() {
  if (QWindow* handle = windowHandle()) handle->startSystemMove();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (handlers_.pageReady()) {
    event->ignore();
    handlers_.closeRequested();
    return;
  }
  event->accept();
  QApplication::exit(0);
}

namespace {

QStringList localPaths(const QMimeData* mime) {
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
  if (!widget || widget->window() != this) return false;
  if (type == QEvent::DragLeave) {
    if (dragPaths_.isEmpty()) return false;
    handlers_.fileDrag("leave", {}, {});
    dragPaths_.clear();
    return true;
  }
  auto* drop = static_cast<QDropEvent*>(event);
  const QStringList paths = localPaths(drop->mimeData());
  if (paths.isEmpty()) return false;  // not files: the page handles it
  const QPoint position = widget->mapTo(this, drop->position().toPoint());
  drop->acceptProposedAction();
  if (type == QEvent::DragEnter) {
    dragPaths_ = paths;
    handlers_.fileDrag("enter", paths, position);
  } else if (type == QEvent::DragMove) {
    handlers_.fileDrag("over", paths, position);
  } else {
    dragPaths_.clear();
    handlers_.fileDrag("drop", paths, position);
  }
  return true;
}

}  // namespace kest
