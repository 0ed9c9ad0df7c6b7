/*
 * Starts the engine in three ways. Each reads the executable and retail folder from settings and
 * writes a config.toml naming the retail folder. Spawn and replay runs build a fresh temporary
 * folder under a FolderGuard, so any throw before guard.keep(), including one from start_engine,
 * removes it. Once started, the engine receives that folder as owned_dir. A play run instead
 * rewrites the lasting play folder.
 */
#include "engine/game_launch.h"

#include "engine/map_store.h"
#include "engine/names.h"
#include "engine/replays.h"
#include "engine/settings.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

// The engine path file "config.toml": "[paths]" and the ra2_dir line naming the retail folder.
std::string engine_path_file(const std::string& retail) {
  // A backslash goes before each backslash and double quote, so the path fits a quoted string:
  // Yuri "YR" becomes Yuri \"YR\".
  std::string escaped;
  for (const char c : retail) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "[paths]\nra2_dir = \"" + escaped + "\"\n";
}

struct EnginePaths {
  std::string executable;
  std::string retail;
};

EnginePaths engine_paths(const EngineContext& ctx) {
  // Settings are loaded afresh on each launch. A missing executable is reported before a missing
  // retail folder.
  Settings s = settings::load(ctx.folders);
  if (!s.executable) throw EngineError("no executable configured");
  if (!s.retail) throw EngineError("no retail folder configured");
  return {std::move(*s.executable), std::move(*s.retail)};
}

}  // namespace

void kest_spawn(const EngineContext& ctx, const EngineRuntime& runtime,
                const std::string& spawn_ini, const std::string& scenario,
                const std::string& map_sha256, const std::string& game_id) {
  // The digest and scenario checks run before settings or disk are touched, so bad input gets its
  // own message whatever is configured.
  if (!map_sha256.empty()) check_map_digest(map_sha256);
  check_scenario_name(scenario);
  const EnginePaths paths = engine_paths(ctx);
  std::optional<ByteVector> map;
  // An empty digest means no map file, leaving only spawn.ini and config.toml in the spawn folder.
  if (!map_sha256.empty()) map = read_installed_map(ctx.folders, map_sha256);

  const fs::path dir = make_temp_folder("kestrel-spawn-");
  FolderGuard guard(dir);
  write_run_file(dir / "spawn.ini", spawn_ini);
  if (map) write_run_file(dir / scenario, as_text(*map));
  write_run_file(dir / "config.toml", engine_path_file(paths.retail));

  EngineStart start;
  // With an empty game id, no replay destination is set.
  if (!game_id.empty()) start.replay_destination = replay_destination(ctx.folders, game_id);
  start.program = paths.executable;
  start.args = {"-SPAWN"};
  start.cwd = dir;
  start.owned_dir = dir;
  start_engine(ctx.folders, runtime, std::move(start));
  // From here the runtime holds the folder as owned_dir, so the guard must not remove it.
  guard.keep();
}

void kest_play(const EngineContext& ctx, const EngineRuntime& runtime) {
  const EnginePaths paths = engine_paths(ctx);
  const fs::path dir = data_subfolder(ctx.folders, "play");
  // The play folder lasts across runs: replaced whole, never written through a planted link.
  replace_file(dir / "config.toml", engine_path_file(paths.retail), "config.toml.");
  EngineStart start;
  // No owned_dir is set, so nothing removes the play folder after the engine exits.
  start.program = paths.executable;
  start.cwd = dir;
  start_engine(ctx.folders, runtime, std::move(start));
}

void kest_play_replay(const EngineContext& ctx, const EngineRuntime& runtime,
                      const std::string& map_sha256, const ByteVector& data) {
  check_map_digest(map_sha256);
  const EnginePaths paths = engine_paths(ctx);
  const ByteVector map = read_installed_map(ctx.folders, map_sha256);

  const fs::path dir = make_temp_folder("kestrel-replay-");
  FolderGuard guard(dir);
  const fs::path replay = dir / "replay.json";
  gunzip_to_file(data, replay);
  write_run_file(dir / "spawnmap.ini", as_text(map));
  write_run_file(dir / "config.toml", engine_path_file(paths.retail));

  EngineStart start;
  start.program = paths.executable;
  // The replay goes by full path, and the retail folder is passed both here and in config.toml.
  start.args = {"--replay", replay.native(), "--ra2-dir", paths.retail};
  start.cwd = dir;
  start.owned_dir = dir;
  start_engine(ctx.folders, runtime, std::move(start));
  guard.keep();
}

}  // namespace kest
