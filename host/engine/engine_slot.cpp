/*
 * Keeps at most one engine process in a slot guarded by one mutex. Every method takes that lock,
 * so each check and change of the held process happens as one step. A held process whose poll()
 * reports an exit counts as free room, so a new start need not wait for the supervisor's release.
 * wait_until_empty runs outside the slot and takes the lock only inside each empty() check.
 */
#include "engine/engine_slot.h"

#include <thread>

namespace kest {

bool EngineSlot::try_occupy(std::shared_ptr<EngineProcess> process) {
  std::lock_guard guard(lock_);
  // poll() runs under the lock, so an exit and a new start cannot cross between the check and the
  // store.
  if (process_ && !process_->poll()) return false;
  process_ = std::move(process);
  return true;
}

std::shared_ptr<EngineProcess> EngineSlot::occupy_with(
    const std::function<std::shared_ptr<EngineProcess>()>& start) {
  std::lock_guard guard(lock_);
  if (process_ && !process_->poll()) return nullptr;
  auto started = start();
  process_ = started;
  return started;
}

std::optional<int> EngineSlot::reap_if_ended(EngineProcess& process) {
  std::lock_guard guard(lock_);
  const auto code = process.poll();
  // The address check leaves a newer process alone when it took the slot after this one ended.
  if (code && process_.get() == &process) process_.reset();
  return code;
}

void EngineSlot::release(const EngineProcess* process) {
  std::lock_guard guard(lock_);
  if (process_.get() == process) process_.reset();
}

bool EngineSlot::kill_if_running() {
  std::lock_guard guard(lock_);
  if (!process_) return false;
  process_->kill();
  return true;
}

bool EngineSlot::empty() const {
  std::lock_guard guard(lock_);
  return process_ == nullptr;
}

bool wait_until_empty(const EngineSlot& slot, std::chrono::milliseconds step,
                      std::chrono::milliseconds limit,
                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto waited = std::chrono::milliseconds(0);
  while (!slot.empty()) {
    if (waited >= limit) return false;
    // The last nap is cut short so the total never passes the limit: step 50 and limit 120 give
    // naps of 50, 50 and 20.
    const auto nap = std::min(step, limit - waited);
    if (sleep) {
      sleep(nap);
    } else {
      std::this_thread::sleep_for(nap);
    }
    waited += nap;
  }
  return true;
}

}  // namespace kest
