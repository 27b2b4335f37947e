// The desktop page in headless Chromium: the document, the transcript, the
// composer and the approval card.
#include <algorithm>
#include <regex>

#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

using namespace std::chrono_literals;

TEST_F(DesktopPage, StartsWithReadyAndDrawsTheWindowTitle) {
  EXPECT_EQ(types(), std::vector<std::string>{"ready"});
  render(state({{"title", "Fix the parser"}}));
  EXPECT_EQ(js("document.title"), json("Vesk Code — Fix the parser"));
  render(state({{"title", ""}}));
  EXPECT_EQ(js("document.title"), json("Vesk Code — New chat"));
  // A missing argument is ignored.
  EXPECT_EQ(js("window.render(), window.render(null), true"), json(true));
  EXPECT_EQ(seen("ready").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::guitest
