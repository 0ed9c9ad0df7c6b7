#include <QApplication>
#include <QDir>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "engine/files.h"
#include "engine/folders.h"
#include "shell/app_identity.h"
#include "shell/launcher.h"
#include "shell/platform/platform.h"
#include "shell/scheme.h"
#include "shell/single_instance.h"

namespace {

// The launcher's own messages ("kestrel: …" and failed starts) go to the terminal; everything
// else written to standard error is Qt's and Chromium's chatter and goes to the log file.
std::FILE* own_stream = stderr;

// Qt ends the process on fatal errors (no display, no platform plugin); report those as a failed
// start like any other.
void message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toLocal8Bit();
  if (type == QtFatalMsg) {
    std::fprintf(own_stream, "%s: %s\n", kest::app::kFailedStart, text.constData());
    std::fflush(own_stream);
    std::_Exit(101);
  }
  std::fprintf(stderr, "%s\n", text.constData());
  if (own_stream != stderr && message.startsWith(QLatin1String("kestrel: ")))
    std::fprintf(own_stream, "%s\n", text.constData());
}

// "<data folder>/logs/webview.log", made afresh at every start.
void divert_chatter() {
  const auto folders = kest::host_folders(kest::process_env, {}, std::nullopt);
  if (!folders.data_dir) return;
  const auto logs = *folders.data_dir / "logs";
  try {
    kest::create_folder(logs);
  } catch (const std::exception&) {
    return;  // the chatter stays on the terminal
  }
  own_stream = kest::platform::divert_standard_error(
      QString::fromStdString((logs / "webview.log").native()));
}

int run(int argc, char** argv) {
  kest::platform::prepare_environment();
  qInstallMessageHandler(message_handler);

  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);

  // After a self-update the new program first lets the old one finish.
  kest::platform::wait_for_predecessor();

  // A second start only brings the first launcher forward.
  kest::SingleInstance guard(kest::platform::runtime_dir());
  const auto role = guard.acquire();
  if (role == kest::SingleInstance::Role::Secondary) {
    QCoreApplication core(argc, argv);
    guard.hand_over(args, QDir::currentPath());
    return 0;
  }

  divert_chatter();
  kest::register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kest::app::kProductName));
  QApplication::setApplicationVersion(QString::fromLatin1(kest::app::kVersion));
  QApplication::setDesktopFileName(QString::fromLatin1(kest::kAppId));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrel.png")));
  // The launcher lives on in the tray with no window shown; it ends only through quit.
  QApplication::setQuitOnLastWindowClosed(false);

  // Only the exact, case-sensitive word counts.
  const bool hidden = args.contains(QStringLiteral("--hidden"), Qt::CaseSensitive);
  kest::Launcher launcher(hidden);
  if (role == kest::SingleInstance::Role::Primary) {
    QObject::connect(&guard, &kest::SingleInstance::activated, &launcher,
                     [&launcher] { launcher.window().show_main(); });
    guard.listen();
  }
  launcher.start();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(own_stream, "%s: %s\n", kest::app::kFailedStart, e.what());
  } catch (...) {
    std::fprintf(own_stream, "%s\n", kest::app::kFailedStart);
  }
  return 101;
}
