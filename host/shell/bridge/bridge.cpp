#include "shell/bridge/bridge.h"

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>

namespace kest::bridge {

QString toQString(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Bridge::Bridge(Dispatcher& dispatcher, ByteStash& stash, std::function<bool()> trusted,
               QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), stash_(stash), trusted_(std::move(trusted)) {}

void Bridge::reset() {
  uploads_.clear();
  failedUploads_.clear();
  uploadBytes_ = 0;
}

void Bridge::upload(const QString& uploadId, const QString& chunk) {
  if (!trusted_() || failedUploads_.contains(uploadId)) return;
  auto decoded =
      QByteArray::fromBase64Encoding(chunk.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || uploadBytes_ + (*decoded).size() > kMaxUploadBytes) {
    uploadBytes_ -= uploads_.take(uploadId).size();
    failedUploads_.insert(uploadId);
    return;
  }
  uploadBytes_ += (*decoded).size();
  uploads_[uploadId].append(*decoded);
}

void Bridge::call(int id, const QString& name, const QString& args, const QJsonObject& buffers) {
  // Only the launcher's own page may use the bridge.
  if (!trusted_()) return;

  Call call;
  call.name = name.toStdString();
  const QByteArray argsText = args.toUtf8();
  call.args = Json::parse(argsText.begin(), argsText.end(), nullptr, false);
  if (call.args.is_discarded()) {
    send(id, Outcome::fail("command " + call.name + ": arguments are not valid JSON"));
    return;
  }
  // Take every upload this call names before anything can fail, so none is left behind.
  std::optional<std::string> badBuffer;
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    QByteArray bytes;
    bool ok = true;
    if (it.value().isObject()) {
      const QString uploadId = it.value().toObject().value(QStringLiteral("upload")).toString();
      ok = !failedUploads_.remove(uploadId) && uploads_.contains(uploadId);
      bytes = uploads_.take(uploadId);
      uploadBytes_ -= bytes.size();
    } else {
      auto decoded = QByteArray::fromBase64Encoding(it.value().toString().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
      ok = static_cast<bool>(decoded);
      if (ok) bytes = std::move(*decoded);
    }
    if (!ok) {
      if (!badBuffer) badBuffer = it.key().toStdString();
      continue;
    }
    call.buffers.emplace(it.key().toStdString(), Bytes(bytes.begin(), bytes.end()));
  }
  if (badBuffer) {
    send(id, Outcome::fail("command " + call.name + ": argument \"" + *badBuffer +
                           "\" is not a valid byte buffer"));
    return;
  }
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
  emit reply(id, JsonReply, toQString(std::get<Json>(*outcome.result)));
}

void Bridge::emitEvent(const QString& name, const Json& payload) {
  std::string pair = Json::array({name.toStdString(), payload})
                         .dump(-1, ' ', false, Json::error_handler_t::replace);
  bool first = false;
  {
    std::lock_guard guard(eventsLock_);
    first = pendingEvents_.size() == eventsSent_;
    pendingEvents_.push_back(std::move(pair));
  }
  if (first) QMetaObject::invokeMethod(this, &Bridge::flushEvents, Qt::QueuedConnection);
}

void Bridge::flushEvents() {
  std::string batch = "[";
  bool more = false;
  {
    std::lock_guard guard(eventsLock_);
    const std::size_t end = std::min(pendingEvents_.size(), eventsSent_ + kMaxBatch);
    for (std::size_t i = eventsSent_; i < end; ++i) {
      if (i > eventsSent_) batch += ',';
      batch += pendingEvents_[i];
    }
    eventsSent_ = end;
    if (eventsSent_ == pendingEvents_.size()) {
      pendingEvents_.clear();
      eventsSent_ = 0;
    } else {
      more = true;
    }
  }
  batch += ']';
  if (batch.size() > 2) emit events(QString::fromUtf8(batch.data(), qsizetype(batch.size())));
  if (more) QMetaObject::invokeMethod(this, &Bridge::flushEvents, Qt::QueuedConnection);
}

}  // namespace kest::bridge
