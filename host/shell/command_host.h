#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "engine/engine_context.h"
#include "engine/json.h"
#include "shell/bridge/command.h"
#include "shell/host_state.h"

namespace kest {

class MainWindow;
class Tray;

// What the command bodies reach in the launcher process. The launcher is the one real host; the
// table can also be built against a stand-in, so its contents are checked without a window.
// A plain QObject (no signals of its own), so that connections can use it as their context.
class CommandHost : public QObject {
 public:
  using QObject::QObject;

  // Both live as long as any command body that holds them.
  virtual std::shared_ptr<HostState> state() = 0;
  virtual std::shared_ptr<const EngineContext> engine() const = 0;
  virtual MainWindow& window() = 0;
  // Nothing before the tray exists.
  virtual Tray* tray() = 0;
  virtual void broadcast(const QString& event, const Json& payload) = 0;
  // `kest_quit`: stop the engine, wait for it a little, exit.
  virtual void quit() = 0;
};

// Fills the table with every command of the launcher.
void register_commands(bridge::CommandTable& table, CommandHost& host);

}  // namespace kest
