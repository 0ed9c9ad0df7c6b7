#pragma once

#include <chrono>
#include <memory>

#include "engine/folders.h"
#include "engine/game_files.h"
#include "engine/process.h"

namespace kest {

// What the engine commands work with: the folders and the way to run a process to its end. Tests
// point both at their own.
struct EngineContext {
  HostFolders folders;
  ProcessRunner run = run_process;
  // A hung engine must not hold a pool thread for ever.
  std::chrono::milliseconds probe_time_limit{10000};
  // Remembers the game files' digests for the launcher's whole run.
  std::shared_ptr<GameFilesDigester> files_digester = std::make_shared<GameFilesDigester>();
};

}  // namespace kest
