/*
 * Checks names by their characters only. Map digests are exactly 64 lower-case hex digits, game
 * ids are runs of hex digits of either case and dashes, and scenario names must hold no path
 * separator and no leading dot. Each check_ form throws EngineError with a fixed message.
 */
#include "engine/names.h"

#include <algorithm>

#include "engine/engine_error.h"

namespace kest {

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool any_hex(char c) { return lower_hex(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_map_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), lower_hex);
}

bool is_scenario_name(std::string_view text) {
  // Non-ASCII bytes pass. ".." fails only because of its leading dot, while "a..b.map" passes
  // because it has no separator.
  return !text.empty() && text.front() != '.' && text.find_first_of("/\\:") == text.npos;
}

bool is_game_id(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return any_hex(c) || c == '-'; });
}

void check_map_digest(std::string_view text) {
  if (!is_map_digest(text)) throw EngineError("invalid map digest");
}

void check_scenario_name(std::string_view text) {
  if (!is_scenario_name(text)) throw EngineError("invalid scenario name");
}

void check_game_id(std::string_view text) {
  if (!is_game_id(text)) throw EngineError("invalid game id");
}

}  // namespace kest
