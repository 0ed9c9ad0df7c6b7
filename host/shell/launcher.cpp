#include "shell/launcher.h"

#include <QApplication>
#include <QFile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/stale_cleanup.h"
#include "shell/app_identity.h"
#include "shell/platform/platform.h"
#include "shell/scheme.h"

namespace kest {

namespace {

QString readResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("missing resource " + path.toStdString());
  return QString::fromUtf8(file.readAll());
}

QWebEngineScript documentScript(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

Launcher::Launcher(bool hidden)
    : hidden_(hidden),
      engine_{host_folders(process_env, QCoreApplication::applicationDirPath().toStdString(),
                           platform::resourceDir().toStdString())},
      windowState_(
          engine_.folders.config_dir
              ? QString::fromStdString((*engine_.folders.config_dir / "window-state.json").native())
              : QString()) {
  if (!QFile::exists(QStringLiteral(":/ui/index.html"))) {
    throw std::runtime_error("the page is missing from this build");
  }

  profile_ = new QWebEngineProfile(QStringLiteral("kestrel"), this);
  if (const auto& data = engine_.folders.data_dir) {
    profile_->setPersistentStoragePath(QString::fromStdString((*data / "webview").native()));
    profile_->setCachePath(QString::fromStdString((*data / "webview-cache").native()));
  }
  profile_->installUrlSchemeHandler(app::kScheme, new PageSchemeHandler(stash_, profile_));
  profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

  auto* page = new Page(profile_);
  page->scripts().insert(
      documentScript(QStringLiteral("qwebchannel"),
                     readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"))));
  page->scripts().insert(documentScript(QStringLiteral("kestrel-host"),
                                        readResource(QStringLiteral(":/shell/kestrel-host.js"))));

  MainWindow::Handlers handlers;
  handlers.pageReady = [this] { return state_.pageReady.load(); };
  handlers.closeRequested = [this] {
    broadcast(QStringLiteral("kest://close-requested"), nullptr);
  };
  handlers.fileDrag = [this](const char* kind, const QStringList& paths, QPoint position) {
    bridge::Json list = bridge::Json::array();
    for (const auto& path : paths) list.push_back(path.toStdString());
    broadcast(QStringLiteral("kest://file-drop"),
              {{"type", kind},
               {"paths", list},
               {"position", {{"x", position.x()}, {"y", position.y()}}}});
  };
  window_ = new MainWindow(page, std::move(handlers));
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  windowState_.restore(*window_);

  registerCommands(table_, *this);
  dispatcher_ = std::make_unique<bridge::Dispatcher>(table_);
  bridge_ = std::make_unique<bridge::Bridge>(*dispatcher_, stash_,
                                             [page] { return Page::isOwnOrigin(page->url()); });
  connect(page, &QWebEnginePage::loadStarted, bridge_.get(), &bridge::Bridge::reset);
  channel_.registerObject(QStringLiteral("kestrel"), bridge_.get());
  page->setWebChannel(&channel_);

  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { windowState_.save(*window_); });
}

Launcher::~Launcher() {
  // The page goes before the profile it was made from.
  delete window_;
}

void Launcher::start() {
  Tray::Handlers trayHandlers;
  trayHandlers.pageReady = [this] { return state_.pageReady.load(); };
  trayHandlers.showMain = [this] { window_->showMain(); };
  trayHandlers.broadcast = [this](const std::string& id) {
    broadcast(QStringLiteral("kest://tray"), id);
  };
  tray_ = std::make_unique<Tray>(QApplication::windowIcon(), std::move(trayHandlers));

  try {
    std::thread([] {
      std::error_code ec;
      const auto tmp = std::filesystem::temp_directory_path(ec);
      if (!ec) engine::removeStaleEngineDirs(tmp);
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }

  if (!hidden_) window_->showMain();
  QUrl start;
  start.setScheme(app::kScheme);
  start.setHost(app::kOriginHost);
  start.setPath(app::kStartPath);
  window_->view()->page()->load(start);
}

void Launcher::broadcast(const QString& event, const bridge::Json& payload) {
  bridge_->emitEvent(event, payload);
}

void Launcher::quit() {
  if (state_.running.killIfRunning()) {
    engine::waitUntilEmpty(state_.running, std::chrono::milliseconds(50),
                           std::chrono::milliseconds(3000));
  }
  QApplication::exit(0);
}

}  // namespace kest
