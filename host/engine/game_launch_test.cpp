/*
 * Runs the three launch functions against a shell script configured as the engine. The script
 * records its arguments, working folder and files in seen.txt. TMPDIR points inside the test's
 * tree, so spawn and replay folders can be counted and inspected. An Exits listener lets each test
 * wait for the engine's exit code. The cases cover the order of checks, file modes and contents,
 * refusal of a second run, and removal of owned folders.
 */
#include "engine/game_launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "engine/engine_error.h"
#include "engine/map_store.h"
#include "engine/replays.h"
#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using namespace std::chrono_literals;
using testing::error_of;
using testing::folders_in;
using testing::read_all;
using testing::script;
using testing::TempDir;

// Collects exit codes under a mutex and wakes waiters on each one.
class Exits : public EngineEvents {
 public:
  void status(const std::string&) override {}
  void exited(int code) override {
    std::lock_guard guard(lock_);
    codes_.push_back(code);
    changed_.notify_all();
  }
  // Waits up to ten seconds for a code and returns the latest. It returns -99 when none arrived,
  // so a lost exit fails the test rather than hanging it.
  int wait() {
    std::unique_lock guard(lock_);
    EXPECT_TRUE(changed_.wait_for(guard, 10s, [&] { return !codes_.empty(); }));
    return codes_.empty() ? -99 : codes_.back();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> codes_;
};

// Engine runs write into a temporary folder of the test's own.
class GameLaunch : public ::testing::Test {
 protected:
  // TMPDIR is set before any launch, so the temporary folders appear under tmp_/tmp, as the replay
  // test's expected path shows.
  GameLaunch() {
    ::setenv("TMPDIR", tmp_.dir("tmp").c_str(), 1);
    ctx_.folders = folders_in(tmp_);
    runtime_.poll_every = 20ms;
  }
  // Killing the engine and waiting for the slot to empty before tmp_ is destroyed keeps a running
  // script from outliving its folder.
  ~GameLaunch() override {
    slot_.kill_if_running();
    wait_until_empty(slot_, 20ms, 5000ms);
    ::unsetenv("TMPDIR");
  }

  // An engine that copies its arguments, folder and files where the test can read them.
  void configure(const std::string& extra = "") {
    // The extra lines run after the record is written, so a test can make the engine wait, sleep
    // or exit once its state has been captured.
    const auto engine =
        script(tmp_, "bin/kestrel",
               "{ echo \"$@\"; pwd; ls -l; for f in *; do echo \"== $f\"; cat \"$f\"; "
               "echo; done; } > \"" +
                   (tmp_ / "seen.txt").native() + "\" 2>&1\n" + extra);
    // The quotes in this folder name exercise the escaping in config.toml.
    retail_ = tmp_.dir("games/Yuri \"YR\"").native();
    tmp_.file(*ctx_.folders.config_dir / "launcher.json",
              Json{{"executable", engine.native()}, {"retail", retail_}}.dump());
  }
  // Installs the map under its own SHA-256, the digest that kest_spawn and kest_play_replay look
  // it up by.
  std::string install_map(const std::string& text) {
    const std::string digest = sha256_hex(bytes_of(text));
    kest_install_map(ctx_.folders, digest, bytes_of(text));
    return digest;
  }
  std::vector<fs::path> temp_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_ / "tmp")) out.push_back(e.path());
    return out;
  }
  std::string seen() const { return read_all(tmp_ / "seen.txt"); }

  TempDir tmp_;
  EngineContext ctx_;
  EngineSlot slot_;
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
  EngineRuntime runtime_{slot_, exits_};
  std::string retail_;
};

// The cases follow the checking order. A bad digest beats a bad scenario, a bad scenario beats
// missing settings, missing settings beat a missing map, and a missing map beats a bad game id.
// Only the last two cases are configured. 64 upper-case B and 63 lower-case b both fail as
// digests.
TEST_F(GameLaunch, SpawnChecksRunInOrder) {
  const std::string digest(64, 'b');
  struct Case {
    std::string scenario, digest, game_id, expect;
    bool configured;
  } cases[] = {
      {"..", std::string(64, 'B'), "", "invalid map digest", false},
      {"..", digest.substr(1), "", "invalid map digest", false},
      {"..", digest, "", "invalid scenario name", false},
      {".x.map", "", "", "invalid scenario name", false},
      {"a/b.map", "", "", "invalid scenario name", false},
      {"a\\b.map", "", "", "invalid scenario name", false},
      {"c:b.map", "", "", "invalid scenario name", false},
      {"ok.map", digest, "bad_id", "no executable configured", false},
      {"ok.map", digest, "bad_id", "map not installed", true},
      {"ok.map", "", "bad_id", "invalid game id", true},
  };
  for (const auto& c : cases) {
    if (c.configured) configure();
    EXPECT_EQ(error_of([&] {
                kest_spawn(ctx_, runtime_, "[Settings]\n", c.scenario, c.digest, c.game_id);
              }),
              c.expect)
        << c.scenario << " " << c.digest;
    // Every failure must leave the temporary folder empty, so no failing check leaves a spawn
    // folder behind.
    EXPECT_TRUE(temp_entries().empty()) << "no spawn folder survives: " << c.expect;
  }
  // With only an executable configured, the missing retail folder is the error.
  tmp_.file(*ctx_.folders.config_dir / "launcher.json", R"({"executable": "/opt/kestrel"})");
  EXPECT_EQ(error_of([&] { kest_spawn(ctx_, runtime_, "", "ok.map", "", ""); }),
            "no retail folder configured");
}

