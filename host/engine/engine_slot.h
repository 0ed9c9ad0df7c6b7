#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kest {

// A running engine process as the slot sees it. The supervisor owns the real handle.
class EngineProcess {
 public:
  virtual ~EngineProcess() = default;
  // Asks the system to kill the process; failures are the caller's to ignore.
  virtual void kill() = 0;
  // Asks without waiting whether the process has ended: nothing while it runs, else its exit
  // code (-1 when a signal ended it or the question failed). Answers the same once ended.
  virtual std::optional<int> poll() = 0;
};

// `Running`: the one record of the running engine. Every engine start goes through it; quit and
// update installation consult it.
class EngineSlot {
 public:
  // Puts `process` in the slot unless one that has not exited is already there.
  bool try_occupy(std::shared_ptr<EngineProcess> process);
  // Starts a process with `start` and puts it in the slot, unless one that has not exited is
  // already there (then nullptr, and `start` does not run). The lock is held across `start`, which
  // only launches the process, so two starts cannot both pass the check; its exceptions pass
  // through and leave the slot as it was.
  std::shared_ptr<EngineProcess> occupy_with(
      const std::function<std::shared_ptr<EngineProcess>()>& start);
  // The supervisor's check of its own process: nothing while it runs; once it ended, its code,
  // and the slot is emptied if it still holds that process.
  std::optional<int> reap_if_ended(EngineProcess& process);
  // Empties the slot if it still holds `process` (the supervisor, after reaping it).
  void release(const EngineProcess* process);
  // Kills the process in the slot, if any. Returns whether there was one.
  bool kill_if_running();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<EngineProcess> process_;
};

// Checks the slot every `step` until it is empty or `limit` has passed. Never holds the slot's
// lock while sleeping. Returns whether the slot emptied in time.
bool wait_until_empty(const EngineSlot& slot, std::chrono::milliseconds step,
                      std::chrono::milliseconds limit,
                      const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace kest
