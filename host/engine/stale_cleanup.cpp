/*
 * Sweeps what a crashed launcher leaves behind: engine scratch entries in the system temporary
 * folder, and the half-written temporaries of whole-file saves in the configuration, data and
 * engine-settings folders. Failures are swallowed and each function returns how many entries it
 * removed.
 */
#include "engine/stale_cleanup.h"

#include "engine/engine_ini.h"
#include "engine/files.h"
#include "engine/settings.h"

#include <string_view>
#include <system_error>
#include <vector>

namespace kest {

std::size_t remove_stale_engine_dirs(const std::filesystem::path& temp_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> stale;
  // Paths are gathered first and removed after, so deletion never disturbs the iteration; an open
  // or read error ends the scan, a missing folder giving zero.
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

std::size_t remove_stale_temp_files(const HostFolders& folders) {
  std::size_t removed = 0;
  if (folders.config_dir) {
    removed += remove_temp_leftovers(*folders.config_dir, settings::kSettingsTempStem, "");
  }
  if (folders.data_dir) {
    removed += remove_temp_leftovers(*folders.data_dir / "maps", "", ".part.");
    // Matches names such as ".abc.json.R4t5y6", the temporary beside a kept "abc.json".
    removed += remove_temp_leftovers(*folders.data_dir / "replays", ".", ".json.");
    removed += remove_temp_leftovers(*folders.data_dir / "play", "config.toml.", "");
  }
  try {
    removed += remove_temp_leftovers(engine_ini_folder(folders), kEngineIniTempStem, "");
  } catch (const EngineError&) {
    // No user folder: no engine settings file either.
  }
  return removed;
}

}  // namespace kest
