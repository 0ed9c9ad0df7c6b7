/*
 * Tests the one-process rule, kill reporting and wait_until_empty. They use a fake process whose
 * exit is set by hand, and an injected sleep that counts naps instead of sleeping.
 */
#include "engine/engine_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace kest {
namespace {

// poll reports `code` only once `done` is set, and kill only counts its calls without ending the
// process, so the slot stays occupied after a kill.
class FakeProcess : public EngineProcess {
 public:
  void kill() override { ++kills; }
  std::optional<int> poll() override { return done ? std::optional<int>(code) : std::nullopt; }
  int code = 0;
  int kills = 0;
  bool done = false;
};

TEST(EngineSlot, HoldsOneProcessAtATime) {
  EngineSlot slot;
  auto first = std::make_shared<FakeProcess>();
  auto second = std::make_shared<FakeProcess>();
  EXPECT_TRUE(slot.empty());
  EXPECT_TRUE(slot.try_occupy(first));
  // Refused because first's poll still returns nothing.
  EXPECT_FALSE(slot.try_occupy(second));
  // A process that has exited but is not yet released no longer blocks a new start.
  first->done = true;
  EXPECT_TRUE(slot.try_occupy(second));
  // Releasing a stale process leaves the newer one in place.
  slot.release(first.get());
  EXPECT_FALSE(slot.empty());
  slot.release(second.get());
  EXPECT_TRUE(slot.empty());
}

TEST(EngineSlot, KillReportsWhetherAProcessWasThere) {
  EngineSlot slot;
  EXPECT_FALSE(slot.kill_if_running());
  auto process = std::make_shared<FakeProcess>();
  slot.try_occupy(process);
  EXPECT_TRUE(slot.kill_if_running());
  // kill_if_running leaves the process in the slot; only the supervisor's reap or release empties
  // it.
  EXPECT_EQ(process->kills, 1);
}

TEST(WaitUntilEmpty, StopsAtTheLimitWhenTheProcessNeverGoes) {
  EngineSlot slot;
  slot.try_occupy(std::make_shared<FakeProcess>());
  std::chrono::milliseconds slept{0};
  int naps = 0;
  const bool emptied = wait_until_empty(slot, std::chrono::milliseconds(50),
                                        std::chrono::milliseconds(3000), [&](auto nap) {
                                          slept += nap;
                                          ++naps;
                                        });
  EXPECT_FALSE(emptied);
  EXPECT_EQ(slept, std::chrono::milliseconds(3000));
  // 3000 / 50 gives 60 naps of exactly 50 ms, which total the limit; the next check then finds
  // waited >= limit and returns false.
  EXPECT_EQ(naps, 60);
}

TEST(WaitUntilEmpty, ReturnsOnceTheSupervisorReleasesTheProcess) {
  EngineSlot slot;
  auto process = std::make_shared<FakeProcess>();
  slot.try_occupy(process);
  int naps = 0;
  const bool emptied = wait_until_empty(slot, std::chrono::milliseconds(50),
                                        std::chrono::milliseconds(3000), [&](auto) {
                                          // The release happens inside the third nap, so the
                                          // loop's next empty() check succeeds and no fourth nap
                                          // is taken.
                                          if (++naps == 3) slot.release(process.get());
                                        });
  EXPECT_TRUE(emptied);
  EXPECT_EQ(naps, 3);
}

TEST(WaitUntilEmpty, ReturnsAtOnceWithNoEngine) {
  EngineSlot slot;
  int naps = 0;
  EXPECT_TRUE(wait_until_empty(slot, std::chrono::milliseconds(50), std::chrono::milliseconds(3000),
                               [&](auto) { ++naps; }));
  // An empty slot never enters the loop, so sleep is not called.
  EXPECT_EQ(naps, 0);
}

}  // namespace
}  // namespace kest
