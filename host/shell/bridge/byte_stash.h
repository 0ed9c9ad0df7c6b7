#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace kest::bridge {

// Large byte results wait here until the page fetches them through the page scheme, which moves
// megabytes far faster than text over the web channel. Each is handed out once.
class ByteStash {
 public:
  // The scheme path under which stashed bytes are served.
  static constexpr const char* kPathPrefix = "/.kest-bytes/";

  QString put(QByteArray bytes);
  std::optional<QByteArray> take(const QString& token);

 private:
  struct Entry {
    QByteArray bytes;
    std::chrono::steady_clock::time_point stored;
  };
  std::mutex lock_;
  std::map<QString, Entry> entries_;
};

}  // namespace kest::bridge
