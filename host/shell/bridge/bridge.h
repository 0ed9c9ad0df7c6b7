#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>

#include <QHash>
#include <QTimer>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge/byte_stash.h"
#include "shell/bridge/command.h"
#include "shell/bridge/dispatcher.h"

namespace kest::bridge {

// The object the page reaches through the web channel as "kestrel".
class Bridge : public QObject {
  Q_OBJECT
 public:
  // Bytes replies come inline as base64, or as a token to fetch from the byte stash.
  enum ReplyKind { JsonReply = 0, BytesReply = 1, ErrorReply = 2, StashedBytesReply = 3 };
  // Results at most this large travel inline.
  static constexpr qsizetype kInlineBytes = 64 * 1024;
  // Everything the page may have in flight as uploads at once.
  static constexpr qsizetype kMaxUploadBytes = 256 * 1024 * 1024;

  // `trusted` says whether the page currently loaded is the launcher's own.
  Bridge(Dispatcher& dispatcher, ByteStash& stash, std::function<bool()> trusted,
         QObject* parent = nullptr);

  // Called by the page. `buffers` maps argument keys to a base64 byte buffer, or to
  // {"upload": id} naming bytes sent before in chunks.
  Q_INVOKABLE void call(int id, const QString& name, const QString& args,
                        const QJsonObject& buffers);
  // One base64 chunk of a large byte buffer. Sent in pieces so that no single message keeps the
  // event loop busy for long.
  Q_INVOKABLE void upload(const QString& upload_id, const QString& chunk);

  // Forgets uploads of a page that is going away.
  void reset();

  // Bytes of uploads not yet claimed by a call.
  qsizetype pending_upload_bytes() const { return upload_bytes_; }
  // Uploads no call claimed within this time are dropped (a page that died between its chunks
  // and its call must not pin memory).
  void set_upload_max_age(std::chrono::milliseconds age) { upload_max_age_ = age; }

  // Broadcasts an event to the page; callable from any thread. Events are sent in order, in
  // batches: a flood of engine lines costs the page one message per batch, not per line.
  void emit_event(const QString& name, const Json& payload);

  // Events in one message at most; the rest wait for the next turn of the event loop.
  static constexpr std::size_t kMaxBatch = 512;

  // While the window is hidden nobody reads the engine's status lines as they come: they wait up
  // to `delay` and go together (zero sends at once again). Every other event, and so the order,
  // still goes at once, taking the waiting lines with it. Event-loop thread only.
  void set_status_delay(std::chrono::milliseconds delay);
  static constexpr const char* kStatusEvent = "kest://status";

 signals:
  void reply(int id, int kind, const QString& data);
  // A JSON array of [name, payload] pairs.
  void events(const QString& batch);

 private:
  void send(int id, Outcome outcome);
  void flush_events();
  void start_status_timer();

  Dispatcher& dispatcher_;
  ByteStash& stash_;
  std::function<bool()> trusted_;
  struct Upload {
    QByteArray bytes;
    std::chrono::steady_clock::time_point touched;
  };
  void expire_uploads();
  // Takes the upload out, whatever comes of the call; false when it failed or never came.
  bool claim_upload(const QString& upload_id, QByteArray& bytes);

  QHash<QString, Upload> uploads_;
  QHash<QString, std::chrono::steady_clock::time_point> failed_uploads_;
  std::chrono::milliseconds upload_max_age_ = std::chrono::minutes(2);
  qsizetype upload_bytes_ = 0;
  std::mutex events_lock_;
  std::vector<std::string> pending_events_;  // each a serialised [name, payload] pair
  std::size_t events_sent_ = 0;
  // What is scheduled to send the pending events: nothing, the next turn of the event loop, or
  // the status timer.
  enum class Flush { None, Soon, Later } flush_ = Flush::None;
  std::chrono::milliseconds status_delay_{0};  // guarded by events_lock_
  QTimer status_timer_;
};

QString to_qstring(const Json& value);

}  // namespace kest::bridge
