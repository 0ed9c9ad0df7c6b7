/*
 * Tests the engine commands against a temporary folder tree. The fixture points ctx_.folders into
 * a TempDir, writes the launcher's settings file as JSON and makes game folders by creating
 * "ra2md.mix". The probe tests put small shell scripts in place of the engine to cover start
 * failures, error messages, signals, timeouts and large output. The engine double tests build only
 * when KEST_ENGINE_DOUBLE is defined.
 */
#include "engine/engine_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/settings.h"
#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::folders_in;
using testing::read_all;
using testing::script;
using testing::TempDir;

class EngineCommands : public ::testing::Test {
 protected:
  // Every folder the commands use lies under tmp_, and each test gets a fresh tree.
  EngineCommands() { ctx_.folders = folders_in(tmp_); }

  fs::path settings_file() const { return *ctx_.folders.config_dir / "launcher.json"; }
  void write_settings(const std::string& text) const { tmp_.file(settings_file(), text); }
  // A lone "ra2md.mix" is what these tests use to make a folder pass as a game folder.
  fs::path game_folder(const fs::path& rel) const {
    tmp_.file(rel / "ra2md.mix");
    return tmp_ / rel;
  }

  TempDir tmp_;
  EngineContext ctx_;
};

TEST_F(EngineCommands, StatusReportsBothPathsInItsFixedKeyOrder) {
  // The dumped text is compared, so this test also fixes the key order of the reply.
  EXPECT_EQ(kest_status(ctx_).dump(),
            R"({"executable":false,"retail":false,"detail":null,"engine_path":null,)"
            R"("engine_bundled":false})");

  const auto engine = tmp_.file("opt/kestrel", "engine");
  const auto game = game_folder("games/yr");
  write_settings(Json{{"executable", engine.native()}, {"retail", game.native()}}.dump());
  // Here both paths exist and neither engine is bundled, so both checks are true and the paths are
  // echoed.
  EXPECT_EQ(kest_status(ctx_), (Json{{"executable", true},
                                     {"retail", true},
                                     {"detail", game.native()},
                                     {"engine_path", engine.native()},
                                     {"engine_bundled", false}}));

  // Set but unusable paths are still shown.
  write_settings(R"({"executable": "/nowhere/kestrel", "retail": "/nowhere/game"})");
  const auto status = kest_status(ctx_);
  EXPECT_EQ(status["executable"], false);
  EXPECT_EQ(status["retail"], false);
  EXPECT_EQ(status["detail"], "/nowhere/game");
  EXPECT_EQ(status["engine_path"], "/nowhere/kestrel");

  // A directory fails the regular-file test, so "executable" is false even though the path exists.
  write_settings(Json{{"executable", tmp_.dir("a/folder").native()}}.dump());
  EXPECT_EQ(kest_status(ctx_)["executable"], false) << "a folder is no engine";
}

TEST_F(EngineCommands, StatusPrefersTheAdjacentEngine) {
  // With no settings file at all, the adjacent engine fills engine_path, and a configured engine
  // does not replace it.
  const auto adjacent = tmp_.file("app/bin/kestrel", "engine");
  EXPECT_EQ(kest_status(ctx_), (Json{{"executable", true},
                                     {"retail", false},
                                     {"detail", nullptr},
                                     {"engine_path", adjacent.native()},
                                     {"engine_bundled", true}}))
      << "no settings file";
  write_settings(Json{{"executable", tmp_.file("opt/kestrel", "other").native()}}.dump());
  EXPECT_EQ(kest_status(ctx_)["engine_path"], adjacent.native());
}

TEST_F(EngineCommands, SetRetailStoresOnlyAGameFolder) {
  const std::string before = R"({"executable": "/opt/kestrel", "foo": 1})";
  write_settings(before);
  // The first path does not exist, the second exists but holds no game files, and the third is
  // empty; all three are refused.
  EXPECT_EQ(kest_set_retail(ctx_, (tmp_ / "games/empty").native()), false);
  tmp_.dir("games/empty");
  EXPECT_EQ(kest_set_retail(ctx_, (tmp_ / "games/empty").native()), false);
  EXPECT_EQ(kest_set_retail(ctx_, ""), false);
  EXPECT_EQ(read_all(settings_file()), before) << "a refused folder changes nothing";

  // Stored exactly as given, trailing separator included.
  const std::string given = game_folder("games/yr").native() + "/";
  EXPECT_EQ(kest_set_retail(ctx_, given), true);
  // The save pretty-prints with a two-space indent and keeps "executable", but the unknown key
  // "foo" from the old file is not carried over.
  EXPECT_EQ(read_all(settings_file()),
            "{\n  \"executable\": \"/opt/kestrel\",\n  \"retail\": \"" + given + "\"\n}");
  EXPECT_EQ(kest_status(ctx_)["retail"], true);
}

