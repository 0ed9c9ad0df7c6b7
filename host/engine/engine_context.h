#pragma once

#include <chrono>

#include "engine/folders.h"
#include "engine/process.h"

namespace kest {

// What the engine commands work with: the folders and the way to run a process to its end. Tests
// point both at their own.
struct EngineContext {
  HostFolders folders;
  ProcessRunner run = run_process;
  // A hung engine must not hold a pool thread for ever.
  std::chrono::milliseconds probe_time_limit{10000};
};

}  // namespace kest
