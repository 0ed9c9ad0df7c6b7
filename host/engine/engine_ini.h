#pragma once

// The engine's own settings file "KEST.INI", read and replaced whole for the settings panel.

#include <filesystem>
#include <optional>

#include "engine/files.h"
#include "engine/folders.h"
#include "engine/settings.h"

namespace kest {

inline constexpr std::size_t kEngineIniLimit = 4194304;
// A write goes through "KEST.INI.launcher." and six random letters and digits, then a rename.
inline constexpr std::string_view kEngineIniTempStem = "KEST.INI.launcher.";

// "Library/Application Support/KESTREL" under HOME; "no user folder" unless HOME is absolute.
std::filesystem::path engine_ini_folder(const HostFolders& folders);

// The first regular file of `folder` whose name equals `name` ignoring ASCII case.
std::optional<std::filesystem::path> find_ignoring_case(const std::filesystem::path& folder,
                                                        std::string_view name);

// `kest_read_settings`: the settings file, else the retail folder's "RA2MD.INI", else nothing.
std::optional<ByteVector> kest_read_settings(const HostFolders& folders, const Settings& launcher);

// `kest_write_settings`: replaces the settings file (or creates "KEST.INI") through a temporary
// file and a rename.
void kest_write_settings(const HostFolders& folders, const ByteVector& bytes);

}  // namespace kest
