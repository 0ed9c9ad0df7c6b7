/*
 * Implements the engine and game-folder commands over an EngineContext. Each command loads the
 * settings from ctx.folders afresh, so one command's save is seen by the next. kest_set_retail and
 * kest_configure_apply load the record, change one field and save it back. kest_probe runs the
 * engine through ctx.run and turns every failure into an EngineError with the message the UI
 * shows. kest_files_digest hands the retail folder to the shared digester.
 */
#include "engine/engine_commands.h"

#include <filesystem>
#include <system_error>

#include "engine/build_identity.h"
#include "engine/game_folder.h"
#include "engine/settings.h"
#include "engine/text.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// Present values go through lossy_utf8, so a path with invalid bytes still becomes a JSON string.
Json text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return lossy_utf8(*value);
}

}  // namespace

Json kest_status(const EngineContext& ctx) {
  const Settings s = settings::load(ctx.folders);
  std::error_code ec;
  Json status = Json::object();
  // The error_code overload makes a failed stat count as false instead of throwing, which keeps
  // kest_status from failing.
  status["executable"] = s.executable.has_value() && fs::is_regular_file(*s.executable, ec);
  status["retail"] = s.retail.has_value() && is_game_folder(*s.retail);
  status["detail"] = text_or_null(s.retail);
  status["engine_path"] = text_or_null(s.executable);
  status["engine_bundled"] = adjacent_engine(ctx.folders.launcher_dir).has_value();
  return status;
}

Json kest_detect_retail(const EngineContext& ctx) {
  const auto found = search_retail(ctx.folders.home_dir);
  if (!found) return nullptr;
  return *found;
}

Json kest_set_retail(const EngineContext& ctx, const std::string& path) {
  // The path is tested before anything is loaded or saved, so a refused folder leaves the settings
  // file untouched.
  if (!is_game_folder(path)) return false;
  Settings s = settings::load(ctx.folders);
  s.retail = path;
  settings::save(ctx.folders, s);
  return true;
}

bool configure_picks_file(const std::string& kind) { return kind == "executable"; }

Json kest_configure_apply(const EngineContext& ctx, const std::string& kind,
                          const std::optional<std::string>& picked) {
  if (!picked) return nullptr;
  Settings s = settings::load(ctx.folders);
  (configure_picks_file(kind) ? s.executable : s.retail) = *picked;
  settings::save(ctx.folders, s);
  return nullptr;
}

Json kest_probe(const EngineContext& ctx) {
  const Settings s = settings::load(ctx.folders);
  if (!s.executable) throw EngineError("no executable configured");
  if (!s.retail) throw EngineError("no retail folder configured");

  ProcessRequest request;
  request.program = *s.executable;
  // The retail folder is passed as the value following "--ra2-dir".
  request.args = {"--probe", "--ra2-dir", *s.retail};
  request.time_limit = ctx.probe_time_limit;
  ProcessOutput result;
  try {
    // Only a start failure is caught here; a timeout, a non-zero exit or bad output is checked on
    // the returned ProcessOutput below.
    result = ctx.run(request);
  } catch (const ProcessStartError& e) {
    throw EngineError(std::string("cannot start kestrel: ") + e.what());
  }

  if (result.timed_out) throw EngineError("kestrel probe timed out");
  if (result.exit_code != 0) {
    // Standard error is decoded lossily and then trimmed. For example, "\n  no campaigns here
    // \t\n\n" becomes "no campaigns here".
    std::string message(trim(lossy_utf8(result.err)));
    // An engine that fails silently still gets a message the user can report.
    if (message.empty()) {
      // A signal takes precedence over the exit code, so a process killed with SIGKILL reports
      // "signal 9".
      message = result.signal != 0
                    ? "kestrel probe ended by signal " + std::to_string(result.signal)
                    : "kestrel probe failed with exit code " + std::to_string(result.exit_code);
    }
    throw EngineError(message);
  }
  // The output becomes a JSON string, so it must be valid UTF-8. The offset counts bytes: in
  // '{"campaigns": "\303\050"}' the bad sequence starts at byte 15.
  if (const auto bad = utf8_error_offset(result.out)) {
    throw EngineError("invalid utf-8 sequence at byte " + std::to_string(*bad) +
                      " of the probe output");
  }
  return result.out;
}

Json kest_build_identity(const EngineContext& ctx) {
  return build_identity(ctx.folders, settings::load(ctx.folders));
}

Json kest_files_digest(const EngineContext& ctx) {
  const Settings s = settings::load(ctx.folders);
  if (!s.retail) throw EngineError("no retail folder configured");
  const GameFilesDigest d = ctx.files_digester->digest(*s.retail);
  // The time is expressed in milliseconds since the epoch of computed_at's clock.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.computed_at.time_since_epoch());
  return Json{{"sha256", d.sha256}, {"files", d.files}, {"bytes", d.bytes}, {"computedAt", ms.count()}};
}

}  // namespace kest
