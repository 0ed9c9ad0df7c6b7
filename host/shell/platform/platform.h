#pragma once

#include <QString>
#include <cstdio>

// Everything that differs between operating systems lives behind this interface; the Linux
// implementation is the one built here.
namespace kest::platform {

// Adjusts the process environment before the webview starts: Chromium's sandbox cannot run as
// root, so it is switched off only then; without a GPU (a virtual display) the webview renders in
// software from the start instead of failing over to it with errors.
void prepare_environment();

// Sends everything written to the standard error stream from now on (Qt's and Chromium's chatter,
// child processes included) to the file `log_path`, created afresh and never through a link, and
// returns a stream to the original standard error for the launcher's own messages. When the file
// cannot be made, nothing changes and the standard error stream is returned.
std::FILE* divert_standard_error(const QString& log_path);

// Hands heap memory that is free but still held by the allocator back to the system (the page's
// start-up leaves tens of MiB so). Does nothing where the allocator cannot.
void release_free_memory();

// Read-only files installed with the launcher.
QString resource_dir();
// Where the single-instance lock and socket live.
QString runtime_dir();

// Posts one system notification with the facility's defaults otherwise. Throws
// std::runtime_error with the facility's message.
void notify(const QString& title, const QString& body);

// Start at login: a per-user registration starting `program` with the single argument
// "--hidden". Failures throw std::runtime_error with the facility's message.
bool autostart_enabled();
void set_autostart(bool enabled, const QString& program);

// The file a self-update replaces and starts again: the launcher's executable, or the bundle
// the system started (an AppImage file).
QString installed_program();
// The key of the running system's entry in a release manifest ("linux-x86_64").
QString update_target();
// Puts `bytes` in place of `program` in one step: either the whole new file is there or the old
// one is untouched. Throws std::runtime_error.
void replace_program(const QString& program, const QByteArray& bytes);
// Starts `program` detached once this process has ended. Throws std::runtime_error.
void start_after_exit(const QString& program);
// A start made by start_after_exit waits here until the process it replaces is gone.
void wait_for_predecessor();

}  // namespace kest::platform
