#pragma once

#include <QString>

// Everything that differs between operating systems lives behind this interface; the Linux
// implementation is the one built here.
namespace kest::platform {

// Adjusts the process environment before the webview starts (Chromium's sandbox cannot run as
// root, so it is switched off only then).
void prepareEnvironment();

// Per-user folders named by the application identifier.
QString configDir();
QString dataDir();
QString logsDir();
// Read-only files installed with the launcher.
QString resourceDir();
// Where the single-instance lock and socket live.
QString runtimeDir();

}  // namespace kest::platform
