#pragma once

#include <filesystem>

namespace kest {

// Deletes every entry of `temp_dir` whose name begins with "kestrel-spawn-" or "kestrel-replay-"
// (folders with their contents, plain files too), left behind by a launcher that crashed.
// Failures are ignored. Returns how many entries were removed.
std::size_t remove_stale_engine_dirs(const std::filesystem::path& temp_dir);

}  // namespace kest
