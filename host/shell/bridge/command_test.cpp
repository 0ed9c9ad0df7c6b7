/*
 * Table-driven tests of argument decoding, plus run_body and duplicate names. Each Case gives a
 * command name, argument JSON text and the expected message, or nullptr for success; the fixture
 * registers six commands whose bodies only count runs, and the one parameterised test checks the
 * not-found message, the exact decode message, or that the body ran once. Separate tests cover
 * byte buffers carried beside the JSON.
 */
#include <gtest/gtest.h>

#include "shell/bridge/command.h"

namespace kest::bridge {
namespace {

// `what` labels a failing row; `error` holds the full expected message, so the wording of
// decode_args is pinned down word for word.
struct Case {
  const char* what;
  const char* command;
  const char* args;   // JSON text
  const char* error;  // expected message, or nullptr for success
};

// Commands shaped like the launcher's own, each counting how often its body ran.
class Decoding : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Every command shares this body, so `ran` counts runs of whichever one the row names; each
    // row gets a fresh fixture, so it starts at 0.
    auto counted = [this](Args&) -> Result {
      ++ran;
      return Json(nullptr);
    };
    table.add({"kest_spawn",
               {{"spawnIni", ArgType::String},
                {"scenario", ArgType::String},
                {"mapSha256", ArgType::String},
                {"gameId", ArgType::String}},
               Exec::EventLoop,
               counted,
               {}});
    // The bytes rows all pass sha256 too, so that only the bytes value decides the result.
    table.add({"kest_install_map",
               {{"sha256", ArgType::String}, {"bytes", ArgType::ByteArray}},
               Exec::EventLoop,
               counted,
               {}});
    // The third ArgSpec field is `optional`, so enabled may be absent or null.
    table.add(
        {"kest_autostart", {{"enabled", ArgType::Boolean, true}}, Exec::EventLoop, counted, {}});
    table.add({"kest_engine_log", {{"lines", ArgType::UnsignedInt}}, Exec::EventLoop, counted, {}});
    table.add({"kest_set_tray", {{"labels", ArgType::TrayLabels}}, Exec::EventLoop, counted, {}});
    table.add({"kest_page_ready", {}, Exec::EventLoop, counted, {}});
  }

  CommandTable table;
  int ran = 0;
};

TEST_P(Decoding, FollowsTheDeclaredArguments) {
  const Case& c = GetParam();
  // An unknown name never reaches decode_args: only the not_found_message text is compared, and
  // such a row must expect an error.
  const Command* command = table.find(c.command);
  // The text "null" parses to a null record, which decode_args treats as an empty object.
  Call call{c.command, Json::parse(c.args), {}};
  if (!command) {
    ASSERT_NE(c.error, nullptr);
    EXPECT_EQ(not_found_message(call.name), c.error);
    return;
  }
  auto decoded = decode_args(*command, call);
  if (c.error) {
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.what;
    EXPECT_EQ(std::get<std::string>(decoded), c.error) << c.what;
  } else {
    // On an unexpected failure the decode message is printed beside the row's label.
    ASSERT_TRUE(std::holds_alternative<Args>(decoded))
        << c.what << ": " << std::get<std::string>(decoded);
    // The Outcome is not checked; only that the body ran exactly once.
    run_body(command->body, std::get<Args>(decoded));
    EXPECT_EQ(ran, 1);
  }
  // Checks the rule stated with decode_args that a failed decode leaves the body unrun.
  if (c.error) {
    EXPECT_EQ(ran, 0) << "the body must not run when decoding fails";
  }
}

