#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kest {

// Application identifier: names the per-user configuration and data folders, the single-instance
// lock and the start-at-login entry.
inline constexpr const char* kAppId = "com.kestrel.launcher";

// The per-user folders of the launcher, computed here and nowhere else. Passed in so that tests
// can point every one of them at a temporary tree.
struct HostFolders {
  // The user's configuration base ($XDG_CONFIG_HOME, else ~/.config): start-at-login entries live
  // below it.
  std::optional<std::filesystem::path> config_home;
  // Per-user configuration folder of the app (holds "launcher.json"); absent when the system
  // names none.
  std::optional<std::filesystem::path> config_dir;
  // Per-user data folder of the app (play, replays and maps folders live there).
  std::optional<std::filesystem::path> data_dir;
  // Folder of the launcher's own executable; the adjacent engine is looked for from here.
  std::filesystem::path launcher_dir;
  // The app's resource folder, holding a fallback "build-info.txt" for the adjacent engine.
  std::optional<std::filesystem::path> resource_dir;
  // The folder named by HOME; the retail search starts below it.
  std::optional<std::filesystem::path> home_dir;
};

// Reads one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// XDG folders of the app: $XDG_CONFIG_HOME (else $HOME/.config) and $XDG_DATA_HOME (else
// $HOME/.local/share), each followed by the app identifier. Relative XDG values are ignored, as
// the XDG rules ask. HOME is taken as given when it is set and not empty.
HostFolders host_folders(const EnvLookup& env, std::filesystem::path launcher_dir,
                         std::optional<std::filesystem::path> resource_dir);

// Display text of a path: its bytes as UTF-8, invalid sequences replaced.
std::string display(const std::filesystem::path& path);

}  // namespace kest
