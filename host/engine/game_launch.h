#pragma once

// The three ways a game starts: a spawned game in its own spawn folder, the engine's main menu in
// the play folder, and a replay in its own replay folder.

#include <string>

#include "engine/engine_commands.h"
#include "engine/files.h"
#include "engine/supervisor.h"

namespace kest {

// `kest_spawn`. Checks, in order: digest, scenario, settings, map, then writes the spawn folder
// and starts the engine with "-SPAWN". No spawn folder survives a failure.
void kest_spawn(const EngineContext& ctx, const EngineRuntime& runtime,
                const std::string& spawn_ini, const std::string& scenario,
                const std::string& map_sha256, const std::string& game_id);

// `kest_play`: the engine without arguments in the play folder.
void kest_play(const EngineContext& ctx, const EngineRuntime& runtime);

// `kest_play_replay`: the compressed replay played in a replay folder of its own. Inflating may
// take seconds: run it off the event loop.
void kest_play_replay(const EngineContext& ctx, const EngineRuntime& runtime,
                      const std::string& map_sha256, const ByteVector& data);

}  // namespace kest