TEST_F(EngineCommands, SetRetailReportsAFailedSave) {
  tmp_.file("blocked", "a file");
  // The config folder lies under a regular file, so the save fails with the OS message "Not a
  // directory".
  ctx_.folders.config_dir = tmp_ / "blocked/config";
  const auto game = game_folder("games/yr");
  EXPECT_EQ(error_of([&] { kest_set_retail(ctx_, game.native()); }), "Not a directory");
}

TEST_F(EngineCommands, ConfigureStoresThePickedPathUntested) {
  EXPECT_EQ(kest_configure_apply(ctx_, "executable", std::nullopt), nullptr);
  // A cancelled pick returns null without creating the settings file.
  EXPECT_FALSE(fs::exists(settings_file())) << "cancel writes nothing";

  EXPECT_EQ(kest_configure_apply(ctx_, "executable", "/picked/kestrel"), nullptr);
  EXPECT_EQ(kest_configure_apply(ctx_, "retail", (tmp_ / "no-game-here").native()), nullptr);
  EXPECT_EQ(settings::load(ctx_.folders),
            (Settings{"/picked/kestrel", (tmp_ / "no-game-here").native()}));
  // The picked folder was stored without a check, so status reports it as no game folder.
  EXPECT_EQ(kest_status(ctx_)["retail"], false);

  // Any kind other than "executable" means the game folder.
  kest_configure_apply(ctx_, "Executable", "/other");
  EXPECT_EQ(settings::load(ctx_.folders), (Settings{"/picked/kestrel", "/other"}));
  EXPECT_TRUE(configure_picks_file("executable"));
  EXPECT_FALSE(configure_picks_file("retail"));
  EXPECT_FALSE(configure_picks_file("Executable"));
}

TEST_F(EngineCommands, DetectRetailAnswersTheFoundFolderOrNull) {
  EXPECT_EQ(kest_detect_retail(ctx_), nullptr);
  // The home folder in folders_in lies under tmp_, so this "Games" path is one that search_retail
  // finds.
  const auto game = game_folder("home/Games/Red Alert 2");
  EXPECT_EQ(kest_detect_retail(ctx_), game.native());
  // Without a home folder, detection has nowhere to search and answers null.
  ctx_.folders.home_dir.reset();
  EXPECT_EQ(kest_detect_retail(ctx_), nullptr);
}

TEST_F(EngineCommands, ProbeNeedsBothPaths) {
  // The executable is checked first, so a file with only a retail folder still reports the missing
  // executable.
  EXPECT_EQ(error_of([&] { kest_probe(ctx_); }), "no executable configured");
  write_settings(R"({"executable": "/opt/kestrel"})");
  EXPECT_EQ(error_of([&] { kest_probe(ctx_); }), "no retail folder configured");
  write_settings(R"({"retail": "/games/yr"})");
  EXPECT_EQ(error_of([&] { kest_probe(ctx_); }), "no executable configured");
}

TEST_F(EngineCommands, ProbeErrors) {
  const auto game = game_folder("games/yr");
  const struct {
    const char* name;
    // The "missing" case passes nullptr, so no script is written and starting fails with ENOENT.
    const char* body;  // script body; "" leaves the engine file missing
    std::string error;
  } cases[] = {
      {"missing", nullptr, "cannot start kestrel: No such file or directory"},
      {"stderr_trimmed", "printf '\\n  no campaigns here \\t\\n\\n' >&2; echo out; exit 3",
       "no campaigns here"},
      {"stderr_invalid_bytes", "printf 'bad \\377 byte\\n' >&2; exit 1", "bad \xEF\xBF\xBD byte"},
      {"silent_failure", "exit 4", "kestrel probe failed with exit code 4"},
      {"signal", "kill -KILL $$", "kestrel probe ended by signal 9"},
      {"stdout_not_utf8", "printf '{\"campaigns\": \"\\303\\050\"}'",
       "invalid utf-8 sequence at byte 15 of the probe output"},
  };
  for (const auto& c : cases) {
    const fs::path engine = tmp_ / c.name / "kestrel";
    if (c.body != nullptr) script(tmp_, fs::path(c.name) / "kestrel", c.body);
    write_settings(Json{{"executable", engine.native()}, {"retail", game.native()}}.dump());
    EXPECT_EQ(error_of([&] { kest_probe(ctx_); }), c.error) << c.name;
  }

  // Written with tmp_.file rather than script, so the file lacks the execute bit and starting
  // fails with EACCES.
  const auto not_executable = tmp_.file("plain/kestrel", "#!/bin/sh\necho hi\n");
  write_settings(Json{{"executable", not_executable.native()}, {"retail", game.native()}}.dump());
  EXPECT_EQ(error_of([&] { kest_probe(ctx_); }), "cannot start kestrel: Permission denied");
}

