// The POSIX side of files.h.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/files.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor; the destructor closes it unless close() already did and set it to -1.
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

// Must be called right after the failing system call, while errno still holds that call's error.
[[noreturn]] void fail_with_errno() { throw EngineError(system_text(errno)); }

// write may accept fewer bytes than asked, so the loop advances by what was written until all is
// out; an empty view makes no call.
void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    done += static_cast<std::size_t>(n);
  }
}

// The system reads a path up to its first NUL; a path holding one would name another file.
const char* c_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) throw EngineError(system_text(EINVAL));
  return path.c_str();
}

// Private gives 0600; Shared gives 0666, which the umask narrows when the file is created.
mode_t mode_of(Access access) { return access == Access::Private ? 0600 : 0666; }

// Writes the bytes to an open descriptor and closes it; throws on the first failure.
void finish(Fd& fd, std::string_view bytes) {
  write_all(fd.get(), bytes);
  if (fd.close() != 0) fail_with_errno();
}

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_tail() {
  // Each thread gets its own generator, seeded once from random_device, so no lock is needed.
  thread_local std::mt19937 random{std::random_device{}()};
  // 62 symbols, so each tail is one of 62^6 names.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(random)];
  return out;
}

// Creates the temporary file of a replace_file exclusively under a fresh name; a few tries in
// case of a clash.
int open_temp(const fs::path& folder, const std::string& stem, mode_t mode, fs::path& opened) {
  // Only a name clash (EEXIST) is retried; any other open failure returns -1 at once with open's
  // errno. O_EXCL with O_NOFOLLOW makes an existing name, a link included, fail rather than be
  // opened.
  for (int attempt = 0; attempt < 16; ++attempt) {
    opened = folder / (stem + random_tail());
    const int fd =
        ::open(c_path(opened), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // After 16 clashes errno is set to EEXIST, so the caller's message says the file exists.
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void throw_if(const std::error_code& ec) {
  if (ec) throw EngineError(ec.message());
}

ByteVector read_file(const fs::path& path, std::uint64_t limit, const ReadRefusals& refusals) {
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting.
  Fd fd(::open(c_path(path), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) fail_with_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_with_errno();
  if (S_ISDIR(st.st_mode)) throw EngineError(system_text(EISDIR));
  // The type and size checks use fstat on the open descriptor, so they describe the file actually
  // opened.
  if (!S_ISREG(st.st_mode)) throw EngineError(refusals.not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw EngineError(refusals.too_large);

  // Starts at the reported size and grows in 64 KiB steps when full. With limit 100 and st_size
  // 80: 80 bytes are read, the buffer grows to min(100, 80 + 65536) = 100, up to 20 more are read,
  // and then size >= limit stops the loop.
  ByteVector out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    // A file that grows while it is read is read up to the bound, never past it.
    if (done == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min<std::uint64_t>(limit, out.size() + 65536));
    }
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Trims the unfilled tail, for example when the file shrank and read returned 0 early.
  out.resize(done);
  return out;
}

void read_in_pieces(const fs::path& path,
                    const std::function<void(const std::uint8_t*, std::size_t)>& piece) {
  // With O_NOFOLLOW, a link at the last component makes open fail instead of reading its target.
  Fd fd(::open(c_path(path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail_with_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_with_errno();
  if (S_ISDIR(st.st_mode)) throw EngineError(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw EngineError("not a regular file");
  // One 1 MiB buffer is reused, so the pointer handed to `piece` is valid only during that call.
  std::vector<std::uint8_t> buffer(1024 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    if (n == 0) break;
    piece(buffer.data(), static_cast<std::size_t>(n));
  }
}

void replace_file(const fs::path& target, std::string_view bytes, const std::string& temp_stem,
                  Access access) {
  // Rejects a NUL in the target before any temporary file exists; the temporary name is checked
  // inside open_temp.
  c_path(target);
  fs::path temp;
  // The temporary file sits in the target's own folder, so the rename stays on one file system and
  // swaps the name in one step.
  Fd fd(open_temp(target.parent_path(), temp_stem, mode_of(access), temp));
  if (fd.get() < 0) fail_with_errno();
  try {
    finish(fd, bytes);
    // rename replaces the target name itself; a link there is replaced, not followed.
    if (::rename(temp.c_str(), target.c_str()) != 0) fail_with_errno();
  } catch (const EngineError&) {
    ::unlink(temp.c_str());
    throw;
  }
}

std::size_t remove_temp_leftovers(const fs::path& folder, std::string_view stem_start,
                                  std::string_view stem_end) {
  const auto ours = [&](std::string_view name) {
    // A name must hold both stems plus six characters: with stem_start ".launcher.json." and
    // stem_end "", ".launcher.json.abc" is 18 characters, under 21, and is not ours.
    if (name.size() < stem_start.size() + stem_end.size() + 6) return false;
    const std::string_view tail = name.substr(name.size() - 6);
    const std::string_view stem = name.substr(0, name.size() - 6);
    // The stems are tested on the name minus its last six characters, and every character of the
    // tail must come from kAlphabet.
    return stem.starts_with(stem_start) && stem.ends_with(stem_end) &&
           tail.find_first_not_of(kAlphabet) == std::string_view::npos;
  };
  std::vector<fs::path> stale;
  std::error_code ec;
  // Iteration stops at the first error, so a missing or unreadable folder yields nothing and 0 is
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // A folder under such a name is not one of ours; a link is removed, never its target.
    if (ours(it->path().filename().native()) &&
        it->symlink_status(kind_ec).type() != fs::file_type::directory) {
      stale.push_back(it->path());
    }
  }
  std::size_t removed = 0;
  // Names are collected first and unlinked afterwards, so removal does not disturb the directory
  // iteration.
  for (const auto& path : stale) removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
  return removed;
}

void write_run_file(const fs::path& path, std::string_view bytes, Access access) {
  OutputFile file(path, access);
  file.write(bytes);
  file.close();
}

// O_NOFOLLOW refuses a link at the last component; O_TRUNC empties an existing regular file.
OutputFile::OutputFile(const fs::path& path, Access access)
    : fd_(::open(c_path(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 mode_of(access))) {
  if (fd_ < 0) fail_with_errno();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) { write_all(fd_, bytes); }

void OutputFile::close() {
  // std::exchange marks the descriptor closed before close runs, so the destructor never closes it
  // again, even when close fails.
  if (::close(std::exchange(fd_, -1)) != 0) fail_with_errno();
}

void write_chosen_file(const fs::path& path, std::string_view bytes) {
  // No O_NOFOLLOW here: a link at the chosen name is followed.
  Fd fd(::open(c_path(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_with_errno();
  finish(fd, bytes);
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
  std::string pattern = (tmp / (prefix + "XXXXXX")).native();
  // mkdtemp draws the 6 letters and digits and never reuses an existing name.
  if (::mkdtemp(pattern.data()) == nullptr) fail_with_errno();
  return pattern;
}

FolderGuard::~FolderGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

LogFile::LogFile(const fs::path& path, const fs::path& previous) {
  ::rename(path.c_str(), previous.c_str());  // a failure only means no previous log
  // When open fails, fd_ stays -1 and every write_line returns without writing.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::write_line(std::string_view line) {
  // The newline is added before the lock is taken; each line then goes out in one write_all under
  // the lock, so this object's lines never interleave.
  std::string text(line);
  text.push_back('\n');
  std::lock_guard guard(lock_);
  if (fd_ < 0) return;
  try {
    write_all(fd_, text);
  } catch (const EngineError&) {
    // Ignored, as the class promises.
  }
}

fs::path data_subfolder(const HostFolders& folders, const char* name) {
  if (!folders.data_dir) throw EngineError("no app data folder");
  fs::path folder = *folders.data_dir / name;
  create_folder(folder);
  return folder;
}

}  // namespace kest
