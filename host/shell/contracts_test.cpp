// Contracts between the host and the page that no compiler checks: the version both report, and
// the commands the page's typed wrapper (ui/desktop/host.ts) knows against the host's table.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine/json.h"
#include "shell/app_identity.h"
#include "shell/command_host.h"

namespace kest {
namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Contracts, PagePackageVersionIsTheProjectVersion) {
  const Json package = Json::parse(slurp(KEST_UI_PACKAGE_JSON));
  EXPECT_EQ(package.at("version").get<std::string>(), app::kVersion)
      << "ui/package.json's version drifted from the project version in CMakeLists.txt";
}

// Every command name of the wrapper's `Commands` interface.
std::set<std::string> wrapper_commands(const std::string& source) {
  const auto begin = source.find("export interface Commands {");
  const auto end = source.find("\n}", begin);
  if (begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("no Commands interface in ui/desktop/host.ts");
  }
  const std::string block = source.substr(begin, end - begin);
  std::set<std::string> names;
  const std::regex key(R"(\n\s+(kest_\w+)\??:)");
  for (std::sregex_iterator it(block.begin(), block.end(), key), last; it != last; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The table is only built here, never run, so the window and tray are never asked for.
class TableOnly : public CommandHost {
 public:
  std::shared_ptr<HostState> state() override { return state_; }
  std::shared_ptr<const EngineContext> engine() const override { return engine_; }
  MainWindow& window() override { throw std::logic_error("no window when only building"); }
  Tray* tray() override { return nullptr; }
  void broadcast(const QString&, const Json&) override {}
  void quit() override {}

 private:
  std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
  std::shared_ptr<const EngineContext> engine_ = std::make_shared<EngineContext>();
};

#ifdef KEST_DEV_BUILD
TEST(Contracts, PageWrapperKnowsExactlyTheHostCommands) {
  int argc = 1;
  char name[] = "contracts";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  TableOnly host;
  bridge::CommandTable table;
  register_commands(table, host);

  // Commands of dev builds that only the bridge's own tests and benchmarks call.
  const std::set<std::string> dev_only = {"kest_echo_bytes"};
  std::set<std::string> host_side;
  for (const auto& command : table.all()) {
    if (!dev_only.contains(command.name)) host_side.insert(command.name);
  }
  const std::set<std::string> page_side = wrapper_commands(slurp(KEST_UI_HOST_TS));

  for (const auto& name : host_side) {
    EXPECT_TRUE(page_side.contains(name)) << name << " is missing from ui/desktop/host.ts";
  }
  for (const auto& name : page_side) {
    EXPECT_TRUE(host_side.contains(name)) << name << " is no host command";
  }
  EXPECT_GT(host_side.size(), 30u);  // the table was really read
}
#endif

// A NUL byte cuts a path where the system reads it, so a check of the whole text would not hold
// for the file opened; every text that becomes a path or a name is refused at decoding.
TEST(Contracts, TextsThatBecomePathsOrNamesRefuseNul) {
  int argc = 1;
  char name[] = "contracts";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  TableOnly host;
  bridge::CommandTable table;
  register_commands(table, host);

  const std::string digest(64, 'a');
  const struct {
    const char* command;
    Json args;
    const char* key;
  } rows[] = {
      {"kest_read_dropped_map", {{"path", std::string("/etc/passwd\0.map", 16)}}, "path"},
      {"kest_set_retail", {{"path", std::string("/games\0junk", 11)}}, "path"},
      {"kest_save_file", {{"name", std::string("a\0.json", 7)}, {"bytes", Json::array()}}, "name"},
      {"kest_spawn",
       {{"spawnIni", ""},
        {"scenario", std::string("m.map\0x", 7)},
        {"mapSha256", ""},
        {"gameId", ""}},
       "scenario"},
      {"kest_spawn",
       {{"spawnIni", std::string("[Settings]\0", 11)},
        {"scenario", "m.map"},
        {"mapSha256", ""},
        {"gameId", ""}},
       "spawnIni"},
      {"kest_spawn",
       {{"spawnIni", ""},
        {"scenario", "m.map"},
        {"mapSha256", ""},
        {"gameId", std::string("ab\0", 3)}},
       "gameId"},
      {"kest_read_replay", {{"gameId", std::string("ab\0", 3)}}, "gameId"},
      {"kest_play_replay",
       {{"mapSha256", digest + std::string("\0", 1)}, {"data", Json::array()}},
       "mapSha256"},
      {"kest_install_map",
       {{"sha256", digest + std::string("\0", 1)}, {"bytes", Json::array()}},
       "sha256"},
      {"kest_has_map", {{"sha256", std::string("\0", 1) + digest}}, "sha256"},
      {"kest_read_map", {{"sha256", std::string("\0", 1) + digest}}, "sha256"},
  };
  for (const auto& row : rows) {
    const bridge::Command* command = table.find(row.command);
    ASSERT_NE(command, nullptr) << row.command;
    bridge::Call call{row.command, row.args, {}};
    auto decoded = bridge::decode_args(*command, call);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << row.command << " " << row.key;
    EXPECT_EQ(std::get<std::string>(decoded), std::string("command ") + row.command +
                                                  ": argument \"" + row.key +
                                                  "\" must not hold a NUL character");
  }
  // The same texts without the NUL decode.
  bridge::Call call{"kest_read_dropped_map", {{"path", "/home/u/a.map"}}, {}};
  EXPECT_TRUE(std::holds_alternative<bridge::Args>(
      bridge::decode_args(*table.find("kest_read_dropped_map"), call)));
}

TEST(Contracts, WrapperParserReadsOnlyTheCommandsInterface) {
  const std::string source =
      "export interface Status { kest_not_a_command: boolean; }\n"
      "export interface Commands {\n  kest_one: [None, null];\n  kest_two?: [{ a: string }, "
      "string];\n}\nexport interface Events { 'kest://status': string; }\n";
  EXPECT_EQ(wrapper_commands(source), (std::set<std::string>{"kest_one", "kest_two"}));
}

}  // namespace
}  // namespace kest
