/*
 * Drives start_engine with small shell scripts standing in for the engine, and checks what each
 * run reports: lines and exit codes through a recording sink, the contents and rotation of
 * "engine.log", the one-run-at-a-time rule, replay keeping and removal of the owned folder. Each
 * fixture owns a temporary folder tree, an engine slot and a recorder. Its destructor kills and
 * waits out any run left, because run threads use the slot. log_line and kest_engine_log are
 * checked directly against tables of cases.
 */
#include "engine/supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine_error.h"
#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::folders_in;
using testing::read_all;
using testing::script;
using testing::TempDir;

// Records what a run reports, for tests to wait on.
class Recorder : public EngineEvents {
 public:
  void status(const std::string& line) override {
    std::lock_guard guard(lock_);
    lines_.push_back(line);
  }
  // Records how many lines had arrived when the exit came, so a test can check that no line is
  // reported after the exit.
  void exited(int code) override {
    std::lock_guard guard(lock_);
    codes_.push_back(code);
    lines_at_exit_ = lines_.size();
    changed_.notify_all();
  }
  // The exit codes once `count` runs ended (fails the test after 10 s).
  std::vector<int> wait_exits(std::size_t count = 1) {
    std::unique_lock guard(lock_);
    // The codes seen so far are returned even when the wait times out; the failed expectation is
    // what marks the test.
    EXPECT_TRUE(changed_.wait_for(guard, 10s, [&] { return codes_.size() >= count; }));
    return codes_;
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  std::size_t lines_at_exit() {
    std::lock_guard guard(lock_);
    return lines_at_exit_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<int> codes_;
  std::size_t lines_at_exit_ = 0;
};

class Supervisor : public ::testing::Test {
 protected:
  // A short poll lets runs in these tests notice their end quickly.
  Supervisor() { runtime_.poll_every = 20ms; }
  ~Supervisor() override {
    // No run may outlive the slot and the recorder.
    slot_.kill_if_running();
    wait_until_empty(slot_, 20ms, 5000ms);
  }

  EngineStart engine(const std::string& body) {
    EngineStart start;
    // Each call writes a fresh numbered script, so runs in one test never share a program file.
    start.program = script(tmp_, "bin/engine-" + std::to_string(++scripts_), body);
    start.cwd = tmp_.dir("work");
    return start;
  }
  fs::path logs() const { return *folders_.data_dir / "logs"; }

  TempDir tmp_;
  HostFolders folders_ = folders_in(tmp_);
  EngineSlot slot_;
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  // Declared after slot_ and events_, which it refers to, so both are built before it.
  EngineRuntime runtime_{slot_, events_};
  int scripts_ = 0;
};

TEST(LogLine, ReplacesLinesThatMayHoldACredential) {
  struct Case {
    std::string line;
    bool replaced;
  } cases[] = {
      {"Authorization: BeArEr abc", true},
      {"token=1", true},
      {"my PASSWORD is", true},
      {"Game started", false},
      {"tok en", false},
      {"", false},
      {"pass word", false},
  };
  // Matching is by substring and ignores ASCII case. Words split by a space, like "tok en", are
  // kept as they are, and so is the empty line.
  for (const auto& c : cases) {
    EXPECT_EQ(log_line(c.line), c.replaced ? kCredentialMarker : c.line) << c.line;
  }
}

TEST_F(Supervisor, EveryLineReachesTheLogAndTheEventsThenTheExitCode) {
  // The script covers a CR LF line end, a credential line, standard error, a byte that is not
  // UTF-8, and output with no final line feed, which joins the text of the next echo.
  auto start = engine(
      "printf 'Game started\\r\\nbearer xyz\\n'\n"
      "printf 'warning\\n' >&2\n"
      "printf 'bad \\377 byte\\nno line feed'\n"
      "echo \"APPDIR=${APPDIR-unset} APPIMAGE=${APPIMAGE-unset} cwd=$(pwd)\"\n"
      "exit 10\n");
  ::setenv("APPDIR", "/app", 1);
  ::setenv("APPIMAGE", "/app.AppImage", 1);
  // The variables are set only around the start. The expected line says "unset", so the started
  // engine must not see them.
  start_engine(folders_, runtime_, start);
  ::unsetenv("APPDIR");
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(events_->wait_exits(), std::vector<int>{10});

  const std::string env_line = "APPDIR=unset APPIMAGE=unset cwd=" + (tmp_ / "work").native();
  const std::vector<std::string> stdout_lines = {
      "Game started", "bearer xyz", "bad \xEF\xBF\xBD byte", "no line feed" + env_line};
  auto lines = events_->lines();
  // Four standard-output lines plus "warning" make five.
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(events_->lines_at_exit(), 5u) << "every line comes before the exit";
  // Lines of one stream keep their order; the two streams interleave freely.
  lines.erase(std::remove(lines.begin(), lines.end(), "warning"), lines.end());
  EXPECT_EQ(lines, stdout_lines);

  // The log interleaves the streams like the events do; compare the standard output's lines.
  std::string log = read_all(logs() / "engine.log");
  const auto warning = log.find("warning\n");
  ASSERT_NE(warning, std::string::npos) << log;
  log.erase(warning, std::string("warning\n").size());
  // The event keeps "bearer xyz" as it was, while the log holds the marker in its place.
  EXPECT_NE(log.find("Game started\n" + std::string(kCredentialMarker) + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("xyz"), std::string::npos);
  EXPECT_NE(log.find("bad \xEF\xBF\xBD byte\n"), std::string::npos);
  EXPECT_TRUE(slot_.empty());
}

TEST_F(Supervisor, OneEngineAtATimeAndTheRefusedStartLeavesTheLog) {
  const auto first = engine("echo first run\nexec sleep 30\n");
  start_engine(folders_, runtime_, first);
  while (events_->lines().empty()) std::this_thread::sleep_for(10ms);

  auto second = engine("echo second run\n");
  second.owned_dir = tmp_.dir("spawn-2");
  try {
    start_engine(folders_, runtime_, second);
    ADD_FAILURE() << "a second engine started";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "kestrel is already running");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "spawn-2")) << "the refused run's folder is removed";
  // The refused start neither writes nor rotates the log.
  EXPECT_EQ(read_all(logs() / "engine.log"), "first run\n");
  EXPECT_FALSE(fs::exists(logs() / "engine.previous.log"));

  // A kill ends the first run with -1; then the next run rotates the log.
  EXPECT_TRUE(slot_.kill_if_running());
  EXPECT_EQ(events_->wait_exits(), std::vector<int>{-1});
  EXPECT_TRUE(slot_.empty());
  // This start finds the log of a finished run and moves it to "engine.previous.log" first.
  start_engine(folders_, runtime_, engine("echo third run\nexit 0\n"));
  EXPECT_EQ(events_->wait_exits(2), (std::vector<int>{-1, 0}));
  EXPECT_EQ(read_all(logs() / "engine.previous.log"), "first run\n");
  EXPECT_EQ(read_all(logs() / "engine.log"), "third run\n");
}

TEST_F(Supervisor, ASignalCountsAsMinusOne) {
  // The shell sends SEGV to itself, so the engine ends by a signal rather than with an exit code.
  start_engine(folders_, runtime_, engine("kill -SEGV $$\n"));
  EXPECT_EQ(events_->wait_exits(), std::vector<int>{-1});
}

TEST_F(Supervisor, AFailedStartNamesTheCauseAndRemovesTheOwnedFolder) {
  EngineStart start;
  start.program = tmp_ / "bin/missing";
  start.cwd = tmp_.dir("work");
  start.owned_dir = tmp_.dir("spawn-1");
  try {
    start_engine(folders_, runtime_, start);
    ADD_FAILURE() << "started";
  } catch (const EngineError& e) {
    // The text after the colon is the system's error text for the missing program.
    EXPECT_STREQ(e.what(), "cannot start kestrel: No such file or directory");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "spawn-1"));
  EXPECT_TRUE(slot_.empty());
}

