#include "shell/bridge/dispatcher.h"

#include <QMetaObject>
#include <QPointer>
#include <memory>

namespace kest::bridge {

Dispatcher::Dispatcher(const CommandTable& table, QObject* parent)
    : QObject(parent), table_(table) {
  workers_.setObjectName("kest-workers");
  blocking_.setObjectName("kest-blocking");
  blocking_.setMaxThreadCount(8);
}

Dispatcher::~Dispatcher() {
  // Replies to tasks still running at exit are lost; do not wait for folder scans or probes.
  workers_.clear();
  blocking_.clear();
}

void Dispatcher::dispatch(Call call, Reply reply) {
  const Command* command = table_.find(call.name);
  if (!command) {
    reply(Outcome::fail(notFoundMessage(call.name)));
    return;
  }
  auto decoded = decodeArgs(*command, call);
  if (auto* message = std::get_if<std::string>(&decoded)) {
    reply(Outcome::fail(std::move(*message)));
    return;
  }
  Args args = std::move(std::get<Args>(decoded));
  switch (command->exec) {
    case Exec::Main:
      reply(runBody(command->body, args));
      return;
    case Exec::Task:
      runOn(workers_, *command, std::move(args), std::move(reply));
      return;
    case Exec::Pool:
      runOn(blocking_, *command, std::move(args), std::move(reply));
      return;
    case Exec::Dialog: {
      QPointer<Dispatcher> self(this);
      auto shared = std::make_shared<Reply>(std::move(reply));
      command->asyncBody(std::move(args), [self, shared](Outcome outcome) {
        if (!self) return;
        auto done = std::make_shared<Outcome>(std::move(outcome));
        QMetaObject::invokeMethod(
            self, [shared, done] { (*shared)(std::move(*done)); }, Qt::QueuedConnection);
      });
      return;
    }
  }
}

void Dispatcher::runOn(QThreadPool& pool, const Command& command, Args args, Reply reply) {
  QPointer<Dispatcher> self(this);
  auto sharedArgs = std::make_shared<Args>(std::move(args));
  auto sharedReply = std::make_shared<Reply>(std::move(reply));
  const SyncBody& body = command.body;
  pool.start([self, body, sharedArgs, sharedReply] {
    auto outcome = std::make_shared<Outcome>(runBody(body, *sharedArgs));
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [sharedReply, outcome] { (*sharedReply)(std::move(*outcome)); },
        Qt::QueuedConnection);
  });
}

}  // namespace kest::bridge
