#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>
#include <filesystem>
#include <mutex>

#include "engine/engine_ini.h"
#include "engine/game_launch.h"
#include "engine/map_store.h"
#include "engine/replays.h"
#include "engine/settings.h"
#include "engine/supervisor.h"
#include "shell/app_identity.h"
#include "shell/launcher.h"
#include "shell/platform/platform.h"
#include "shell/tray_menu.h"
#include "shell/updater.h"

namespace kest {

using bridge::Args;
using bridge::ArgSpec;
using bridge::ArgType;
using bridge::Command;
using bridge::CommandError;
using bridge::Exec;
using bridge::Json;
using bridge::Result;

namespace {

Command main(std::string name, std::vector<ArgSpec> args, bridge::SyncBody body) {
  return {std::move(name), std::move(args), Exec::Main, std::move(body), {}};
}

Command task(std::string name, std::vector<ArgSpec> args, Exec exec, bridge::SyncBody body) {
  return {std::move(name), std::move(args), exec, std::move(body), {}};
}

Command dialog(std::string name, std::vector<ArgSpec> args, bridge::AsyncBody body) {
  return {std::move(name), std::move(args), Exec::Dialog, {}, std::move(body)};
}

ArgSpec str(const char* key) { return {key, ArgType::String}; }
ArgSpec bytes(const char* key) { return {key, ArgType::ByteArray}; }

// Opens the native one-file or folder picker without blocking the event loop; `done` gets the
// chosen path, or nothing when the user cancels.
void pickPath(QWidget& parent, bool file, std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(&parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(file ? QFileDialog::ExistingFile : QFileDialog::Directory);
  if (!file) dialog->setOption(QFileDialog::ShowDirsOnly);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty()) {
      done(chosen.first().toStdString());
    } else {
      done(std::nullopt);
    }
  });
  dialog->open();
}

// A save dialog proposing `name` (its last component only); `done` gets the chosen path, or
// nothing when the user cancels.
void pickSavePath(QWidget& parent, const std::string& name,
                  std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(&parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->selectFile(QString::fromStdString(std::filesystem::path(name).filename().native()));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty()) {
      done(chosen.first().toStdString());
    } else {
      done(std::nullopt);
    }
  });
  dialog->open();
}

Result bytesOrNull(std::optional<ByteVector> bytes) {
  if (!bytes) return Json(nullptr);
  return std::move(*bytes);
}

// Engine runs report from threads of their own, which may outlive the bridge when the launcher
// quits; from then on their events are dropped.
class PageEvents : public EngineEvents {
 public:
  explicit PageEvents(Launcher& launcher) : launcher_(&launcher) {}
  void close() {
    std::lock_guard guard(lock_);
    launcher_ = nullptr;
  }
  void status(const std::string& line) override { send(QStringLiteral("kest://status"), line); }
  void exited(int code) override { send(QStringLiteral("kest://exit"), code); }

 private:
  void send(const QString& event, const Json& payload) {
    std::lock_guard guard(lock_);
    if (launcher_) launcher_->broadcast(event, payload);
  }
  std::mutex lock_;
  Launcher* launcher_;
};

}  // namespace

