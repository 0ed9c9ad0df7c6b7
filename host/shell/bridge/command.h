#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/json.h"

// The command surface between the page and the host: one table of commands, each declared with
// its argument keys and JSON types and how it runs. Plain C++, so it is tested without Qt.
namespace kest::bridge {

using Bytes = std::vector<std::uint8_t>;

enum class ArgType {
  String,
  // Strings that become a path, or a name or text inside a file the host writes: a NUL byte would
  // cut them where the system reads them, so one is refused at decoding.
  Path,
  Name,
  Boolean,
  UnsignedInt,
  ByteArray,   // JSON array of integers 0..255, or a byte buffer carried beside the JSON
  TrayLabels,  // {"status": string, "open": string, "search": string|null, "quit": string}
};

// Where a command body runs.
enum class Exec {
  EventLoop,  // on the event-loop thread, at once
  Worker,     // on the worker pool
  Blocking,   // on the blocking pool (folder scans, running the engine's probe, big file reads)
  Dialog,     // opens a native dialog on the event-loop thread and completes when the user answers
};

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;  // optional arguments may also be null
};

// A failure a command body reports; what() is the message the page receives.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments after decoding: each declared key holds a value of its declared type (optional ones
// may be absent).
class Args {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, Bytes, Json>;

  const std::string& str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::uint64_t uint(std::string_view key) const;
  const Bytes& bytes(std::string_view key) const;
  Bytes take_bytes(std::string_view key);
  const Json& record(std::string_view key) const;
  bool has(std::string_view key) const;

  void set(std::string key, Value value) {
    values_.insert_or_assign(std::move(key), std::move(value));
  }

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// A command's result: JSON (null for "nothing"), or bytes, carried compactly to the page.
using Result = std::variant<Json, Bytes>;

// What reaches the page: a result, or an error message.
struct Outcome {
  std::optional<Result> result;
  std::string error;

  static Outcome ok(Result r) { return {std::move(r), {}}; }
  static Outcome fail(std::string message) { return {std::nullopt, std::move(message)}; }
  bool failed() const { return !result.has_value(); }
};

using SyncBody = std::function<Result(Args&)>;
using Completion = std::function<void(Outcome)>;
using AsyncBody = std::function<void(Args, Completion)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  Exec exec = Exec::EventLoop;
  SyncBody body;         // EventLoop, Worker and Blocking
  AsyncBody async_body;  // Dialog
};

// A call as it arrives: the JSON arguments and byte buffers carried beside them by key.
struct Call {
  std::string name;
  Json args = Json::object();
  std::map<std::string, Bytes, std::less<>> buffers;
};

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;
  const std::vector<Command>& all() const { return commands_; }

 private:
  std::vector<Command> commands_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

std::string not_found_message(std::string_view name);

// Decodes `call` against the command's declared arguments, in declaration order. On failure
// returns the message naming the command and the key; the body must then not run.
std::variant<Args, std::string> decode_args(const Command& command, Call& call);

// Runs a synchronous body, turning every failure into its message.
Outcome run_body(const SyncBody& body, Args& args);

// The same for any piece of work that yields a result.
template <typename Fn>
Outcome outcome_of(Fn&& fn) {
  try {
    return Outcome::ok(Result(fn()));
  } catch (const std::exception& e) {
    return Outcome::fail(e.what());
  } catch (...) {
    return Outcome::fail("unknown error");
  }
}

}  // namespace kest::bridge
