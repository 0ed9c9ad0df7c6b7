/*
 * Exercises the replay store through its public functions: collecting the largest ".json" of a
 * run's replays folder into the kept file named by game id, trimming the kept folder by
 * modification time, gzip framing and round trips, refusal of foreign, truncated or oversized
 * compressed input, and reading a kept replay back compressed. Each test works inside the
 * fixture's own temporary folder, whose data folder holds "replays".
 */
#include "engine/replays.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::error_of;
using testing::folders_in;
using testing::read_all;
using testing::TempDir;

// tmp_ must stay declared before folders_: members initialize in declaration order, and folders_in
// reads tmp_.
class Replays : public ::testing::Test {
 protected:
  fs::path kept() const { return *folders_.data_dir / "replays"; }
  TempDir tmp_;
  HostFolders folders_ = folders_in(tmp_);
};

TEST_F(Replays, CollectionKeepsTheLargestJsonFile) {
  // The 90 KiB "c.txt" is the largest entry and "d.jsonx" is a folder, so only the two ".json"
  // files compete; the 40 KiB "b.json" must win.
  tmp_.file("spawn/replays/a.json", std::string(10 * 1024, 'a'));
  tmp_.file("spawn/replays/b.json", std::string(40 * 1024, 'b'));
  tmp_.file("spawn/replays/c.txt", std::string(90 * 1024, 'c'));
  tmp_.dir("spawn/replays/d.jsonx");
  // Lowercase and uppercase hex digits and '-' make a valid game id.
  const fs::path dest = replay_destination(folders_, "00ff-AB");
  EXPECT_EQ(dest, kept() / "00ff-AB.json");
  collect_replay(tmp_ / "spawn/replays", dest);
  EXPECT_EQ(read_all(dest), std::string(40 * 1024, 'b'));

  // A second collection replaces the kept file.
  tmp_.file("other/replays/z.json", "{}");
  collect_replay(tmp_ / "other/replays", dest);
  EXPECT_EQ(read_all(dest), "{}");
}

// A link at the kept name must be replaced by a regular file, never written through to its target.
TEST_F(Replays, CollectionReplacesALinkPlantedAtTheKeptName) {
  const auto outside = tmp_.file("outside/secret", "untouched");
  const fs::path dest = replay_destination(folders_, "abc");
  fs::create_symlink(outside, dest);
  tmp_.file("spawn/replays/r.json", "{\"replay\":1}");
  collect_replay(tmp_ / "spawn/replays", dest);
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(read_all(dest), "{\"replay\":1}");
  EXPECT_EQ(read_all(outside), "untouched");
}

