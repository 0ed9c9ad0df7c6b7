#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kest {

// A folder is a retail game folder when it can be listed and one entry is named "ra2md.mix",
// ASCII letters compared without case. The entry's kind is not checked.
bool is_game_folder(const std::filesystem::path& folder);

struct RetailSearchLimits {
  std::size_t max_examined = 4000;  // folders tested, roots included
  int max_listed_depth = 3;         // folders deeper than this are tested but not entered
};

// Breadth-first search for a retail folder under Downloads, Desktop, Documents and Games of the
// home folder, entering only folders whose names suggest the game. Returns the found folder as
// display text, or nothing.
std::optional<std::string> search_retail(const std::optional<std::filesystem::path>& home,
                                         const RetailSearchLimits& limits = {});

// The name lower-cased as far as the search keywords can tell (see the definition).
std::string fold_for_keywords(const std::string& utf8_name);

// Whether a folder name (UTF-8, any case) holds one of the search keywords.
bool name_suggests_game(const std::string& utf8_name);

}  // namespace kest
