/*
 * Checks the menu layout for default and JSON-supplied labels, and the action for each item in
 * each page state.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

namespace kest::tray {
namespace {

std::vector<std::string> layout(const Labels& labels) {
  std::vector<std::string> out;
  for (const auto& e : menu_entries(labels)) {
    // Each entry is rendered as "id:text", with "(off)" for a disabled one and "---" for a
    // separator, so a whole menu compares as one vector.
    out.push_back(e.separator() ? "---" : e.id + ":" + e.text + (e.enabled ? "" : "(off)"));
  }
  return out;
}

TEST(TrayMenu, DefaultsBeforeThePageSpeaks) {
  EXPECT_EQ(layout(Labels{}), (std::vector<std::string>{"status:KESTREL(off)", "---",
                                                        "open:KESTREL", "---", "quit:Quit"}));
}

TEST(TrayMenu, SearchSitsAboveOpenOnlyWhenLabelled) {
  const auto with_search = Labels::from_json(
      {{"status", "在线"}, {"open", "打开"}, {"search", "快速匹配"}, {"quit", "退出"}});
  EXPECT_EQ(layout(with_search),
            (std::vector<std::string>{"status:在线(off)", "---", "search:快速匹配", "open:打开",
                                      "---", "quit:退出"}));
  const auto without =
      Labels::from_json({{"status", "s"}, {"open", "o"}, {"search", nullptr}, {"quit", "q"}});
  // A null search gives the five-row layout with no search row.
  EXPECT_EQ(layout(without).size(), 5u);
}

TEST(TrayMenu, ChoosingAnItem) {
  struct Row {
    const char* id;
    bool page_ready;
    Action action;
  };
  // Every id is paired with both page states; only "quit" changes its action between them.
  const Row rows[] = {
      {"status", false, Action::Nothing},   {"status", true, Action::Nothing},
      {"open", false, Action::ShowMain},    {"open", true, Action::ShowMain},
      {"quit", false, Action::ExitNow},     {"quit", true, Action::Broadcast},
      {"search", false, Action::Broadcast}, {"search", true, Action::Broadcast},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(action_for(row.id, row.page_ready), row.action) << row.id << " " << row.page_ready;
  }
}

}  // namespace
}  // namespace kest::tray
