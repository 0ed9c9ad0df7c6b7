#pragma once

// The map store: maps named by the SHA-256 of their bytes in the folder "maps" of the app data
// folder, and the reading of map files dropped onto the window.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/files.h"
#include "engine/folders.h"

namespace kest {

inline constexpr std::uint64_t kDroppedMapLimit = 16777216;

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(const std::uint8_t* data, std::size_t size);
inline std::string sha256_hex(const ByteVector& bytes) {
  return sha256_hex(bytes.data(), bytes.size());
}

// The maps folder, created with its parents. Throws EngineError.
std::filesystem::path maps_folder(const HostFolders& folders);

// The installed map's bytes for a checked digest; "map not installed" when it cannot be read.
ByteVector read_installed_map(const HostFolders& folders, const std::string& digest);

// `kest_has_map`: the map file exists and is a regular file.
bool kest_has_map(const HostFolders& folders, const std::string& digest);

// `kest_install_map`: digest form, digest of the bytes, then "<digest>.part." with six random
// letters and digits, and a rename.
void kest_install_map(const HostFolders& folders, const std::string& digest,
                      const ByteVector& bytes);

// `kest_read_map`: the bytes, or nothing when missing or unreadable.
std::optional<ByteVector> kest_read_map(const HostFolders& folders, const std::string& digest);

// `kest_read_dropped_map`: extension "map", "yrm" or "mpr" (any case), at most 16 MiB.
ByteVector kest_read_dropped_map(const std::string& path);

}  // namespace kest
