#include "shell/bridge/bridge.h"

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>

namespace kest::bridge {

QString toQString(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Bridge::Bridge(Dispatcher& dispatcher, std::function<bool()> trusted, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), trusted_(std::move(trusted)) {}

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
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    const QByteArray encoded = it.value().toString().toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
      send(id, Outcome::fail("command " + call.name + ": argument \"" + it.key().toStdString() +
                             "\" is not a valid byte buffer"));
      return;
    }
    const QByteArray& bytes = *decoded;
    call.buffers.emplace(it.key().toStdString(), Bytes(bytes.begin(), bytes.end()));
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
    const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes->data()),
                                                   static_cast<qsizetype>(bytes->size()));
    emit reply(id, BytesReply, QString::fromLatin1(raw.toBase64()));
    return;
  }
  emit reply(id, JsonReply, toQString(std::get<Json>(*outcome.result)));
}

void Bridge::emitEvent(const QString& name, const Json& payload) {
  QPointer<Bridge> self(this);
  QString text = toQString(payload);
  QMetaObject::invokeMethod(
      this,
      [self, name, text] {
        if (self) emit self->event(name, text);
      },
      Qt::AutoConnection);
}

}  // namespace kest::bridge
