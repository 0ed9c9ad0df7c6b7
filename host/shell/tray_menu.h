#pragma once

#include <string>
#include <vector>

#include "engine/json.h"

// What the tray menu holds and what its items do, apart from the widgets.
namespace kest::tray {

struct Labels {
  std::string status = "KESTREL";
  std::string open = "KESTREL";
  std::optional<std::string> search;
  std::string quit = "Quit";

  static Labels from_json(const Json& record);
};

struct Entry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = false;
  bool separator() const { return id.empty(); }
};

// Status caption, separator, search (only with a label), open, separator, quit.
std::vector<Entry> menu_entries(const Labels& labels);

enum class Action { Nothing, ShowMain, ExitNow, Broadcast };

// What choosing the item `id` does. "quit" exits at once only while the page is not ready.
Action action_for(const std::string& id, bool page_ready);

}  // namespace kest::tray
