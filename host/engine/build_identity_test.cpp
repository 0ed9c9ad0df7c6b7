/*
 * Checks identity_from_build_info against a table of texts, then checks build_identity's file
 * lookup on temporary folder trees. The lookup tests cover the file beside the engine, the
 * resource-folder fallback (allowed only for the adjacent engine) and the "unknown" cases for no
 * engine or unreadable text.
 */
#include "engine/build_identity.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kest {
namespace {

using testing::folders_in;
using testing::TempDir;

TEST(BuildIdentity, FromBuildInfoText) {
  const struct {
    const char* text;
    const char* identity;
  } cases[] = {
      {"Revision: 0123456789abcdef\nOptions: --release --net-v2 --profile --Big\n",
       "0123456789ab.net-v2"},
      {"Options: --fast --dev\n", "unknown"},
      {"", "unknown"},
      {"Revision:   abc  \r\n", "abc"},
      {"Options: --zeta --alpha --net-v2 --x_y --a.b -short plain --\r\n"
       "Revision:\t0123456789abcdef0123\r\n",
       "0123456789ab.alpha.net-v2.zeta"},
      {"Options: --b\nOptions: --a\n", "unknown.a.b"},
      {"Revision: 红警红警红警红警红警红警红警\n",
       "红警红警红警红警红警红警"},  // characters, not bytes
      {"  Revision: indented\nrevision: lower\n", "unknown"},
      {"Revision: abc\nOptions: --dev --release --profile --fast --fastest\n", "abc.fastest"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_from_build_info(c.text), c.identity) << c.text;
}

TEST(BuildIdentity, ReadsBesideTheEngineElseTheResourceFolderForTheAdjacentOne) {
  const char* kInfo = "Revision: 0123456789abcdef\nOptions: --release --net-v2\n";
  const char* kResourceInfo = "Revision: fedcba9876543210\n";
  struct Case {
    const char* name;
    bool adjacent;     // the engine in effect is app/bin/kestrel, beside the launcher
    bool info_beside;  // build-info.txt beside the engine
    bool info_in_resources;
    const char* identity;
  };
  const Case cases[] = {
      {"beside_adjacent", true, true, true, "0123456789ab.net-v2"},
      {"resource_fallback", true, false, true, "fedcba987654"},
      {"adjacent_without_any", true, false, false, "unknown"},
      {"chosen_engine_beside", false, true, true, "0123456789ab.net-v2"},
      // The resource folder describes only the engine shipped with the launcher.
      {"chosen_engine_no_fallback", false, false, true, "unknown"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const HostFolders folders = folders_in(tmp);
    // "app/bin/kestrel" is the adjacent engine's place in folders_in's tree, while "opt/k/kestrel"
    // is a chosen engine elsewhere.
    const auto engine =
        c.adjacent ? tmp.file("app/bin/kestrel", "engine") : tmp.file("opt/k/kestrel", "engine");
    if (c.info_beside) tmp.file(engine.parent_path() / "build-info.txt", kInfo);
    if (c.info_in_resources) tmp.file(*folders.resource_dir / "build-info.txt", kResourceInfo);
    // The first Settings field is the executable and the second the retail folder, which is left
    // empty here.
    EXPECT_EQ(build_identity(folders, Settings{engine.native(), std::nullopt}), c.identity)
        << c.name;
  }
}

TEST(BuildIdentity, UnknownWithoutEngineOrReadableText) {
  TempDir tmp;
  const HostFolders folders = folders_in(tmp);
  // A readable resource file does not help when no executable is configured.
  tmp.file(*folders.resource_dir / "build-info.txt", "Revision: abc\n");
  EXPECT_EQ(build_identity(folders, Settings{}), "unknown");

  const auto engine = tmp.file("opt/kestrel", "engine");
  // The \xFF byte makes the text invalid UTF-8, so it counts as unreadable.
  tmp.file("opt/build-info.txt", "Revision: abc\xFF\n");
  EXPECT_EQ(build_identity(folders, Settings{engine.native(), std::nullopt}), "unknown");

  // A directory named "build-info.txt" cannot be read as a file. The engine at opt2/kestrel is not
  // the adjacent one, so no fallback applies.
  tmp.dir("opt2/build-info.txt");
  EXPECT_EQ(build_identity(folders, Settings{(tmp / "opt2/kestrel").native(), std::nullopt}),
            "unknown");
}

}  // namespace
}  // namespace kest
