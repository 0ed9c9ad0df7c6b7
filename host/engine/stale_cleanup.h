#pragma once

#include <filesystem>

#include "engine/folders.h"

namespace kest {

// Deletes every entry of `temp_dir` whose name begins with "kestrel-spawn-" or "kestrel-replay-"
// (folders with their contents, plain files too), left behind by a launcher that crashed.
// Failures are ignored. Returns how many entries were removed.
std::size_t remove_stale_engine_dirs(const std::filesystem::path& temp_dir);

// Deletes the temporary files of whole-file writes that a crash interrupted: ".launcher.json.*"
// beside the settings file, and those of maps, replays, the play folder and "KEST.INI". Without
// this each crash during a save would leave one more. Returns how many were removed.
std::size_t remove_stale_temp_files(const HostFolders& folders);

}  // namespace kest
