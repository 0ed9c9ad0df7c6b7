/*
 * Works out the launcher's folders from an injected environment lookup, following the XDG
 * base-directory rule. A variable counts only when it is set, non-empty and absolute; otherwise
 * HOME plus a fixed relative path is used. The app's config and data folders are those bases with
 * kAppId appended, and stay unset when neither the variable nor HOME gives a base.
 */
#include "engine/folders.h"

#include <cstdlib>
#include <utility>

#include "engine/text.h"

namespace kest {

namespace {

std::optional<std::filesystem::path> xdg_base(const EnvLookup& env, const char* variable,
                                              const std::optional<std::filesystem::path>& home,
                                              const char* fallback) {
  // A relative value is ignored: XDG_DATA_HOME="data" with HOME=/home/u gives
  // /home/u/.local/share.
  if (auto value = env(variable); value && !value->empty()) {
    std::filesystem::path p(*value);
    if (p.is_absolute()) return p;
  }
  // Without an absolute variable or a HOME, the base stays unset.
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::optional<std::filesystem::path> app_folder(const std::optional<std::filesystem::path>& base) {
  if (!base) return std::nullopt;
  return *base / kAppId;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  // The launcher never changes its own environment, so reading it from any thread is safe.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

HostFolders host_folders(const EnvLookup& env, std::filesystem::path launcher_dir,
                         std::optional<std::filesystem::path> resource_dir) {
  HostFolders f;
  // An empty HOME counts as unset, so no fallback is built on an empty path.
  if (auto home = env("HOME"); home && !home->empty()) f.home_dir = std::filesystem::path(*home);
  f.config_home = xdg_base(env, "XDG_CONFIG_HOME", f.home_dir, ".config");
  f.config_dir = app_folder(f.config_home);
  f.data_dir = app_folder(xdg_base(env, "XDG_DATA_HOME", f.home_dir, ".local/share"));
  f.launcher_dir = std::move(launcher_dir);
  f.resource_dir = std::move(resource_dir);
  return f;
}

// lossy_utf8 turns the raw path bytes into text for display only; the result is not used to name
// the file.
std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kest
