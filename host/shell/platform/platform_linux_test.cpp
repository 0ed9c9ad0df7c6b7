/*
 * Tests the Linux platform code. The autostart tests check the entry and its Exec quoting, the
 * replace test checks permissions and leftover files, and a diversion test plants a link at the
 * log path. The notify test runs its own dbus-daemon with a fake notification server. The tests
 * set XDG_CONFIG_HOME and DBUS_SESSION_BUS_ADDRESS for the process and do not restore them. Notify
 * needs dbus-daemon on the path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "shell/platform/platform.h"
#include "test_support.h"

namespace kest::platform {
namespace {

using kest::testing::error_of;
using ::testing::HasSubstr;

QString read(const QString& path) {
  QFile f(path);
  // A missing file reads as empty, the same as an empty file.
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(Autostart, EntryStartsTheLauncherHidden) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  const QString entry = config.path() + "/autostart/com.kestrel.launcher.desktop";

  EXPECT_FALSE(autostart_enabled());
  // Turning on twice and off twice checks that both directions can repeat.
  set_autostart(true, "/opt/kestrel/kestrel-launcher");
  EXPECT_TRUE(autostart_enabled());
  EXPECT_THAT(read(entry).toStdString(),
              HasSubstr("\nExec=\"/opt/kestrel/kestrel-launcher\" --hidden\n"));
  // Twice on stays on.
  set_autostart(true, "/opt/kestrel/kestrel-launcher");
  EXPECT_TRUE(autostart_enabled());
  set_autostart(false, "/opt/kestrel/kestrel-launcher");
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(QFile::exists(entry));
  set_autostart(false, "/opt/kestrel/kestrel-launcher");
  EXPECT_FALSE(autostart_enabled());
}

TEST(Autostart, PathsCannotBecomeMoreArguments) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  const QString entry = config.path() + "/autostart/com.kestrel.launcher.desktop";
  struct Row {
    const char* path;
    const char* exec;  // the Exec line as written
  };
  // Each row overwrites the same entry. A quote gets two escapes, one for the entry format and one
  // for the string value; a percent sign is doubled.
  const Row rows[] = {
      {"/home/a b/kestrel", "Exec=\"/home/a b/kestrel\" --hidden"},
      {"/x/\"q\" --evil", "Exec=\"/x/\\\\\"q\\\\\" --evil\" --hidden"},
      {"/x/$HOME/`id`", "Exec=\"/x/\\\\$HOME/\\\\`id\\\\`\" --hidden"},
      {"/x/50%u", "Exec=\"/x/50%%u\" --hidden"},
      {"/x/back\\slash", "Exec=\"/x/back\\\\\\\\slash\" --hidden"},
  };
  for (const auto& row : rows) {
    set_autostart(true, QString::fromUtf8(row.path));
    EXPECT_THAT(read(entry).toStdString(), HasSubstr(std::string("\n") + row.exec + "\n"))
        << row.path;
  }
  // A line break would start a new key of the entry: refused, and the old entry stays.
  const QString before = read(entry);
  // The control character is refused before the file is opened, so the previous entry stays byte
  // for byte.
  EXPECT_THROW(set_autostart(true, "/x/a\nExec=/bin/evil"), std::runtime_error);
  EXPECT_EQ(read(entry), before);
}

TEST(ReplaceProgram, WholeNewFileOrNothing) {
  QTemporaryDir dir;
  const QString program = dir.path() + "/kestrel-launcher";
  {
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  }
  // ReadOther and ExeOther are set here and must survive the replace.
  QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                     QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                     QFileDevice::ExeOther);
  replace_program(program, QByteArray("new program"));
  EXPECT_EQ(read(program), "new program");
  EXPECT_TRUE(QFile::permissions(program) & QFileDevice::ExeOwner);
  EXPECT_TRUE(QFile::permissions(program) & QFileDevice::ExeOther);
  // A single file left in the folder shows no temporary file remains.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"kestrel-launcher"});

  EXPECT_THROW(replace_program(dir.path() + "/missing", QByteArray("x")), std::runtime_error);
  EXPECT_FALSE(QFile::exists(dir.path() + "/missing"));
}

// Records Notify calls like a notification server would.
class FakeNotifications : public QDBusVirtualObject {
 public:
  QList<QVariant> last;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Only Notify is handled; returning false leaves other calls unanswered by this object.
    if (message.member() != "Notify") return false;
    last = message.arguments();
    // Replying with an id lets the blocking call in notify return.
    connection.send(message.createReply(QVariant::fromValue(7u)));
    return true;
  }
};

// Runs `fn` on another thread while this one serves the bus, as the notification server would.
void call_aside(const std::function<void()>& fn) {
  // notify blocks on its own thread while this thread processes events, so the fake server on this
  // thread can answer. The 10 s cap is longer than notify's 5 s timeout.
  std::atomic<bool> done = false;
  std::thread t([&] {
    fn();
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  t.join();
}

TEST(DivertStandardError, NeverWritesThroughAPlantedLink) {
  QTemporaryDir dir;
  const QString target = dir.filePath("target");
  {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
  }
  const QString log = dir.filePath("webview.log");
  // A link planted at the log path must make the diversion give up and return stderr.
  ASSERT_TRUE(QFile::link(target, log));
  EXPECT_EQ(divert_standard_error(log), stderr);
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("keep"));
}

TEST(Notify, PostsThroughTheSessionBus) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  QProcess daemon;
  // The daemon's first output line is its address, set before the first session-bus connection.
  daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(daemon.waitForStarted()) << "dbus-daemon is needed";
  ASSERT_TRUE(daemon.waitForReadyRead(5000));
  qputenv("DBUS_SESSION_BUS_ADDRESS", daemon.readLine().trimmed());

  // No notification server: the bus's message, no crash.
  std::string error;
  // With no server registered, the error must name the service instead of crashing.
  call_aside([&] { error = error_of([] { notify("t", "b"); }); });
  EXPECT_THAT(error, HasSubstr("org.freedesktop.Notifications"));

  QDBusConnection server = QDBusConnection::connectToBus(
      QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")), "fake-server");
  ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
  FakeNotifications fake;
  ASSERT_TRUE(server.registerVirtualObject("/org/freedesktop/Notifications", &fake));
  call_aside([&] { error = error_of([] { notify("Match found", "Accept within 10 s"); }); });
  EXPECT_EQ(error, "(no error)");
  // Eight arguments are sent; the replaces-id and the hints are not checked.
  ASSERT_EQ(fake.last.size(), 8);
  EXPECT_EQ(fake.last[0].toString(), "KESTREL");
  EXPECT_EQ(fake.last[2].toString(), "");  // no icon of its own
  EXPECT_EQ(fake.last[3].toString(), "Match found");
  EXPECT_EQ(fake.last[4].toString(), "Accept within 10 s");
  EXPECT_TRUE(fake.last[5].toStringList().isEmpty());  // no actions
  EXPECT_EQ(fake.last[7].toInt(), -1);

  // The fake server's connection is dropped before the daemon is killed.
  QDBusConnection::disconnectFromBus("fake-server");
  daemon.kill();
  daemon.waitForFinished();
}

}  // namespace
}  // namespace kest::platform
