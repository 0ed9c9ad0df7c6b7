#include "engine/stale_cleanup.h"

#include <string_view>
#include <system_error>
#include <vector>

namespace kest {

std::size_t remove_stale_engine_dirs(const std::filesystem::path& temp_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::string_view(name).starts_with("kestrel-spawn-") ||
        std::string_view(name).starts_with("kestrel-replay-")) {
      stale.push_back(it->path());
    }
  }
  std::size_t removed = 0;
  for (const auto& path : stale) {
    std::error_code rm_error;
    // remove_all does not follow a symlink: a link named like ours goes, its target stays.
    if (fs::remove_all(path, rm_error) > 0 && !rm_error) ++removed;
  }
  return removed;
}

}  // namespace kest
