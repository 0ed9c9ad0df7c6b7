// The engine double: plays the part of the KESTREL engine for development and tests. It honours
// the engine's command lines, start-up files, output and exit codes; what a run does is chosen
// through KESTREL_DOUBLE_* environment variables or an "[EngineDouble]" section of spawn.ini
// (README.md). One file on purpose: it stands in for a single executable and is read as one story
// of a run, from the command line to the exit code.

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The double is single-threaded, so getenv, exit and localtime are safe here.
// NOLINTBEGIN(concurrency-mt-unsafe)

namespace {

constexpr const char* kVersion = "KESTREL engine double 0.1";
constexpr long kSpawnDurationMs = 30000;
constexpr long kReplayDurationMs = 10000;
constexpr long kProgressEveryMs = 5000;
constexpr long kRelayEveryMs = 5000;
constexpr int kRelayTimeoutMs = 5000;
// The events request asks for nothing new: only that the relay hears from this engine.
constexpr const char* kRelayEventsPath = "/v1/events?after=9007199254740991";

struct ReplayFile {
  std::size_t size = 0;
  std::string extension = "json";
};

// What this run does; every field can come from the environment or the spawn text.
struct Behaviour {
  std::optional<int> exit_code;
  std::optional<long> duration_ms;
  std::optional<std::vector<ReplayFile>> replays;
  std::vector<std::string> lines;
  std::vector<std::string> err_lines;
  long flood = 0;
  long flood_rate = 0;  // lines per second; 0 is as fast as it can
  bool ignore_term = false;
  int crash_signal = 0;
  bool invalid_utf8 = false;
  long probe_wait_ms = 0;
  long relay_every_ms = kRelayEveryMs;  // online runs: an events request this often; 0 never
};

// One line on a stream, flushed at once so the launcher sees it while the run goes on.
void say(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
void out(std::string_view line) { say(stdout, line); }
void err(std::string_view line) { say(stderr, line); }

[[noreturn]] void fail(const std::string& message, int code = 1) {
  err("kestrel: " + message);
  std::exit(code);
}

bool is_true(std::string_view v) {
  return v == "1" || v == "yes" || v == "Yes" || v == "true" || v == "True" || v == "on";
}

long parse_long(std::string_view text, const char* what) {
  try {
    std::size_t used = 0;
    const long value = std::stol(std::string(text), &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  fail(std::string("bad value for ") + what + ": " + std::string(text), 2);
}

int parse_signal(std::string_view text) {
  static const std::map<std::string, int, std::less<>> kNames = {
      {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
      {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"ILL", SIGILL},   {"INT", SIGINT}};
  std::string_view name = text;
  if (name.starts_with("SIG")) name.remove_prefix(3);
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  return static_cast<int>(parse_long(text, "crash signal"));
}

// "10240,40960,92160.txt": one file per entry, extension "json" unless given after a dot.
std::vector<ReplayFile> parse_replays(std::string_view text) {
  std::vector<ReplayFile> files;
  std::stringstream list{std::string(text)};
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item.empty()) continue;
    ReplayFile f;
    if (const auto dot = item.find('.'); dot != std::string::npos) {
      f.extension = item.substr(dot + 1);
      item.resize(dot);
    }
    f.size = static_cast<std::size_t>(parse_long(item, "replay size"));
    files.push_back(f);
  }
  return files;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::stringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// One behaviour setting by its spawn.ini key; the environment variable names map onto the same
// keys.
void apply(Behaviour& b, std::string_view key, std::string_view value) {
  if (key == "ExitCode") {
    b.exit_code = static_cast<int>(parse_long(value, "exit code"));
  } else if (key == "DurationMs") {
    b.duration_ms = parse_long(value, "duration");
  } else if (key == "ReplaySizes") {
    b.replays = parse_replays(value);
  } else if (key == "Line") {
    b.lines.emplace_back(value);
  } else if (key == "ErrLine") {
    b.err_lines.emplace_back(value);
  } else if (key == "Flood") {
    b.flood = parse_long(value, "flood");
  } else if (key == "FloodRate") {
    b.flood_rate = parse_long(value, "flood rate");
  } else if (key == "IgnoreTerm") {
    b.ignore_term = is_true(value);
  } else if (key == "Crash") {
    b.crash_signal = value.empty() ? 0 : parse_signal(value);
  } else if (key == "InvalidUtf8") {
    b.invalid_utf8 = is_true(value);
  } else if (key == "ProbeWaitMs") {
    b.probe_wait_ms = parse_long(value, "probe wait");
  } else if (key == "RelayEveryMs") {
    b.relay_every_ms = parse_long(value, "relay interval");
  }
}

Behaviour from_environment() {
  Behaviour b;
  static const std::pair<const char*, const char*> kVariables[] = {
      {"KESTREL_DOUBLE_EXIT_CODE", "ExitCode"},
      {"KESTREL_DOUBLE_DURATION_MS", "DurationMs"},
      {"KESTREL_DOUBLE_REPLAY_SIZES", "ReplaySizes"},
      {"KESTREL_DOUBLE_FLOOD", "Flood"},
      {"KESTREL_DOUBLE_FLOOD_RATE", "FloodRate"},
      {"KESTREL_DOUBLE_IGNORE_TERM", "IgnoreTerm"},
      {"KESTREL_DOUBLE_CRASH", "Crash"},
      {"KESTREL_DOUBLE_INVALID_UTF8", "InvalidUtf8"},
      {"KESTREL_DOUBLE_PROBE_WAIT_MS", "ProbeWaitMs"},
      {"KESTREL_DOUBLE_RELAY_EVERY_MS", "RelayEveryMs"}};
  for (const auto& [variable, key] : kVariables) {
    if (const char* value = std::getenv(variable)) apply(b, key, value);
  }
  // Several lines travel in one variable, separated by line feeds.
  if (const char* value = std::getenv("KESTREL_DOUBLE_LINES")) b.lines = split_lines(value);
  if (const char* value = std::getenv("KESTREL_DOUBLE_ERR_LINES")) {
    b.err_lines = split_lines(value);
  }
  return b;
}

using Ini = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

Ini parse_ini(const std::string& text) {
  Ini ini;
  std::string section;
  for (std::string line : split_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      const auto close = line.find(']');
      section = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      ini[section];
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      ini[section].emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return ini;
}

std::optional<std::string> ini_value(const Ini& ini, const std::string& section,
                                     const std::string& key) {
  const auto it = ini.find(section);
  if (it == ini.end()) return std::nullopt;
  for (const auto& [k, v] : it->second) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool has_game_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "ra2md.mix") return true;
  }
  return false;
}

// The retail folder named by "config.toml": a "[paths]" line, then ra2_dir = "<folder>" with
// backslashes and double quotes escaped.
fs::path retail_from_config() {
  const auto text = read_file("config.toml");
  if (!text) fail("config.toml not found in the working folder");
  bool in_paths = false;
  for (const std::string& line : split_lines(*text)) {
    if (line.starts_with('[')) {
      in_paths = line == "[paths]";
      continue;
    }
    constexpr std::string_view kKey = "ra2_dir = \"";
    if (!in_paths || !line.starts_with(kKey) || !line.ends_with('"')) continue;
    const std::string_view quoted =
        std::string_view(line).substr(kKey.size(), line.size() - kKey.size() - 1);
    std::string folder;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      folder.push_back(quoted[i]);
    }
    return folder;
  }
  fail("config.toml names no ra2_dir under [paths]");
}

void require_game_files(const fs::path& dir) {
  if (!has_game_files(dir)) fail("ra2md.mix not found in " + dir.string());
}

// Sleeps for up to `ms`, in slices so a test's clock does not drift far from ours.
void wait_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string game_clock(long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld", ms / 60000, (ms / 1000) % 60);
  return text;
}

void say_extra_lines(const Behaviour& b) {
  for (const auto& line : b.lines) out(line);
  for (const auto& line : b.err_lines) err(line);
  if (b.invalid_utf8) out("Unit name \xC3\x28 \xFF\xFE garbled");
  // Paced against the start, so a slow reader does not stretch the run.
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= b.flood; ++i) {
    if (b.flood_rate > 0)
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(i * 1'000'000 / b.flood_rate));
    out("Frame " + std::to_string(i) + " of the flood");
  }
}

