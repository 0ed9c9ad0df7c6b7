/*
 * Tests reading and writing the engine's settings file in a temporary home. The tests cover
 * case-insensitive names, the retail-folder fallback, the size limit and the need for an absolute
 * home. They also check that a write through the temporary name neither follows a planted link nor
 * leaves a temporary file behind when the rename fails.
 */
#include "engine/engine_ini.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::error_of;
using testing::folders_in;
using testing::read_all;
using testing::TempDir;

class EngineIni : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_ / "home/Library/Application Support/KESTREL"; }
  TempDir tmp_;
  HostFolders folders_ = folders_in(tmp_);
  Settings launcher_;
};

TEST_F(EngineIni, ReadsAndWritesAFileWhoseNameDiffersInCase) {
  // The CRLF line ends must survive the read and the write byte for byte.
  tmp_.file(folder() / "kest.ini", "[KEST]\r\nZoom=2\r\n");
  EXPECT_EQ(kest_read_settings(folders_, launcher_), bytes_of("[KEST]\r\nZoom=2\r\n"));
  kest_write_settings(folders_, bytes_of("[KEST]\r\nZoom=3\r\n"));
  EXPECT_EQ(read_all(folder() / "kest.ini"), "[KEST]\r\nZoom=3\r\n");
  // The write replaced "kest.ini" in place, with no upper-case twin and no leftover temporary.
  EXPECT_FALSE(fs::exists(folder() / "KEST.INI"));
  EXPECT_FALSE(fs::exists(folder() / "KEST.INI.launcher"));
}

TEST_F(EngineIni, WriteNeverFollowsALinkPlantedAtTheTemporaryName) {
  const auto outside = tmp_.file("outside/bashrc", "untouched");
  fs::create_directories(folder());
  // A link at the bare temporary stem must not redirect the write to the file outside the folder.
  fs::create_symlink(outside, folder() / "KEST.INI.launcher");
  kest_write_settings(folders_, bytes_of("[KEST]\nZoom=2\n"));
  EXPECT_EQ(read_all(folder() / "KEST.INI"), "[KEST]\nZoom=2\n");
  EXPECT_EQ(read_all(outside), "untouched");
}

TEST_F(EngineIni, FallsBackToTheRetailFolderAndWritesKestIni) {
  EXPECT_EQ(kest_read_settings(folders_, launcher_), std::nullopt) << "no file, no game folder";
  launcher_.retail = tmp_.dir("games/yr").native();
  EXPECT_EQ(kest_read_settings(folders_, launcher_), std::nullopt) << "no RA2MD.INI there";
  tmp_.file("games/yr/Ra2md.ini", "[Audio]\nSoundVolume=0.5\n");
  // A directory whose name only begins like the settings file does not count as one, so the read
  // still falls back.
  tmp_.dir(folder() / "KEST.INI.d");  // a folder is no settings file
  EXPECT_EQ(kest_read_settings(folders_, launcher_), bytes_of("[Audio]\nSoundVolume=0.5\n"));

  kest_write_settings(folders_, bytes_of("[Audio]\nSoundVolume=0.700000\n"));
  EXPECT_EQ(read_all(folder() / "KEST.INI"), "[Audio]\nSoundVolume=0.700000\n");
  // The retail file is only ever read. After the write, reads prefer the new KEST.INI.
  EXPECT_EQ(read_all(tmp_ / "games/yr/Ra2md.ini"), "[Audio]\nSoundVolume=0.5\n");
  EXPECT_EQ(kest_read_settings(folders_, launcher_), bytes_of("[Audio]\nSoundVolume=0.700000\n"));
}

TEST_F(EngineIni, WriteCreatesTheFolderAndRefusesMoreThanFourMebibytes) {
  // One byte over the limit is refused.
  EXPECT_EQ(error_of([&] { kest_write_settings(folders_, ByteVector(kEngineIniLimit + 1, 'x')); }),
            "settings too large");
  EXPECT_FALSE(fs::exists(folder())) << "the size is checked first";
  // Exactly the limit is accepted and written whole.
  kest_write_settings(folders_, ByteVector(kEngineIniLimit, 'x'));
  EXPECT_EQ(fs::file_size(folder() / "KEST.INI"), kEngineIniLimit);
}

TEST_F(EngineIni, NeedsAnAbsoluteHome) {
  // Both an empty home and a relative one are refused, for reading and for writing.
  for (const std::optional<fs::path>& home :
       {std::optional<fs::path>(), std::optional<fs::path>("rel/home")}) {
    folders_.home_dir = home;
    EXPECT_EQ(error_of([&] { kest_read_settings(folders_, launcher_); }), "no user folder");
    EXPECT_EQ(error_of([&] { kest_write_settings(folders_, bytes_of("x")); }), "no user folder");
  }
}

TEST_F(EngineIni, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  // A folder named like the settings file makes the final rename fail.
  tmp_.file(folder() / "KEST.INI/old", "old");
  EXPECT_EQ(error_of([&] { kest_write_settings(folders_, bytes_of("new")); }), "Is a directory");
  EXPECT_EQ(read_all(folder() / "KEST.INI/old"), "old");
  std::vector<fs::path> entries(fs::directory_iterator(folder()), fs::directory_iterator{});
  // Only the directory remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entries, std::vector<fs::path>{folder() / "KEST.INI"});
}

}  // namespace
}  // namespace kest