TEST_F(GameLaunch, SpawnWritesPrivateFilesAndStartsTheEngineInThem) {
  // The engine stays until the test has looked at its folder.
  const fs::path go = tmp_ / "go";
  // The engine loops until the go file exists, so the spawn folder stays in place while its modes
  // and contents are checked.
  configure("while [ ! -e \"" + go.native() + "\" ]; do sleep 0.02; done\n");
  const std::string digest = install_map("[Map]\nTheater=TEMPERATE\n");
  const std::string scenario = "\xE6\x88\x98\xE5\x9C\xBA.map";
  kest_spawn(ctx_, runtime_, "[Settings]\nScenario=x\n", scenario, digest, "AB-cd");
  const auto entries = temp_entries();
  ASSERT_EQ(entries.size(), 1u);
  const fs::path dir = entries[0];
  EXPECT_TRUE(dir.filename().native().starts_with("kestrel-spawn-"));
  // Six characters follow the "kestrel-spawn-" prefix in the folder name.
  EXPECT_EQ(dir.filename().native().size(), std::string("kestrel-spawn-").size() + 6);
  for (const char* name : {"spawn.ini", "config.toml", scenario.c_str()}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    // Each written file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read_all(dir / "spawn.ini"), "[Settings]\nScenario=x\n");
  EXPECT_EQ(read_all(dir / scenario), "[Map]\nTheater=TEMPERATE\n");
  // Quotes in the retail path appear backslash-escaped, as engine_path_file writes them.
  EXPECT_EQ(read_all(dir / "config.toml"),
            "[paths]\nra2_dir = \"" + (tmp_ / "games/Yuri \\\"YR\\\"").native() + "\"\n");

  tmp_.file(go);
  EXPECT_EQ(exits_->wait(), 0);
  const std::string s = seen();
  // The record starts with the arguments and then pwd, showing the engine ran with -SPAWN inside
  // the spawn folder.
  EXPECT_TRUE(s.starts_with("-SPAWN\n" + dir.native() + "\n")) << s;
  // The owned folder goes after the exit.
  for (int i = 0; i < 200 && fs::exists(dir); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GameLaunch, ASecondSpawnIsRefusedAndItsFolderRemoved) {
  // exec sleep keeps the first engine running while the second launches are tried.
  configure("exec sleep 30\n");
  kest_spawn(ctx_, runtime_, "", "a.map", "", "");
  EXPECT_EQ(error_of([&] { kest_spawn(ctx_, runtime_, "", "b.map", "", ""); }),
            "kestrel is already running");
  EXPECT_EQ(error_of([&] { kest_play(ctx_, runtime_); }), "kestrel is already running");
  // The refused spawn's folder is removed, leaving only the running game's folder.
  EXPECT_EQ(temp_entries().size(), 1u) << "only the running game's folder";
  slot_.kill_if_running();
  // A killed engine is reported with exit code -1.
  EXPECT_EQ(exits_->wait(), -1);
}

TEST_F(GameLaunch, PlayStartsTheMenuInThePlayFolder) {
  EXPECT_EQ(error_of([&] { kest_play(ctx_, runtime_); }), "no executable configured");
  configure("exit 0\n");
  kest_play(ctx_, runtime_);
  EXPECT_EQ(exits_->wait(), 0);
  const fs::path play = *ctx_.folders.data_dir / "play";
  // With no arguments, echo prints an empty line, so the record starts with a newline followed by
  // the play folder.
  EXPECT_EQ(seen().substr(0, play.native().size() + 2), "\n" + play.native() + "\n");
  EXPECT_TRUE(read_all(play / "config.toml").starts_with("[paths]\nra2_dir = "));
  EXPECT_TRUE(fs::exists(play)) << "never deleted";
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(GameLaunch, ReplayPlaybackWritesItsFolderOrNothing) {
  configure();
  EXPECT_EQ(error_of([&] { kest_play_replay(ctx_, runtime_, "", gzip(bytes_of("{}"))); }),
            "invalid map digest");
  const std::string missing(64, 'c');
  EXPECT_EQ(error_of([&] { kest_play_replay(ctx_, runtime_, missing, gzip(bytes_of("{}"))); }),
            "map not installed");
  const std::string digest = install_map("[Map]\n");
  // Plain bytes fail at inflation, after the digest and map checks have passed.
  EXPECT_EQ(error_of([&] { kest_play_replay(ctx_, runtime_, digest, bytes_of("{}")); }),
            "invalid gzip data: incorrect header check");
  EXPECT_TRUE(temp_entries().empty()) << "no replay folder survives";

  kest_play_replay(ctx_, runtime_, digest, gzip(bytes_of("{\"frames\":[]}")));
  EXPECT_EQ(exits_->wait(), 0);
  const std::string s = seen();
  const std::string first = s.substr(0, s.find('\n'));
  // The arguments fill the first line. It starts with --replay and the replay file inside a
  // kestrel-replay- folder under TMPDIR.
  EXPECT_TRUE(first.starts_with("--replay " + (tmp_ / "tmp/kestrel-replay-").native())) << s;
  // The line ends with --ra2-dir and the retail path, with its quotes as they are, since arguments
  // are not escaped.
  EXPECT_TRUE(first.ends_with("/replay.json --ra2-dir " + retail_)) << s;
  EXPECT_NE(s.find("== replay.json\n{\"frames\":[]}"), std::string::npos) << s;
  EXPECT_NE(s.find("== spawnmap.ini\n[Map]\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace kest
