#pragma once

#include "engine/folders.h"
#include "engine/process.h"

namespace kest {

// What the engine commands work with: the folders and the way to run a process to its end. Tests
// point both at their own.
struct EngineContext {
  HostFolders folders;
  ProcessRunner run = run_process;
};

}  // namespace kest
