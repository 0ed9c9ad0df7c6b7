/*
 * Tests the game-files digest against a small retail folder. It checks which changes must alter
 * the digest and which must not, how links are treated, and when the per-file cache spares a read.
 * Comparisons that stand for another machine use a fresh digester, so no cached digest carries
 * over.
 */
#include "engine/game_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/engine_error.h"
#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A retail folder as players have it, small: archives, a loose rules file, and files that do not
// decide how a game plays.
void retail(const TempDir& tmp) {
  // Five of these match the kind table: ra2, ra2md, langmd, expandmd01 and rulesmd. The video, the
  // save in a subfolder and the executable fall outside it.
  tmp.file("game/ra2.mix", "base archive");
  tmp.file("game/RA2MD.MIX", "expansion archive");
  tmp.file("game/langmd.mix", "english");
  tmp.file("game/expandmd01.mix", "patch 1");
  tmp.file("game/rulesmd.ini", "[General]\nCost=1\n");
  tmp.file("game/intro.bik", "video");
  tmp.file("game/Saved Games/save1.sav", "save");
  tmp.file("game/gamemd.exe", "the engine: its build identity is checked apart");
}

// Each case starts from a fresh retail folder, applies one change, and states whether the digest
// must equal the reference.
TEST(GameFilesDigest, ChangesWithWhatDecidesHowAGamePlaysAndWithNothingElse) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> change;
    bool same;
  } cases[] = {
      {"the same files", [](const TempDir&) {}, true},
      {"an archive changed", [](const TempDir& t) { t.file("game/ra2md.mix", "modded archive"); }, false},
      {"another language archive", [](const TempDir& t) { t.file("game/langmd.mix", "chinese"); }, false},
      {"a rules file added", [](const TempDir& t) { t.file("game/artmd.ini", "[Art]\n"); }, false},
      {"a patch archive added", [](const TempDir& t) { t.file("game/Expandmd02.MIX", "patch 2"); }, false},
      {"a rules file removed", [](const TempDir& t) { fs::remove(t / "game/rulesmd.ini"); }, false},
      {"a video, a save and the engine changed", [](const TempDir& t) {
         t.file("game/intro.bik", "other video");
         t.file("game/Saved Games/save2.sav", "save");
         t.file("game/gamemd.exe", "another build");
       }, true},
      {"the same archive under another case", [](const TempDir& t) {
         // Only the case changes, so the lower-cased sort key, the size and the content stay the
         // same, and so does the digest.
         fs::rename(t / "game/ra2.mix", t / "game/RA2.mix");
       }, true},
  };
  TempDir base;
  retail(base);
  GameFilesDigester digester;
  const GameFilesDigest reference = digester.digest(base / "game");
  // The reference covers five files, and its SHA-256 digest is 64 hex characters.
  EXPECT_EQ(reference.files, 5u);
  EXPECT_EQ(reference.sha256.size(), 64u);
  for (const auto& c : cases) {
    TempDir tmp;
    retail(tmp);
    c.change(tmp);
    // A digester of its own: another player's machine.
    GameFilesDigester other;
    EXPECT_EQ(other.digest(tmp / "game").sha256 == reference.sha256, c.same) << c.name;
  }
}

TEST(GameFilesDigest, RefusesALinkOutOfTheFolderAndFollowsOneInside) {
  TempDir tmp;
  retail(tmp);
  tmp.file("outside/rulesmd.ini", "[General]\nCost=0\n");
  tmp.file("game/mods/aimd.ini", "[AI]\n");
  GameFilesDigester digester;
  const auto before = digester.digest(tmp / "game").sha256;
  // A link to a file inside the folder is followed, so aimd.ini now counts and the digest changes.
  fs::create_symlink(tmp / "game/mods/aimd.ini", tmp / "game/aimd.ini");
  EXPECT_NE(digester.digest(tmp / "game").sha256, before);

  fs::remove(tmp / "game/rulesmd.ini");
  // This relative link resolves to ../outside, out of the folder, so digest must throw rather than
  // hash the file.
  fs::create_symlink("../outside/rulesmd.ini", tmp / "game/rulesmd.ini");
  try {
    digester.digest(tmp / "game");
    FAIL() << "a link out of the folder was followed";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "link_outside: rulesmd.ini");
  }
  EXPECT_THROW(digester.digest(tmp / "missing"), EngineError);
}

TEST(GameFilesDigest, ReadsAFileAgainOnlyWhenItsSizeOrTimeChanged) {
  TempDir tmp;
  retail(tmp);
  GameFilesDigester digester;
  const auto archive = tmp / "game/ra2.mix";
  const auto first = digester.digest(tmp / "game").sha256;
  // Other bytes of the same size under the old time: the remembered digest answers, unread.
  const auto time = fs::last_write_time(archive);
  // These bytes have the same length as "base archive". Restoring the old time leaves the cached
  // entry matching, so the file is not read.
  tmp.file("game/ra2.mix", "BASE ARCHIVE");
  fs::last_write_time(archive, time);
  EXPECT_EQ(digester.digest(tmp / "game").sha256, first);
  // A new time: read again.
  fs::last_write_time(archive, time + std::chrono::seconds(1));
  const auto changed = digester.digest(tmp / "game").sha256;
  EXPECT_NE(changed, first);
  // A fresh digester reads every file. Agreeing with it shows the previous call hashed the new
  // bytes.
  EXPECT_EQ(GameFilesDigester().digest(tmp / "game").sha256, changed);
}

}  // namespace
}  // namespace kest
