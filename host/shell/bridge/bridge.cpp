/*
 * Connects the page to the command dispatcher. A call arrives with an id, a name, JSON arguments
 * and byte buffers. Each buffer is either inline base64 or a reference to an upload sent earlier
 * in chunks. Uploads build up per id under a total byte cap and expire by age. Replies go out as
 * an error, JSON, inline base64, or a stash handle for large byte results. Events are queued under
 * a lock from any thread and flushed in batches on the bridge's thread, and status events may be
 * held back by a delay.
 */
#include "shell/bridge/bridge.h"

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>

namespace kest::bridge {

QString to_qstring(const Json& value) {
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Bridge::Bridge(Dispatcher& dispatcher, ByteStash& stash, std::function<bool()> trusted,
               QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), stash_(stash), trusted_(std::move(trusted)) {
  status_timer_.setSingleShot(true);
  connect(&status_timer_, &QTimer::timeout, this, &Bridge::flush_events);
}

void Bridge::reset() {
  uploads_.clear();
  failed_uploads_.clear();
  upload_bytes_ = 0;
}

// Drops uploads untouched for upload_max_age_ and subtracts their size, so upload_bytes_ stays the
// sum of the held uploads. Failure marks age out the same way.
void Bridge::expire_uploads() {
  const auto oldest = std::chrono::steady_clock::now() - upload_max_age_;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->touched < oldest) {
      upload_bytes_ -= it->bytes.size();
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = failed_uploads_.begin(); it != failed_uploads_.end();) {
    it = *it < oldest ? failed_uploads_.erase(it) : std::next(it);
  }
}

void Bridge::upload(const QString& upload_id, const QString& chunk) {
  if (!trusted_()) return;
  expire_uploads();
  const auto now = std::chrono::steady_clock::now();
  // Once an id has failed, its later chunks are ignored until it is claimed or expires.
  if (failed_uploads_.contains(upload_id)) return;
  auto decoded =
      QByteArray::fromBase64Encoding(chunk.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // A bad chunk, or one that would pass kMaxUploadBytes in total, discards everything the id held.
  // The id is marked failed, so the call that names it fails instead of getting partial bytes.
  if (!decoded || upload_bytes_ + (*decoded).size() > kMaxUploadBytes) {
    upload_bytes_ -= uploads_.take(upload_id).bytes.size();
    failed_uploads_.insert(upload_id, now);
    return;
  }
  upload_bytes_ += (*decoded).size();
  Upload& upload = uploads_[upload_id];
  upload.bytes.append(*decoded);
  upload.touched = now;
}

// Returns false when the upload is absent or had failed. The failure mark is cleared in either
// case.
bool Bridge::claim_upload(const QString& upload_id, QByteArray& bytes) {
  const bool failed = failed_uploads_.remove(upload_id) > 0;
  const auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return false;
  bytes = std::move(it->bytes);
  upload_bytes_ -= bytes.size();
  uploads_.erase(it);
  return !failed;
}

void Bridge::call(int id, const QString& name, const QString& args, const QJsonObject& buffers) {
  // Only the launcher's own page may use the bridge.
  if (!trusted_()) return;
  expire_uploads();

  Call call;
  call.name = name.toStdString();
  // Every upload this call names is taken before anything can fail, so none is left behind
  // whatever the call's fate.
  std::optional<std::string> bad_buffer;
  // Every buffer is decoded or claimed even after one has failed, and only the first bad key is
  // kept for the error.
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    QByteArray bytes;
    bool ok = true;
    if (it.value().isObject()) {
      ok = claim_upload(it.value().toObject().value(QStringLiteral("upload")).toString(), bytes);
    } else {
      auto decoded = QByteArray::fromBase64Encoding(it.value().toString().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
      ok = static_cast<bool>(decoded);
      if (ok) bytes = std::move(*decoded);
    }
    if (!ok) {
      if (!bad_buffer) bad_buffer = it.key().toStdString();
      continue;
    }
    call.buffers.emplace(it.key().toStdString(), Bytes(bytes.begin(), bytes.end()));
  }
  const QByteArray args_text = args.toUtf8();
  call.args = Json::parse(args_text.begin(), args_text.end(), nullptr, false);
  // Invalid JSON is reported before a bad buffer.
  if (call.args.is_discarded()) {
    send(id, Outcome::fail("command " + call.name + ": arguments are not valid JSON"));
    return;
  }
  if (bad_buffer) {
    send(id, Outcome::fail("command " + call.name + ": argument \"" + *bad_buffer +
                           "\" is not a valid byte buffer"));
    return;
  }
  // The dispatcher may answer later, so the reply is dropped if the bridge is gone by then.
  QPointer<Bridge> self(this);
  dispatcher_.dispatch(std::move(call), [self, id](Outcome outcome) {
    if (self) self->send(id, std::move(outcome));
  });
}

void Bridge::send(int id, Outcome outcome) {
  if (outcome.failed()) {
    emit reply(id, ErrorReply, QString::fromStdString(outcome.error));
    return;
  }
  if (auto* bytes = std::get_if<Bytes>(&*outcome.result)) {
    // Results larger than kInlineBytes go to the stash, and the page gets the handle that put
    // returns. Smaller results are sent inline as base64.
    if (static_cast<qsizetype>(bytes->size()) > kInlineBytes) {
      QByteArray copy(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<qsizetype>(bytes->size()));
      emit reply(id, StashedBytesReply, stash_.put(std::move(copy)));
      return;
    }
    const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes->data()),
                                                   static_cast<qsizetype>(bytes->size()));
    emit reply(id, BytesReply, QString::fromLatin1(raw.toBase64()));
    return;
  }
  emit reply(id, JsonReply, to_qstring(std::get<Json>(*outcome.result)));
}

