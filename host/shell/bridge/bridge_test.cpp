/*
 * Exercises Bridge only through its public calls and signals. BridgeEvents builds a fresh
 * application, an empty command table and a dispatcher for each test, turns every events signal
 * back into a list of "name payload" strings, and turns the event loop by hand so that batches can
 * be counted and timed. Uploads registers one command taking a byte buffer, records how many bytes
 * its body got and every reply as kind and text, and checks pending_upload_bytes after each call.
 */
#include "shell/bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kest::bridge {
namespace {

using ::testing::ElementsAre;

// A bridge with no commands whose event batches are written down as lists of "name payload".
class BridgeEvents : public ::testing::Test {
 protected:
  // The application is made first, and argc_ and argv_ are members, because QCoreApplication
  // requires both to stay valid for its whole lifetime.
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
  // Destroyed in reverse order of creation: the bridge holds a reference to the dispatcher, and
  // both go before the application.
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
    // Each turn processes events for at most 5 ms, so done() and the deadline are checked often
    // and a wait ends soon after done() holds.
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

// The status delay starts at zero, so status lines are not held back; all three events, emitted
// before any loop turn, arrive as one batch in emit order.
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
  // 100 ms is well inside the 300 ms delay, so no batch may exist yet; afterwards the three lines
  // must arrive together as one.
  spin(100);
  EXPECT_TRUE(batches_.empty()) << "status lines went before the delay";
  spin(5000, [&] { return !batches_.empty(); });
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_THAT(batches_[0], ElementsAre(R"(kest://status "line 1")", R"(kest://status "line 2")",
                                       R"(kest://status "line 3")"));
}

TEST_F(BridgeEvents, OtherEventsTakeTheWaitingLinesAlongAtOnce) {
  // With an hour-long delay only another event can release the lines; the exit event must go after
  // them in the same batch.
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
  // Setting the delay back to zero must release the waiting line without any further emit.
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
  // 3 * 512 + 7 = 1543 lines need at least four batches of at most kMaxBatch, so order is checked
  // across batch boundaries as well as within each batch.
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

using namespace std::chrono_literals;

// Base64 of `size` bytes; pending_upload_bytes is expected to count the decoded size, so
// base64_of(1 << 20) counts as 1048576.
QString base64_of(qsizetype size) { return QString::fromLatin1(QByteArray(size, 'm').toBase64()); }

class Uploads : public ::testing::Test {
 protected:
  Uploads() {
    // Its body records the size of the bytes it received, so a test can see that an upload reached
    // it whole.
    table_.add({"kest_install_map",
                {{"sha256", ArgType::Name}, {"bytes", ArgType::ByteArray}},
                Exec::EventLoop,
                [this](Args& a) -> Result {
                  got_ = a.bytes("bytes").size();
                  return Json(nullptr);
                },
                {}});
    QObject::connect(&bridge_, &Bridge::reply, [this](int, int kind, const QString& data) {
      replies_.push_back({kind, data.toStdString()});
    });
  }

  QJsonObject named(const char* upload) {
    return {{"bytes", QJsonObject{{"upload", QString::fromLatin1(upload)}}}};
  }

  CommandTable table_;
  Dispatcher dispatcher_{table_};
  ByteStash stash_;
  Bridge bridge_{dispatcher_, stash_, [] { return true; }};
  std::vector<std::pair<int, std::string>> replies_;
  std::size_t got_ = 0;
};

// Each failing path must still leave pending_upload_bytes at zero; the last call then appends
// eight 1 MiB chunks under one id and expects the body to get 8 << 20 = 8388608 bytes.
TEST_F(Uploads, EveryPathOfACallClaimsItsUploads) {
  // Arguments that are no JSON (a lone surrogate, as the page's JSON.stringify writes it).
  bridge_.upload("u1", base64_of(3 << 20));
  bridge_.call(1, "kest_install_map", R"({"sha256": "\ud800"})", named("u1"));
  EXPECT_EQ(replies_.back().second, "command kest_install_map: arguments are not valid JSON");
  EXPECT_EQ(bridge_.pending_upload_bytes(), 0);

  // A bad inline buffer beside a good upload.
  bridge_.upload("u2", base64_of(1 << 20));
  QJsonObject both = named("u2");
  both.insert("other", QStringLiteral("*not base64*"));
  bridge_.call(2, "kest_install_map", R"({"sha256": "a"})", both);
  EXPECT_EQ(bridge_.pending_upload_bytes(), 0);

  // An unknown command.
  bridge_.upload("u3", base64_of(1 << 20));
  bridge_.call(3, "kest_no_such", "{}", named("u3"));
  EXPECT_EQ(bridge_.pending_upload_bytes(), 0);

  // After all that the whole budget is there again.
  for (int chunk = 0; chunk < 8; ++chunk) bridge_.upload("u4", base64_of(1 << 20));
  bridge_.call(4, "kest_install_map", R"({"sha256": "a"})", named("u4"));
  EXPECT_EQ(replies_.back().first, Bridge::JsonReply) << replies_.back().second;
  EXPECT_EQ(got_, 8u << 20);
}

TEST_F(Uploads, UnclaimedUploadsExpire) {
  bridge_.set_upload_max_age(1ms);
  bridge_.upload("u1", base64_of(1 << 20));
  EXPECT_EQ(bridge_.pending_upload_bytes(), 1 << 20);
  std::this_thread::sleep_for(5ms);
  // Any later traffic drops what waited too long.
  bridge_.upload("u2", base64_of(10));
  EXPECT_EQ(bridge_.pending_upload_bytes(), 10);
  bridge_.call(1, "kest_install_map", R"({"sha256": "a"})", named("u1"));
  EXPECT_EQ(replies_.back().second,
            "command kest_install_map: argument \"bytes\" is not a valid byte buffer");
}

}  // namespace
}  // namespace kest::bridge
