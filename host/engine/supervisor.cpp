#include "engine/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/engine_error.h"
#include "engine/files.h"
#include "engine/process.h"
#include "engine/replays.h"
#include "engine/text.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// The real engine process. Its pid is signalled only until it has been reaped, so a kill can
// never reach a stranger that inherited the number.
class ChildProcess final : public engine::EngineProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  void kill() override {
    std::lock_guard guard(lock_);
    if (!code_) ::kill(pid_, SIGKILL);
  }

  std::optional<int> poll() override {
    std::lock_guard guard(lock_);
    if (code_) return code_;
    int status = 0;
    pid_t rc = 0;
    do {
      rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::nullopt;
    if (rc == pid_ && WIFEXITED(status)) {
      code_ = WEXITSTATUS(status);
    } else {
      code_ = -1;  // ended by a signal, or the question failed
    }
    return code_;
  }

 private:
  const pid_t pid_;
  std::mutex lock_;
  std::optional<int> code_;
};

// "engine.log" of one run, shared by its two readers so that whole lines interleave.
struct LogSink {
  std::mutex lock;
  int fd = -1;
  ~LogSink() {
    if (fd >= 0) ::close(fd);
  }
  void write_line(const std::string& line) {
    std::string text = log_line(line);
    text.push_back('\n');
    std::lock_guard guard(lock);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write errors are ignored
      done += static_cast<std::size_t>(n);
    }
  }
};

// What the threads of one run share.
struct Run {
  std::shared_ptr<EngineEvents> events;
  std::shared_ptr<LogSink> log;
  std::mutex lock;
  std::condition_variable drained;
  int readers_left = 2;
};

void emit_line(Run& run, std::string_view raw) {
  const std::string line = lossy_utf8(raw);
  run.log->write_line(line);
  run.events->status(line);
}

// Reads one pipe to its end, line by line through an 8 KiB buffer. It always drains the pipe, so
// the engine never blocks on a full one.
void read_lines(int fd, const std::shared_ptr<Run>& run) {
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t eol = chunk.find('\n'); eol != chunk.npos; eol = chunk.find('\n')) {
      std::string_view piece = chunk.substr(0, eol);
      chunk.remove_prefix(eol + 1);
      if (pending.empty()) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        emit_line(*run, piece);
      } else {
        pending.append(piece);
        if (pending.ends_with('\r')) pending.pop_back();
        emit_line(*run, pending);
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  if (!pending.empty()) emit_line(*run, pending);
  ::close(fd);
  std::lock_guard guard(run->lock);
  --run->readers_left;
  run->drained.notify_all();
}

void wait_for_exit(engine::EngineSlot& slot, std::shared_ptr<engine::EngineProcess> process,
                   std::shared_ptr<Run> run, EngineRuntime settings,
                   std::optional<fs::path> owned_dir, std::optional<fs::path> replay_destination) {
  int code = -1;
  for (;;) {
    if (const auto ended = slot.reapIfEnded(*process)) {
      code = *ended;
      break;
    }
    std::this_thread::sleep_for(settings.poll_every);
  }
  // The lines still in the pipes come before the exit report, so the page, which stops listening
  // at the exit, loses none. A child that keeps the pipes open cannot hold the report back long.
  {
    std::unique_lock guard(run->lock);
    run->drained.wait_for(guard, settings.drain_limit, [&] { return run->readers_left == 0; });
  }
  if (owned_dir && replay_destination) {
    collect_replay(*owned_dir / "replays", *replay_destination);
  }
  run->events->exited(code);
  if (owned_dir) {
    std::error_code ec;
    fs::remove_all(*owned_dir, ec);
  }
}

std::shared_ptr<LogSink> open_log(const HostFolders& folders) {
  auto sink = std::make_shared<LogSink>();
  try {
    const fs::path folder = log_folder(folders);
    std::error_code ec;
    fs::rename(folder / "engine.log", folder / "engine.previous.log", ec);
    sink->fd =
        ::open((folder / "engine.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } catch (const EngineError&) {
    // No log this run; the game goes on.
  }
  return sink;
}

}  // namespace

fs::path log_folder(const HostFolders& folders) { return data_subfolder(folders, "logs"); }

std::string log_line(const std::string& line) {
  const std::string lower = ascii_lower(line);
  for (const char* word : {"token", "bearer", "password"}) {
    if (lower.find(word) != std::string::npos) return kCredentialMarker;
  }
  return line;
}

void start_engine(const HostFolders& folders, const EngineRuntime& runtime, EngineStart start) {
  FolderGuard owned(start.owned_dir.value_or(fs::path()));
  ProcessRequest request;
  request.program = start.program;
  request.args = start.args;
  request.cwd = start.cwd;
  request.env_remove = {"APPDIR", "APPIMAGE"};

  PipedChild child;
  auto process = runtime.slot.occupyWith([&]() -> std::shared_ptr<engine::EngineProcess> {
    try {
      child = spawn_piped(request);
    } catch (const ProcessStartError& e) {
      throw EngineError(std::string("cannot start kestrel: ") + e.what());
    }
    return std::make_shared<ChildProcess>(child.pid);
  });
  if (!process) throw EngineError("kestrel is already running");
  owned.keep();

  auto run = std::make_shared<Run>();
  run->events = runtime.events;
  run->log = open_log(folders);
  std::thread(read_lines, child.out_fd, run).detach();
  std::thread(read_lines, child.err_fd, run).detach();
  std::thread(wait_for_exit, std::ref(runtime.slot), process, run, runtime,
              std::move(start.owned_dir), std::move(start.replay_destination))
      .detach();
}

std::string kest_engine_log(const HostFolders& folders, std::uint64_t lines) {
  const fs::path file = log_folder(folders) / "engine.log";
  std::string text;
  try {
    const ByteVector bytes = read_bytes(file);
    text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const EngineError&) {
    // A missing or unreadable log reads as empty.
  }
  std::deque<std::string_view> kept;
  std::string_view rest(text);
  while (!rest.empty() && lines > 0) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    if (eol != rest.npos && line.ends_with('\r')) line.remove_suffix(1);
    kept.push_back(line);
    if (kept.size() > lines) kept.pop_front();
    if (eol == rest.npos) break;
    rest.remove_prefix(eol + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace kest