TEST_F(Supervisor, WithoutALogFolderTheGameStillRuns) {
  // A plain file named "logs" prevents the log folder from being created.
  tmp_.file(*folders_.data_dir / "logs", "a file in the way");
  start_engine(folders_, runtime_, engine("echo still here\nexit 12\n"));
  EXPECT_EQ(events_->wait_exits(), std::vector<int>{12});
  // Events still arrive even though no log could be written.
  EXPECT_EQ(events_->lines(), std::vector<std::string>{"still here"});
}

TEST_F(Supervisor, TheReplayIsKeptBeforeTheExitAndTheOwnedFolderGoesAfter) {
  const fs::path spawn = tmp_.dir("spawn-1");
  const fs::path kept = tmp_ / "kept/abc.json";
  fs::create_directories(kept.parent_path());
  // Two replays are written into the working folder, and the kept copy must hold b.json's bytes.
  auto start = engine(
      "mkdir replays\nprintf '{\"small\":1}' > replays/a.json\n"
      "printf '{\"large\":1111}' > replays/b.json\nexit 11\n");
  start.cwd = spawn;
  start.owned_dir = spawn;
  start.replay_destination = kept;

  // The exit report checks that the replay is already there.
  struct Checker : Recorder {
    fs::path kept;
    bool replay_at_exit = false;
    // Checks the destination when the exit is reported, before the recorder wakes the test.
    void exited(int code) override {
      replay_at_exit = fs::exists(kept);
      Recorder::exited(code);
    }
  };
  auto checker = std::make_shared<Checker>();
  checker->kept = kept;
  runtime_.events = checker;
  start_engine(folders_, runtime_, start);
  EXPECT_EQ(checker->wait_exits(), std::vector<int>{11});
  EXPECT_TRUE(checker->replay_at_exit);
  EXPECT_EQ(read_all(kept), "{\"large\":1111}");
  // The owned folder may go only after the exit report, so the test polls for it for up to two
  // seconds (200 × 10 ms).
  for (int i = 0; i < 200 && fs::exists(spawn); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(spawn));
}

