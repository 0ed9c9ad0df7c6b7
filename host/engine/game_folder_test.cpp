/*
 * Tests retail folder detection and the retail search. It covers which entries make a folder a
 * game folder, which names pass the keyword filter after folding, and how the breadth-first search
 * walks the four roots under a temporary home. The search cases check order, depth, links and the
 * cap on folders examined.
 */
#include "engine/game_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Only the folder's own entries are looked at, with ASCII case folded. A name that merely contains
// "ra2md.mix", or one in a subfolder, does not count.
TEST(GameFolder, NeedsAnEntryNamedRa2mdMixInAnyAsciiCase) {
  const struct {
    std::vector<const char*> files;
    std::vector<const char*> dirs;
    bool expected;
  } cases[] = {
      {{"ra2md.mix"}, {}, true},
      {{"RA2MD.MIX"}, {}, true},
      {{"Ra2Md.Mix", "other.mix"}, {}, true},
      {{}, {"ra2md.mix"}, true},  // the entry's kind is not checked
      {{"ra2.mix"}, {}, false},
      {{"ra2md.mix.bak", "xra2md.mix"}, {}, false},
      {{}, {}, false},
      {{}, {"sub/ra2md.mix"}, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto folder = tmp.dir("game");
    for (const char* f : c.files) tmp.file(fs::path("game") / f);
    for (const char* d : c.dirs) tmp.dir(fs::path("game") / d);
    EXPECT_EQ(is_game_folder(folder), c.expected)
        << (c.files.empty() ? c.dirs.front() : c.files.front());
  }
  TempDir tmp;
  EXPECT_FALSE(is_game_folder(tmp / "missing"));
  // A plain file cannot be listed as a folder, so it is never a game folder.
  EXPECT_FALSE(is_game_folder(tmp.file("plain", "ra2md.mix")));
}

// Keywords match as substrings of the folded name, so separators matter: "Red-Alert" and "r a 2"
// miss, while "ra2yr" hits through "ra2".
TEST(GameFolder, KeywordsMatchTheLowerCasedName) {
  const struct {
    const char* name;
    bool expected;
  } cases[] = {
      {"Red Alert 2", true},
      {"REDALERT", true},
      {"ra2yr", true},
      {"YURI's Revenge", true},
      {"Westwood Studios", true},
      {"Command & Conquer", true},
      {"EA Games", true},
      {"Origin Games", true},
      {"The First Decade", true},
      {"SteamLibrary", true},
      {"\xE7\xBA\xA2\xE8\xAD\xA6"
       "2",
       true},                                                      // 红警2
      {"\xE7\xBA\xA2\xE8\x89\xB2\xE8\xAD\xA6\xE6\x88\x92", true},  // 红色警戒
      {"YUR\xC4\xB0", true},            // capital I with dot above folds to "i" and a dot
      {"OR\xC4\xB0G\xC4\xB0N", false},  // ...which then splits "origin"
      {"Stuff", false},
      {"Red-Alert", false},
      {"r a 2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(name_suggests_game(c.name), c.expected) << c.name;
}

class RetailSearch : public ::testing::Test {
 protected:
  // Makes a retail folder (with its parents) below the home folder.
  fs::path retail(const fs::path& rel) const {
    // The upper-case archive name relies on is_game_folder folding ASCII case.
    tmp_.file(home() / rel / "RA2MD.MIX");
    return home() / rel;
  }
  fs::path home() const { return tmp_ / "home"; }
  std::optional<std::string> search(const RetailSearchLimits& limits = {}) const {
    return search_retail(home(), limits);
  }
  TempDir tmp_;
};

// Only keyword folders are queued, so every step below a root must name the game. Roots are depth
// 0 and folders up to depth 3 are listed. Yuri in the Downloads chain sits at depth 4, so it is
// queued and tested. A folder at depth 5 would need a depth-4 folder to be listed, which never
// happens.
TEST_F(RetailSearch, FindsFoldersWhoseEveryStepNamesTheGame) {
  const struct {
    const char* where;
    bool found;
  } cases[] = {
      {"Games/Red Alert 2", true},
      {"Games", true},                                          // a root is examined itself
      {"Downloads/EA Games/Command & Conquer/RA2/Yuri", true},  // depth 4
      {"Games/Stuff/Red Alert 2", false},                       // "Stuff" is never entered
      {"Games/ra2/ra2/ra2/ra2/ra2", false},                     // depth 5
      {"Music/Red Alert 2", false},                             // not under a root
  };
  // The home tree is rebuilt for each case, so a retail folder left by an earlier case cannot be
  // found instead.
  for (const auto& c : cases) {
    fs::remove_all(home());
    const auto folder = retail(c.where);
    EXPECT_EQ(search(), c.found ? std::optional(folder.string()) : std::nullopt) << c.where;
  }
}

// Breadth-first order puts depth first. Games/Yuri at depth 1 beats the depth-3 folder under
// Downloads, although Downloads is queued first. At equal depth, root order (Downloads, Desktop,
// Documents, Games) decides, and within a root the listing order.
TEST_F(RetailSearch, ShallowerWinsThenRootOrderThenListingOrder) {
  retail("Downloads/ra2/ra2/yuri");
  const auto shallow = retail("Games/Yuri");
  EXPECT_EQ(search(), shallow.string());

  const auto first_root = retail("Desktop/Red Alert");
  retail("Documents/Red Alert");
  EXPECT_EQ(search(), first_root.string());

  fs::remove_all(home());
  retail("Documents/ra2 one");
  retail("Documents/ra2 two");
  // The expected winner is whichever entry the filesystem lists first, since the search keeps
  // listing order.
  fs::directory_iterator listing(home() / "Documents");
  EXPECT_EQ(search(), listing->path().string());
}

// is_directory follows links, so the linked folder is queued and reported under its link path. The
// dangling link and the plain file are not directories and are dropped.
TEST_F(RetailSearch, FollowsLinkedFoldersAndSkipsUnlistableOnes) {
  const auto elsewhere = tmp_.dir("mnt/disk/ra2");
  tmp_.file("mnt/disk/ra2/ra2md.mix");
  fs::create_directories(home() / "Games");
  fs::create_directory_symlink(elsewhere, home() / "Games/Red Alert 2");
  fs::create_symlink(tmp_ / "nowhere", home() / "Games/ra2 broken link");
  tmp_.file(home() / "Games/ra2 a file");
  EXPECT_EQ(search(), (home() / "Games/Red Alert 2").string());
}

TEST_F(RetailSearch, NoHomeOrNothingFoundGivesNothing) {
  EXPECT_EQ(search_retail(std::nullopt), std::nullopt);
  // This home holds no roots. Each root fails to list and is skipped, so the search ends with
  // nothing.
  EXPECT_EQ(search(), std::nullopt);  // home without any root folder
}

TEST_F(RetailSearch, ExaminesAtMost4000FoldersRootsIncluded) {
  // Four roots, then N keyword folders under Downloads, then the only deeper folder: the retail
  // one, below one of them. It is examined as number 4 + N + 1 whatever the listing order.
  for (int i = 0; i < 3996; ++i)
    fs::create_directories(home() / "Downloads" / ("ra2 " + std::to_string(i)));
  // The four roots plus 3996 keyword folders make 4000 examined, so yuri would be number 4001 and
  // the cap stops the search first. The roots count even where they do not exist.
  const auto found = retail("Downloads/ra2 0/yuri");
  EXPECT_EQ(search(), std::nullopt) << "the 4001st folder is not examined";
  // With one keyword folder gone, yuri becomes the 4000th folder, still within the cap.
  fs::remove(home() / "Downloads/ra2 1");
  EXPECT_EQ(search(), found.string()) << "the 4000th is";
}

}  // namespace
}  // namespace kest
