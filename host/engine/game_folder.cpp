#include "engine/game_folder.h"

#include <array>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/folders.h"
#include "engine/text.h"

namespace kest {

namespace fs = std::filesystem;

bool is_game_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (ascii_lower(it->path().filename().native()) == "ra2md.mix") return true;
  }
  return false;
}

std::string fold_for_keywords(const std::string& utf8_name) {
  // The keywords are ASCII and Chinese characters without case. The only characters whose full
  // lower-case form holds ASCII are A-Z, KELVIN SIGN (to "k") and LATIN CAPITAL LETTER I WITH DOT
  // ABOVE (to "i" and a combining dot), so folding exactly these gives the same matches as full
  // Unicode lower-casing; every other character can never be part of a match either way.
  std::string out;
  out.reserve(utf8_name.size());
  for (std::size_t i = 0; i < utf8_name.size(); ++i) {
    const std::string_view rest = std::string_view(utf8_name).substr(i);
    if (rest.starts_with("\xC4\xB0")) {  // U+0130
      out.append("i\xCC\x87");
      i += 1;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A
      out.push_back('k');
      i += 2;
    } else {
      char c = utf8_name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    }
  }
  return out;
}

bool name_suggests_game(const std::string& utf8_name) {
  static constexpr std::array<std::string_view, 13> kKeywords = {
      "red alert",
      "redalert",
      "ra2",
      "yuri",
      "westwood",
      "command",
      "conquer",
      "ea games",
      "origin",
      "first decade",
      "steam",
      "\xE7\xBA\xA2\xE8\xAD\xA6",                          // 红警
      "\xE7\xBA\xA2\xE8\x89\xB2\xE8\xAD\xA6\xE6\x88\x92",  // 红色警戒
  };
  const std::string folded = fold_for_keywords(utf8_name);
  for (const auto keyword : kKeywords) {
    if (folded.find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> search_retail(const std::optional<fs::path>& home,
                                         const RetailSearchLimits& limits) {
  if (!home) return std::nullopt;
  std::deque<std::pair<fs::path, int>> queue;
  for (const char* root : {"Downloads", "Desktop", "Documents", "Games"}) {
    queue.emplace_back(*home / root, 0);
  }
  std::size_t examined = 0;
  while (!queue.empty()) {
    if (examined >= limits.max_examined) return std::nullopt;
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    ++examined;
    if (is_game_folder(folder)) return display(folder);
    if (depth > limits.max_listed_depth) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      if (!name_suggests_game(lossy_utf8(entry.filename().native()))) continue;
      std::error_code kind_ec;
      if (fs::is_directory(entry, kind_ec)) queue.emplace_back(entry, depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace kest
