/*
 * Keeps one launcher per user folder with a lock file and a local socket, both named from kAppId
 * inside dir_. acquire must run first; a Primary then calls listen and a Secondary calls
 * hand_over. hand_over sends one JSON line, and each complete line the server reads gets an "ok"
 * reply and an activated() signal.
 */
#include "shell/single_instance.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>

#include "engine/folders.h"
#include "shell/app_identity.h"

namespace kest {

namespace {
QString socket_path(const QString& dir) {
  return QDir(dir).filePath(QString::fromLatin1(kAppId) + QStringLiteral(".sock"));
}
}  // namespace

SingleInstance::SingleInstance(QString dir, QObject* parent)
    : QObject(parent), dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() { server_.close(); }

SingleInstance::Role SingleInstance::acquire() {
  // If the folder cannot be created, no lock is attempted and the launcher runs alone.
  if (!QDir().mkpath(dir_)) return Role::Unguarded;
  lock_ = std::make_unique<QLockFile>(
      QDir(dir_).filePath(QString::fromLatin1(kAppId) + QStringLiteral(".lock")));
  // A lock whose owner died is taken over (QLockFile checks the process behind it).
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) return Role::Primary;
  // LockFailedError means another process holds the lock; any other failure, such as a permission
  // error, leaves the launcher unguarded.
  return lock_->error() == QLockFile::LockFailedError ? Role::Secondary : Role::Unguarded;
}

void SingleInstance::listen() {
  const QString path = socket_path(dir_);
  // Clears a socket name left by an earlier primary, which would otherwise make listen fail.
  QLocalServer::removeServer(path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path)) {
    qWarning("kestrel: single-instance socket unavailable: %s", qPrintable(server_.errorString()));
    return;
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // The message carries the later start's arguments and folder; they are not used.
        if (socket->canReadLine()) {
          socket->readAll();
          socket->write("ok\n");
          socket->flush();
          emit activated();
        }
      });
    }
  });
}

bool SingleInstance::hand_over(const QStringList& args, const QString& working_dir) {
  QJsonObject message{{"args", QJsonArray::fromStringList(args)}, {"cwd", working_dir}};
  const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
  // Up to 50 tries, each waiting up to 200 ms to connect and then sleeping 100 ms, so roughly 15
  // seconds at most before giving up.
  for (int attempt = 0; attempt < 50; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(socket_path(dir_));
    if (socket.waitForConnected(200)) {
      socket.write(line);
      socket.waitForBytesWritten(1000);
      socket.waitForReadyRead(2000);
      // Success only means the line was sent; the reply is awaited for up to two seconds but is
      // neither required nor checked.
      return true;
    }
    QThread::msleep(100);
  }
  return false;
}

}  // namespace kest
