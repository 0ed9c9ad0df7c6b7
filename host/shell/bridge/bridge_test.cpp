#include "shell/bridge/bridge.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <thread>

namespace kest::bridge {
namespace {

using namespace std::chrono_literals;

QString base64_of(qsizetype size) { return QString::fromLatin1(QByteArray(size, 'm').toBase64()); }

class Uploads : public ::testing::Test {
 protected:
  Uploads() {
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
