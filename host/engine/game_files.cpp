/*
 * Computes one SHA-256 digest over the files of a retail folder that decide how a game plays. It
 * lists the folder once and keeps the names that match the kind table without case. Links are
 * followed only when they stay inside the folder. It then sorts by lower-case name and hashes a
 * listing of name, size and per-file digest. Per-file digests are cached by resolved path, size
 * and modification time under a mutex, so an unchanged file is not read again. Every failure
 * surfaces as an EngineError.
 */
#include "engine/game_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include "engine/engine_error.h"
#include "engine/files.h"
#include "engine/map_store.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Folds only ASCII A-Z and passes every other byte through, UTF-8 sequences included, so
// "RA2MD.MIX" becomes "ra2md.mix".
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return text;
}

// The size check keeps prefix and suffix from overlapping. "expandmd01.mix" matches ("expand",
// ".mix"), "expand.mix" matches with nothing between, and "expand.mi" (9 bytes, under 6+4) fails
// before any compare.
bool starts_ends(const std::string& name, const char* prefix, const char* suffix) {
  const std::string p(prefix), s(suffix);
  return name.size() >= p.size() + s.size() && name.compare(0, p.size(), p) == 0 &&
         name.compare(name.size() - s.size(), s.size(), s) == 0;
}

// Writes two lowercase hex characters per byte, high nibble first, so a 32-byte SHA-256 digest
// gives 64 characters.
std::string hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The file reaches the hash in pieces through read_in_pieces. The unique_ptr frees the context on
// every path, including when a failed update throws from inside the callback.
std::string file_sha256(const fs::path& path) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw EngineError("sha-256 failed");
  read_in_pieces(path, [&](const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) throw EngineError("sha-256 failed");
  });
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) throw EngineError("sha-256 failed");
  return hex(digest.data(), length);
}

// Whether `inner` (canonical) lies inside `folder` (canonical).
bool inside(const fs::path& inner, const fs::path& folder) {
  // Compares path elements, not characters. With folder /g, /g/x.ini is inside, but /gx/x.ini is
  // not, because element "g" differs from "gx". Both paths must already be canonical, or ".." and
  // links would slip past this test.
  const auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end());
  return end == folder.end();
}

}  // namespace

const std::vector<GameFileKind>& game_file_kinds() {
  static const std::vector<GameFileKind> kinds = {
      {"ra2", ".mix", false, "the base game's archive: units, rules and art the expansion builds on"},
      {"ra2md", ".mix", false, "the expansion's archive: its rules, art and AI"},
      {"language", ".mix", false, "the base game's language archive: its strings and sounds"},
      {"langmd", ".mix", false, "the expansion's language archive"},
      {"expand", ".mix", true, "patch archives, read before the main ones and overriding them"},
      {"ecache", ".mix", true, "cache archives the engine reads at start"},
      {"elocal", ".mix", true, "local archives the engine reads at start"},
      {"rulesmd", ".ini", false, "loose rules that override the archive's: costs, strength, speed"},
      {"artmd", ".ini", false, "loose art rules: sizes, foundations and fire positions"},
      {"aimd", ".ini", false, "loose AI rules: what computer players build and do"},
      {"mpmodesmd", ".ini", false, "the multiplayer game modes and their rules"},
  };
  return kinds;
}

bool is_game_file(const std::string& name) {
  const std::string folded = lower(name);
  // Numbered kinds accept anything between stem and extension. The others need the exact folded
  // name, so "ra2md.mix.bak" matches no kind.
  for (const auto& kind : game_file_kinds()) {
    if (kind.numbered ? starts_ends(folded, kind.stem, kind.extension)
                      : folded == std::string(kind.stem) + kind.extension) {
      return true;
    }
  }
  return false;
}

GameFilesDigest GameFilesDigester::digest(const fs::path& folder) {
  std::error_code ec;
  // The root is made canonical because inside() compares canonical link targets against it, so the
  // root's own links and dots must be resolved too.
  const fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root, ec)) throw EngineError("game folder missing");

  struct Entry {
    std::string name;
    fs::path path;
    std::uint64_t size;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_game_file(name)) continue;
    fs::path target = it->path();
    // Only symlinks are resolved. A link counts when its canonical target lies within root. A link
    // that cannot be resolved throws the same link_outside error.
    if (it->is_symlink(ec)) {
      target = fs::canonical(it->path(), ec);
      if (ec) throw EngineError("link_outside: " + name);
      if (!inside(target, root)) throw EngineError("link_outside: " + name);
    }
    if (!fs::is_regular_file(target, ec)) continue;
    const auto size = fs::file_size(target, ec);
    if (ec) throw_if(ec);
    const auto modified = fs::last_write_time(target, ec);
    if (ec) throw_if(ec);
    // The lower-case name is the sort key, so renaming ra2.mix to RA2.mix leaves the digest
    // unchanged. The resolved target is kept as the cache key.
    entries.push_back({lower(name), target, size, modified});
  }
  throw_if(ec);
  // Sorting by name makes two machines with the same files build the same listing, whatever order
  // their directories list in.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  GameFilesDigest out;
  std::string listing;
  for (const auto& e : entries) {
    std::string sha;
    {
      // The lock covers only the lookup and, below, the store, never the hashing. Other threads
      // can therefore digest meanwhile, and two threads may hash the same file and store the same
      // result.
      std::lock_guard guard(lock_);
      const auto found = known_.find(e.path);
      // A cached digest is used only when both size and modification time match. Same-size bytes
      // written under the old time are therefore answered from the cache.
      if (found != known_.end() && found->second.size == e.size && found->second.modified == e.modified) {
        sha = found->second.sha256;
      }
    }
    if (sha.empty()) {
      sha = file_sha256(e.path);
      std::lock_guard guard(lock_);
      known_[e.path] = {e.size, e.modified, sha};
    }
    // NUL separates fields, since no file name can hold it, and a newline ends each record. A
    // 12-byte ra2.mix adds "ra2.mix", NUL, "12", NUL, its 64 hex characters and "\n".
    listing += e.name + '\0' + std::to_string(e.size) + '\0' + sha + '\n';
    out.files += 1;
    out.bytes += e.size;
  }
  // Any change to the set of covered names, or to a size or content, changes this final digest.
  out.sha256 = sha256_hex(reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size());
  out.computed_at = std::chrono::system_clock::now();
  return out;
}

}  // namespace kest