TEST_F(Supervisor, ALongFloodArrivesWholeAndInOrder) {
  // Fifty thousand short lines check that nothing is lost or reordered when output comes faster
  // than it is read.
  start_engine(folders_, runtime_, engine("seq 1 50000\nexit 0\n"));
  EXPECT_EQ(events_->wait_exits(), std::vector<int>{0});
  const auto lines = events_->lines();
  ASSERT_EQ(lines.size(), 50000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != std::to_string(i + 1)) {
      // Stopping at the first mismatch keeps one shifted line from producing thousands of
      // failures.
      ADD_FAILURE() << "line " << i << " is " << lines[i];
      break;
    }
  }
}

TEST_F(Supervisor, EngineLogGivesTheLastLines) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\r\n";
  // Zero lines gives nothing, and 200 of 12 gives all of them without the last line break. A final
  // line feed ends the last line instead of adding an empty one, so "a\nb\n\n" holds "a", "b", ""
  // and gives "a\nb\n". An empty middle line counts, so the last two of "a\n\nb" are "" and "b".
  struct Case {
    std::string log;
    std::uint64_t lines;
    std::string expect;
  } cases[] = {
      {twelve, 0, ""},
      {twelve, 200, twelve.substr(0, twelve.size() - 2)},
      {twelve, 2, "line 11\r\nline 12"},
      {"a\n\nb", 2, "\nb"},
      {"a\nb\n\n", 5, "a\nb\n"},
      {"bad \xFF\n", 1, "bad \xEF\xBF\xBD"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    tmp_.file(logs() / "engine.log", c.log);
    std::string expect = c.expect;
    // Lines are split at line feeds with a carriage return dropped before each.
    for (std::size_t p; (p = expect.find("\r\n")) != std::string::npos;) expect.erase(p, 1);
    EXPECT_EQ(kest_engine_log(folders_, c.lines), expect) << c.log << " / " << c.lines;
  }
  // A missing log gives empty text. With no data folder there is nowhere to look, so the call
  // throws.
  fs::remove(logs() / "engine.log");
  EXPECT_EQ(kest_engine_log(folders_, 10), "");
  folders_.data_dir.reset();
  EXPECT_THROW(kest_engine_log(folders_, 10), EngineError);
}

}  // namespace
}  // namespace kest