TEST_F(EngineCommands, ProbeBlockedOnASlowFileTimesOut) {
  const auto game = game_folder("games/yr");
  const auto fifo = tmp_ / "slow";
  // The named pipe has no writer, so a script that reads from it never finishes on its own.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe nobody writes to blocks until the engine is killed.
  const auto engine =
      script(tmp_, "opt/kestrel", "echo started; read line < '" + fifo.native() + "'\n");
  write_settings(Json{{"executable", engine.native()}, {"retail", game.native()}}.dump());
  // A short limit keeps the test quick while still forcing the timeout path.
  ctx_.probe_time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of([&] { kest_probe(ctx_); }), "kestrel probe timed out");
}

TEST_F(EngineCommands, ProbeReturnsStandardOutputUnchanged) {
  const auto game = game_folder("games/red alert");
  // Echoes its arguments one per line, then a large stream on both pipes: neither may block.
  const auto engine = script(tmp_, "opt/kestrel",
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                             "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                             "head -c 300000 /dev/zero | tr '\\0' o\n");
  write_settings(Json{{"executable", engine.native()}, {"retail", game.native()}}.dump());
  const std::string out = kest_probe(ctx_).get<std::string>();
  // On success stderr is discarded and stdout is returned byte for byte, including the echoed
  // arguments.
  EXPECT_EQ(out, "--probe\n--ra2-dir\n" + game.native() + "\n" + std::string(300000, 'o'));
}

#ifdef KEST_ENGINE_DOUBLE
// The double stands beside the launcher, as it does in dev builds.
class ProbeWithEngineDouble : public EngineCommands {
 protected:
  ProbeWithEngineDouble() {
    // The symlink makes the double the adjacent engine, which status and the probe use without any
    // configured executable.
    fs::create_symlink(KEST_ENGINE_DOUBLE, ctx_.folders.launcher_dir / "kestrel");
  }
};

TEST_F(ProbeWithEngineDouble, ListsCampaignsOfAGameFolder) {
  const auto game = game_folder("games/yr");
  ASSERT_EQ(kest_set_retail(ctx_, game.native()), true);
  const auto list = Json::parse(kest_probe(ctx_).get<std::string>());
  ASSERT_TRUE(list["campaigns"].is_array());
  int debug_only = 0;
  for (const auto& campaign : list["campaigns"]) {
    for (const char* key : {"id", "name", "description"}) EXPECT_TRUE(campaign[key].is_string());
    debug_only += campaign["debug_only"].get<bool>() ? 1 : 0;
    ASSERT_FALSE(campaign["missions"].empty());
    for (const auto& mission : campaign["missions"]) {
      EXPECT_TRUE(mission["scenario"].is_string());
      EXPECT_TRUE(mission["name"].is_string());
    }
  }
  // The double's list holds exactly one debug-only campaign.
  EXPECT_EQ(debug_only, 1);

  tmp_.file("games/yr/campaigns.json", R"({"campaigns": "not a list"})");
  // The probe passes the engine's output through as text and does not check its JSON shape.
  EXPECT_EQ(kest_probe(ctx_), "{\"campaigns\": \"not a list\"}\n");
}

TEST_F(ProbeWithEngineDouble, FailsWithTheEngineMessageWithoutGameFiles) {
  write_settings(Json{{"retail", tmp_.dir("games/empty").native()}}.dump());
  EXPECT_EQ(error_of([&] { kest_probe(ctx_); }),
            "kestrel: ra2md.mix not found in " + (tmp_ / "games/empty").native());
}
#endif

TEST_F(EngineCommands, FilesDigestOfTheChosenFolderAgreesBetweenTwoInstalls) {
  EXPECT_EQ(error_of([&] { kest_files_digest(ctx_); }), "no retail folder configured");
  const auto mine = game_folder("mine/yr");
  const auto theirs = game_folder("theirs/yr");
  // Each folder then holds two files: an empty "ra2md.mix" and a 10-byte "rulesmd.ini"
  // ("[General]\n"), hence files 2 and bytes 10.
  tmp_.file("mine/yr/rulesmd.ini", "[General]\n");
  tmp_.file("theirs/yr/rulesmd.ini", "[General]\n");
  write_settings(Json{{"retail", mine.native()}}.dump());
  const Json first = kest_files_digest(ctx_);
  EXPECT_EQ(first["files"], 2);
  EXPECT_EQ(first["bytes"], 10);
  EXPECT_EQ(first["sha256"].get<std::string>().size(), 64u);
  // The bound only checks that computedAt is a real clock reading in milliseconds rather than
  // seconds or zero.
  EXPECT_GT(first["computedAt"].get<std::int64_t>(), 1'700'000'000'000);
  write_settings(Json{{"retail", theirs.native()}}.dump());
  // Identical contents in a different folder give the same digest, so the folder's path does not
  // enter it.
  EXPECT_EQ(kest_files_digest(ctx_)["sha256"], first["sha256"]);
  tmp_.file("theirs/yr/rulesmd.ini", "[General]\nModded=yes\n");
  // Changing a file after an earlier digest still changes the next one.
  EXPECT_NE(kest_files_digest(ctx_)["sha256"], first["sha256"]);
}

}  // namespace
}  // namespace kest
