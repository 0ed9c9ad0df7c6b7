#pragma once

// Bodies of the engine and game-folder commands. Each takes its decoded arguments and its
// facilities, returns the command's JSON result and throws EngineError with the exact message
// the UI receives. Results are ordered JSON because the Status record's key order is part of the
// reply.

#include <optional>
#include <string>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/json.h"

namespace kest {

// `kest_status` → the Status record {executable, retail, detail, engine_path, engine_bundled}.
// Never fails.
Json kest_status(const EngineContext& ctx);

// `kest_detect_retail` → the found folder (string) or null. Scans folders: run it off the
// command thread.
Json kest_detect_retail(const EngineContext& ctx);

// `kest_set_retail` → true when `path` is a game folder (then stored as given), false otherwise
// (nothing written). Throws the save's message.
Json kest_set_retail(const EngineContext& ctx, const std::string& path);

// The part of `kest_configure` after the dialog: `picked` is the chosen path, or nothing when the
// user cancelled (then nothing changes). kind "executable" sets the engine, any other kind the
// game folder, without testing the path. Returns null; throws the save's message.
Json kest_configure_apply(const EngineContext& ctx, const std::string& kind,
                          const std::optional<std::string>& picked);

// Whether `kest_configure` with this kind shows the one-file picker (else the folder picker).
bool configure_picks_file(const std::string& kind);

// `kest_probe` → the engine's campaign list JSON, as text. Runs the engine and waits for it: run
// it off the command thread.
Json kest_probe(const EngineContext& ctx);

// `kest_build_identity` → text. Never fails.
Json kest_build_identity(const EngineContext& ctx);

// `kest_files_digest` → {sha256, files, bytes, computedAt (ms since the epoch)} of the retail
// folder's files that decide how a game plays (game_files.h). Reads files the first time: run it
// off the command thread. Throws EngineError ("no retail folder configured", "link_outside: NAME").
Json kest_files_digest(const EngineContext& ctx);

}  // namespace kest
