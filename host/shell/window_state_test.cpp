/*
 * Checks fit_to_area on a table of frames and areas, with the minimum fixed at 1120 by 700.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

TEST(FitToArea, KeepsTheWindowGrabbableOnTheScreen) {
  const QSize minimum(1120, 700);
  const struct {
    const char* name;
    QRect frame;
    QRect available;
    QRect fitted;
  } cases[] = {
      {"fits already", {100, 50, 1280, 800}, {0, 0, 1920, 1080}, {100, 50, 1280, 800}},
      {"a small screen: the minimum at its corner", {0, 0, 1280, 800}, {0, 0, 1120, 700}, {0, 0, 1120, 700}},
      {"a panel on top: below it", {0, 0, 1280, 800}, {0, 32, 1366, 736}, {0, 32, 1280, 736}},
      {"smaller than the minimum area: the minimum, title bar on screen", {300, 200, 1280, 800},
       {0, 0, 1024, 600}, {0, 0, 1120, 700}},
      {"off the right and bottom edges", {1500, 900, 1280, 800}, {0, 0, 1920, 1080}, {640, 280, 1280, 800}},
      {"off the left and top edges", {-500, -300, 1280, 800}, {0, 0, 1920, 1080}, {0, 0, 1280, 800}},
      {"on a second screen to the left", {-3000, 100, 1280, 800}, {-1920, 0, 1920, 1080}, {-1920, 100, 1280, 800}},
      {"restored larger than the screen", {0, 0, 2560, 1440}, {0, 0, 1920, 1040}, {0, 0, 1920, 1040}},
      {"no screen known", {5, 5, 1280, 800}, QRect(), {5, 5, 1280, 800}},
  };
  // In the panel case, the 800-pixel height is cut to 736 and y is raised to 32. On the 1024 by
  // 600 screen, the 1120 by 700 minimum overflows the area and is pinned at its top-left corner.
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_area(c.frame, c.available, minimum), c.fitted) << c.name;
  }
}

}  // namespace
}  // namespace kest