// The relay of an online game, as the spawn text's "[Relay]" section names it. The double asks
// it for events the way an engine keeps its seat: a plain HTTP GET with the game's token.
class Relay {
 public:
  // Only "http://host[:port][/path]" is spoken; anything else is said once and left alone.
  static std::optional<Relay> from(const Ini& ini, long every_ms) {
    const auto url = ini_value(ini, "Relay", "ServiceUrl");
    const auto token = ini_value(ini, "Relay", "Token");
    if (!url || !token || url->empty() || token->empty() || every_ms <= 0) return std::nullopt;
    constexpr std::string_view kScheme = "http://";
    if (!url->starts_with(kScheme)) {
      err("kestrel: relay " + *url + " is not plain http; the double does not ask it");
      return std::nullopt;
    }
    Relay relay;
    std::string rest = url->substr(kScheme.size());
    const auto slash = rest.find('/');
    relay.path_ = slash == std::string::npos ? "" : rest.substr(slash);
    std::string authority = rest.substr(0, slash);
    relay.host_header_ = authority;
    relay.port_ = "80";
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
      relay.port_ = authority.substr(colon + 1);
      authority.resize(colon);
    }
    if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
      authority = authority.substr(1, authority.size() - 2);
    }
    relay.host_ = authority;
    relay.token_ = *token;
    relay.every_ms_ = every_ms;
    return relay;
  }

  long every_ms() const { return every_ms_; }

  // One events request. A failure is said on standard error once a run; the game goes on.
  void ask() {
    const std::string failure = request();
    if (failure.empty() || complained_) return;
    complained_ = true;
    err("kestrel: relay events request failed: " + failure);
  }

 private:
  // Answers an empty text when the relay answered 200, else what went wrong.
  std::string request() const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found); rc != 0) {
      return gai_strerror(rc);
    }
    std::string failure = "cannot connect";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      failure = exchange(fd, *a);
      ::close(fd);
      if (failure.empty()) break;
    }
    freeaddrinfo(found);
    return failure;
  }

  // Waits up to the time-out for the socket to become readable or writable.
  static bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, kRelayTimeoutMs) == 1 && (p.revents & (events | POLLHUP)) != 0;
  }

  std::string exchange(int fd, const addrinfo& a) const {
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
      return std::strerror(errno);
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (!ready(fd, POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0) {
      return error != 0 ? std::strerror(error) : "connection timed out";
    }
    const std::string head = "GET " + path_ + kRelayEventsPath +
                             " HTTP/1.1\r\nHost: " + host_header_ + "\r\nAuthorization: Bearer " +
                             token_ + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < head.size();) {
      if (!ready(fd, POLLOUT)) return "send timed out";
      const ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    // The whole answer, up to a bound; only its status line matters.
    std::string answer;
    char buffer[4096];
    while (answer.size() < 65536) {
      if (!ready(fd, POLLIN)) return "no answer";
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) return std::strerror(errno);
      if (n == 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto line_end = answer.find("\r\n");
    const std::string status = answer.substr(0, line_end == std::string::npos ? 0 : line_end);
    if (status.starts_with("HTTP/1.") && status.size() >= 12 && status.substr(9, 3) == "200") {
      return "";
    }
    return status.empty() ? "no answer" : status;
  }

  std::string host_;
  std::string port_;
  std::string host_header_;
  std::string path_;
  std::string token_;
  long every_ms_ = kRelayEveryMs;
  bool complained_ = false;
};

// Plays for `total_ms`, printing the game clock now and then and, online, asking the relay for
// events on the way. Paced against the start, so the requests do not stretch the game.
void play(long total_ms, Relay* relay = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  long next_clock = std::min(kProgressEveryMs, total_ms);
  long next_ask = relay ? relay->every_ms() : total_ms;
  long elapsed = 0;
  while (elapsed < total_ms) {
    elapsed = std::min({next_clock, next_ask, total_ms});
    std::this_thread::sleep_until(start + std::chrono::milliseconds(elapsed));
    if (relay && elapsed == next_ask && elapsed < total_ms) {
      relay->ask();
      next_ask += relay->every_ms();
    }
    if (elapsed == next_clock || elapsed == total_ms) {
      out("Game time " + game_clock(elapsed));
      next_clock = std::min(next_clock + kProgressEveryMs, total_ms);
    }
  }
}

// Ends the run as asked: by a signal, or with the exit code.
[[noreturn]] void finish(const Behaviour& b, int default_code) {
  if (b.crash_signal != 0) {
    err("kestrel: fatal error, signal " + std::to_string(b.crash_signal));
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(b.crash_signal, SIG_DFL);
    std::raise(b.crash_signal);
  }
  std::exit(b.exit_code.value_or(default_code));
}

std::string outcome(int code) {
  switch (code) {
    case 0:
      return "player quit";
    case 10:
      return "victory";
    case 11:
      return "defeat";
    case 12:
      return "draw";
    case 13:
      return "disconnected";
    default:
      return "error " + std::to_string(code);
  }
}

void write_replays(const Behaviour& b, const std::string& scenario) {
  const std::vector<ReplayFile> files = b.replays.value_or(std::vector<ReplayFile>{{4096, "json"}});
  if (files.empty()) return;
  std::error_code ec;
  fs::create_directories("replays", ec);
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  for (std::size_t i = 0; i < files.size(); ++i) {
    ordered_json doc = {{"engine", kVersion},
                        {"scenario", scenario},
                        {"recorded", stamp},
                        {"frames", ordered_json::array()},
                        {"padding", ""}};
    std::string text = doc.dump();
    // Padding brings the document to the asked size (a smaller size gives the bare document).
    if (text.size() < files[i].size) {
      doc["padding"] = std::string(files[i].size - text.size(), '.');
      text = doc.dump();
    }
    const fs::path name = fs::path("replays") / ("replay-" + std::string(stamp) + "-" +
                                                 std::to_string(i + 1) + "." + files[i].extension);
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) err("kestrel: cannot write " + name.string());
  }
  out("Replay saved");
}

