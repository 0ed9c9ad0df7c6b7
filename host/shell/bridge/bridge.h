#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>

#include "shell/bridge/command.h"
#include "shell/bridge/dispatcher.h"

namespace kest::bridge {

// The object the page reaches through the web channel as "kestrel".
class Bridge : public QObject {
  Q_OBJECT
 public:
  enum ReplyKind { JsonReply = 0, BytesReply = 1, ErrorReply = 2 };

  // `trusted` says whether the page currently loaded is the launcher's own.
  Bridge(Dispatcher& dispatcher, std::function<bool()> trusted, QObject* parent = nullptr);

  // Called by the page. `buffers` maps argument keys to base64 byte buffers.
  Q_INVOKABLE void call(int id, const QString& name, const QString& args,
                        const QJsonObject& buffers);

  // Broadcasts an event to the page; callable from any thread.
  void emitEvent(const QString& name, const Json& payload);

 signals:
  void reply(int id, int kind, const QString& data);
  void event(const QString& name, const QString& payload);

 private:
  void send(int id, Outcome outcome);

  Dispatcher& dispatcher_;
  std::function<bool()> trusted_;
};

QString toQString(const Json& value);

}  // namespace kest::bridge
