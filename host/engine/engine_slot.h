#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace kest::engine {

// A running engine process as the slot sees it. The supervisor owns the real handle.
class EngineProcess {
 public:
  virtual ~EngineProcess() = default;
  // Asks the system to kill the process; failures are the caller's to ignore.
  virtual void kill() = 0;
  // True once the process has been reaped.
  virtual bool exited() const = 0;
};

// `Running`: the one record of the running engine. Every engine start goes through it; quit and
// update installation consult it.
class EngineSlot {
 public:
  // Puts `process` in the slot unless one that has not exited is already there.
  bool tryOccupy(std::shared_ptr<EngineProcess> process);
  // Empties the slot if it still holds `process` (the supervisor, after reaping it).
  void release(const EngineProcess* process);
  // Kills the process in the slot, if any. Returns whether there was one.
  bool killIfRunning();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<EngineProcess> process_;
};

// Checks the slot every `step` until it is empty or `limit` has passed. Never holds the slot's
// lock while sleeping. Returns whether the slot emptied in time.
bool waitUntilEmpty(const EngineSlot& slot, std::chrono::milliseconds step,
                    std::chrono::milliseconds limit,
                    const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace kest::engine
