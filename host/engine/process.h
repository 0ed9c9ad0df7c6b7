#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kest {

// One run of a program whose whole output is wanted (the engine's probe).
struct ProcessRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Working folder; the caller's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Variables removed from, then set in, the inherited environment.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
};

struct ProcessOutput {
  int exit_code = 0;  // -1 when a signal ended the process
  int signal = 0;     // the ending signal, 0 when the process exited
  std::string out;
  std::string err;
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

// A started child whose output the caller reads: its pid and the read ends of its standard
// output and error (close-on-exec; the caller closes them and reaps the child).
struct PipedChild {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts the child as run_process does, without waiting. Throws ProcessStartError.
PipedChild spawn_piped(const ProcessRequest& request);

}  // namespace kest
