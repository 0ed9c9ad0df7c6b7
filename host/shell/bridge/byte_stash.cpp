#include "shell/bridge/byte_stash.h"

#include <QUuid>

namespace kest::bridge {

namespace {
// A page that never collects its result (it was reloaded meanwhile) must not pin memory.
constexpr auto kMaxAge = std::chrono::minutes(2);
}  // namespace

QString ByteStash::put(QByteArray bytes) {
  const auto now = std::chrono::steady_clock::now();
  const QString token = QUuid::createUuid().toString(QUuid::Id128);
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.stored > kMaxAge; });
  entries_.emplace(token, Entry{std::move(bytes), now});
  return token;
}

std::optional<QByteArray> ByteStash::take(const QString& token) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  QByteArray bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

}  // namespace kest::bridge
