/*
 * Checks the tray menu's entries for given labels and the action chosen for each item.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

namespace kest::tray {
namespace {

// Renders each entry as id:text, with (off) for a disabled one and --- for a separator, so a whole
// menu compares as one vector.
std::vector<std::string> layout(const Labels& labels) {
  std::vector<std::string> out;
  for (const auto& e : menuEntries(labels)) {
    out.push_back(e.separator() ? "---" : e.id + ":" + e.text + (e.enabled ? "" : "(off)"));
  }
  return out;
}

TEST(TrayMenu, DefaultsBeforeThePageSpeaks) {
  EXPECT_EQ(layout(Labels{}), (std::vector<std::string>{"status:KESTREL(off)", "---",
                                                        "open:KESTREL", "---", "quit:Quit"}));
}

TEST(TrayMenu, SearchSitsAboveOpenOnlyWhenLabelled) {
  const auto withSearch = Labels::fromJson(
      {{"status", "在线"}, {"open", "打开"}, {"search", "快速匹配"}, {"quit", "退出"}});
  EXPECT_EQ(layout(withSearch),
            (std::vector<std::string>{"status:在线(off)", "---", "search:快速匹配", "open:打开",
                                      "---", "quit:退出"}));
  const auto without =
      Labels::fromJson({{"status", "s"}, {"open", "o"}, {"search", nullptr}, {"quit", "q"}});
  // A null search label leaves the five entries without a search item.
  EXPECT_EQ(layout(without).size(), 5u);
}

TEST(TrayMenu, ChoosingAnItem) {
  struct Row {
    const char* id;
    bool pageReady;
    Action action;
  };
  // Only quit depends on whether the page is ready: it exits at once before that, and is broadcast
  // after.
  const Row rows[] = {
      {"status", false, Action::Nothing},   {"status", true, Action::Nothing},
      {"open", false, Action::ShowMain},    {"open", true, Action::ShowMain},
      {"quit", false, Action::ExitNow},     {"quit", true, Action::Broadcast},
      {"search", false, Action::Broadcast}, {"search", true, Action::Broadcast},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(actionFor(row.id, row.pageReady), row.action) << row.id << " " << row.pageReady;
  }
}

}  // namespace
}  // namespace kest::tray
