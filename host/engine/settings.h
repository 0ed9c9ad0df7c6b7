#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/folders.h"

namespace kest {

// The launcher settings: the engine chosen by hand and the retail game folder. Texts are kept as
// the bytes of the path (UTF-8 in practice).
struct Settings {
  std::optional<std::string> executable;
  std::optional<std::string> retail;

  bool operator==(const Settings&) const = default;
};

// The engine shipped beside the launcher: "kestrel" in the launcher's folder, else in "Helpers"
// beside that folder; the first regular file (links followed) wins.
std::optional<std::filesystem::path> adjacent_engine(const std::filesystem::path& launcher_dir);

namespace settings {

// Start of the temporary file's name a save writes before its rename; six random letters and
// digits follow.
inline constexpr std::string_view kSettingsTempStem = ".launcher.json.";

// Path of "launcher.json"; creates the configuration folder (with parents) on every call. Throws
// EngineError with the file system's message, or when there is no configuration folder.
std::filesystem::path settings_path(const HostFolders& folders);

// The settings in effect. Never fails: a missing, unreadable or malformed file counts as empty.
// An adjacent engine replaces "executable" whatever the file says.
Settings load(const HostFolders& folders);

// Writes the settings file whole. Throws EngineError with the file system's message.
void save(const HostFolders& folders, const Settings& value);

// The file's exact text: two-space pretty JSON, both keys, no final line feed.
std::string serialize(const Settings& value);

// The record a file text describes, or nothing when the text is not a valid settings object.
std::optional<Settings> parse(const std::string& text);

}  // namespace settings
}  // namespace kest
