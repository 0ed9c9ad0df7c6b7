#pragma once

#include <QObject>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <chrono>
#include <memory>

#include "engine/engine_commands.h"
#include "shell/bridge/bridge.h"
#include "shell/bridge/command.h"
#include "shell/bridge/dispatcher.h"
#include "shell/command_host.h"
#include "shell/host_state.h"
#include "shell/main_window.h"
#include "shell/tray.h"
#include "shell/window_state.h"

namespace kest {

// The launcher process once the single-instance guard let it run: host state, the main window
// with the page, the bridge and the tray.
class Launcher : public CommandHost {
  Q_OBJECT
 public:
  explicit Launcher(bool hidden);
  ~Launcher() override;

  // The set-up routine: tray, stale-folder cleanup, then show (or stay hidden) and load the page.
  void start();

  std::shared_ptr<HostState> state() override { return state_; }
  std::shared_ptr<const EngineContext> engine() const override { return engine_; }
  MainWindow& window() override { return *window_; }
  Tray* tray() override { return tray_.get(); }
  void broadcast(const QString& event, const Json& payload) override;
  void quit() override;

  // How long engine status lines wait while the window is hidden: one message a second instead
  // of one a line keeps a game in the tray nearly free.
  static constexpr std::chrono::milliseconds kHiddenStatusDelay{1000};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Gives the heap the page's start-up (or a hide) left unused back to the system, a moment
  // after the work that freed it.
  void release_memory_soon();

  bool hidden_;
  std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
  std::shared_ptr<const EngineContext> engine_;
  bridge::CommandTable table_;
  bridge::ByteStash stash_;
  QWebEngineProfile* profile_ = nullptr;
  MainWindow* window_ = nullptr;
  std::unique_ptr<bridge::Dispatcher> dispatcher_;
  std::unique_ptr<bridge::Bridge> bridge_;
  QWebChannel channel_;
  std::unique_ptr<Tray> tray_;
  WindowState window_state_;
};

}  // namespace kest
