#pragma once

// Checks of the names the page hands over before any of them becomes part of a path.

#include <string_view>

namespace kest {

// 64 characters, each a digit or "a" to "f".
bool is_map_digest(std::string_view text);

// Not empty, no "/", "\" or ":", not beginning with ".".
bool is_scenario_name(std::string_view text);

// One or more hexadecimal digits (either case) or "-".
bool is_game_id(std::string_view text);

// Throw EngineError "invalid map digest", "invalid scenario name", "invalid game id".
void check_map_digest(std::string_view text);
void check_scenario_name(std::string_view text);
void check_game_id(std::string_view text);

}  // namespace kest
