#pragma once

// Child processes as the engine commands run them. Everything here that calls the system lives in
// process_posix.cpp; a port to another system replaces that file (and files_posix.cpp) only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest {

// One run of a program: what to start, where and with which environment.
struct ProcessRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Working folder; the caller's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Variables removed from, then set in, the inherited environment.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  // run_process kills the process once this has passed; none: it waits however long it takes.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ProcessOutput {
  int exit_code = 0;  // -1 when a signal ended the process
  int signal = 0;     // the ending signal, 0 when the process exited
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the request's time limit
};

// The program could not be started; what() is the system's error text.
class ProcessStartError : public std::runtime_error {
 public:
  explicit ProcessStartError(const std::string& message) : std::runtime_error(message) {}
};

// Runs a process to its end and collects both output streams whole. Throws ProcessStartError.
using ProcessRunner = std::function<ProcessOutput(const ProcessRequest&)>;

// The real runner: standard input from /dev/null, standard output and error as pipes, signal
// dispositions and mask reset to their defaults in the child.
ProcessOutput run_process(const ProcessRequest& request);

// A started child process. Its pid is signalled only until it has been reaped, so a kill can
// never reach a stranger that inherited the number.
class ChildProcess {
 public:
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends the kill signal unless the child has been reaped; failures are ignored.
  void kill();
  // Asks without waiting: nothing while it runs, else its exit code (-1 when a signal ended it
  // or the question failed). Answers the same once ended.
  std::optional<int> poll();
  int pid() const { return pid_; }

 private:
  const int pid_;
  std::mutex lock_;
  std::optional<int> code_;
};

// The read end of a child's output pipe, closed when it goes out of scope.
class OutputPipe {
 public:
  explicit OutputPipe(int fd = -1) : fd_(fd) {}
  ~OutputPipe();
  OutputPipe(OutputPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Reads to the end of the stream (or the first read error) through an 8 KiB buffer and hands
  // over each line without its line feed and a carriage return before it; the last line may lack
  // the line feed. It always drains the pipe, so the child never blocks on a full one.
  void read_lines(const std::function<void(std::string_view)>& on_line);
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A started child whose output the caller reads.
struct PipedChild {
  std::shared_ptr<ChildProcess> process;
  OutputPipe out;
  OutputPipe err;
};

// Starts the child as run_process does, without waiting. Throws ProcessStartError.
PipedChild spawn_piped(const ProcessRequest& request);

}  // namespace kest
