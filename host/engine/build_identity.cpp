/*
 * Turns a build information text into a short build identity and finds that text for the
 * configured engine. identity_from_build_info walks the text line by line, cutting the "Revision:"
 * value to 12 UTF-8 characters with first_chars and collecting "--" options that kept_option
 * accepts, then sorts the options and joins everything with ".". build_identity reads
 * "build-info.txt" beside the engine through read_text, and only when the engine is the adjacent
 * one does it fall back to the resource folder's copy. A missing engine, an unreadable file or
 * text that is not valid UTF-8 yields "unknown".
 */
#include "engine/build_identity.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "engine/files.h"
#include "engine/text.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // Each step of the loop takes one lead byte and then skips its continuation bytes (10xxxxxx), so
  // `i` ends on a character boundary. For example, "红警" is 3 bytes per character, so a count of 1
  // gives i = 3.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

bool kept_option(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kBuildKinds = {"profile", "release", "fast",
                                                                  "dev"};
  // An empty name ("--" alone) would only add a stray "." to the identity.
  if (name.empty()) return false;
  // Build kinds are dropped, so a release build and a dev build of one revision share an identity.
  // Only exact names are dropped: "fastest" is kept.
  if (std::find(kBuildKinds.begin(), kBuildKinds.end(), name) != kBuildKinds.end()) return false;
  // Only lowercase ASCII letters, digits and '-' pass. "net-v2" is kept, while "Big", "x_y" and
  // "a.b" are rejected.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The file as UTF-8 text; a file that is not text counts as unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  // A few lines of text; anything far larger is no build information file.
  constexpr std::uint64_t kLimit = 1024 * 1024;
  std::string text;
  try {
    // Any EngineError from reading (missing file, directory, over the limit) or from converting to
    // text becomes "unreadable" here instead of reaching the caller.
    text = as_text(read_file(path, kLimit));
  } catch (const EngineError&) {
    return std::nullopt;
  }
  // A present offset means the bytes are not valid UTF-8, and such a file is treated like a
  // missing one.
  if (utf8_error_offset(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string identity_from_build_info(const std::string& text) {
  std::optional<std::string> revision;
  std::vector<std::string> options;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When no '\n' remains, the last line takes the rest and `rest` becomes empty, which ends the
    // loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A '\r' is stripped only before a '\n', so CRLF files parse the same as LF files.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // The prefixes are case-sensitive and must start the line, so "  Revision:" and "revision:"
    // are ignored. A later Revision line replaces an earlier one, while Options lines accumulate.
    if (line.starts_with("Revision:")) {
      // 9 is the length of "Revision:". The value is trimmed before it is cut, so "Revision:   abc
      // " gives "abc".
      revision = first_chars(trim(line.substr(9)), 12);
    } else if (line.starts_with("Options:")) {
      // 8 is the length of "Options:". The stream splits the rest of the line on any whitespace.
      std::istringstream tokens{std::string(line.substr(8))};
      std::string token;
      while (tokens >> token) {
        // Tokens such as "-short" or "plain" are skipped. A bare "--" gives an empty name, which
        // kept_option refuses.
        if (!token.starts_with("--")) continue;
        std::string name = token.substr(2);
        if (kept_option(name)) options.push_back(std::move(name));
      }
    }
  }
  // Sorting makes the identity independent of option order: "--zeta --alpha" gives ".alpha.zeta".
  std::sort(options.begin(), options.end());
  std::string identity = revision.value_or("unknown");
  for (const auto& option : options) identity += "." + option;
  return identity;
}

std::string build_identity(const HostFolders& folders, const Settings& settings) {
  if (!settings.executable) return "unknown";
  const fs::path engine(*settings.executable);
  auto text = read_text(engine.parent_path() / "build-info.txt");
  // The resource folder's file describes only the engine shipped with the launcher, so it is used
  // only when the configured engine is exactly the adjacent engine's path.
  if (!text && folders.resource_dir) {
    const auto adjacent = adjacent_engine(folders.launcher_dir);
    if (adjacent && *adjacent == engine) text = read_text(*folders.resource_dir / "build-info.txt");
  }
  return text ? identity_from_build_info(*text) : "unknown";
}

}  // namespace kest
