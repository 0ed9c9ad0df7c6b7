#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_slot.h"

namespace kest {

// A downloaded update waiting to be installed: its release description and its bytes.
struct DownloadedUpdate {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
  std::vector<std::uint8_t> bytes;
};

// The host state commands share, created once at start-up and living until exit. `running` and
// `pending_update` each have their own lock and are never held together.
struct HostState {
  EngineSlot running;
  std::atomic<bool> page_ready{false};

  struct PendingUpdate {
    std::mutex lock;
    std::optional<DownloadedUpdate> update;
  } pending_update;
};

}  // namespace kest
