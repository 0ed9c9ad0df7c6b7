#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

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

// Commands whose behaviour arrives with later work answer honestly until then.
bridge::SyncBody notYet() {
  return [](Args&) -> Result { throw CommandError("not implemented yet"); };
}

bridge::AsyncBody notYetAsync() {
  return [](Args, bridge::Completion done) { done(bridge::Outcome::fail("not implemented yet")); };
}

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
                       update::Config::fromBuild(), app::kVersion,
                       platform::updateTarget().toStdString(), launcher.state(),
                       [&launcher](std::uint64_t got, std::optional<std::uint64_t> total) {
                         launcher.broadcast(QStringLiteral("kest://update-progress"),
                                            {{"got", got}, {"total", total ? Json(*total) : Json()}});
                       });
                   return version ? Json(*version) : Json();
                 }));
  table.add(main("kest_update_install", {}, nothing([&state](Args&) {
                   update::install(update::Config::fromBuild(), state,
                                   [](const DownloadedUpdate& update) {
                                     const QString program = platform::installedProgram();
                                     platform::replaceProgram(
                                         program, QByteArray(reinterpret_cast<const char*>(
                                                                 update.bytes.data()),
                                                             static_cast<qsizetype>(
                                                                 update.bytes.size())));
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
  table.add(main("kest_read_settings", {}, notYet()));
  table.add(main("kest_write_settings", {bytes("bytes")}, notYet()));

  // Games, logs, replays and maps.
  table.add(main("kest_spawn", {str("spawnIni"), str("scenario"), str("mapSha256"), str("gameId")},
                 notYet()));
  table.add(main("kest_play", {}, notYet()));
  table.add(main("kest_kill", {}, nothing([&state](Args&) { state.running.killIfRunning(); })));
  table.add(main("kest_engine_log", {{"lines", ArgType::UnsignedInt}}, notYet()));
  table.add(main("kest_open_logs", {}, notYet()));
  table.add(task("kest_read_replay", {str("gameId")}, Exec::Pool, notYet()));
  table.add(main("kest_play_replay", {str("mapSha256"), bytes("data")}, notYet()));
  table.add(main("kest_has_map", {str("sha256")}, notYet()));
  table.add(main("kest_install_map", {str("sha256"), bytes("bytes")}, notYet()));
  table.add(main("kest_read_map", {str("sha256")}, notYet()));
  table.add(main("kest_read_dropped_map", {str("path")}, notYet()));
  table.add(dialog("kest_save_file", {str("name"), bytes("bytes")}, notYetAsync()));

#ifdef KEST_DEV_BUILD
  // Dev builds only: hands bytes straight back, for the bridge's tests and benchmarks.
  table.add(main("kest_echo_bytes", {bytes("bytes")},
                 [](Args& a) -> Result { return a.takeBytes("bytes"); }));
#endif
}

}  // namespace kest
