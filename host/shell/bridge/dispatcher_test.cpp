#include "shell/bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace kest::bridge {
namespace {

using namespace std::chrono_literals;

// Quitting ends the process while a pool task still runs (a probe blocked on a slow file): the
// dispatcher going away must not wait for its pools' threads.
TEST(Dispatcher, GoingAwayDoesNotWaitForARunningTask) {
  for (const Exec exec : {Exec::Worker, Exec::Blocking}) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    CommandTable table;
    table.add({"kest_stuck",
               {},
               exec,
               [&](Args&) -> Result {
                 started.set_value();
                 released.wait_for(5s);
                 finished = true;
                 return Json(nullptr);
               },
               {}});
    auto dispatcher = std::make_unique<Dispatcher>(table);
    dispatcher->dispatch({"kest_stuck", Json::object(), {}}, [](Outcome) {});
    started.get_future().wait();
    dispatcher.reset();
    EXPECT_FALSE(finished) << "the dispatcher waited for its task";

    // The task may end later; its reply then goes nowhere.
    release.set_value();
    while (!finished) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
}  // namespace kest::bridge
