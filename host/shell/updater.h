#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/host_state.h"

// The self-update: look for a newer release, download and verify it into `PendingUpdate`,
// install it over the launcher when no game runs.
namespace kest::update {

struct Config {
  std::string endpoint;    // the release manifest
  std::string public_key;  // base64 of the minisign public-key file
  bool allow_loopback = false;

  // The build settings; a build for tests may take the endpoint from KEST_UPDATE_ENDPOINT.
  static Config from_build();
};

// got: bytes so far; total: the size the server announced, if any.
using Progress = std::function<void(std::uint64_t got, std::optional<std::uint64_t> total)>;

// Downloads are held in memory; anything beyond this is refused.
inline constexpr std::uint64_t kMaxDownloadBytes = 256ull << 20;

// `kest_update_fetch`: the version now held in `PendingUpdate`, or nothing when this build is
// current. Blocks the calling thread (it runs its own event loop), so it belongs on a worker.
// Throws std::runtime_error with the failing step's message; on failure nothing is held.
std::optional<std::string> fetch(const Config& config, const std::string& current_version,
                                 const std::string& target, HostState& state,
                                 const Progress& progress);

// `kest_update_install`: refuses while the engine slot holds a process or nothing is held;
// verifies the held bytes again and hands them to `install`. The held update stays when
// anything fails.
void install(const Config& config, HostState& state,
             const std::function<void(const DownloadedUpdate&)>& install);

}  // namespace kest::update
