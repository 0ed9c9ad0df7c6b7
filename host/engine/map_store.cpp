/*
 * Keeps maps in the data folder's "maps" subfolder as "<digest>.map", where the digest is the
 * lower-case hex SHA-256 of the bytes, and reads map files dropped onto the window from anywhere.
 * Each digest-taking entry checks the digest's form before building a path. Installing accepts
 * bytes only when their hash equals the digest, so installed files are named by their content.
 */
#include "engine/map_store.h"

#include <openssl/evp.h>

#include <array>

#include "engine/names.h"
#include "engine/text.h"

namespace kest {

namespace fs = std::filesystem;

std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw EngineError("sha-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each digest byte becomes two characters, high half first: 0x3a gives "3a". EVP reports 32
  // bytes for SHA-256, so the text has 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

fs::path maps_folder(const HostFolders& folders) { return data_subfolder(folders, "maps"); }

ByteVector read_installed_map(const HostFolders& folders, const std::string& digest) {
  // The digest is not checked here; callers pass one already checked. Any read failure, whatever
  // its cause, comes out as "map not installed".
  const fs::path file = maps_folder(folders) / (digest + ".map");
  try {
    return read_file(file);
  } catch (const EngineError&) {
    throw EngineError("map not installed");
  }
}

bool kest_has_map(const HostFolders& folders, const std::string& digest) {
  check_map_digest(digest);
  std::error_code ec;
  // The error_code form turns a failed query into false, and a folder under the map's name also
  // gives false.
  return fs::is_regular_file(maps_folder(folders) / (digest + ".map"), ec);
}

void kest_install_map(const HostFolders& folders, const std::string& digest,
                      const ByteVector& bytes) {
  check_map_digest(digest);
  // The form check comes first, so an upper-case digest fails as "invalid map digest" before any
  // hashing.
  if (sha256_hex(bytes) != digest) throw EngineError("map digest mismatch");
  replace_file(maps_folder(folders) / (digest + ".map"), as_text(bytes), digest + ".part.");
}

std::optional<ByteVector> kest_read_map(const HostFolders& folders, const std::string& digest) {
  check_map_digest(digest);
  try {
    return read_file(maps_folder(folders) / (digest + ".map"));
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

ByteVector kest_read_dropped_map(const std::string& path) {
  // The extension is compared in lower case, so "b.MAP" passes. For "h.map.txt" it is ".txt" and
  // for a bare "f" it is empty, and both are refused.
  const std::string ext = ascii_lower(fs::path(path).extension().native());
  if (ext != ".map" && ext != ".yrm" && ext != ".mpr") throw EngineError("invalid_map");

  // Only a regular file of the allowed size is read; a pipe or device dropped under a map name
  // cannot stall the event loop.
  return read_file(path, kDroppedMapLimit, {"invalid_map", "map_too_large"});
}

}  // namespace kest
