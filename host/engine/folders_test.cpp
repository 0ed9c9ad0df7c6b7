/*
 * Checks host_folders against a table of environments, each read through a lambda over a map, so
 * no real process variable is consulted. Every case also confirms that the launcher folder passes
 * through unchanged.
 */
#include "engine/folders.h"

#include <gtest/gtest.h>

#include <map>

namespace kest {
namespace {

TEST(HostFolders, FollowXdgWithHomeFallbacks) {
  using Env = std::map<std::string, std::string>;
  // Each case names an environment and the expected config folder, data folder and config base.
  // std::nullopt means that folder must be absent.
  const struct {
    const char* name;
    Env env;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> config_home;
  } cases[] = {
      {"home_only",
       {{"HOME", "/home/u"}},
       "/home/u/.config/com.kestrel.launcher",
       "/home/u/.local/share/com.kestrel.launcher",
       "/home/u/.config"},
      {"xdg",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
       "/x/cfg/com.kestrel.launcher",
       "/x/data/com.kestrel.launcher",
       "/x/cfg"},
      {"relative_or_empty_xdg_ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}},
       "/home/u/.config/com.kestrel.launcher",
       "/home/u/.local/share/com.kestrel.launcher",
       "/home/u/.config"},
      {"xdg_without_home",
       {{"XDG_CONFIG_HOME", "/x/cfg"}},
       "/x/cfg/com.kestrel.launcher",
       std::nullopt,
       "/x/cfg"},
      {"nothing", {{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A key missing from the case's map gives nullopt. An entry with an empty value, as in
    // "nothing", is set but empty; the case expects it to be treated as if HOME were unset.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The resource folder is absent here. "/opt/app" must come back as launcher_dir whatever the
    // environment holds.
    const HostFolders f = host_folders(lookup, "/opt/app", std::nullopt);
    EXPECT_EQ(f.config_dir, c.config) << c.name;
    EXPECT_EQ(f.data_dir, c.data) << c.name;
    EXPECT_EQ(f.config_home, c.config_home) << c.name;
    EXPECT_EQ(f.launcher_dir, "/opt/app");
  }
}

}  // namespace
}  // namespace kest