// Neither a missing source folder nor one holding no ".json" file throws, and neither leaves a
// kept file.
TEST_F(Replays, CollectionWithoutReplaysKeepsNothing) {
  const fs::path dest = replay_destination(folders_, "1");
  collect_replay(tmp_ / "missing/replays", dest);
  tmp_.file("spawn/replays/log.txt", "x");
  collect_replay(tmp_ / "spawn/replays", dest);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Replays, TheTwentyFirstReplayPushesOutTheOldest) {
  // File i is given the age 100 - i hours, so "00.json" (100 h) is oldest and "19.json" (81 h)
  // newest; "notes.txt" at i = 5 is 95 h old.
  const auto now = fs::file_time_type::clock::now();
  // Twenty kept files, one of them not a replay; the oldest is "00.json".
  for (int i = 0; i < 20; ++i) {
    const std::string name =
        i == 5 ? "notes.txt" : (i < 10 ? "0" : "") + std::to_string(i) + ".json";
    const auto p = tmp_.file(kept() / name, "{}");
    fs::last_write_time(p, now - std::chrono::hours(100 - i));
  }
  tmp_.file("spawn/replays/r.json", "{\"new\":1}");
  collect_replay(tmp_ / "spawn/replays", replay_destination(folders_, "abc"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kept())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Twenty-one entries after the collection, trimmed back to twenty: the oldest entry goes
  // whatever its name, and "notes.txt" survives only because it is not the oldest.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_FALSE(fs::exists(kept() / "00.json")) << "the oldest goes";
  EXPECT_TRUE(fs::exists(kept() / "abc.json"));
  EXPECT_TRUE(fs::exists(kept() / "notes.txt"));

  // With the non-replay now the oldest, the next game deletes it.
  fs::last_write_time(kept() / "notes.txt", now - std::chrono::hours(1000));
  tmp_.file("spawn2/replays/r.json", "{}");
  collect_replay(tmp_ / "spawn2/replays", replay_destination(folders_, "abd"));
  EXPECT_FALSE(fs::exists(kept() / "notes.txt"));
  EXPECT_TRUE(fs::exists(kept() / "01.json"));
}

// Header bytes checked: magic 1F 8B, method 8, flags 0, four zero time bytes, extra flags 2 for
// the strongest setting. 18 bytes is the smallest member: ten of header and eight of trailer.
TEST_F(Replays, GzipHasNoNameNoTimeAndRoundTrips) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{\"frame\":" + std::to_string(i) + "},";
  const ByteVector packed = gzip(bytes_of(text));
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(packed[0], 0x1F);
  EXPECT_EQ(packed[1], 0x8B);
  EXPECT_EQ(packed[2], 8);  // deflate
  EXPECT_EQ(packed[3], 0) << "no name, comment or extra field";
  EXPECT_EQ(packed[4] | packed[5] | packed[6] | packed[7], 0) << "no time";
  EXPECT_EQ(packed[8], 2) << "the highest level";
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(gunzip(packed), bytes_of(text));
  EXPECT_EQ(gunzip(gzip({})), ByteVector{});
}

// Dropping 6 of the 8 trailer bytes, or giving no bytes, both end the stream early; 100000 zero
// bytes compress small but inflate past a 50000 limit.
TEST_F(Replays, GunzipRefusesWhatIsNotWholeGzip) {
  EXPECT_EQ(error_of([] { gunzip(bytes_of("{\"not\":\"gzip\"}")); }),
            "invalid gzip data: incorrect header check");
  ByteVector cut = gzip(bytes_of(std::string(1000, 'x')));
  cut.resize(cut.size() - 6);
  EXPECT_EQ(error_of([&] { gunzip(cut); }), "unexpected end of gzip data");
  EXPECT_EQ(error_of([] { gunzip({}); }), "unexpected end of gzip data");
  // A small input that inflates past the limit is refused.
  EXPECT_EQ(error_of([] { gunzip(gzip(ByteVector(100000, 0)), 50000); }), "replay too large");

  // Into a file, inflating stops at the limit: nothing beyond it is ever written.
  TempDir tmp;
  const auto file = tmp / "replay.json";
  EXPECT_EQ(error_of([&] { gunzip_to_file(gzip(ByteVector(1000000, 'r')), file, 70000); }),
            "replay too large");
  // file_size would throw if nothing had been written, so a partial file of at most the limit is
  // left in place.
  EXPECT_LE(fs::file_size(file), 70000u);
  // The same path is reused: the second call succeeds over the file left by the refused one.
  gunzip_to_file(gzip(bytes_of("{\"replay\":1}")), file);
  EXPECT_EQ(read_all(file), "{\"replay\":1}");
}

// No kept file gives nullopt, not an error; '_', a letter past 'f' and the empty id are refused
// before any lookup.
TEST_F(Replays, ReadReplayAnswersTheKeptFileCompressedOrNull) {
  EXPECT_EQ(kest_read_replay(folders_, "AB-12"), std::nullopt);
  tmp_.file(kept() / "AB-12.json", "{\"replay\":true}");
  const auto packed = kest_read_replay(folders_, "AB-12");
  ASSERT_TRUE(packed);
  EXPECT_EQ(gunzip(*packed), bytes_of("{\"replay\":true}"));
  EXPECT_EQ(error_of([&] { kest_read_replay(folders_, "ab_12"); }), "invalid game id");
  EXPECT_EQ(error_of([&] { kest_read_replay(folders_, "abg"); }), "invalid game id");
  EXPECT_EQ(error_of([&] { kest_read_replay(folders_, ""); }), "invalid game id");
}

TEST_F(Replays, DestinationReportsAReplaysFolderThatCannotBeMade) {
  // A plain file where the replays folder belongs makes creation fail with the file system's own
  // message.
  tmp_.file(*folders_.data_dir / "replays", "a file in the way");
  EXPECT_EQ(error_of([&] { replay_destination(folders_, "ab"); }), "Not a directory");
}

}  // namespace
}  // namespace kest
