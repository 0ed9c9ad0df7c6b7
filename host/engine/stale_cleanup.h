#pragma once

#include <filesystem>

namespace kest::engine {

// Deletes every entry of `tempDir` whose name begins with "kestrel-spawn-" or "kestrel-replay-"
// (folders with their contents, plain files too), left behind by a launcher that crashed.
// Failures are ignored. Returns how many entries were removed.
std::size_t removeStaleEngineDirs(const std::filesystem::path& tempDir);

}  // namespace kest::engine
