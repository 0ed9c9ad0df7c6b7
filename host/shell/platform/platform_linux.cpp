/*
 * Implements the platform interface for Linux. prepare_environment sets Qt WebEngine variables
 * before Qt starts, and divert_standard_error swaps file descriptor 2 for a log file. Autostart is
 * a desktop entry written through QSaveFile, with a quoted Exec argument. A self-update runs in
 * three steps: replace_program swaps the file in one rename, start_after_exit launches it with
 * this process's id in KEST_RESTART_AFTER, and wait_for_predecessor in the new process waits on
 * that id. Failures throw std::runtime_error through fail.
 */
#include <fcntl.h>
#include <glob.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QVariantMap>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "engine/folders.h"
#include "shell/app_identity.h"
#include "shell/platform/platform.h"

namespace kest::platform {

namespace {
[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// Carries the old process id from start_after_exit to wait_for_predecessor in the next run.
constexpr const char* kRestartAfter = "KEST_RESTART_AFTER";

// Empty when the system names no configuration folder.
QString autostart_file() {
  // The result is "<config home>/autostart/<kAppId>.desktop".
  const auto base = host_folders(process_env, {}, std::nullopt).config_home;
  if (!base) return {};
  return QString::fromStdString((*base / "autostart" / kAppId).native()) +
         QStringLiteral(".desktop");
}

// One argument of an Exec line: quoted, with the characters the desktop-entry format reserves
// escaped, then escaped once more as a string value.
QString exec_argument(const QString& argument) {
  QString quoted = QStringLiteral("\"");
  for (const QChar c : argument) {
    // Control characters are refused because a line break would start a new key of the entry.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      fail(QStringLiteral("the launcher's path cannot be written into a start-up entry"));
    // Example: /x/"q" first becomes "/x/\"q\"", and the replace below doubles each backslash to
    // give "/x/\\"q\\"".
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
        c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    quoted += c;
  }
  quoted += QLatin1Char('"');
  // The wrapping quotes hold no backslash or percent sign, so only escaped content changes here.
  // Example: 50%u becomes 50%%u.
  quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
  return quoted;
}
}  // namespace

void prepare_environment() {
  // An empty QTWEBENGINE_DISABLE_SANDBOX counts as unset; a value set by the user is kept.
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  // No render node, no GPU: Xvfb and remote sessions.
  glob_t nodes{};
  // glob returns 0 only on a match; nodes starts zeroed so globfree runs on every path.
  const bool gpu = glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  globfree(&nodes);
  if (!gpu) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Any flag containing "-gpu", such as "--enable-gpu-rasterization", leaves the flags as they
    // are.
    if (!flags.contains("-gpu")) {
      if (!flags.isEmpty()) flags += ' ';
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + "--disable-gpu");
    }
  }
}

std::FILE* divert_standard_error(const QString& log_path) {
  const QByteArray path = QFile::encodeName(log_path);
  // O_NOFOLLOW makes open fail on a link at the log path, and stderr is then returned unchanged.
  // O_TRUNC empties the log at each start; 0600 keeps it owner-only.
  const int log =
      ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) return stderr;
  // The original stays for the launcher's own messages; children do not inherit it.
  const int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = own >= 0 ? fdopen(own, "w") : nullptr;
  // On any failure everything opened is closed and descriptor 2 still points where it did.
  if (!stream || dup2(log, STDERR_FILENO) < 0) {
    if (stream)
      std::fclose(stream);
    else if (own >= 0)
      ::close(own);
    ::close(log);
    return stderr;
  }
  ::close(log);
  // Line buffering makes each launcher message appear as soon as it ends.
  std::setvbuf(stream, nullptr, _IOLBF, 0);
  return stream;
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Only glibc has malloc_trim; on other C libraries this does nothing.
  malloc_trim(0);
#endif
}

QString resource_dir() {
  // Example: an executable in /opt/k/bin gives /opt/k/bin/../share/<kAppId>.
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/") +
         QLatin1String(kAppId);
}

QString runtime_dir() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  // The fallback is per user: uid 1000 gets "<temp>/kestrel-1000".
  return QDir::tempPath() + QStringLiteral("/kestrel-") + QString::number(getuid());
}

void notify(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    // The bus's own error text is preferred over the generic message.
    fail(why.isEmpty() ? QStringLiteral("no D-Bus session bus") : why);
  }
  // These are the freedesktop Notify arguments: a replaces-id of 0 asks for a new notification,
  // and an expiry of -1 leaves the timeout to the server.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // No icon, actions or hints of our own; the server's default expiry.
  call << QString::fromLatin1(app::kProductName) << 0u << QString() << title << body
       << QStringList() << QVariantMap() << -1;
  // Bounded, since this runs on the event-loop thread.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  // An error reply, such as no server owning the name, is thrown with the bus's text.
  if (reply.type() == QDBusMessage::ErrorMessage) fail(reply.errorMessage());
}

