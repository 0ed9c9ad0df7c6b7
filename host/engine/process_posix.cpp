// The POSIX side of process.h.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "engine/files.h"
#include "engine/process.h"

// The process's current environment, which child_environment filters to build the child's copy.
extern char** environ;

namespace kest {

namespace {

// Owns both ends of a pipe and closes whatever is still open when it goes out of scope, so a
// failed spawn leaks no descriptor. Both ends are close-on-exec; the child gets the write end only
// through dup2, whose copy does not keep that flag.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) throw ProcessStartError(system_text(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  // Owns the read end of a pipe made elsewhere.
  explicit Pipe(int read_end) : fds_{read_end, -1} {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }
  // Hands the read end on to a new owner, and the destructor then skips it.
  int release_read() { return std::exchange(fds_[0], -1); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

// Pairs each init with its destroy for the spawn file actions and attributes, so they are freed on
// every path out of spawn_piped, throws included.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> env;
  // Matches "NAME=..." exactly: for the name "PATH", the entry "PATH=/bin" matches, but "PATHX=1"
  // and a bare "PATH" do not.
  const auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // An inherited variable that is removed or about to be set is left out, so a set value
    // replaces it rather than duplicating it. A name listed twice in env_set is appended twice.
    const bool drop = std::any_of(request.env_remove.begin(), request.env_remove.end(),
                                  [&](const std::string& name) { return named(entry, name); }) ||
                      std::any_of(request.env_set.begin(), request.env_set.end(),
                                  [&](const auto& kv) { return named(entry, kv.first); });
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : request.env_set) {
    std::string entry = name;
    entry.append(1, '=').append(value);
    env.push_back(std::move(entry));
  }
  return env;
}

// The pointers refer into texts, which must stay alive and unchanged while they are used; the
// trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Drains both pipes together so that neither can fill up and stall the child. Returns false when
// the deadline passed first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 8192> buffer{};
  int open = 2;
  while (open > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The time left is rounded down to milliseconds, so one is added to avoid waking just before
      // the deadline. Example: 2.4 ms left gives 2, and poll waits 3. The 60 s cap keeps the count
      // within int, and the deadline is checked again after each wait.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll reports hang-ups and errors even though only POLLIN was asked for, so a closed pipe
      // is read here and its zero result ends it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  return true;
}

}  // namespace

PipedChild spawn_piped(const ProcessRequest& request) {
  Pipe out_pipe;
  Pipe err_pipe;
  SpawnSetup setup;
  // The child gets no input, and its output streams go to the pipes' write ends.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write_end(), STDERR_FILENO);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str());

  // The launcher may block or ignore signals (SIGPIPE in particular); the child starts clean.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // Without these flags the default set and the mask set above are not applied.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  // The program path also serves as argv[0]. posix_spawn does not search PATH, so the path must
  // name the file itself.
  argv_texts.push_back(request.program.native());
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr,
                               argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno. On this throw, the pipes close
  // through their destructors.
  if (rc != 0) throw ProcessStartError(system_text(rc));
  // The parent's copies of the write ends must close, or reads would never reach end of stream
  // after the child exits.
  out_pipe.close_write();
  err_pipe.close_write();
  PipedChild child;
  child.process = std::make_shared<ChildProcess>(pid);
  child.out = OutputPipe(out_pipe.release_read());
  child.err = OutputPipe(err_pipe.release_read());
  return child;
}

ProcessOutput run_process(const ProcessRequest& request) {
  PipedChild child = spawn_piped(request);
  ProcessOutput result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.time_limit) deadline = std::chrono::steady_clock::now() + *request.time_limit;
  // Both streams are read to their end before the wait, since a child blocked on a full pipe would
  // never exit.
  if (!drain(child.out.fd(), child.err.fd(), result.out, result.err, deadline)) {
    // Whatever it waits for, it is not waited for any longer; its pipes close with `child`.
    child.process->kill();
    result.timed_out = true;
  }
  const pid_t pid = child.process->pid();
  int status = 0;
  // Reaps the child directly and blocks; after a kill this returns once the signal has ended it. A
  // failure other than an interruption leaves exit_code at -1 with the output gathered so far.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.exit_code = -1;
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

void ChildProcess::kill() {
  std::lock_guard guard(lock_);
  // Once poll has stored a result the pid may belong to another process, so no signal is sent.
  if (!code_) ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard guard(lock_);
  if (code_) return code_;
  int status = 0;
  pid_t rc = 0;
  do {
    // With WNOHANG, a result of 0 means the child still runs; the call is retried only when a
    // signal interrupted it.
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return std::nullopt;
  if (rc == pid_ && WIFEXITED(status)) {
    code_ = WEXITSTATUS(status);
  } else {
    // The stored -1 is final, so later calls return it without asking again.
    code_ = -1;  // ended by a signal, or the question failed
  }
  return code_;
}

OutputPipe::~OutputPipe() {
  if (fd_ >= 0) ::close(fd_);
}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed before the other's is taken; self-assignment keeps it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OutputPipe::read_lines(const std::function<void(std::string_view)>& on_line) {
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    // Each line feed ends one line; text left over from earlier reads is joined first, so a line
    // split across reads comes out whole. Example: reads of "ab" and then "c\r\nd" give "abc",
    // then "d" at the end.
    for (std::size_t eol = chunk.find('\n'); eol != chunk.npos; eol = chunk.find('\n')) {
      std::string_view piece = chunk.substr(0, eol);
      chunk.remove_prefix(eol + 1);
      if (pending.empty()) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        on_line(piece);
      } else {
        pending.append(piece);
        if (pending.ends_with('\r')) pending.pop_back();
        on_line(pending);
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  // A final line without a line feed keeps any carriage return it ends with.
  if (!pending.empty()) on_line(pending);
  ::close(std::exchange(fd_, -1));
}

}  // namespace kest
