#pragma once

// Start engine: the one way every engine run begins. It keeps a single engine running, turns the
// output into "engine.log" and status events, waits for the end, collects the replay, reports the
// exit code and removes the run's working folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_slot.h"
#include "engine/folders.h"

namespace kest {

inline constexpr const char* kCredentialMarker = "[removed: this line may hold a credential]";

// Where a run reports to. Called from the run's own threads; it may outlive the command that
// started the run.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  // One output line, unfiltered.
  virtual void status(const std::string& line) = 0;
  // The end of the run: the exit code, -1 for a kill or signal.
  virtual void exited(int code) = 0;
};

// What the engine commands need beyond the folders: the engine slot and the event sink.
struct EngineRuntime {
  EngineSlot& slot;
  std::shared_ptr<EngineEvents> events;
  std::chrono::milliseconds poll_every{250};
  // How long the exit report waits for the output still in the pipes.
  std::chrono::milliseconds drain_limit{5000};
};

struct EngineStart {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // A folder this run owns and deletes at its end (also when the start fails).
  std::optional<std::filesystem::path> owned_dir;
  // Where the run's replay is kept.
  std::optional<std::filesystem::path> replay_destination;
};

// The log folder: "logs" in the app data folder, created with its parents. Throws EngineError.
std::filesystem::path log_folder(const HostFolders& folders);

// The line as "engine.log" keeps it: the marker instead of a line that mentions a token, a bearer
// or a password (ASCII letters in any case).
std::string log_line(const std::string& line);

// Starts the engine. Throws EngineError: "kestrel is already running", "cannot start kestrel: …".
void start_engine(const HostFolders& folders, const EngineRuntime& runtime, EngineStart start);

// `kest_engine_log`: the last `lines` lines of "engine.log", joined with line feeds.
std::string kest_engine_log(const HostFolders& folders, std::uint64_t lines);

}  // namespace kest