bool autostart_enabled() {
  const QString path = autostart_file();
  // Only the file's existence is checked, not its content.
  return !path.isEmpty() && QFileInfo::exists(path);
}

void set_autostart(bool enabled, const QString& program) {
  const QString path = autostart_file();
  if (path.isEmpty()) fail(QStringLiteral("no configuration folder"));
  if (!enabled) {
    QFile file(path);
    // Turning off with no entry present succeeds, so repeated calls are harmless.
    if (file.exists() && !file.remove()) fail(path + QStringLiteral(": ") + file.errorString());
    return;
  }
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    fail(QStringLiteral("could not create ") + QFileInfo(path).absolutePath());
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=%1\n"
                            "Exec=%2 --hidden\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(QLatin1String(app::kProductName), exec_argument(program));
  // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves any old
  // entry intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
    fail(path + QStringLiteral(": ") + file.errorString());
}

QString installed_program() {
  // Inside an AppImage the executable runs from a read-only mount; the file to replace is the
  // AppImage itself. Trust its path only when this process really runs from that mount.
  const QString self = QCoreApplication::applicationFilePath();
  const QString app_image = qEnvironmentVariable("APPIMAGE");
  const QString app_dir = qEnvironmentVariable("APPDIR");
  // APPIMAGE is used only when APPDIR is also set, APPIMAGE is absolute and a regular file, and
  // the executable lies under APPDIR. The trailing "/" stops "/tmp/.mount_ab" from matching
  // "/tmp/.mount_abc".
  if (!app_image.isEmpty() && !app_dir.isEmpty() && QDir::isAbsolutePath(app_image) &&
      self.startsWith(QDir::cleanPath(app_dir) + QLatin1Char('/')) &&
      QFileInfo(app_image).isFile()) {
    return QFileInfo(app_image).absoluteFilePath();
  }
  return self;
}

QString update_target() {
  const QString arch = QSysInfo::buildCpuArchitecture();
  QString name = arch;
  // Qt's names are mapped to manifest names: "arm64" gives "linux-aarch64", and "x86_64" passes
  // through as "linux-x86_64".
  if (arch == QLatin1String("arm64"))
    name = QStringLiteral("aarch64");
  else if (arch == QLatin1String("i386"))
    name = QStringLiteral("i686");
  else if (arch == QLatin1String("arm"))
    name = QStringLiteral("armv7");
  return QStringLiteral("linux-") + name;
}

void replace_program(const QString& program, const QByteArray& bytes) {
  const QFileInfo target(program);
  // A missing target throws before anything is written, so no new file appears.
  if (!target.isFile()) fail(program + QStringLiteral(": not a file"));
  // Written whole beside the target, then renamed over it; the running process keeps its copy.
  QSaveFile file(target.absoluteFilePath());
  if (!file.open(QIODevice::WriteOnly)) fail(program + QStringLiteral(": ") + file.errorString());
  // Existing permissions are kept and owner read and execute are added, so the new file stays
  // runnable.
  file.setPermissions(target.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
  // A short write throws before commit, and the uncommitted QSaveFile discards its temporary file.
  if (file.write(bytes) != bytes.size() || !file.commit())
    fail(program + QStringLiteral(": ") + file.errorString());
}

void start_after_exit(const QString& program) {
  QProcess process;
  process.setProgram(program);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child starts right away; it waits only because wait_for_predecessor reads this id.
  env.insert(QLatin1String(kRestartAfter), QString::number(QCoreApplication::applicationPid()));
  process.setProcessEnvironment(env);
  if (!process.startDetached()) fail(program + QStringLiteral(": ") + process.errorString());
}

void wait_for_predecessor() {
  const QByteArray value = qgetenv(kRestartAfter);
  if (value.isEmpty()) return;
  // The variable is unset so processes started later never wait on a stale id.
  qunsetenv(kRestartAfter);
  bool ok = false;
  const qint64 pid = value.toLongLong(&ok);
  // Ids of 1 or below are refused because kill treats 0 and negative ids as process groups. This
  // process's own id is refused too.
  if (!ok || pid <= 1 || pid == QCoreApplication::applicationPid() || pid == getpid()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Signal 0 only probes; the loop stops when the process is gone, when kill fails for another
  // reason, or after 15 s.
  while (kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    QThread::msleep(50);
  }
}

}  // namespace kest::platform
