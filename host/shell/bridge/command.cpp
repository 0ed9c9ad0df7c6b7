/*
 * Decodes a page call against one command's declared arguments and runs synchronous bodies.
 * CommandTable keeps commands in a vector with a name-to-position map for lookup. decode_args
 * walks the ArgSpecs in declaration order, stops at the first bad one with a message naming
 * command and key, and fills Args with one variant per key; the Args accessors read them back by
 * key and type, so a body must ask for the type its key was declared with.
 */
#include "shell/bridge/command.h"

#include <exception>

namespace kest::bridge {

// Throws for any key not set, which includes an optional argument that was absent or null; bodies
// check has() or use opt_boolean first.
const Args::Value& Args::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("undeclared argument " + std::string(key));
  return it->second;
}

bool Args::has(std::string_view key) const { return values_.find(key) != values_.end(); }
// std::get throws std::bad_variant_access when the key holds another type; run_body turns that
// into a failed Outcome like any std::exception.
const std::string& Args::str(std::string_view key) const { return std::get<std::string>(at(key)); }
bool Args::boolean(std::string_view key) const { return std::get<bool>(at(key)); }
std::uint64_t Args::uint(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
const Bytes& Args::bytes(std::string_view key) const { return std::get<Bytes>(at(key)); }
const Json& Args::record(std::string_view key) const { return std::get<Json>(at(key)); }

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}

Bytes Args::take_bytes(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("undeclared argument " + std::string(key));
  // Moves the buffer out without copying it; the stored value is left moved-from, so the key
  // should not be read again afterwards.
  return std::move(std::get<Bytes>(it->second));
}

void CommandTable::add(Command command) {
  // A duplicate throws before anything changes; the index stores size() before push_back, which is
  // the new command's position.
  if (index_.contains(command.name))
    throw std::logic_error("command declared twice: " + command.name);
  index_.emplace(command.name, commands_.size());
  commands_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer refers into commands_, so a later add that makes the vector grow can leave it
  // dangling.
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::string not_found_message(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
    case ArgType::Path:
    case ArgType::Name:
      return "a string";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::UnsignedInt:
      return "an unsigned integer";
    case ArgType::ByteArray:
      return "an array of integers 0 to 255";
    case ArgType::TrayLabels:
      return "a record of tray labels";
  }
  return "a value";
}

// Accepts only JSON integers in 0..255: 1.5 and "1" fail the integer check, -1 is held as signed
// and fails n < 0, 256 fails n > 255; an empty array gives empty Bytes.
std::optional<Bytes> decode_byte_array(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_integer()) return std::nullopt;
    if (item.is_number_unsigned()) {
      const auto n = item.get<std::uint64_t>();
      if (n > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      const auto n = item.get<std::int64_t>();
      if (n < 0 || n > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(n));
    }
  }
  return out;
}

// Returns the failing field of a tray labels record, or empty when it is well formed.
std::string bad_tray_label(const Json& value) {
  // Status, open and quit are required in that order, so the first missing or non-string one is
  // named; search may be absent, null or a string.
  if (!value.is_object()) return "";
  for (const char* key : {"status", "open", "quit"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return key;
  }
  auto search = value.find("search");
  if (search != value.end() && !search->is_null() && !search->is_string()) return "search";
  return {};
}

}  // namespace

std::variant<Args, std::string> decode_args(const Command& command, Call& call) {
  const std::string prefix = "command " + command.name + ": ";
  // A null record counts as empty; call is changed in place here and below, where byte buffers are
  // moved out of it.
  if (call.args.is_null()) call.args = Json::object();
  if (!call.args.is_object()) return prefix + "arguments must be a record";

  Args args;
  for (const auto& arg : command.args) {
    const auto bad = [&](const std::string& what) {
      return prefix + "argument \"" + arg.key + "\" " + what;
    };
    if (arg.type == ArgType::ByteArray) {
      auto buffer = call.buffers.find(arg.key);
      // Only ByteArray arguments look at call.buffers; a buffer under the key wins over any JSON
      // value.
      if (buffer != call.buffers.end()) {
        args.set(arg.key, std::move(buffer->second));
        continue;
      }
    }
    auto it = call.args.find(arg.key);
    // A present null gets "must be ..., not null" and an absent key "missing argument"; an
    // optional key skips both and stays unset in Args.
    if (it == call.args.end() || it->is_null()) {
      if (arg.optional) continue;
      if (it == call.args.end()) return prefix + "missing argument \"" + arg.key + "\"";
      return bad(std::string("must be ") + type_name(arg.type) + ", not null");
    }
    const Json& value = *it;
    const std::string expected = std::string("must be ") + type_name(arg.type);
    switch (arg.type) {
      case ArgType::String:
        if (!value.is_string()) return bad(expected);
        args.set(arg.key, value.get<std::string>());
        break;
      case ArgType::Path:
      case ArgType::Name: {
        if (!value.is_string()) return bad(expected);
        auto text = value.get<std::string>();
        if (text.find('\0') != std::string::npos) return bad("must not hold a NUL character");
        args.set(arg.key, std::move(text));
        break;
      }
      case ArgType::Boolean:
        if (!value.is_boolean()) return bad(expected);
        args.set(arg.key, value.get<bool>());
        break;
      case ArgType::UnsignedInt:
        // A non-negative integer may be held signed or unsigned and both are accepted; -1 and 2.5
        // fail with "must be an unsigned integer".
        if (value.is_number_unsigned()) {
          args.set(arg.key, value.get<std::uint64_t>());
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
          args.set(arg.key, static_cast<std::uint64_t>(value.get<std::int64_t>()));
        } else {
          return bad(expected);
        }
        break;
      case ArgType::ByteArray: {
        auto bytes = decode_byte_array(value);
        if (!bytes) return bad(expected);
        args.set(arg.key, std::move(*bytes));
        break;
      }
      case ArgType::TrayLabels: {
        if (!value.is_object()) return bad(expected);
        const auto field = bad_tray_label(value);
        if (!field.empty()) {
          // The nested key is named with a dot, e.g. labels.open; only search adds " or null",
          // since null is allowed there.
          return prefix + "argument \"" + arg.key + "." + field + "\" must be a string" +
                 (field == "search" ? " or null" : "");
        }
        args.set(arg.key, value);
        break;
      }
    }
  }
  return args;
}

Outcome run_body(const SyncBody& body, Args& args) {
  try {
    return Outcome::ok(body(args));
  } catch (const std::exception& e) {
    return Outcome::fail(e.what());
  } catch (...) {
    return Outcome::fail("unknown error");
  }
}

}  // namespace kest::bridge
