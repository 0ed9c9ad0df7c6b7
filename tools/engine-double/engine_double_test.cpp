// The engine double keeps the engine's side of the contract: command lines, start-up files,
// replays, output lines and exit codes, with the behaviour a test asks for.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/build_identity.h"
#include "engine/process.h"
#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

// Path of the engine double, fixed at build time.
const fs::path kDouble = KEST_ENGINE_DOUBLE;

// getline drops each '\n' but keeps a '\r'.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches whole lines only, not substrings.
bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A relay on a loopback port that keeps the head of every request and answers each with
// `status`.
class FakeRelay {
 public:
  // Binding port 0 lets the system pick a free loopback port, which getsockname then reads back
  // into addr.
  explicit FakeRelay(std::string status = "200 OK") : status_(std::move(status)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      // The failure is recorded but construction goes on, and port_ then comes from whatever addr
      // holds.
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after port_ is set.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the blocked accept fail, so serve returns and join does not
  // hang.
  ~FakeRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kest/relay"; }
  // Returns a copy under the lock, since serve appends from its own thread.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Serves one request per connection. It reads until the blank line that ends the head, or until
  // the peer stops sending, and stores the head. It then answers with the fixed status and a
  // two-byte {} body and closes. A failing accept ends the loop.
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test process.
      const std::string answer = "HTTP/1.1 " + status_ +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 2"
                                 "\r\nConnection: close\r\n\r\n{}";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::string status_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // mutable so that the const heads() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

class EngineDouble : public ::testing::Test {
 protected:
  // Every test gets a game folder holding RA2MD.MIX and an empty run folder used as the working
  // folder.
  EngineDouble() {
    tmp_.file("game/RA2MD.MIX");
    tmp_.dir("run");
  }

  // The engine path file as the launcher writes it.
  void config_toml(const fs::path& retail) const {
    // Backslashes and double quotes are escaped, as a TOML basic string needs.
    std::string quoted;
    for (char c : retail.native()) {
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    tmp_.file("run/config.toml", "[paths]\nra2_dir = \"" + quoted + "\"\n");
  }

  ProcessOutput run(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) const {
    ProcessRequest request;
    request.program = kDouble;
    request.args = std::move(args);
    request.cwd = tmp_ / "run";
    request.env_set = std::move(env);
    // Appended after the caller's variables so every run skips its waits. Tests that need time set
    // DurationMs in spawn.ini, whose values win over the environment.
    request.env_set.emplace_back("KESTREL_DOUBLE_DURATION_MS", "0");
    return run_process(request);
  }

  // Replay files written by the run: name extension and size.
  std::vector<std::pair<std::string, std::uintmax_t>> replays() const {
    std::vector<std::pair<std::string, std::uintmax_t>> found;
    std::error_code ec;
    // A missing replays folder sets ec and yields an empty list.
    for (fs::directory_iterator it(tmp_ / "run/replays", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      found.emplace_back(it->path().extension().string(), it->file_size());
    }
    // Sorting makes the result independent of directory order.
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir tmp_;
};

TEST_F(EngineDouble, SpawnedGamePrintsItsProgressWritesReplaysAndExitsAsAsked) {
  config_toml(tmp_ / "game");
  tmp_.file("run/spawn.ini", "[Settings]\nScenario=all01umd.map\nIsSinglePlayer=No\n");
  // The last size carries its own .txt extension; the others come out as .json.
  const auto result = run({"-SPAWN"}, {{"KESTREL_DOUBLE_EXIT_CODE", "10"},
                                       {"KESTREL_DOUBLE_REPLAY_SIZES", "10240,40960,92160.txt"},
                                       {"KESTREL_DOUBLE_LINES", "first\nsecond"}});
  EXPECT_EQ(result.exit_code, 10) << result.err;
  const auto lines = lines_of(result.out);
  const std::vector<std::string> expected_order = {"Loading scenario all01umd.map",
                                                   "Connecting to players",
                                                   "Waiting for other players",
                                                   "Game started",
                                                   "first",
                                                   "second",
                                                   "Game over: victory"};
  auto at = lines.begin();
  for (const auto& want : expected_order) {
    // Searching on from the previous match checks the order while allowing other lines in between.
    at = std::find(at, lines.end(), want);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << want << "\n" << result.out;
  }
  EXPECT_EQ(replays(), (std::vector<std::pair<std::string, std::uintmax_t>>{
                           {".json", 10240}, {".json", 40960}, {".txt", 92160}}));
  for (const auto& entry : fs::directory_iterator(tmp_ / "run/replays")) {
    if (entry.path().extension() == ".json") {
      EXPECT_TRUE(nlohmann::json::parse(read_all(entry.path()))["scenario"] == "all01umd.map");
    }
  }
}

TEST_F(EngineDouble, SpawnSectionOverridesTheEnvironment) {
  config_toml(tmp_ / "game");
  // CRLF lines, an empty ReplaySizes and a Flood count, all in the [EngineDouble] section, which
  // must beat the environment values given below.
  tmp_.file("run/spawn.ini",
            "[Settings]\r\nScenario=m.map\r\n[EngineDouble]\r\nExitCode=13\r\nLine=from spawn\r\n"
            "ReplaySizes=\r\nFlood=2500\r\n");
  const auto result =
      run({"-SPAWN"}, {{"KESTREL_DOUBLE_EXIT_CODE", "10"}, {"KESTREL_DOUBLE_LINES", "from env"}});
  EXPECT_EQ(result.exit_code, 13) << result.err;
  EXPECT_TRUE(has_line(result.out, "from spawn"));
  EXPECT_FALSE(has_line(result.out, "from env"));
  EXPECT_TRUE(replays().empty());
  const auto lines = lines_of(result.out);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.ends_with("of the flood"); }),
            2500);
}

TEST_F(EngineDouble, OnlineRunAsksTheRelayForEventsWithItsToken) {
  config_toml(tmp_ / "game");
  FakeRelay relay;
  const auto spawn = [&](const std::string& settings, const std::string& url) {
    tmp_.file("run/spawn.ini", "[Settings]\nScenario=m.map\n" + settings +
                                   "[Relay]\nServiceUrl=" + url +
                                   "\nToken=game-1.secret-2\nMatchId=game-1\n"
                                   "[EngineDouble]\nDurationMs=1000\nRelayEveryMs=200\n");
  };
  // A tenth of the run to connect, asking once, two tenths more before the game, then a request
  // every 200 ms of the 700 ms of play.
  spawn("", relay.url());
  const auto online = run({"-SPAWN"});
  EXPECT_EQ(online.exit_code, 0) << online.err;
  EXPECT_EQ(online.err, "");
  const auto heads = relay.heads();
  // One request while connecting, plus one every 200 ms of the 700 ms of play (at 200, 400 and 600
  // ms), makes four.
  EXPECT_EQ(heads.size(), 4U);
  for (const auto& head : heads) {
    // Every request asks for events with the same after value and carries the spawn token as a
    // bearer credential.
    EXPECT_TRUE(head.starts_with("GET /kest/relay/v1/events?after=9007199254740991 HTTP/1.1\r\n"))
        << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer game-1.secret-2\r\n"), std::string::npos)
        << head;
  }

  // A single-player run talks to nobody.
  spawn("IsSinglePlayer=Yes\n", relay.url());
  EXPECT_EQ(run({"-SPAWN"}).exit_code, 0);
  // The single-player run adds no request.
  EXPECT_EQ(relay.heads().size(), heads.size());
}

TEST_F(EngineDouble, ARelayThatRefusesOrIsGoneDoesNotEndTheGame) {
  config_toml(tmp_ / "game");
  FakeRelay refusing("429 Too Many Requests");
  // A relay refusing with 429, a port with nothing listening, and an https address the double does
  // not speak.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {refusing.url(), "HTTP/1.1 429 Too Many Requests"},
      {"http://127.0.0.1:1/kest/relay", "Connection refused"},
      {"https://relay.example/kest/relay", "is not plain http"},
  };
  for (const auto& [url, said] : cases) {
    tmp_.file("run/spawn.ini", "[Settings]\nScenario=m.map\n[Relay]\nServiceUrl=" + url +
                                   "\nToken=t.s\n[EngineDouble]\nDurationMs=500\nExitCode=10\n"
                                   "RelayEveryMs=100\n");
    const auto result = run({"-SPAWN"});
    // The game still runs to its end and exits with the asked code.
    EXPECT_EQ(result.exit_code, 10) << url;
    EXPECT_TRUE(has_line(result.out, "Game over: victory")) << url;
    // Said once, however many requests failed.
    const auto err_lines = lines_of(result.err);
    EXPECT_EQ(err_lines.size(), 1U) << result.err;
    EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
  }
  // The refusing relay was asked again after its first refusal.
  EXPECT_GE(refusing.heads().size(), 2U);
}

TEST_F(EngineDouble, SpawnNeedsItsFiles) {
  // With no spawn.ini and no config.toml, the run exits with code 1.
  EXPECT_EQ(run({"-SPAWN"}).exit_code, 1);  // nothing at all
  tmp_.file("run/spawn.ini", "[Settings]\nScenario=m.map\n");
  const auto no_config = run({"-SPAWN"});
  EXPECT_EQ(no_config.exit_code, 1);
  EXPECT_EQ(no_config.err, "kestrel: config.toml not found in the working folder\n");

  // Backslashes and quotes in the folder are escaped in config.toml.
  tmp_.file("we\"ird\\game/ra2md.mix");
  config_toml(tmp_ / "we\"ird\\game");
  const auto escaped = run({"-SPAWN"});
  EXPECT_EQ(escaped.exit_code, 0) << escaped.err;
  EXPECT_TRUE(
      has_line(escaped.out, "Loading game files from " + (tmp_ / "we\"ird\\game").native()));

  // The run folder holds no game file, so the spawn fails.
  config_toml(tmp_ / "run");  // no game files there
  EXPECT_EQ(run({"-SPAWN"}).exit_code, 1);
}

TEST_F(EngineDouble, CrashesByTheAskedSignalAndWritesInvalidUtf8) {
  config_toml(tmp_ / "game");
  tmp_.file("run/spawn.ini", "[Settings]\nScenario=m.map\nIsSinglePlayer=Yes\n");
  const auto crashed =
      run({"-SPAWN"}, {{"KESTREL_DOUBLE_CRASH", "SEGV"}, {"KESTREL_DOUBLE_INVALID_UTF8", "1"}});
  // A death by signal reports exit_code -1, with the signal given separately.
  EXPECT_EQ(crashed.exit_code, -1);
  EXPECT_EQ(crashed.signal, SIGSEGV);
  // A raw 0xFF byte, invalid in UTF-8, must reach the output unchanged.
  EXPECT_NE(crashed.out.find("\xFF"), std::string::npos);
  EXPECT_FALSE(has_line(crashed.out, "Connecting to players")) << "single player";
}

TEST_F(EngineDouble, MainMenuStaysUntilKilledUnlessAskedToIgnoreIt) {
  config_toml(tmp_ / "game");
  // A shell starts the menu, sends SIGTERM, and reports whether the menu is still there.
  const std::string probe_term =
      "\"$0\" & pid=$!; sleep 0.5; kill -TERM $pid; sleep 0.5; "
      "if kill -0 $pid 2>/dev/null; then echo alive; kill -KILL $pid; else echo gone; fi; "
      "wait $pid; echo status $?";
  // In the script, $0 is the double's path, passed as the argument after the script. A shell
  // reports a child killed by a signal as 128 plus the signal number: 143 for SIGTERM (15) and 137
  // for SIGKILL (9).
  for (const bool ignore : {false, true}) {
    ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", probe_term, kDouble.native()};
    request.cwd = tmp_ / "run";
    // Without the zero duration, the double stays in the main menu until it is signalled.
    request.env_remove = {"KESTREL_DOUBLE_DURATION_MS"};
    if (ignore) request.env_set = {{"KESTREL_DOUBLE_IGNORE_TERM", "1"}};
    const auto result = run_process(request);
    EXPECT_TRUE(has_line(result.out, "Main menu")) << result.out;
    EXPECT_TRUE(has_line(result.out, ignore ? "alive" : "gone")) << result.out;
    EXPECT_TRUE(has_line(result.out, ignore ? "status 137" : "status 143")) << result.out;
  }
}

TEST_F(EngineDouble, ReplayPlaysAValidReplayAndRefusesAnythingElse) {
  config_toml(tmp_ / "game");
  tmp_.file("run/spawnmap.ini", "[Map]\n");
  const auto replay = tmp_.file("run/replay.json", R"({"scenario": "sov01umd.map"})");
  // The replay run takes its scenario from the replay file and its game folder from --ra2-dir.
  const auto played = run({"--replay", replay.native(), "--ra2-dir", (tmp_ / "game").native()});
  EXPECT_EQ(played.exit_code, 0) << played.err;
  EXPECT_TRUE(has_line(played.out, "Playing replay of sov01umd.map"));

  // Bytes that are not JSON make the replay fail with exit code 1.
  tmp_.file("run/replay.json", "\x1f\x8b not json");
  EXPECT_EQ(run({"--replay", replay.native(), "--ra2-dir", (tmp_ / "game").native()}).exit_code, 1);
}

// Refused with code 2 and a usage line: lower-case -spawn, --probe without --ra2-dir, --ra2-dir
// without its value, and an unknown --ra2 option.
TEST_F(EngineDouble, RefusesUnknownCommandLines) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--probe"}, {"-spawn"}, {"--probe", "--ra2-dir"}, {"--replay", "x", "--ra2", "y"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with("usage: kestrel")) << result.err;
  }
}

