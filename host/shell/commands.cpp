/*
 * Builds the launcher's whole command table. Each command pairs a name and its typed argument list
 * with the place it runs and a body that calls into the engine, the platform layer, the window or
 * the tray. Small factories pick the execution kind, and `nothing` wraps bodies that return no
 * value so they answer JSON null. Bodies hold the host state and engine context through shared
 * pointers but the host itself by reference. Dialog commands open non-blocking file pickers and
 * complete from the picker's finished signal, while engine events pass through a lockable
 * forwarder that the application's quit signal cuts off.
 */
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
#include "shell/command_host.h"
#include "shell/main_window.h"
#include "shell/pickers.h"
#include "shell/platform/platform.h"
#include "shell/tray.h"
#include "shell/tray_menu.h"
#include "shell/updater.h"

namespace kest {

using bridge::Args;
using bridge::ArgSpec;
using bridge::ArgType;
using bridge::Command;
using bridge::CommandError;
using bridge::Exec;
using bridge::Result;

namespace {

// Each factory fills the Command aggregate in field order (name, argument specs, execution kind,
// synchronous body, asynchronous body) and leaves the body it does not use empty; only `dialog`
// sets the asynchronous one.
Command on_event_loop(std::string name, std::vector<ArgSpec> args, bridge::SyncBody body) {
  return {std::move(name), std::move(args), Exec::EventLoop, std::move(body), {}};
}

Command on_worker(std::string name, std::vector<ArgSpec> args, bridge::SyncBody body) {
  return {std::move(name), std::move(args), Exec::Worker, std::move(body), {}};
}

Command on_blocking_pool(std::string name, std::vector<ArgSpec> args, bridge::SyncBody body) {
  return {std::move(name), std::move(args), Exec::Blocking, std::move(body), {}};
}

Command dialog(std::string name, std::vector<ArgSpec> args, bridge::AsyncBody body) {
  return {std::move(name), std::move(args), Exec::Dialog, {}, std::move(body)};
}

// Shorthands for argument specs by key; a text decoded as Path or Name is refused when it holds a
// NUL character.
ArgSpec str(const char* key) { return {key, ArgType::String}; }
ArgSpec path(const char* key) { return {key, ArgType::Path}; }
ArgSpec name(const char* key) { return {key, ArgType::Name}; }
ArgSpec bytes(const char* key) { return {key, ArgType::ByteArray}; }

using PathChosen = std::function<void(std::optional<std::string>)>;

// Opens a file dialog without blocking the event loop; `done` gets the chosen path, or nothing
// when the user cancels.
void open_dialog(QFileDialog* dialog, PathChosen done) {
  // The dialog deletes itself once closed, and because the connection uses the dialog as its
  // context, the connection goes with it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
    const QStringList chosen = dialog->selectedFiles();
    // An accepted dialog with an empty selection is reported the same way as a cancel; with
    // several selected files, only the first is passed on.
    if (result == QDialog::Accepted && !chosen.isEmpty()) {
      done(chosen.first().toStdString());
    } else {
      done(std::nullopt);
    }
  });
  // open() shows the dialog window-modal and returns at once, unlike exec(), so the event loop
  // keeps running until `finished` fires.
  dialog->open();
}

// The native one-file or folder picker.
void pick_path(QWidget& parent, bool file, PathChosen done) {
  open_dialog(make_path_picker(&parent, file), std::move(done));
}

// A save dialog proposing `name` (its last component only).
void pick_save_path(QWidget& parent, const std::string& name, PathChosen done) {
  open_dialog(make_save_picker(&parent, name), std::move(done));
}

// A missing value answers JSON null, and present bytes go out as the byte form of Result.
Result bytes_or_null(std::optional<ByteVector> bytes) {
  if (!bytes) return Json(nullptr);
  return std::move(*bytes);
}