// With KESTREL_DOUBLE_RECORD set, appends what this run was given as one JSON line, so tests can
// check the launcher's side of the contract.
void record_invocation(int argc, char** argv) {
  const char* target = std::getenv("KESTREL_DOUBLE_RECORD");
  if (target == nullptr || *target == '\0') return;
  ordered_json entry;
  entry["args"] = ordered_json::array();
  for (int i = 1; i < argc; ++i) entry["args"].push_back(argv[i]);
  std::error_code ec;
  entry["cwd"] = fs::current_path(ec).string();
  entry["env"] = {{"APPDIR", std::getenv("APPDIR") != nullptr},
                  {"APPIMAGE", std::getenv("APPIMAGE") != nullptr}};
  ordered_json files = ordered_json::object();
  for (fs::directory_iterator it(".", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    ordered_json info = {{"size", static_cast<std::uint64_t>(st.st_size)},
                         {"mode", st.st_mode & 07777}};
    const std::string name = it->path().filename().string();
    if (name == "spawn.ini" || name == "config.toml") info["text"] = read_file(name).value_or("");
    files[name] = info;
  }
  entry["files"] = files;
  std::ofstream log(target, std::ios::app);
  log << entry.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
}

const char* kFixture = R"({
  "campaigns": [
    {
      "id": "allied",
      "name": "Allied Campaign",
      "description": "Hold the line against the psychic dominator.",
      "debug_only": false,
      "missions": [
        {"scenario": "all01umd.map", "name": "Operation Lighthouse"},
        {"scenario": "all02umd.map", "name": "Harbour Watch"},
        {"scenario": "all03umd.map", "name": "Cold Front"}
      ]
    },
    {
      "id": "soviet",
      "name": "Soviet Campaign",
      "description": "Strike back before the mind control spreads.",
      "debug_only": false,
      "missions": [
        {"scenario": "sov01umd.map", "name": "Iron Dawn"},
        {"scenario": "sov02umd.map", "name": "Red Harvest"}
      ]
    },
    {
      "id": "test",
      "name": "Engine Test Maps",
      "description": "Maps for checking the engine itself.",
      "debug_only": true,
      "missions": [
        {"scenario": "test01.map", "name": "Empty Field"}
      ]
    }
  ]
})";

