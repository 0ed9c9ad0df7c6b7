/*
 * Starts the engine as a child with piped output and follows it on three detached threads: two
 * drain stdout and stderr into the log and status events, and one polls the slot until the child
 * ends, waits briefly for the readers, collects the replay, reports the exit and removes the run's
 * owned folder. The Run these threads share lives as long as any of them holds it. The file also
 * filters credential lines out of the log and reads back the log's last lines.
 */
#include "engine/supervisor.h"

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

// The real engine process as the slot sees it.
class EngineChild final : public EngineProcess {
 public:
  // Lets the slot kill and poll the child through the EngineProcess interface.
  explicit EngineChild(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}
  void kill() override { child_->kill(); }
  std::optional<int> poll() override { return child_->poll(); }

 private:
  std::shared_ptr<ChildProcess> child_;
};

// What the threads of one run share.
struct Run {
  std::shared_ptr<EngineEvents> events;
  std::shared_ptr<LogFile> log;
  std::mutex lock;
  std::condition_variable drained;
  // One per pipe; changed only under lock, with drained signalled after each change.
  int readers_left = 2;
};

// Drains one pipe of the run, logging and reporting each line.
void read_output(OutputPipe pipe, const std::shared_ptr<Run>& run) {
  // Runs on the reader thread per line; only the log copy goes through log_line, while the status
  // event gets the line as decoded.
  pipe.read_lines([&run](std::string_view raw) {
    const std::string line = lossy_utf8(raw);
    run->log->write_line(log_line(line));
    run->events->status(line);
  });
  std::lock_guard guard(run->lock);
  --run->readers_left;
  run->drained.notify_all();
}

void wait_for_exit(EngineSlot& slot, std::shared_ptr<EngineProcess> process,
                   std::shared_ptr<Run> run, EngineRuntime settings,
                   std::optional<fs::path> owned_dir, std::optional<fs::path> replay_destination) {
  int code = -1;
  for (;;) {
    if (const auto ended = slot.reap_if_ended(*process)) {
      code = *ended;
      break;
    }
    std::this_thread::sleep_for(settings.poll_every);
  }
  // The lines still in the pipes come before the exit report, so the page, which stops listening
  // at the exit, loses none. A child that keeps the pipes open cannot hold the report back long.
  {
    std::unique_lock guard(run->lock);
    // Returns as soon as both readers are done, or after drain_limit even if a pipe is still open.
    run->drained.wait_for(guard, settings.drain_limit, [&] { return run->readers_left == 0; });
  }
  // Collected before the exit report and before the owned folder is deleted, since the source lies
  // inside that folder.
  if (owned_dir && replay_destination) {
    collect_replay(*owned_dir / "replays", *replay_destination);
  }
  run->events->exited(code);
  if (owned_dir) {
    std::error_code ec;
    // Errors are ignored: a folder that cannot be removed is left for remove_stale_engine_dirs.
    fs::remove_all(*owned_dir, ec);
  }
}

std::shared_ptr<LogFile> open_log(const HostFolders& folders) {
  try {
    const fs::path folder = log_folder(folders);
    return std::make_shared<LogFile>(folder / "engine.log", folder / "engine.previous.log");
  } catch (const EngineError&) {
    return std::make_shared<LogFile>();  // no log this run; the game goes on
  }
}

}  // namespace

fs::path log_folder(const HostFolders& folders) { return data_subfolder(folders, "logs"); }

// Case-insensitive substring match, so "Authorization: Bearer x" or even "tokens" replaces the
// whole line with kCredentialMarker.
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
  // The engine does not inherit the launcher's AppImage variables.
  request.env_remove = {"APPDIR", "APPIMAGE"};

  PipedChild child;
  // The factory runs only when the slot is free; a null result means it was taken. child is filled
  // by reference so its pipes remain here for the reader threads.
  auto process = runtime.slot.occupy_with([&]() -> std::shared_ptr<EngineProcess> {
    try {
      child = spawn_piped(request);
    } catch (const ProcessStartError& e) {
      throw EngineError(std::string("cannot start kestrel: ") + e.what());
    }
    return std::make_shared<EngineChild>(child.process);
  });
  if (!process) throw EngineError("kestrel is already running");
  // Reached only after the slot holds the new process, so a spawn failure or a busy slot throws
  // before the guard is told to keep the folder.
  owned.keep();

  auto run = std::make_shared<Run>();
  run->events = runtime.events;
  run->log = open_log(folders);
  std::thread(read_output, std::move(child.out), run).detach();
  std::thread(read_output, std::move(child.err), run).detach();
  // The slot goes by reference because std::thread copies its arguments; it must outlive the
  // waiter. runtime is copied to supply poll_every and drain_limit.
  std::thread(wait_for_exit, std::ref(runtime.slot), process, run, runtime,
              std::move(start.owned_dir), std::move(start.replay_destination))
      .detach();
}

// Keeps a sliding window of at most `lines` lines in a deque. Example: "a\r\nb\nc" with lines = 2
// keeps "b" and "c" and returns "b\nc"; a final line feed adds no empty line, and lines = 0 gives
// "".
std::string kest_engine_log(const HostFolders& folders, std::uint64_t lines) {
  const fs::path file = log_folder(folders) / "engine.log";
  std::string text;
  try {
    text = lossy_utf8(as_text(read_file(file)));
  } catch (const EngineError&) {
    // A missing or unreadable log reads as empty.
  }
  std::deque<std::string_view> kept;
  std::string_view rest(text);
  while (!rest.empty() && lines > 0) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A '\r' is dropped only when a '\n' follows it.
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
