#include "engine/engine_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace kest::engine {
namespace {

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
  EXPECT_TRUE(slot.tryOccupy(first));
  EXPECT_FALSE(slot.tryOccupy(second));
  // A process that has exited but is not yet released no longer blocks a new start.
  first->done = true;
  EXPECT_TRUE(slot.tryOccupy(second));
  // Releasing a stale process leaves the newer one in place.
  slot.release(first.get());
  EXPECT_FALSE(slot.empty());
  slot.release(second.get());
  EXPECT_TRUE(slot.empty());
}

TEST(EngineSlot, KillReportsWhetherAProcessWasThere) {
  EngineSlot slot;
  EXPECT_FALSE(slot.killIfRunning());
  auto process = std::make_shared<FakeProcess>();
  slot.tryOccupy(process);
  EXPECT_TRUE(slot.killIfRunning());
  EXPECT_EQ(process->kills, 1);
}

TEST(WaitUntilEmpty, StopsAtTheLimitWhenTheProcessNeverGoes) {
  EngineSlot slot;
  slot.tryOccupy(std::make_shared<FakeProcess>());
  std::chrono::milliseconds slept{0};
  int naps = 0;
  const bool emptied = waitUntilEmpty(slot, std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(3000), [&](auto nap) {
                                        slept += nap;
                                        ++naps;
                                      });
  EXPECT_FALSE(emptied);
  EXPECT_EQ(slept, std::chrono::milliseconds(3000));
  EXPECT_EQ(naps, 60);
}

TEST(WaitUntilEmpty, ReturnsOnceTheSupervisorReleasesTheProcess) {
  EngineSlot slot;
  auto process = std::make_shared<FakeProcess>();
  slot.tryOccupy(process);
  int naps = 0;
  const bool emptied = waitUntilEmpty(slot, std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(3000), [&](auto) {
                                        if (++naps == 3) slot.release(process.get());
                                      });
  EXPECT_TRUE(emptied);
  EXPECT_EQ(naps, 3);
}

TEST(WaitUntilEmpty, ReturnsAtOnceWithNoEngine) {
  EngineSlot slot;
  int naps = 0;
  EXPECT_TRUE(waitUntilEmpty(slot, std::chrono::milliseconds(50), std::chrono::milliseconds(3000),
                             [&](auto) { ++naps; }));
  EXPECT_EQ(naps, 0);
}

}  // namespace
}  // namespace kest::engine