// Rows pin each message exactly: {"gameId": 5} names spawnIni, the first declared key, rather than
// gameId's wrong type; null for a required string says "not null"; fractional and textual bytes
// share one message; a missing tray label is named as labels.open.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        Case{"unknown name", "kest_nothing", "{}", "command kest_nothing not found"},
        Case{"names compare case-sensitively", "KEST_PAGE_READY", "{}",
             "command KEST_PAGE_READY not found"},
        Case{"no arguments", "kest_page_ready", "{}", nullptr},
        Case{"null record counts as empty", "kest_page_ready", "null", nullptr},
        Case{"keys a command does not take are ignored", "kest_page_ready",
             R"({"extra": [1, 2, {"x": null}]})", nullptr},
        Case{"record must be an object", "kest_page_ready", "[1]",
             "command kest_page_ready: arguments must be a record"},
        Case{"all strings", "kest_spawn",
             R"({"spawnIni": "[Settings]", "scenario": "a.map", "mapSha256": "", "gameId": ""})",
             nullptr},
        Case{"missing key is named", "kest_spawn",
             R"({"spawnIni": "x", "scenario": "a.map", "gameId": ""})",
             "command kest_spawn: missing argument \"mapSha256\""},
        Case{"first failing key in declaration order", "kest_spawn", R"({"gameId": 5})",
             "command kest_spawn: missing argument \"spawnIni\""},
        Case{"wrong type is named", "kest_spawn",
             R"({"spawnIni": "x", "scenario": 7, "mapSha256": "", "gameId": ""})",
             "command kest_spawn: argument \"scenario\" must be a string"},
        Case{"null is not a string", "kest_spawn",
             R"({"spawnIni": null, "scenario": "a", "mapSha256": "", "gameId": ""})",
             "command kest_spawn: argument \"spawnIni\" must be a string, not null"},
        Case{"optional missing", "kest_autostart", "{}", nullptr},
        Case{"optional null", "kest_autostart", R"({"enabled": null})", nullptr},
        Case{"optional of the wrong type", "kest_autostart", R"({"enabled": "yes"})",
             "command kest_autostart: argument \"enabled\" must be a boolean"},
        Case{"bytes as integers", "kest_install_map", R"({"sha256": "a", "bytes": [0, 1, 255]})",
             nullptr},
        Case{"empty bytes", "kest_install_map", R"({"sha256": "a", "bytes": []})", nullptr},
        Case{"byte above 255", "kest_install_map", R"({"sha256": "a", "bytes": [1, 256]})",
             "command kest_install_map: argument \"bytes\" must be an array of integers 0 to 255"},
        Case{"negative byte", "kest_install_map", R"({"sha256": "a", "bytes": [-1]})",
             "command kest_install_map: argument \"bytes\" must be an array of integers 0 to 255"},
        Case{"fractional byte", "kest_install_map", R"({"sha256": "a", "bytes": [1.5]})",
             "command kest_install_map: argument \"bytes\" must be an array of integers 0 to 255"},
        Case{"byte as text", "kest_install_map", R"({"sha256": "a", "bytes": ["1"]})",
             "command kest_install_map: argument \"bytes\" must be an array of integers 0 to 255"},
        Case{"bytes as a string", "kest_install_map", R"({"sha256": "a", "bytes": "AAEC"})",
             "command kest_install_map: argument \"bytes\" must be an array of integers 0 to 255"},
        Case{"unsigned integer", "kest_engine_log", R"({"lines": 200})", nullptr},
        Case{"negative count", "kest_engine_log", R"({"lines": -1})",
             "command kest_engine_log: argument \"lines\" must be an unsigned integer"},
        Case{"fractional count", "kest_engine_log", R"({"lines": 2.5})",
             "command kest_engine_log: argument \"lines\" must be an unsigned integer"},
        Case{"tray labels without search", "kest_set_tray",
             R"({"labels": {"status": "s", "open": "o", "search": null, "quit": "q"}})", nullptr},
        Case{"tray labels with search", "kest_set_tray",
             R"({"labels": {"status": "s", "open": "o", "search": "f", "quit": "q"}})", nullptr},
        Case{"tray label missing", "kest_set_tray",
             R"({"labels": {"status": "s", "search": null, "quit": "q"}})",
             "command kest_set_tray: argument \"labels.open\" must be a string"},
        Case{"tray search of the wrong type", "kest_set_tray",
             R"({"labels": {"status": "s", "open": "o", "search": 1, "quit": "q"}})",
             "command kest_set_tray: argument \"labels.search\" must be a string or null"},
        Case{"tray labels not a record", "kest_set_tray", R"({"labels": "x"})",
             "command kest_set_tray: argument \"labels\" must be a record of tray labels"}),
    [](const ::testing::TestParamInfo<Case>& param) {
      // Names rows by position, case0, case1 and so on, so inserting a row renames every later
      // one.
      return "case" + std::to_string(param.index);
    });

// The JSON has no "bytes" key, yet decoding succeeds because the buffer under that key supplies
// it, reaching Args unchanged.
TEST(Decoding, ByteBuffersCarriedBesideTheJsonWin) {
  Command command{"kest_install_map",
                  {{"sha256", ArgType::String}, {"bytes", ArgType::ByteArray}},
                  Exec::EventLoop,
                  {},
                  {}};
  Call call{"kest_install_map", Json{{"sha256", "a"}}, {}};
  call.buffers.emplace("bytes", Bytes{0, 255, 7});
  auto decoded = decode_args(command, call);
  ASSERT_TRUE(std::holds_alternative<Args>(decoded));
  EXPECT_EQ(std::get<Args>(decoded).bytes("bytes"), (Bytes{0, 255, 7}));
}

// The buffer under gameId is ignored because gameId is a String, so the key counts as missing in
// the JSON.
TEST(Decoding, BufferOnlyCountsForByteArguments) {
  Command command{"kest_spawn", {{"gameId", ArgType::String}}, Exec::EventLoop, {}, {}};
  Call call{"kest_spawn", Json::object(), {}};
  call.buffers.emplace("gameId", Bytes{1});
  auto decoded = decode_args(command, call);
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
  EXPECT_EQ(std::get<std::string>(decoded), "command kest_spawn: missing argument \"gameId\"");
}

// A CommandError and a plain runtime_error both come back as their what() text; a successful body
// returns its Json unchanged in result.
TEST(RunBody, EveryFailureBecomesItsMessage) {
  Args args;
  EXPECT_EQ(run_body([](Args&) -> Result { throw CommandError("map not installed"); }, args).error,
            "map not installed");
  EXPECT_EQ(
      run_body([](Args&) -> Result { throw std::runtime_error("No such file or directory"); }, args)
          .error,
      "No such file or directory");
  const auto ok = run_body([](Args&) -> Result { return Json(true); }, args);
  ASSERT_FALSE(ok.failed());
  EXPECT_EQ(std::get<Json>(*ok.result), Json(true));
}

// Names are unique: the second add with the same name throws std::logic_error.
TEST(CommandTable, RefusesADuplicateName) {
  CommandTable table;
  table.add({"kest_show", {}, Exec::EventLoop, {}, {}});
  EXPECT_THROW(table.add({"kest_show", {}, Exec::EventLoop, {}, {}}), std::logic_error);
}

}  // namespace
}  // namespace kest::bridge