void registerCommands(bridge::CommandTable& table, Launcher& launcher) {
  auto& state = launcher.state();
  const auto nothing = [](auto fn) {
    return [fn](Args& args) -> Result {
      fn(args);
      return Json(nullptr);
    };
  };

  // Start-up and shutdown.
  table.add(main("kest_page_ready", {}, nothing([&state](Args&) { state.pageReady = true; })));
  table.add(main("kest_quit", {}, nothing([&launcher](Args&) { launcher.quit(); })));

  // Window, tray, notifications and autostart.
  table.add(main("kest_show", {}, nothing([&launcher](Args&) { launcher.window().showMain(); })));
  table.add(main("kest_hide", {}, nothing([&launcher](Args&) { launcher.window().hide(); })));
  table.add(main("kest_minimize", {},
                 nothing([&launcher](Args&) { launcher.window().showMinimized(); })));
  table.add(main("kest_toggle_maximize", {},
                 nothing([&launcher](Args&) { launcher.window().toggleMaximize(); })));
  table.add(
      main("kest_start_drag", {}, nothing([&launcher](Args&) { launcher.window().startDrag(); })));
  table.add(main("kest_attention", {{"urgent", ArgType::Boolean}}, nothing([&launcher](Args& a) {
                   const bool urgent = a.boolean("urgent");
                   if (urgent) launcher.window().showMain();
                   // 0 keeps asking until the window is activated; a duration asks once.
                   QApplication::alert(&launcher.window(), urgent ? 0 : 1500);
                 })));
  table.add(main("kest_notify", {str("title"), str("body")}, nothing([](Args& a) {
                   platform::notify(QString::fromStdString(a.str("title")),
                                    QString::fromStdString(a.str("body")));
                 })));
  table.add(main("kest_set_tray", {{"labels", ArgType::TrayLabels}}, nothing([&launcher](Args& a) {
                   if (Tray* tray = launcher.tray())
                     tray->setLabels(tray::Labels::fromJson(a.record("labels")));
                 })));
  table.add(main("kest_autostart", {{"enabled", ArgType::Boolean, true}}, [](Args& a) -> Result {
    if (const auto enabled = a.optBoolean("enabled")) {
      platform::setAutostart(*enabled, platform::installedProgram());
    }
    return Json(platform::autostartEnabled());
  }));
  table.add(main("kest_open_url", {str("url")}, nothing([](Args& a) {
                   const std::string& url = a.str("url");
                   if (!url.starts_with("http://") && !url.starts_with("https://")) {
                     throw CommandError("not a web address");
                   }
                   if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) {
                     throw CommandError("failed to open " + url);
                   }
                 })));

  // Self-update.
  table.add(task("kest_update_fetch", {}, Exec::Task, [&launcher](Args&) -> Result {
    const auto version = update::fetch(
        update::Config::fromBuild(), app::kVersion, platform::updateTarget().toStdString(),
        launcher.state(), [&launcher](std::uint64_t got, std::optional<std::uint64_t> total) {
          launcher.broadcast(QStringLiteral("kest://update-progress"),
                             {{"got", got}, {"total", total ? Json(*total) : Json()}});
        });
    return version ? Json(*version) : Json();
  }));
  table.add(main("kest_update_install", {}, nothing([&state](Args&) {
                   update::install(
                       update::Config::fromBuild(), state, [](const DownloadedUpdate& update) {
                         const QString program = platform::installedProgram();
                         platform::replaceProgram(
                             program, QByteArray(reinterpret_cast<const char*>(update.bytes.data()),
                                                 static_cast<qsizetype>(update.bytes.size())));
                         platform::startAfterExit(program);
                       });
                   // The new program waits for this one to end.
                   QApplication::exit(0);
                 })));

  // Engine and game folder.
  const EngineContext& engine = launcher.engine();
  table.add(dialog(
      "kest_configure", {str("kind")}, [&launcher, &engine](Args a, bridge::Completion done) {
        pickPath(
            launcher.window(), configure_picks_file(a.str("kind")),
            [&engine, kind = a.str("kind"), done](std::optional<std::string> picked) {
              done(bridge::outcomeOf([&] { return kest_configure_apply(engine, kind, picked); }));
            });
      }));
  table.add(main("kest_status", {}, [&engine](Args&) -> Result { return kest_status(engine); }));
  table.add(task("kest_detect_retail", {}, Exec::Pool,
                 [&engine](Args&) -> Result { return kest_detect_retail(engine); }));
  table.add(main("kest_set_retail", {str("path")},
                 [&engine](Args& a) -> Result { return kest_set_retail(engine, a.str("path")); }));
  table.add(task("kest_probe", {}, Exec::Pool,
                 [&engine](Args&) -> Result { return kest_probe(engine); }));
  table.add(main("kest_build_identity", {},
                 [&engine](Args&) -> Result { return kest_build_identity(engine); }));
  table.add(main("kest_read_settings", {}, [&engine](Args&) -> Result {
    return bytesOrNull(kest_read_settings(engine.folders, settings::load(engine.folders)));
  }));
  table.add(main("kest_write_settings", {bytes("bytes")}, nothing([&engine](Args& a) {
                   kest_write_settings(engine.folders, a.bytes("bytes"));
                 })));

  // Games, logs, replays and maps.
  auto events = std::make_shared<PageEvents>(launcher);
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &launcher, [events] { events->close(); });
  auto runtime = std::make_shared<EngineRuntime>(EngineRuntime{state.running, events});
  table.add(main("kest_spawn", {str("spawnIni"), str("scenario"), str("mapSha256"), str("gameId")},
                 nothing([&engine, runtime](Args& a) {
                   kest_spawn(engine, *runtime, a.str("spawnIni"), a.str("scenario"),
                              a.str("mapSha256"), a.str("gameId"));
                 })));
  table.add(
      main("kest_play", {}, nothing([&engine, runtime](Args&) { kest_play(engine, *runtime); })));
  table.add(main("kest_kill", {}, nothing([&state](Args&) { state.running.killIfRunning(); })));
  table.add(main(
      "kest_engine_log", {{"lines", ArgType::UnsignedInt}},
      [&engine](Args& a) -> Result { return kest_engine_log(engine.folders, a.uint("lines")); }));
  table.add(main("kest_open_logs", {}, nothing([&engine](Args&) {
                   const QString folder =
                       QString::fromStdString(log_folder(engine.folders).native());
                   if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
                     throw CommandError("failed to open " + folder.toStdString());
                   }
                 })));
  table.add(task("kest_read_replay", {str("gameId")}, Exec::Pool, [&engine](Args& a) -> Result {
    return bytesOrNull(kest_read_replay(engine.folders, a.str("gameId")));
  }));
  table.add(main("kest_play_replay", {str("mapSha256"), bytes("data")},
                 nothing([&engine, runtime](Args& a) {
                   kest_play_replay(engine, *runtime, a.str("mapSha256"), a.bytes("data"));
                 })));
  table.add(main("kest_has_map", {str("sha256")}, [&engine](Args& a) -> Result {
    return kest_has_map(engine.folders, a.str("sha256"));
  }));
  table.add(main("kest_install_map", {str("sha256"), bytes("bytes")}, nothing([&engine](Args& a) {
                   kest_install_map(engine.folders, a.str("sha256"), a.bytes("bytes"));
                 })));
  table.add(main("kest_read_map", {str("sha256")}, [&engine](Args& a) -> Result {
    return bytesOrNull(kest_read_map(engine.folders, a.str("sha256")));
  }));
  table.add(main("kest_read_dropped_map", {str("path")},
                 [](Args& a) -> Result { return kest_read_dropped_map(a.str("path")); }));
  table.add(dialog("kest_save_file", {str("name"), bytes("bytes")},
                   [&launcher](Args a, bridge::Completion done) {
                     auto data = std::make_shared<bridge::Bytes>(a.takeBytes("bytes"));
                     pickSavePath(launcher.window(), a.str("name"),
                                  [data, done](std::optional<std::string> chosen) {
                                    done(bridge::outcomeOf([&]() -> Json {
                                      if (!chosen) return false;
                                      write_chosen_file(*chosen, as_text(*data));
                                      return true;
                                    }));
                                  });
                   }));

#ifdef KEST_DEV_BUILD
  // Dev builds only: hands bytes straight back, for the bridge's tests and benchmarks.
  table.add(main("kest_echo_bytes", {bytes("bytes")},
                 [](Args& a) -> Result { return a.takeBytes("bytes"); }));
#endif
}

}  // namespace kest
