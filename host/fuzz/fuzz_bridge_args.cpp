// The bridge's argument decoder against every argument type the launcher declares. Input: one
// byte choosing the command, then the JSON text of the arguments as the page would send them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/bridge/command.h"

namespace {

using namespace kest::bridge;
using kest::Json;

// Builds the command table once, on first use, with each command's declared arguments. The
// handlers do nothing, because only decoding is exercised.
const CommandTable& table() {
  static const CommandTable commands = [] {
    CommandTable t;
    const auto none = [](Args&) -> Result { return Json(nullptr); };
    t.add({"kest_spawn",
           {{"spawnIni", ArgType::Name},
            {"scenario", ArgType::Name},
            {"mapSha256", ArgType::Name},
            {"gameId", ArgType::Name}},
           Exec::EventLoop,
           none,
           {}});
    t.add({"kest_install_map",
           {{"sha256", ArgType::Name}, {"bytes", ArgType::ByteArray}},
           Exec::EventLoop,
           none,
           {}});
    t.add({"kest_read_dropped_map", {{"path", ArgType::Path}}, Exec::EventLoop, none, {}});
    t.add({"kest_autostart", {{"enabled", ArgType::Boolean, true}}, Exec::EventLoop, none, {}});
    t.add({"kest_engine_log", {{"lines", ArgType::UnsignedInt}}, Exec::EventLoop, none, {}});
    t.add({"kest_set_tray", {{"labels", ArgType::TrayLabels}}, Exec::EventLoop, none, {}});
    t.add({"kest_notify",
           {{"title", ArgType::String}, {"body", ArgType::String}},
           Exec::EventLoop,
           none,
           {}});
    return t;
  }();
  return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no command byte, so it is skipped.
  if (size == 0) return 0;
  const auto& all = table().all();
  // The first byte modulo the command count picks the command, so every byte value maps to some
  // command.
  const Command& command = all[data[0] % all.size()];
  Call call;
  call.name = command.name;
  // Parsing without exceptions marks malformed JSON as discarded, and such inputs are dropped
  // rather than decoded.
  call.args = Json::parse(data + 1, data + size, nullptr, false);
  if (call.args.is_discarded()) return 0;
  auto decoded = decode_args(command, call);
  if (auto* args = std::get_if<Args>(&decoded)) {
    // Every declared, present key must read back as its declared type.
    for (const auto& arg : command.args) {
      if (!args->has(arg.key)) continue;
      switch (arg.type) {
        case ArgType::String:
        case ArgType::Path:
        case ArgType::Name:
          // A decoded Name or Path must hold no NUL byte; a String may.
          if ((arg.type != ArgType::String) && args->str(arg.key).find('\0') != std::string::npos)
            __builtin_trap();
          break;
        case ArgType::Boolean:
          (void)args->boolean(arg.key);
          break;
        // The other types are read back through their accessors. Anything those throw escapes the
        // fuzzer and is reported as a crash.
        case ArgType::UnsignedInt:
          (void)args->uint(arg.key);
          break;
        case ArgType::ByteArray:
          (void)args->bytes(arg.key);
          break;
        case ArgType::TrayLabels:
          (void)args->record(arg.key);
          break;
      }
    }
  }
  return 0;
}