// Engine runs report from threads of their own, which may outlive the bridge when the launcher
// quits; from then on their events are dropped.
class PageEvents : public EngineEvents {
 public:
  explicit PageEvents(CommandHost& launcher) : launcher_(&launcher) {}
  // Clearing the pointer under the lock lets a send already in progress finish first, and every
  // later send then does nothing.
  void close() {
    std::lock_guard guard(lock_);
    launcher_ = nullptr;
  }
  void status(const std::string& line) override { send(QStringLiteral("kest://status"), line); }
  void exited(int code) override { send(QStringLiteral("kest://exit"), code); }

 private:
  // Runs on whichever engine thread reports, and broadcast is called while lock_ is held.
  void send(const QString& event, const Json& payload) {
    std::lock_guard guard(lock_);
    if (launcher_) launcher_->broadcast(event, payload);
  }
  std::mutex lock_;
  CommandHost* launcher_;
};

}  // namespace

void register_commands(bridge::CommandTable& table, CommandHost& launcher) {
  // Bodies hold the host state and the engine context themselves: a pool task may outlive the
  // launcher object while the process ends.
  const std::shared_ptr<HostState> state = launcher.state();
  // Turns a body that returns nothing into one that answers JSON null; any exception it throws
  // passes through unchanged.
  const auto nothing = [](auto fn) {
    return [fn](Args& args) -> Result {
      fn(args);
      return Json(nullptr);
    };
  };

  // Start-up and shutdown.
  table.add(
      on_event_loop("kest_page_ready", {}, nothing([state](Args&) { state->page_ready = true; })));
  // Bodies that capture the host by reference need the host to outlive the table.
  table.add(on_event_loop("kest_quit", {}, nothing([&launcher](Args&) { launcher.quit(); })));

  // Window, tray, notifications and autostart.
  table.add(on_event_loop("kest_show", {},
                          nothing([&launcher](Args&) { launcher.window().show_main(); })));
  table.add(
      on_event_loop("kest_hide", {}, nothing([&launcher](Args&) { launcher.window().hide(); })));
  table.add(on_event_loop("kest_minimize", {},
                          nothing([&launcher](Args&) { launcher.window().showMinimized(); })));
  table.add(on_event_loop("kest_toggle_maximize", {},
                          nothing([&launcher](Args&) { launcher.window().toggle_maximize(); })));
  table.add(on_event_loop("kest_start_drag", {},
                          nothing([&launcher](Args&) { launcher.window().start_drag(); })));
  table.add(
      on_event_loop("kest_attention", {{"urgent", ArgType::Boolean}}, nothing([&launcher](Args& a) {
                      // An urgent call also brings the main window up before asking for attention.
                      const bool urgent = a.boolean("urgent");
                      if (urgent) launcher.window().show_main();
                      // 0 keeps asking until the window is activated; a duration asks once.
                      QApplication::alert(&launcher.window(), urgent ? 0 : 1500);
                    })));
  table.add(on_event_loop("kest_notify", {str("title"), str("body")}, nothing([](Args& a) {
                            platform::notify(QString::fromStdString(a.str("title")),
                                             QString::fromStdString(a.str("body")));
                          })));
  table.add(on_event_loop("kest_set_tray", {{"labels", ArgType::TrayLabels}},
                          nothing([&launcher](Args& a) {
                            // Labels sent before the tray exists are dropped without an error.
                            if (Tray* tray = launcher.tray())
                              tray->set_labels(tray::Labels::from_json(a.record("labels")));
                          })));
  table.add(
      on_event_loop("kest_autostart", {{"enabled", ArgType::Boolean, true}}, [](Args& a) -> Result {
        // Without `enabled` the call only reads; with it, the setting is changed first, and the
        // answer is always the state read back afterwards.
        if (const auto enabled = a.opt_boolean("enabled")) {
          platform::set_autostart(*enabled, platform::installed_program());
        }
        return Json(platform::autostart_enabled());
      }));
  table.add(on_event_loop("kest_open_url", {str("url")}, nothing([](Args& a) {
                            const std::string& url = a.str("url");
                            // Only http and https addresses pass; any other scheme, such as a file
                            // path, is refused with a CommandError.
                            if (!url.starts_with("http://") && !url.starts_with("https://")) {
                              throw CommandError("not a web address");
                            }
                            if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) {
                              throw CommandError("failed to open " + url);
                            }
                          })));

  // Self-update.
  table.add(on_worker("kest_update_fetch", {}, [&launcher, state](Args&) -> Result {
    // Runs on the worker pool, so the progress callback broadcasts from a pool thread; `total`
    // goes out as null when the size is unknown.
    const auto version = update::fetch(
        update::Config::from_build(), app::kVersion, platform::update_target().toStdString(),
        *state, [&launcher](std::uint64_t got, std::optional<std::uint64_t> total) {
          launcher.broadcast(QStringLiteral("kest://update-progress"),
                             {{"got", got}, {"total", total ? Json(*total) : Json()}});
        });
    // The fetched version, or null when fetch gives none.
    return version ? Json(*version) : Json();
  }));
  table.add(on_event_loop(
      "kest_update_install", {}, nothing([state](Args&) {
        // The callback overwrites the installed program with the downloaded bytes (copied into a
        // QByteArray whose size is cast to qsizetype) and then arranges for it to start once this
        // process ends.
        update::install(update::Config::from_build(), *state, [](const DownloadedUpdate& update) {
          const QString program = platform::installed_program();
          platform::replace_program(program,
                                    QByteArray(reinterpret_cast<const char*>(update.bytes.data()),
                                               static_cast<qsizetype>(update.bytes.size())));
          platform::start_after_exit(program);
        });
        // The new program waits for this one to end.
        QApplication::exit(0);
      })));

  // Engine and game folder.
  const std::shared_ptr<const EngineContext> engine = launcher.engine();
  table.add(
      dialog("kest_configure", {str("kind")}, [&launcher, engine](Args a, bridge::Completion done) {
        pick_path(
            launcher.window(), configure_picks_file(a.str("kind")),
            [engine, kind = a.str("kind"), done](std::optional<std::string> picked) {
              // Whatever kest_configure_apply gives for the kind and the picked path, including
              // the empty optional on cancel, is completed through `done` as one outcome.
              done(bridge::outcome_of([&] { return kest_configure_apply(*engine, kind, picked); }));
            });
      }));
  table.add(
      on_event_loop("kest_status", {}, [engine](Args&) -> Result { return kest_status(*engine); }));
  // Detection and the probe may wait a long time, so they run on the capped blocking pool and
  // leave the worker pool free.
  table.add(on_blocking_pool("kest_detect_retail", {},
                             [engine](Args&) -> Result { return kest_detect_retail(*engine); }));
  table.add(on_event_loop("kest_set_retail", {path("path")}, [engine](Args& a) -> Result {
    return kest_set_retail(*engine, a.str("path"));
  }));
  table.add(on_blocking_pool("kest_probe", {},
                             [engine](Args&) -> Result { return kest_probe(*engine); }));
  table.add(on_event_loop("kest_build_identity", {},
                          [engine](Args&) -> Result { return kest_build_identity(*engine); }));
  table.add(on_event_loop("kest_read_settings", {}, [engine](Args&) -> Result {
    // The settings are loaded from the folders first and then read; null when the read gives
    // nothing.
    return bytes_or_null(kest_read_settings(engine->folders, settings::load(engine->folders)));
  }));
  table.add(on_event_loop("kest_write_settings", {bytes("bytes")}, nothing([engine](Args& a) {
                            kest_write_settings(engine->folders, a.bytes("bytes"));
                          })));

  // Games, logs, replays and maps.
  auto events = std::make_shared<PageEvents>(launcher);
  // Engine threads can outlive quitting, so aboutToQuit closes the forwarder; with the launcher as
  // context, the connection also goes when the launcher is destroyed.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &launcher, [events] { events->close(); });
  // One runtime, built from the running-game state and the event forwarder, is shared by spawn,
  // play and play_replay.
  auto runtime = std::make_shared<EngineRuntime>(EngineRuntime{state->running, events});
  table.add(on_event_loop("kest_spawn",
                          {name("spawnIni"), name("scenario"), name("mapSha256"), name("gameId")},
                          nothing([engine, runtime, state](Args& a) {
                            kest_spawn(*engine, *runtime, a.str("spawnIni"), a.str("scenario"),
                                       a.str("mapSha256"), a.str("gameId"));
                          })));
  table.add(on_event_loop(
      "kest_play", {}, nothing([engine, runtime, state](Args&) { kest_play(*engine, *runtime); })));
  // Does nothing when no game is running.
  table.add(on_event_loop("kest_kill", {},
                          nothing([state](Args&) { state->running.kill_if_running(); })));
  table.add(on_event_loop(
      "kest_engine_log", {{"lines", ArgType::UnsignedInt}},
      [engine](Args& a) -> Result { return kest_engine_log(engine->folders, a.uint("lines")); }));
  table.add(on_event_loop("kest_open_logs", {}, nothing([engine](Args&) {
                            // The log folder's native path is opened as a local file URL, and a
                            // failed open is reported with the folder's text.
                            const QString folder =
                                QString::fromStdString(log_folder(engine->folders).native());
                            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
                              throw CommandError("failed to open " + folder.toStdString());
                            }
                          })));
  // Reading a replay may touch the disk for long, so it runs on the blocking pool; null when there
  // is none for the id.
  table.add(on_blocking_pool("kest_read_replay", {name("gameId")}, [engine](Args& a) -> Result {
    return bytes_or_null(kest_read_replay(engine->folders, a.str("gameId")));
  }));
  // Inflating a replay from the service may take seconds; it must not freeze the window.
  table.add(on_blocking_pool("kest_play_replay", {name("mapSha256"), bytes("data")},
                             nothing([engine, runtime, state](Args& a) {
                               kest_play_replay(*engine, *runtime, a.str("mapSha256"),
                                                a.bytes("data"));
                             })));
  table.add(on_event_loop("kest_has_map", {name("sha256")}, [engine](Args& a) -> Result {
    return kest_has_map(engine->folders, a.str("sha256"));
  }));
  table.add(on_event_loop("kest_install_map", {name("sha256"), bytes("bytes")},
                          nothing([engine](Args& a) {
                            kest_install_map(engine->folders, a.str("sha256"), a.bytes("bytes"));
                          })));
  table.add(on_event_loop("kest_read_map", {name("sha256")}, [engine](Args& a) -> Result {
    return bytes_or_null(kest_read_map(engine->folders, a.str("sha256")));
  }));
  // Takes any path as dropped, not only paths inside the engine folders.
  table.add(on_event_loop("kest_read_dropped_map", {path("path")},
                          [](Args& a) -> Result { return kest_read_dropped_map(a.str("path")); }));
  table.add(dialog("kest_save_file", {name("name"), bytes("bytes")},
                   [&launcher](Args a, bridge::Completion done) {
                     // The bytes are moved out of the Args into a shared pointer because the save
                     // callback runs after this body has returned and must still own them.
                     auto data = std::make_shared<bridge::Bytes>(a.take_bytes("bytes"));
                     pick_save_path(launcher.window(), a.str("name"),
                                    [data, done](std::optional<std::string> chosen) {
                                      done(bridge::outcome_of([&]() -> Json {
                                        // A cancelled save answers false rather than failing, and
                                        // a written file answers true; a throw from the write
                                        // becomes the failed outcome.
                                        if (!chosen) return false;
                                        write_chosen_file(*chosen, as_text(*data));
                                        return true;
                                      }));
                                    });
                   }));

#ifdef KEST_DEV_BUILD
  // Dev builds only: hands bytes straight back, for the bridge's tests and benchmarks.
  table.add(on_event_loop("kest_echo_bytes", {bytes("bytes")},
                          [](Args& a) -> Result { return a.take_bytes("bytes"); }));
#endif
}

}  // namespace kest
