/*
 * Exercises the map store against a temporary data folder: hashing, the install checks, the
 * existence and read queries, a missing data folder, and the rules for dropped files. The fixture
 * builds fresh folders for each test, with one sample map and its digest, so every test starts
 * without an installed map.
 */
#include "engine/map_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::error_of;
using testing::folders_in;
using testing::read_all;
using testing::TempDir;

class MapStore : public ::testing::Test {
 protected:
  fs::path maps() const { return *folders_.data_dir / "maps"; }
  TempDir tmp_;
  HostFolders folders_ = folders_in(tmp_);
  ByteVector map_ = bytes_of("[Basic]\nName=Two Rivers\n");
  std::string digest_ = sha256_hex(map_);
};

TEST_F(MapStore, Sha256IsLowerCaseHex) {
  // A fixed known digest of "abc"; any upper-case output would fail it.
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(MapStore, InstallsOnlyMatchingBytesThroughAPartFile) {
  const std::string other = sha256_hex(bytes_of("another map"));
  // A well-formed digest of other bytes is refused, and nothing is left under that digest's name.
  EXPECT_EQ(error_of([&] { kest_install_map(folders_, other, map_); }), "map digest mismatch");
  EXPECT_FALSE(fs::exists(maps() / (other + ".map")));
  EXPECT_FALSE(fs::exists(maps() / (other + ".part")));

  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The same digest upper-cased fails the form check, not the hash comparison.
  EXPECT_EQ(error_of([&] { kest_install_map(folders_, upper, map_); }), "invalid map digest");

  EXPECT_FALSE(kest_has_map(folders_, digest_));
  EXPECT_EQ(kest_read_map(folders_, digest_), std::nullopt);
  // A link planted at the old fixed ".part" name is never written through.
  const auto outside = tmp_.file("outside", "untouched");
  fs::create_directories(maps());
  // The link sits where a fixed temporary name would be, so an install that wrote through it would
  // change the outside file.
  fs::create_symlink(outside, maps() / (digest_ + ".part"));
  kest_install_map(folders_, digest_, map_);
  EXPECT_EQ(read_all(maps() / (digest_ + ".map")), "[Basic]\nName=Two Rivers\n");
  EXPECT_EQ(read_all(outside), "untouched");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(maps())) ++entries;
  // Counting entries shows that the temporary file was renamed into place, not left behind.
  EXPECT_EQ(entries, 2u) << "the map and the planted link, no temporary file";
  EXPECT_TRUE(kest_has_map(folders_, digest_));
  EXPECT_EQ(kest_read_map(folders_, digest_), map_);
}

TEST_F(MapStore, QueriesRefuseAnUpperCaseDigestRatherThanAnswer) {
  const std::string upper(64, 'A');
  EXPECT_EQ(error_of([&] { kest_has_map(folders_, upper); }), "invalid map digest");
  EXPECT_EQ(error_of([&] { kest_read_map(folders_, upper); }), "invalid map digest");
  // A folder under the map's name is no map.
  tmp_.dir(maps() / (digest_ + ".map"));
  EXPECT_FALSE(kest_has_map(folders_, digest_));
  EXPECT_EQ(kest_read_map(folders_, digest_), std::nullopt);
}

TEST_F(MapStore, ReadInstalledMapSaysNotInstalled) {
  EXPECT_EQ(error_of([&] { read_installed_map(folders_, digest_); }), "map not installed");
  // Without a data folder even a query fails, because the maps folder cannot be resolved.
  folders_.data_dir.reset();
  EXPECT_EQ(error_of([&] { kest_has_map(folders_, digest_); }), "no app data folder");
}

TEST_F(MapStore, DroppedMapNeedsAMapExtensionAndAtMostSixteenMebibytes) {
  struct Case {
    std::string name;
    std::string expect;  // empty: read
  } cases[] = {
      {"a.map", ""},
      {"b.MAP", ""},
      {"c.Yrm", ""},
      {"d.mpr", ""},
      {"e.ini", "invalid_map"},
      {"f", "invalid_map"},
      {"g.maps", "invalid_map"},
      {"h.map.txt", "invalid_map"},
  };
  for (const auto& c : cases) {
    const auto path = tmp_.file("drop/" + c.name, "map bytes");
    if (c.expect.empty()) {
      EXPECT_EQ(kest_read_dropped_map(path.native()), bytes_of("map bytes")) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { kest_read_dropped_map(path.native()); }), c.expect) << c.name;
    }
  }

  const auto big = tmp_.file("drop/big.yrm");
  // One byte over the limit is refused, and exactly the limit is read whole, so the bound is
  // inclusive.
  fs::resize_file(big, kDroppedMapLimit + 1);
  EXPECT_EQ(error_of([&] { kest_read_dropped_map(big.native()); }), "map_too_large");
  fs::resize_file(big, kDroppedMapLimit);
  EXPECT_EQ(kest_read_dropped_map(big.native()).size(), kDroppedMapLimit);

  // A missing file yields the system's own error text, not one of the two map errors.
  EXPECT_EQ(error_of([&] { kest_read_dropped_map((tmp_ / "drop/missing.map").native()); }),
            "No such file or directory");
  // A pipe under a map name must not block the caller.
  const auto fifo = tmp_ / "drop/pipe.map";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The fifo is not a regular file, so it is refused as invalid_map instead of blocking on a read.
  EXPECT_EQ(error_of([&] { kest_read_dropped_map(fifo.native()); }), "invalid_map");
}

}  // namespace
}  // namespace kest
