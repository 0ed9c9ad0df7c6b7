/*
 * Checks both sweeps: the temporary-folder sweep on a real scratch folder holding exact-prefix
 * matches, near misses and a directory link, and the temporary-file sweep on a TempDir layout with
 * each stale name beside the whole file it would have replaced.
 */
#include "engine/stale_cleanup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// A random suffix keeps runs apart; the folder is not removed automatically, so the test using it
// deletes it at its end.
fs::path fresh_dir() {
  const auto dir =
      fs::temp_directory_path() / ("kest-stale-test-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

// Creates or truncates the file, leaving one byte.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(StaleCleanup, RemovesOnlyOurLeftovers) {
  const auto tmp = fresh_dir();
  fs::create_directories(tmp / "kestrel-spawn-ab12CD" / "replays");
  touch(tmp / "kestrel-spawn-ab12CD" / "spawn.ini");
  touch(tmp / "kestrel-spawn-ab12CD" / "replays" / "r.json");
  fs::create_directories(tmp / "kestrel-replay-x9");
  touch(tmp / "kestrel-spawn-plainfile");
  // The bare prefix with nothing after it still matches.
  touch(tmp / "kestrel-replay-");
  // Near misses stay.
  fs::create_directories(tmp / "kestrel-spawn");
  fs::create_directories(tmp / "Kestrel-spawn-upper");
  touch(tmp / "my-kestrel-spawn-1");
  // A link named like ours goes, but what it points at stays.
  fs::create_directories(tmp / "keep");
  touch(tmp / "keep" / "precious");
  fs::create_directory_symlink(tmp / "keep", tmp / "kestrel-replay-link");

  // Five go: the spawn folder with its contents, the replay folder, the plain file, the
  // bare-prefix file and the link.
  EXPECT_EQ(remove_stale_engine_dirs(tmp), 5u);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Kestrel-spawn-upper", "keep", "kestrel-spawn",
                                            "my-kestrel-spawn-1"}));
  EXPECT_TRUE(fs::exists(tmp / "keep" / "precious"));
  fs::remove_all(tmp);
}

TEST(StaleCleanup, RemovesTheTemporaryFilesOfInterruptedWrites) {
  testing::TempDir tmp;
  const HostFolders folders = testing::folders_in(tmp);
  // The engine settings folder that engine_ini_folder resolves to under this layout.
  const fs::path ini = tmp / "home/Library/Application Support/KESTREL";
  const fs::path stale[] = {
      *folders.config_dir / ".launcher.json.Ab12cD",
      *folders.config_dir / ".launcher.json.zz99ZZ",
      *folders.data_dir / "maps" / (std::string(64, 'a') + ".part.q1w2e3"),
      *folders.data_dir / "replays/.abc.json.R4t5y6",
      *folders.data_dir / "play/config.toml.u7i8o9",
      ini / "KEST.INI.launcher.p0o9i8",
  };
  // Each whole file sits beside a stale name that merely starts with its name or shares its
  // folder, e.g. "window-state.json" beside ".launcher.json.*".
  const fs::path kept[] = {
      *folders.config_dir / "launcher.json",
      *folders.config_dir / "window-state.json",
      *folders.data_dir / "maps" / (std::string(64, 'a') + ".map"),
      *folders.data_dir / "replays/abc.json",
      *folders.data_dir / "play/config.toml",
      ini / "KEST.INI",
  };
  for (const auto& path : stale) tmp.file(path, "half");
  for (const auto& path : kept) tmp.file(path, "whole");
  // Every stale file is counted exactly once.
  EXPECT_EQ(remove_stale_temp_files(folders), std::size(stale));
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(StaleCleanup, MissingFolderIsNotAnError) {
  // A missing folder yields zero and throws nothing.
  EXPECT_EQ(remove_stale_engine_dirs(fs::temp_directory_path() / "kest-no-such-folder-xyz"), 0u);
}

}  // namespace
}  // namespace kest
