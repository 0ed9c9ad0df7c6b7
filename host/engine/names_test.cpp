/*
 * Table tests of the name predicates, each case paired with its expected answer, plus checks that
 * the throwing forms raise EngineError with their fixed messages.
 */
#include "engine/names.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_error.h"

namespace kest {
namespace {

// Any 64 lower-case hex characters pass; the check concerns form, not whether such a map exists.
const std::string kDigest(64, 'a');

TEST(Names, MapDigestIsSixtyFourLowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {kDigest, true},
      {std::string(64, 'A'), false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_map_digest(c.text), c.ok) << c.text;
    // Only failing cases are checked for a throw; valid cases are not passed to check_map_digest.
    if (!c.ok) {
      EXPECT_THROW(check_map_digest(c.text), EngineError) << c.text;
    }
  }
}

TEST(Names, ScenarioNameCannotLeaveTheSpawnFolder) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"spawnmap.ini", true},
      {"\xE6\x88\x98\xE5\x9C\xBA.map", true},  // Chinese characters ending in .map
      {"a..b.map", true},
      {"", false},
      {"..", false},
      {".hidden", false},
      {"maps/x.map", false},
      {"..\\x.map", false},
      {"c:x.map", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_scenario_name(c.text), c.ok) << c.text;
  try {
    // ".." is refused because it starts with a dot, and the message is compared exactly.
    check_scenario_name("..");
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "invalid scenario name");
  }
}

TEST(Names, GameIdIsHexDigitsOfEitherCaseAndDashes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"3f2a-BEEF-00", true},
      {"-", true},
      {"ABCDEF0123456789", true},
      {"", false},
      {"abc_def", false},
      {"abcdefg", false},
      {"../x", false},
      {"a b", false},
  };
  // A lone "-" passes and "abcdefg" fails on its "g", because only characters are checked and
  // never the layout of the id.
  for (const auto& c : cases) EXPECT_EQ(is_game_id(c.text), c.ok) << c.text;
  try {
    check_game_id("g");
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "invalid game id");
  }
}

}  // namespace
}  // namespace kest
