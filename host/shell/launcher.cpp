/*
 * Builds and wires the launcher process. The constructor resolves the folders and sets up a named
 * web profile whose scheme handler shares stash_ with the bridge. It injects the channel and host
 * scripts into the page and creates the main window, whose handlers turn close requests and file
 * drags into broadcasts. It then connects the page to the bridge over channel_. start() must
 * follow the constructor: it creates the tray, runs stale-file cleanup on a detached thread and
 * loads the start URL. Show and Hide events on the window set the bridge's status delay, and
 * quit() stops a running engine before leaving the event loop.
 */
#include "shell/launcher.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/stale_cleanup.h"
#include "shell/app_identity.h"
#include "shell/dev_service.h"
#include "shell/platform/platform.h"
#include "shell/scheme.h"

namespace kest {

namespace {

// A missing resource throws, so a build without either injected script fails while the launcher is
// being built instead of loading a page that lacks them.
QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("missing resource " + path.toStdString());
  return QString::fromUtf8(file.readAll());
}

// Injection at DocumentCreation in the main world puts the script's globals in place before the
// page's own code runs; subframes get none of them.
QWebEngineScript document_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

// The initialiser order follows the member order in the header, where engine_ comes before
// window_state_, so window_state_ can read the config folder. With no config folder it gets an
// empty path.
Launcher::Launcher(bool hidden)
    : hidden_(hidden),
      engine_{std::make_shared<const EngineContext>(EngineContext{
          host_folders(process_env, QCoreApplication::applicationDirPath().toStdString(),
                       platform::resource_dir().toStdString())})},
      window_state_(engine_->folders.config_dir
                        ? QString::fromStdString(
                              (*engine_->folders.config_dir / "window-state.json").native())
                        : QString()) {
  // Checked first, so a build without the page fails before any profile or window exists.
  if (!QFile::exists(QStringLiteral(":/ui/index.html"))) {
    throw std::runtime_error("the page is missing from this build");
  }

  // The profile is parented to the launcher and outlives window_. Without a data folder, its
  // storage and cache paths are left as Qt sets them.
  profile_ = new QWebEngineProfile(QStringLiteral("kestrel"), this);
  if (const auto& data = engine_->folders.data_dir) {
    profile_->setPersistentStoragePath(QString::fromStdString((*data / "webview").native()));
    profile_->setCachePath(QString::fromStdString((*data / "webview-cache").native()));
  }
  // The handler and the bridge are given the same stash_, so both work on one ByteStash.
  profile_->installUrlSchemeHandler(app::kScheme, new PageSchemeHandler(stash_, profile_));
  profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  // Page::createWindow also returns nullptr, so scripts get no new windows either way.
  profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

  auto* page = new Page(profile_);
  // The channel library is inserted before the host script; both are injected at document
  // creation.
  page->scripts().insert(
      document_script(QStringLiteral("qwebchannel"),
                      read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"))));
  page->scripts().insert(document_script(QStringLiteral("kestrel-host"),
                                         read_resource(QStringLiteral(":/shell/kestrel-host.js"))));
#ifdef KEST_DEV_BUILD
  // Tests point the page at their own local service; release builds keep the configured one.
  if (const auto port = dev::service_port(qgetenv(dev::kServicePortVariable).toStdString())) {
    page->scripts().insert(
        document_script(QStringLiteral("kestrel-service-port"),
                        QString::fromStdString(dev::service_port_script(*port))));
  }
#endif

  MainWindow::Handlers handlers;
  // The handlers read the shared atomic flag at call time, so they follow page_ready as it
  // changes.
  handlers.page_ready = [this] { return state_->page_ready.load(); };
  handlers.close_requested = [this] {
    broadcast(QStringLiteral("kest://close-requested"), nullptr);
  };
  // Example: kind "drop", one path "/a/b" and position (10, 20) broadcast
  // {"type":"drop","paths":["/a/b"],"position":{"x":10,"y":20}}.
  handlers.file_drag = [this](const char* kind, const QStringList& paths, QPoint position) {
    Json list = Json::array();
    for (const auto& path : paths) list.push_back(path.toStdString());
    broadcast(QStringLiteral("kest://file-drop"),
              {{"type", kind},
               {"paths", list},
               {"position", {{"x", position.x()}, {"y", position.y()}}}});
  };
  window_ = new MainWindow(page, std::move(handlers));
  // With delete-on-close off, closing only hides the window, and window_ stays valid until the
  // destructor deletes it.
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  // A saved place may lie on a screen since unplugged or made smaller.
  fit_to_screen(*window_, !window_state_.restore(*window_));
  // The filter lets the launcher see the window's Show and Hide events.
  window_->installEventFilter(this);

  // table_ is filled before the dispatcher is built over it.
  register_commands(table_, *this);
  dispatcher_ = std::make_unique<bridge::Dispatcher>(table_);
  // The check reads the page's current URL on each call, so it reflects whatever document is
  // loaded at that moment.
  bridge_ = std::make_unique<bridge::Bridge>(*dispatcher_, stash_,
                                             [page] { return Page::is_own_origin(page->url()); });
  // The bridge is reset at the start of every load, reloads included.
  connect(page, &QWebEnginePage::loadStarted, bridge_.get(), &bridge::Bridge::reset);
  connect(page, &QWebEnginePage::loadFinished, this, [this] { release_memory_soon(); });
  // "kestrel" is the name under which the page's channel sees the bridge object.
  channel_.registerObject(QStringLiteral("kestrel"), bridge_.get());
  page->setWebChannel(&channel_);

  // The window's place is saved on aboutToQuit, while window_ still exists.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { window_state_.save(*window_); });
}

// Deleting window_ deletes the view and the page parented to it. profile_, a QObject child, is
// deleted later by the base destructor.
Launcher::~Launcher() {
  // The page goes before the profile it was made from.
  delete window_;
}

void Launcher::start() {
  Tray::Handlers tray_handlers;
  tray_handlers.page_ready = [this] { return state_->page_ready.load(); };
  tray_handlers.show_main = [this] { window_->show_main(); };
  tray_handlers.broadcast = [this](const std::string& id) {
    broadcast(QStringLiteral("kest://tray"), id);
  };
  tray_ = std::make_unique<Tray>(QApplication::windowIcon(), std::move(tray_handlers));

  // The std::thread constructor throws std::system_error when no thread can start; rethrowing as
  // runtime_error lets main report a failed start.
  try {
    // The folders are copied into the lambda, so the detached thread does not depend on engine_.
    std::thread([folders = engine_->folders] {
      std::error_code ec;
      // The error_code overload means a missing temp directory skips only the engine-directory
      // sweep.
      const auto tmp = std::filesystem::temp_directory_path(ec);
      if (!ec) remove_stale_engine_dirs(tmp);
      remove_stale_temp_files(folders);
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }

  // A hidden start still loads the page, so the tray and the bridge work with no window shown.
  if (!hidden_) window_->show_main();
  QUrl start;
  start.setScheme(app::kScheme);
  start.setHost(app::kOriginHost);
  start.setPath(app::kStartPath);
  window_->view()->page()->load(start);
}

void Launcher::broadcast(const QString& event, const Json& payload) {
  bridge_->emit_event(event, payload);
}

bool Launcher::eventFilter(QObject* watched, QEvent* event) {
  // bridge_ is checked because the filter is installed before the bridge is created.
  if (watched == window_ && bridge_) {
    if (event->type() == QEvent::Hide) {
      // Hidden: status lines are held for kHiddenStatusDelay (1000 ms); on Show the delay goes
      // back to zero. Events are never consumed.
      bridge_->set_status_delay(kHiddenStatusDelay);
      release_memory_soon();
    } else if (event->type() == QEvent::Show) {
      bridge_->set_status_delay(std::chrono::milliseconds(0));
    }
  }
  return QObject::eventFilter(watched, event);
}

void Launcher::release_memory_soon() {
  // Parenting the timer to this drops the release if the launcher is destroyed within the 2
  // seconds.
  QTimer::singleShot(std::chrono::seconds(2), this, [] { platform::release_free_memory(); });
}

void Launcher::quit() {
  // The wait happens only when an engine was running. It is bounded by the 50 ms and 3000 ms
  // given, so exit follows even if the slot never empties.
  if (state_->running.kill_if_running()) {
    wait_until_empty(state_->running, std::chrono::milliseconds(50),
                     std::chrono::milliseconds(3000));
  }
  QApplication::exit(0);
}

}  // namespace kest
