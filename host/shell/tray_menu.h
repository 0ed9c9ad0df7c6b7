#pragma once

#include <string>
#include <vector>

#include "shell/bridge/command.h"

// What the tray menu holds and what its items do, apart from the widgets.
namespace kest::tray {

struct Labels {
  std::string status = "KESTREL";
  std::string open = "KESTREL";
  std::optional<std::string> search;
  std::string quit = "Quit";

  static Labels fromJson(const bridge::Json& record);
};

struct Entry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = false;
  bool separator() const { return id.empty(); }
};

// Status caption, separator, search (only with a label), open, separator, quit.
std::vector<Entry> menuEntries(const Labels& labels);

enum class Action { Nothing, ShowMain, ExitNow, Broadcast };

// What choosing the item `id` does. "quit" exits at once only while the page is not ready.
Action actionFor(const std::string& id, bool pageReady);

}  // namespace kest::tray
