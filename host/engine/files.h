#pragma once

// File helpers of the engine commands. Failures throw EngineError whose text is the system's own
// message ("No such file or directory"), which is what the page receives.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/folders.h"

namespace kest {

using ByteVector = std::vector<std::uint8_t>;

// The system's message for an errno value.
std::string system_text(int error);

// Throws EngineError with the system's message when `ec` holds an error.
void throw_if(const std::error_code& ec);

// The whole file. Throws EngineError.
ByteVector read_bytes(const std::filesystem::path& path);

// Writes the bytes whole to `path` (created or truncated), then sets `mode` on it when given
// (otherwise a new file gets 0666 before the user's mask). Throws EngineError.
void write_bytes(const std::filesystem::path& path, std::string_view bytes,
                 std::optional<mode_t> mode = std::nullopt);
inline void write_bytes(const std::filesystem::path& path, const ByteVector& bytes,
                        std::optional<mode_t> mode = std::nullopt) {
  write_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
              mode);
}

// Creates the folder with its parents. Throws EngineError.
void create_folder(const std::filesystem::path& path);

// A new folder "<prefix>XXXXXX" (6 random letters and digits) in the system's temporary folder,
// owner-only. Throws EngineError.
std::filesystem::path make_temp_folder(const std::string& prefix);

// Deletes a folder with everything in it when it goes out of scope, unless kept.
class FolderGuard {
 public:
  explicit FolderGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~FolderGuard();
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The engine path file "config.toml": "[paths]" and the ra2_dir line naming the retail folder.
std::string engine_path_file(const std::string& retail);

// A folder inside the app data folder, created with its parents. Throws EngineError, also when
// the system names no data folder.
std::filesystem::path data_subfolder(const HostFolders& folders, const char* name);

}  // namespace kest
