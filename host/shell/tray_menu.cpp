/*
 * Tray menu rules kept apart from the widgets: labels read from a JSON record, the entry layout,
 * and the action for a chosen id.
 */
#include "shell/tray_menu.h"

namespace kest::tray {

Labels Labels::from_json(const Json& record) {
  Labels labels;
  labels.status = record.at("status").get<std::string>();
  labels.open = record.at("open").get<std::string>();
  labels.quit = record.at("quit").get<std::string>();
  auto search = record.find("search");
  // search stays unset when it is absent, null or not text, which leaves out the search row.
  if (search != record.end() && search->is_string()) labels.search = search->get<std::string>();
  return labels;
}

std::vector<Entry> menu_entries(const Labels& labels) {
  std::vector<Entry> entries;
  entries.push_back({"status", labels.status, false});
  // A default Entry has an empty id and so is a separator.
  entries.push_back({});
  if (labels.search) entries.push_back({"search", *labels.search, true});
  entries.push_back({"open", labels.open, true});
  entries.push_back({});
  entries.push_back({"quit", labels.quit, true});
  return entries;
}

Action action_for(const std::string& id, bool page_ready) {
  if (id == "status") return Action::Nothing;
  if (id == "open") return Action::ShowMain;
  // Any id not matched here is broadcast, including "search", and "quit" once the page is ready.
  if (id == "quit" && !page_ready) return Action::ExitNow;
  return Action::Broadcast;
}

}  // namespace kest::tray