// Non-status events, and status events with no delay, ask for an immediate flush, but only one is
// queued while flush_ is Soon. A delayed status event arms the timer only when nothing is pending.
// Both requests are queued, so they run on the bridge's thread whichever thread emits.
void Bridge::emit_event(const QString& name, const Json& payload) {
  std::string pair = Json::array({name.toStdString(), payload})
                         .dump(-1, ' ', false, Json::error_handler_t::replace);
  const bool status = name == QLatin1String(kStatusEvent);
  bool soon = false;
  bool later = false;
  {
    std::lock_guard guard(events_lock_);
    pending_events_.push_back(std::move(pair));
    if (!status || status_delay_.count() == 0) {
      soon = flush_ != Flush::Soon;
      if (soon) flush_ = Flush::Soon;
    } else if (flush_ == Flush::None) {
      later = true;
      flush_ = Flush::Later;
    }
  }
  if (soon) QMetaObject::invokeMethod(this, &Bridge::flush_events, Qt::QueuedConnection);
  if (later) QMetaObject::invokeMethod(this, &Bridge::start_status_timer, Qt::QueuedConnection);
}

void Bridge::start_status_timer() {
  std::lock_guard guard(events_lock_);
  // Rechecks flush_, because a flush that ran in between makes the timer unnecessary.
  if (flush_ == Flush::Later && !status_timer_.isActive()) status_timer_.start(status_delay_);
}

void Bridge::set_status_delay(std::chrono::milliseconds delay) {
  bool soon = false;
  {
    std::lock_guard guard(events_lock_);
    status_delay_ = delay;
    // Lines held back for a hidden window go as soon as it shows.
    if (delay.count() == 0 && flush_ == Flush::Later) {
      flush_ = Flush::Soon;
      soon = true;
    }
  }
  if (soon) QMetaObject::invokeMethod(this, &Bridge::flush_events, Qt::QueuedConnection);
}

void Bridge::flush_events() {
  // Stops the timer because this flush also sends any held status lines.
  status_timer_.stop();
  std::string batch = "[";
  bool more = false;
  {
    std::lock_guard guard(events_lock_);
    // Sends at most kMaxBatch events, starting at events_sent_. The queue is cleared only once
    // everything has been sent, so the indices stay valid between batches.
    const std::size_t end = std::min(pending_events_.size(), events_sent_ + kMaxBatch);
    for (std::size_t i = events_sent_; i < end; ++i) {
      if (i > events_sent_) batch += ',';
      batch += pending_events_[i];
    }
    events_sent_ = end;
    if (events_sent_ == pending_events_.size()) {
      pending_events_.clear();
      events_sent_ = 0;
      flush_ = Flush::None;
    } else {
      more = true;
      flush_ = Flush::Soon;
    }
  }
  batch += ']';
  if (batch.size() > 2) emit events(QString::fromUtf8(batch.data(), qsizetype(batch.size())));
  // The rest is flushed in a later turn of the event loop, so a flood does not block it.
  if (more) QMetaObject::invokeMethod(this, &Bridge::flush_events, Qt::QueuedConnection);
}

}  // namespace kest::bridge
