#pragma once

// The file system as the engine commands touch it. Everything here that calls the system lives in
// files_posix.cpp; a port to another system replaces that file (and process_posix.cpp) only.
// Failures throw EngineError whose text is the system's own message ("No such file or
// directory"), which is what the page receives.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/folders.h"

namespace kest {

using ByteVector = std::vector<std::uint8_t>;

inline std::string_view as_text(const ByteVector& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Files read whole are refused beyond this unless the caller names a smaller bound.
inline constexpr std::uint64_t kReadLimit = 256u * 1024 * 1024;

// The system's message for an error number: the one text every system failure is reported with.
std::string system_text(int error);

// Throws EngineError with the system's message when `ec` holds an error.
void throw_if(const std::error_code& ec);

// What a bounded read says when the path is no regular file, or the file is larger than allowed.
struct ReadRefusals {
  std::string not_regular = "not a regular file";
  std::string too_large = "file too large";
};

// The whole content of a regular file of at most `limit` bytes. The file is opened without
// blocking, so a pipe or device under the name cannot stall the caller. A folder gives the
// system's "Is a directory". Throws EngineError.
ByteVector read_file(const std::filesystem::path& path, std::uint64_t limit = kReadLimit,
                     const ReadRefusals& refusals = {});

// Reads a regular file from start to end in pieces of at most 1 MiB, handing each to `piece`,
// without holding it whole. Opened without blocking and never through a link at its last name
// component. Throws EngineError.
void read_in_pieces(const std::filesystem::path& path,
                    const std::function<void(const std::uint8_t*, std::size_t)>& piece);

// Permissions of a file created here: 0666 before the user's mask, or owner-only.
enum class Access { Shared, Private };

// Replaces `target` whole: the bytes go to a new file beside it named `temp_stem` followed by six
// random letters and digits, created exclusively (nothing already there, a planted link
// included, is ever opened), and that file is renamed over the target. Either the whole new
// content is in place or the target is untouched, and the temporary file never outlives a
// failure. Throws EngineError.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::string& temp_stem, Access access = Access::Shared);

// Removes from `folder` what a replace_file interrupted by a crash left: entries named
// `stem_start`, anything, `stem_end`, then six letters and digits (`stem_end` ends the stems
// replace_file was given). Failures are ignored. Returns how many went.
std::size_t remove_temp_leftovers(const std::filesystem::path& folder, std::string_view stem_start,
                                  std::string_view stem_end);

// A file written piece by piece in a folder made for one run: created or truncated, never through
// a link. Throws EngineError.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path, Access access = Access::Private);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  // Closes now, so that a late write error is reported.
  void close();

 private:
  int fd_ = -1;
};

// Writes a file in a folder made for one run: created or truncated, never through a link.
void write_run_file(const std::filesystem::path& path, std::string_view bytes,
                    Access access = Access::Private);

// Writes the bytes to a path the user chose in a save dialog (created or truncated; a link the
// user picked is followed like any other name they chose).
void write_chosen_file(const std::filesystem::path& path, std::string_view bytes);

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

// A log file written line by line from several threads; whole lines never interleave. Write
// errors are ignored: a log must never stop what it records.
class LogFile {
 public:
  // Renames an existing `path` to `previous`, then creates `path` afresh (never through a link).
  // Nothing is logged when that fails.
  LogFile(const std::filesystem::path& path, const std::filesystem::path& previous);
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void write_line(std::string_view line);

 private:
  std::mutex lock_;
  int fd_ = -1;
};

// A folder inside the app data folder, created with its parents. Throws EngineError, also when
// the system names no data folder.
std::filesystem::path data_subfolder(const HostFolders& folders, const char* name);

}  // namespace kest
