/*
 * Routes each call from the page to its command: it looks the name up in the table, decodes the
 * arguments, then runs the body at once, on one of two owned thread pools, or through an
 * asynchronous dialog body. A name that is not found or arguments that fail to decode are answered
 * through the same reply as a failed outcome. Pool and dialog results are posted back to the
 * dispatcher's own thread as queued invocations, and they are dropped when the dispatcher is gone
 * by then.
 */
#include "shell/bridge/dispatcher.h"

#include <QMetaObject>
#include <QPointer>
#include <memory>

namespace kest::bridge {

Dispatcher::Dispatcher(const CommandTable& table, QObject* parent)
    : QObject(parent), table_(table), workers_(new QThreadPool), blocking_(new QThreadPool) {
  workers_->setObjectName("kest-workers");
  blocking_->setObjectName("kest-blocking");
  // Only the blocking pool is capped, at eight threads; the worker pool keeps Qt's default, the
  // ideal thread count.
  blocking_->setMaxThreadCount(8);
}

Dispatcher::~Dispatcher() {
  // Replies to tasks still running at exit are lost. A pool's destructor would wait for them (a
  // probe on a hung engine, a folder scan), so a busy pool is left to end with the process; its
  // tasks hold what they use themselves.
  for (QThreadPool* pool : {workers_, blocking_}) {
    // clear() drops queued tasks that have not started, so only the running ones can keep a pool
    // alive.
    pool->clear();
    if (pool->activeThreadCount() == 0) delete pool;
  }
}

void Dispatcher::dispatch(Call call, Reply reply) {
  const Command* command = table_.find(call.name);
  if (!command) {
    reply(Outcome::fail(not_found_message(call.name)));
    return;
  }
  auto decoded = decode_args(*command, call);
  // decode_args yields either the decoded Args or an error text, and that text becomes the failure
  // reply unchanged.
  if (auto* message = std::get_if<std::string>(&decoded)) {
    reply(Outcome::fail(std::move(*message)));
    return;
  }
  Args args = std::move(std::get<Args>(decoded));
  switch (command->exec) {
    case Exec::EventLoop:
      // Event-loop bodies run synchronously here, so the reply is given before dispatch returns.
      reply(run_body(command->body, args));
      return;
    case Exec::Worker:
      run_on(*workers_, *command, std::move(args), std::move(reply));
      return;
    case Exec::Blocking:
      run_on(*blocking_, *command, std::move(args), std::move(reply));
      return;
    case Exec::Dialog: {
      QPointer<Dispatcher> self(this);
      auto shared = std::make_shared<Reply>(std::move(reply));
      command->async_body(std::move(args), [self, shared](Outcome outcome) {
        // The completion may run later, after the dispatcher is destroyed; the outcome is then
        // discarded.
        if (!self) return;
        auto done = std::make_shared<Outcome>(std::move(outcome));
        // Using self as the context runs the reply on the dispatcher's thread, and the event is
        // discarded if self is deleted before it is delivered.
        QMetaObject::invokeMethod(
            self, [shared, done] { (*shared)(std::move(*done)); }, Qt::QueuedConnection);
      });
      return;
    }
  }
}

void Dispatcher::run_on(QThreadPool& pool, const Command& command, Args args, Reply reply) {
  QPointer<Dispatcher> self(this);
  auto shared_args = std::make_shared<Args>(std::move(args));
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  const SyncBody& body = command.body;
  // The lambda copies the SyncBody, so the task does not depend on the command table entry while
  // it runs.
  pool.start([self, body, shared_args, shared_reply] {
    auto outcome = std::make_shared<Outcome>(run_body(body, *shared_args));
    // The body has already run; only delivery of its outcome is skipped when the dispatcher is
    // gone.
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [shared_reply, outcome] { (*shared_reply)(std::move(*outcome)); },
        Qt::QueuedConnection);
  });
}

}  // namespace kest::bridge