int run_probe(const Behaviour& b, const fs::path& retail) {
  require_game_files(retail);
  if (b.probe_wait_ms > 0) wait_ms(b.probe_wait_ms);
  for (const auto& line : b.err_lines) err(line);
  if (b.exit_code.value_or(0) != 0 || b.crash_signal != 0) {
    // The asked failure, without a campaign list.
    if (b.err_lines.empty()) err("kestrel: cannot read the campaign list");
    finish(b, 0);
  }
  // A campaigns file in the game folder replaces the fixture, so tests can shape the list.
  std::string text = read_file(retail / "campaigns.json").value_or(kFixture);
  if (b.invalid_utf8) text += "\xFF";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

int run_spawn(Behaviour b) {
  const auto spawn_text = read_file("spawn.ini");
  if (!spawn_text) fail("spawn.ini not found in the working folder");
  const Ini ini = parse_ini(*spawn_text);
  if (const auto section = ini.find("EngineDouble"); section != ini.end()) {
    // The section's lines replace what the environment said about printed lines.
    bool lines_seen = false;
    bool err_lines_seen = false;
    for (const auto& [key, value] : section->second) {
      if (key == "Line" && !lines_seen) b.lines.clear(), lines_seen = true;
      if (key == "ErrLine" && !err_lines_seen) b.err_lines.clear(), err_lines_seen = true;
      apply(b, key, value);
    }
  }
  if (b.ignore_term) {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
  }
  const fs::path retail = retail_from_config();
  out(kVersion);
  out("Loading game files from " + retail.string());
  require_game_files(retail);
  const std::string scenario = ini_value(ini, "Settings", "Scenario").value_or("");
  if (scenario.empty()) fail("spawn.ini names no Scenario");
  out("Loading scenario " + scenario);
  const bool single = ini_value(ini, "Settings", "IsSinglePlayer").value_or("") == "Yes";
  // A tenth of the time for each step before the game, the rest for the game itself.
  const long total = b.duration_ms.value_or(kSpawnDurationMs);
  const long step = total / 10;
  wait_ms(step);
  long before_game = step;
  std::optional<Relay> relay;
  if (!single) {
    const auto url = ini_value(ini, "Relay", "ServiceUrl");
    out("Connecting to " + (url ? *url : std::string("players")));
    relay = Relay::from(ini, b.relay_every_ms);
    if (relay) relay->ask();
    wait_ms(step);
    out("Waiting for other players");
    wait_ms(step);
    before_game += 2 * step;
  }
  out("Game started");
  say_extra_lines(b);
  play(total - before_game, relay ? &*relay : nullptr);
  const int code = b.exit_code.value_or(0);
  write_replays(b, scenario);
  out("Game over: " + outcome(code));
  finish(b, 0);
}

int run_main_menu(const Behaviour& b) {
  if (b.ignore_term) {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
  }
  const fs::path retail = retail_from_config();
  out(kVersion);
  out("Loading game files from " + retail.string());
  require_game_files(retail);
  out("Main menu");
  say_extra_lines(b);
  // The menu stays until the player (or a kill) ends it, unless a test gave it a duration.
  if (b.duration_ms) {
    play(*b.duration_ms);
    finish(b, 0);
  }
  for (;;) pause();
}

int run_replay(const Behaviour& b, const fs::path& replay, const fs::path& retail) {
  if (b.ignore_term) {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
  }
  out(kVersion);
  retail_from_config();
  require_game_files(retail);
  const auto text = read_file(replay);
  if (!text) fail("cannot read replay " + replay.string());
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) fail("not a replay: " + replay.string());
  if (!fs::exists("spawnmap.ini")) fail("spawnmap.ini not found in the working folder");
  out("Playing replay of " + doc.value("scenario", std::string("an unknown scenario")));
  say_extra_lines(b);
  play(b.duration_ms.value_or(kReplayDurationMs));
  out("Replay finished");
  finish(b, 0);
}

[[noreturn]] void usage() {
  err("usage: kestrel [-SPAWN | --probe --ra2-dir DIR | --replay FILE --ra2-dir DIR]");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  record_invocation(argc, argv);
  const Behaviour behaviour = from_environment();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return run_main_menu(behaviour);
  if (args.size() == 1 && args[0] == "-SPAWN") return run_spawn(behaviour);
  if (args.size() == 3 && args[0] == "--probe" && args[1] == "--ra2-dir") {
    return run_probe(behaviour, args[2]);
  }
  if (args.size() == 4 && args[0] == "--replay" && args[2] == "--ra2-dir") {
    return run_replay(behaviour, args[1], args[3]);
  }
  usage();
}

// NOLINTEND(concurrency-mt-unsafe)
