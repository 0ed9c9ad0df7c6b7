/*
 * Reads and writes whole files through POSIX descriptors, creates folders and temporary folders,
 * and builds an engine path file. Failures throw EngineError carrying the system's message from
 * system_text. Fd closes its descriptor on scope exit, so every throw path releases it, while
 * Fd::close lets a writer see a failed close. FolderGuard removes a folder tree on destruction
 * unless keep() has cleared its path.
 */
#include "engine/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kest {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor; -1 means none, and the destructor skips it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failed close (a late write error) is seen.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void throw_if(const std::error_code& ec) {
  if (ec) throw EngineError(ec.message());
}

ByteVector read_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read right after the failed call, before anything else can change it.
  if (fd.get() < 0) throw EngineError(system_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw EngineError(system_text(errno));
  if (S_ISDIR(st.st_mode)) throw EngineError(system_text(EISDIR));
  ByteVector out;
  // st_size is only a capacity hint, used for regular files; the loop reads until read returns 0,
  // so a file that changes size is still read to its end.
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read cut short by a signal is retried; any other failure throws.
      if (errno == EINTR) continue;
      throw EngineError(system_text(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void write_bytes(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  // A file meant to be private is created private, so it is never readable by others meanwhile.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666)));
  if (fd.get() < 0) throw EngineError(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError(system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // fchmod sets the mode exactly, because open's mode is narrowed by the umask and ignored when
  // the file already exists.
  if (mode && ::fchmod(fd.get(), *mode) != 0) throw EngineError(system_text(errno));
  // An error that only shows at close is reported instead of being lost in the destructor.
  if (fd.close() != 0) throw EngineError(system_text(errno));
}

void create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  throw_if(ec);
}

fs::path make_temp_folder(const std::string& prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  throw_if(ec);
  // For prefix "run-" the template is "<tmp>/run-XXXXXX"; mkdtemp rewrites the X's in place, so
  // the returned string is the created folder.
  std::string pattern = (tmp / (prefix + "XXXXXX")).native();
  // mkdtemp draws the 6 letters and digits and never reuses an existing name.
  if (::mkdtemp(pattern.data()) == nullptr) throw EngineError(system_text(errno));
  return pattern;
}

FolderGuard::~FolderGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  // Errors are swallowed so the destructor never throws; a partly removed folder stays.
  fs::remove_all(path_, ec);
}

std::string engine_path_file(const std::string& retail) {
  std::string escaped;
  for (const char c : retail) {
    // Backslash and quote are escaped for the quoted value: the input a"b\c gives ra2_dir =
    // "a\"b\\c".
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "[paths]\nra2_dir = \"" + escaped + "\"\n";
}

fs::path data_subfolder(const HostFolders& folders, const char* name) {
  // Throws before anything is created when no data folder is known.
  if (!folders.data_dir) throw EngineError("no app data folder");
  fs::path folder = *folders.data_dir / name;
  create_folder(folder);
  return folder;
}

}  // namespace kest
