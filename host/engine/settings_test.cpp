/*
 * Checks the launcher settings file end to end: a table of file texts and the record load must
 * make of each, the exact text save writes and its round trip, the dropping of unknown keys, the
 * engine beside the launcher winning over the file, creation or failure of the configuration path,
 * a failed save leaving no temporary file, and the order in which adjacent_engine searches. Every
 * case builds its own TempDir and host folders.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::folders_in;
using testing::read_all;
using testing::TempDir;

// One load case; name also names the generated test.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // absent: no file at all
  Settings expected;
};

// Lets gtest print a case by its name in failure messages rather than as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, ReadsTheFileOrFallsBackToNothingConfigured) {
  TempDir tmp;
  const HostFolders folders = folders_in(tmp);
  // Without a file text no "launcher.json" is written at all, which load must treat as empty
  // settings.
  if (GetParam().file) tmp.file(*folders.config_dir / "launcher.json", *GetParam().file);
  EXPECT_EQ(settings::load(folders), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLoad,
    ::testing::Values(
        LoadCase{"missing", std::nullopt, {}},
        LoadCase{"both",
                 R"({"executable": "/opt/kestrel", "retail": "/games/yr"})",
                 {"/opt/kestrel", "/games/yr"}},
        LoadCase{"nulls", R"({"executable": null, "retail": null})", {}},
        LoadCase{"missing_key", R"({"retail": "/games/yr"})", {std::nullopt, "/games/yr"}},
        LoadCase{
            "extra_key", R"({"foo": [1, 2], "retail": "/games/yr"})", {std::nullopt, "/games/yr"}},
        LoadCase{"corrupt", R"({"retail": "/games/yr")", {}}, LoadCase{"empty", "", {}},
        // One field of the wrong type voids the whole file, the valid "retail" included.
        LoadCase{"executable_number", R"({"executable": 5, "retail": "/games/yr"})", {}},
        LoadCase{"retail_object", R"({"executable": "/opt/kestrel", "retail": {}})", {}},
        LoadCase{"not_an_object", R"(["/opt/kestrel"])", {}},
        LoadCase{"invalid_utf8", "{\"retail\": \"/games/\xFF\"}", {}},
        LoadCase{
            "nul_in_a_path", R"({"executable": "/opt/kestrel", "retail": "/games\u0000x"})", {}}),
    [](const auto& test) { return std::string(test.param.name); });

// Both keys are always written, "executable" first, unset ones as null, with two-space indent and
// no final line feed; quotes and backslashes are escaped while non-ASCII text is written as is.
// Each saved value must load back equal.
TEST(Settings, WritesTheExactFormat) {
  const struct {
    Settings value;
    std::string text;
  } cases[] = {
      {{}, "{\n  \"executable\": null,\n  \"retail\": null\n}"},
      {{std::nullopt, "/home/u/Games/Red Alert 2"},
       "{\n  \"executable\": null,\n  \"retail\": \"/home/u/Games/Red Alert 2\"\n}"},
      {{"/opt/k\"q\\", "/游戏/红警"},
       "{\n  \"executable\": \"/opt/k\\\"q\\\\\",\n  \"retail\": \"/游戏/红警\"\n}"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const HostFolders folders = folders_in(tmp);
    settings::save(folders, c.value);
    EXPECT_EQ(read_all(*folders.config_dir / "launcher.json"), c.text);
    EXPECT_EQ(settings::load(folders), c.value);
  }
}

// The unknown "foo" is parsed past but never stored, so saving the loaded record writes only the
// two known keys, in their fixed order.
TEST(Settings, ExtraKeyIsDroppedAtTheNextSave) {
  TempDir tmp;
  const HostFolders folders = folders_in(tmp);
  const auto file = tmp.file(*folders.config_dir / "launcher.json",
                             R"({"foo": "bar", "retail": "/games/yr", "executable": null})");
  settings::save(folders, settings::load(folders));
  EXPECT_EQ(read_all(file), "{\n  \"executable\": null,\n  \"retail\": \"/games/yr\"\n}");
}

// The file names another engine; load reports the one found beside the launcher but leaves the
// file alone, and only an explicit save writes the adjacent path.
TEST(Settings, AdjacentEngineOverridesTheFileAndIsSavedBack) {
  TempDir tmp;
  const HostFolders folders = folders_in(tmp);
  const auto adjacent = tmp.file("app/bin/kestrel", "engine");
  const auto file = tmp.file(*folders.config_dir / "launcher.json",
                             R"({"executable": "/elsewhere/kestrel", "retail": "/games/yr"})");

  const Settings loaded = settings::load(folders);
  EXPECT_EQ(loaded.executable, adjacent.native());
  EXPECT_EQ(loaded.retail, "/games/yr");
  EXPECT_NE(read_all(file).find("/elsewhere/kestrel"), std::string::npos)
      << "loading never rewrites the file";

  settings::save(folders, loaded);
  EXPECT_EQ(settings::parse(read_all(file))->executable, adjacent.native());
}

TEST(Settings, PathCreatesTheConfigurationFolderOrFails) {
  TempDir tmp;
  HostFolders folders = folders_in(tmp);
  // Three missing levels are created at once.
  folders.config_dir = tmp / "deep/er/config";
  EXPECT_EQ(settings::settings_path(folders), tmp / "deep/er/config/launcher.json");
  EXPECT_TRUE(fs::is_directory(tmp / "deep/er/config"));

  // Without a configuration folder settings_path throws, while load swallows it and returns empty
  // settings.
  folders.config_dir.reset();
  EXPECT_THROW(settings::settings_path(folders), EngineError);
  EXPECT_EQ(settings::load(folders), Settings{}) << "load never fails";

  // A plain file in the middle of the path makes folder creation fail with the file system's
  // message.
  tmp.file("blocker", "a file where a folder should be");
  folders.config_dir = tmp / "blocker/config";
  try {
    settings::save(folders, Settings{std::nullopt, "/games/yr"});
    ADD_FAILURE() << "save into a folder that cannot exist succeeded";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "Not a directory");
  }
}

TEST(Settings, FailedSaveLeavesNoPartialFileBehind) {
  TempDir tmp;
  const HostFolders folders = folders_in(tmp);
  // A folder in place of the file makes the final rename fail.
  tmp.file(*folders.config_dir / "launcher.json" / "keep", "x");
  EXPECT_THROW(settings::save(folders, Settings{"/opt/kestrel", "/games/yr"}), EngineError);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*folders.config_dir)) {
    names.push_back(e.path().filename().string());
  }
  // Only "launcher.json" remains: the ".launcher.json." temporary is gone, and the folder's
  // content is untouched.
  EXPECT_EQ(names, std::vector<std::string>{"launcher.json"});
  EXPECT_EQ(read_all(*folders.config_dir / "launcher.json" / "keep"), "x");
}

TEST(AdjacentEngine, BesideTheLauncherThenHelpersOfTheParent) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // regular files under the temporary folder
    std::vector<const char*> dirs;
    const char* expected;  // relative to the temporary folder, or null
  };
  // The search starts at app/bin: app/bin/kestrel first, then app/Helpers/kestrel. A folder named
  // "kestrel" never counts, and "wrong_case" expects no match for differently cased names.
  const Case cases[] = {
      {"none", {}, {}, nullptr},
      {"beside", {"app/bin/kestrel"}, {}, "app/bin/kestrel"},
      {"helpers", {"app/Helpers/kestrel"}, {}, "app/Helpers/kestrel"},
      {"beside_wins", {"app/bin/kestrel", "app/Helpers/kestrel"}, {}, "app/bin/kestrel"},
      {"folder_is_not_an_engine",
       {"app/Helpers/kestrel"},
       {"app/bin/kestrel"},
       "app/Helpers/kestrel"},
      {"helpers_folder_only", {}, {"app/Helpers/kestrel"}, nullptr},
      {"wrong_case", {"app/bin/Kestrel", "app/helpers/kestrel"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // app/bin always exists, so even "none" searches from a real launcher folder.
    tmp.dir("app/bin");
    for (const char* f : c.files) tmp.file(f, "engine");
    for (const char* d : c.dirs) tmp.dir(d);
    const auto found = adjacent_engine(tmp / "app/bin");
    if (c.expected == nullptr) {
      EXPECT_EQ(found, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(found, tmp / c.expected) << c.name;
    }
  }
}

TEST(AdjacentEngine, FollowsLinksAndToleratesATrailingSeparator) {
  TempDir tmp;
  const auto real = tmp.file("store/kestrel-1.2", "engine");
  tmp.dir("app/bin");
  // Helpers is a link to a file, so Helpers/kestrel cannot be a regular file; the trailing '/' on
  // the launcher folder must not change the search.
  fs::create_symlink(real, tmp / "app/Helpers");  // a link to a file is no Helpers folder
  EXPECT_EQ(adjacent_engine(tmp / "app/bin/"), std::nullopt);
  fs::remove(tmp / "app/Helpers");
  tmp.dir("app/Helpers");
  fs::create_symlink(real, tmp / "app/Helpers/kestrel");
  // A link to a regular file counts, and the link's own path, not its target, is returned; the
  // string form keeps the trailing separator.
  EXPECT_EQ(adjacent_engine(tmp.path().native() + "/app/bin/"), tmp / "app/Helpers/kestrel");
}

}  // namespace
}  // namespace kest
