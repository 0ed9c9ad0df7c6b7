#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdlib>

#include "shell/app_identity.h"
#include "shell/platform/platform.h"

namespace kest::platform {

namespace {
QString xdg(const char* variable, const char* fallbackUnderHome) {
  const QString value = qEnvironmentVariable(variable);
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return value;
  return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}
}  // namespace

void prepareEnvironment() {
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
}

QString configDir() {
  return xdg("XDG_CONFIG_HOME", ".config") + QLatin1Char('/') + QLatin1String(app::kIdentifier);
}

QString dataDir() {
  return xdg("XDG_DATA_HOME", ".local/share") + QLatin1Char('/') + QLatin1String(app::kIdentifier);
}

QString logsDir() { return dataDir() + QStringLiteral("/logs"); }

QString resourceDir() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/") +
         QLatin1String(app::kIdentifier);
}

QString runtimeDir() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  return QDir::tempPath() + QStringLiteral("/kestrel-") + QString::number(getuid());
}

}  // namespace kest::platform
