// The preview window's rules: which addresses it loads and how its exit
// delay is written.
#include "gui/preview.h"

#include <gtest/gtest.h>

namespace tarnwick::preview {
namespace {

// Runs the navigation filter, the page message line and the delay text on fixed inputs and
// compares the results exactly. The filter both returns its decision and hands a log line to a
// callback, so each case checks the two together. File addresses pass only with the file_start
// flag, and `about:blankx` shows that the blank page is matched whole.
TEST(Preview, NavigationsAllowedAndLogged) {
  struct Case {
    std::string url;
    bool file_start;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:3000/", false, true}, {"HTTPS://example.com", false, true},
      {"about:blank", false, true},            {"about:blankx", false, false},
      {"file:///tmp/a.html", false, false},    {"file:///tmp/a.html", true, true},
      {"javascript:alert(1)", true, false},    {"data:text/html,x", false, false},
  };
  for (const auto& c : cases) {
    std::string logged;
    EXPECT_EQ(filter_navigation(c.url, c.file_start, [&](std::string_view s) { logged += s; }), c.allowed) << c.url;
    EXPECT_EQ(logged, std::string("[preview] ") + (c.allowed ? "navigating: " : "blocked: ") + c.url + "\n");
  }
  std::string logged;
  // The escape character is logged as visible text, so a page's address cannot send control codes
  // to the terminal.
  filter_navigation("http://x/\x1b", false, [&](std::string_view s) { logged += s; });
  EXPECT_EQ(logged, "[preview] navigating: http://x/\\u{1b}\n");
  EXPECT_EQ(page_message_line("PAGE_ERROR a\tb"), "[preview] page says: PAGE_ERROR a\\tb\n");
}

TEST(Preview, TheExitDelayInItsNaturalUnit) {
  // Below 1000 the value stays in milliseconds. From there it is seconds without trailing zeros,
  // so 2050 gives 2.05s, and 60000 stays 60s because minutes are not used.
  const std::pair<long, std::string> cases[] = {
      {0, "0ms"}, {999, "999ms"}, {1000, "1s"}, {1500, "1.5s"}, {1234, "1.234s"}, {60000, "60s"}, {2050, "2.05s"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(delay_text(std::chrono::milliseconds(ms)), want) << ms;
}

}  // namespace
}  // namespace tarnwick::preview