TEST_F(EngineDouble, ProbeFailsAsAsked) {
  const auto result =
      run({"--probe", "--ra2-dir", (tmp_ / "game").native()}, {{"KESTREL_DOUBLE_EXIT_CODE", "7"}});
  EXPECT_EQ(result.exit_code, 7);
  // A failing probe prints only its single stderr line and exits with the code from the
  // environment.
  EXPECT_TRUE(result.out.empty());
  EXPECT_EQ(result.err, "kestrel: cannot read the campaign list\n");
}

TEST_F(EngineDouble, RecordsWhatItWasGiven) {
  config_toml(tmp_ / "game");
  tmp_.file("run/spawn.ini", "[Settings]\nScenario=m.map\nIsSinglePlayer=Yes\n");
  // Mode 0600 here is what the record must report for spawn.ini.
  fs::permissions(tmp_ / "run/spawn.ini", fs::perms::owner_read | fs::perms::owner_write);
  const auto record = tmp_ / "record.jsonl";
  const auto result =
      run({"-SPAWN"}, {{"KESTREL_DOUBLE_RECORD", record.native()}, {"APPDIR", "/x"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto entry = nlohmann::json::parse(read_all(record));
  EXPECT_EQ(entry["args"], nlohmann::json::array({"-SPAWN"}));
  EXPECT_EQ(entry["cwd"], (tmp_ / "run").native());
  // The env record notes only whether a variable was set: true for APPDIR, given here, and false
  // for APPIMAGE.
  EXPECT_EQ(entry["env"]["APPDIR"], true);
  EXPECT_EQ(entry["env"]["APPIMAGE"], false);
  EXPECT_EQ(entry["files"]["spawn.ini"]["mode"], 0600);
  EXPECT_EQ(entry["files"]["spawn.ini"]["text"], read_all(tmp_ / "run/spawn.ini"));
}

TEST(EngineDoubleBuild, BuildInfoBesideItGivesAnIdentity) {
  HostFolders folders;
  // The launcher folder is set to the double's own folder, where its build information lies.
  folders.launcher_dir = kDouble.parent_path();
  EXPECT_EQ(build_identity(folders, Settings{kDouble.native(), std::nullopt}),
            "d0ub1e5eed00.engine-double");
}

}  // namespace
}  // namespace kest
