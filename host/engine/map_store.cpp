#include "engine/map_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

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
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

fs::path maps_folder(const HostFolders& folders) { return data_subfolder(folders, "maps"); }

ByteVector read_installed_map(const HostFolders& folders, const std::string& digest) {
  const fs::path file = maps_folder(folders) / (digest + ".map");
  try {
    return read_bytes(file);
  } catch (const EngineError&) {
    throw EngineError("map not installed");
  }
}

bool kest_has_map(const HostFolders& folders, const std::string& digest) {
  check_map_digest(digest);
  std::error_code ec;
  return fs::is_regular_file(maps_folder(folders) / (digest + ".map"), ec);
}

void kest_install_map(const HostFolders& folders, const std::string& digest,
                      const ByteVector& bytes) {
  check_map_digest(digest);
  if (sha256_hex(bytes) != digest) throw EngineError("map digest mismatch");
  const fs::path folder = maps_folder(folders);
  const fs::path part = folder / (digest + ".part");
  write_bytes(part, bytes);
  std::error_code ec;
  fs::rename(part, folder / (digest + ".map"), ec);
  throw_if(ec);
}

std::optional<ByteVector> kest_read_map(const HostFolders& folders, const std::string& digest) {
  check_map_digest(digest);
  try {
    return read_bytes(maps_folder(folders) / (digest + ".map"));
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

ByteVector kest_read_dropped_map(const std::string& path) {
  const std::string ext = ascii_lower(fs::path(path).extension().native());
  if (ext != ".map" && ext != ".yrm" && ext != ".mpr") throw EngineError("invalid_map");

  // Opened without blocking so that a pipe or device dropped under a map name cannot stall the
  // event loop; only a regular file of the allowed size is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EngineError(system_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw EngineError(system_text(errno));
  if (S_ISDIR(st.st_mode)) throw EngineError(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw EngineError("invalid_map");
  if (static_cast<std::uint64_t>(st.st_size) > kDroppedMapLimit) throw EngineError("map_too_large");

  ByteVector out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError(system_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

void save_file(const fs::path& chosen, const ByteVector& bytes) { write_bytes(chosen, bytes); }

}  // namespace kest
