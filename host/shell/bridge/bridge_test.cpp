#include "shell/bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>
#include <string>
#include <vector>

namespace kest::bridge {
namespace {

using ::testing::ElementsAre;

// A bridge with no commands whose event batches are written down as lists of "name payload".
class BridgeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    dispatcher_ = std::make_unique<Dispatcher>(table_);
    bridge_ = std::make_unique<Bridge>(*dispatcher_, stash_, [] { return true; });
    QObject::connect(bridge_.get(), &Bridge::events, [this](const QString& batch) {
      std::vector<std::string> events;
      for (const auto& pair : Json::parse(batch.toStdString()))
        events.push_back(pair[0].get<std::string>() + " " + pair[1].dump());
      batches_.push_back(std::move(events));
    });
  }
  void TearDown() override {
    bridge_.reset();
    dispatcher_.reset();
    app_.reset();
  }

  // Turns the event loop for `ms`, or until `done` holds.
  template <typename Done>
  void spin(int ms, Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  void spin(int ms) {
    spin(ms, [] { return false; });
  }

  void status(int n) { bridge_->emit_event(Bridge::kStatusEvent, "line " + std::to_string(n)); }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[1] = {name_};
  std::unique_ptr<QCoreApplication> app_;
  CommandTable table_;
  ByteStash stash_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::vector<std::string>> batches_;
};

TEST_F(BridgeEvents, ShownWindowGetsEveryEventAtOnceInOrder) {
  status(1);
  bridge_->emit_event("kest://exit", 0);
  status(2);
  spin(2000, [&] { return !batches_.empty(); });
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_THAT(batches_[0], ElementsAre(R"(kest://status "line 1")", "kest://exit 0",
                                       R"(kest://status "line 2")"));
}

TEST_F(BridgeEvents, HiddenWindowGetsStatusLinesTogetherAfterTheDelay) {
  bridge_->set_status_delay(std::chrono::milliseconds(300));
  for (int i = 1; i <= 3; ++i) status(i);
  spin(100);
  EXPECT_TRUE(batches_.empty()) << "status lines went before the delay";
  spin(5000, [&] { return !batches_.empty(); });
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_THAT(batches_[0], ElementsAre(R"(kest://status "line 1")", R"(kest://status "line 2")",
                                       R"(kest://status "line 3")"));
}

TEST_F(BridgeEvents, OtherEventsTakeTheWaitingLinesAlongAtOnce) {
  bridge_->set_status_delay(std::chrono::hours(1));
  status(1);
  status(2);
  spin(50);
  EXPECT_TRUE(batches_.empty());
  bridge_->emit_event("kest://exit", 11);
  spin(2000, [&] { return !batches_.empty(); });
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_THAT(batches_[0], ElementsAre(R"(kest://status "line 1")", R"(kest://status "line 2")",
                                       "kest://exit 11"));
}

TEST_F(BridgeEvents, ShowingTheWindowSendsTheWaitingLines) {
  bridge_->set_status_delay(std::chrono::hours(1));
  status(1);
  spin(50);
  EXPECT_TRUE(batches_.empty());
  bridge_->set_status_delay(std::chrono::milliseconds(0));
  spin(2000, [&] { return !batches_.empty(); });
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_THAT(batches_[0], ElementsAre(R"(kest://status "line 1")"));
  status(2);  // and later lines go at once again
  spin(2000, [&] { return batches_.size() == 2; });
  ASSERT_EQ(batches_.size(), 2u);
  EXPECT_THAT(batches_[1], ElementsAre(R"(kest://status "line 2")"));
}

TEST_F(BridgeEvents, AFloodWhileHiddenArrivesWholeAndInOrder) {
  bridge_->set_status_delay(std::chrono::milliseconds(50));
  const int lines = static_cast<int>(Bridge::kMaxBatch) * 3 + 7;
  for (int i = 1; i <= lines; ++i) status(i);
  std::size_t seen = 0;
  spin(10000, [&] {
    seen = 0;
    for (const auto& batch : batches_) seen += batch.size();
    return seen == static_cast<std::size_t>(lines);
  });
  ASSERT_EQ(seen, static_cast<std::size_t>(lines));
  int expected = 1;
  for (const auto& batch : batches_) {
    EXPECT_LE(batch.size(), Bridge::kMaxBatch);
    for (const auto& event : batch)
      EXPECT_EQ(event, "kest://status \"line " + std::to_string(expected++) + "\"");
  }
}

}  // namespace
}  // namespace kest::bridge
