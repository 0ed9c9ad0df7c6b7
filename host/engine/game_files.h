#pragma once

// The digest of the retail files that decide how a game plays. Two players whose digests differ
// would start a game that falls out of step minutes later; the room compares them before a start.
// The engine's own build identity is another check (build_identity.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kest {

// One kind of file the digest covers: a stem and an extension, compared without case (the engine
// finds its files on a case-blind system); `numbered` kinds take anything between the two
// ("expandmd01.mix"); and why it decides how a game plays.
struct GameFileKind {
  const char* stem;
  const char* extension;
  bool numbered;
  const char* reason;
};

// The table of what is covered; everything else in the folder (videos, music, saves) is not.
const std::vector<GameFileKind>& game_file_kinds();

// Whether a file name (no folder) is one the digest covers.
bool is_game_file(const std::string& name);

struct GameFilesDigest {
  std::string sha256;  // over the sorted list of (lower-case name, size, file digest)
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::chrono::system_clock::time_point computed_at;
};

// Computes digests, remembering each file's own digest by its path, size and modification time, so
// that asking again after nothing changed reads no file. Safe to call from several threads.
class GameFilesDigester {
 public:
  // Throws EngineError: "game folder missing" when the folder is not one, "link_outside: NAME"
  // for a link that leads out of the folder, or the system's message for a file it cannot read.
  GameFilesDigest digest(const std::filesystem::path& folder);

 private:
  struct Known {
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
    std::string sha256;
  };
  std::mutex lock_;
  std::map<std::filesystem::path, Known> known_;
};

}  // namespace kest
