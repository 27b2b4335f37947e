// The pure rules of the terminal panel: which lines are folder changes and
// where they go, and how long output is cut.
#include <gtest/gtest.h>

#include "gui/terminal.h"

namespace tarnwick::gui {
namespace {

namespace fs = std::filesystem;

// `cd_target` works on paths alone, so the folders named here need not exist.
TEST(TerminalRules, CdLinesAndTheirTargets) {
  const fs::path working = "/w/sub", current = "/w", home = "/h";
  struct Case {
    const char* line;
    std::optional<fs::path> target;  // none: runs as a command
    bool with_home = true;
  };
  // Targets come back unnormalised: "cd .." gives `/w/sub/..`. A bare "cd" goes to `current`, not
  // to `home`.
  const Case cases[] = {
      {"cd", current},
      {"cd   ", current},
      {"cd ..", working / ".."},
      {"cd\tlib", working / "lib"},
      {"cd..", std::nullopt},
      {"cdrom", std::nullopt},
      {"cd x && ls", std::nullopt},
      {"cd x; ls", std::nullopt},
      {"cd x | cat", std::nullopt},
      {"cd x || true", std::nullopt},
      {"cd \"My Folder\"", working / "My Folder"},
      {"cd 'My Folder'", working / "My Folder"},
      {"cd /c/Users", fs::path("/c/Users")},
      {"cd /abs/path", fs::path("/abs/path")},
      {"cd ~", home},
      {"cd ~/x", home / "x"},
      {"cd ~", std::nullopt, false},
      {"cd ~x", working / "~x"},
  };
  for (const auto& c : cases) {
    // Without a home folder "cd ~" has no target and is left to run as a command.
    auto got = terminal::cd_target(c.line, working, current, c.with_home ? std::optional(home) : std::nullopt);
    EXPECT_EQ(got, c.target) << c.line;
  }
}

TEST(TerminalRules, LongOutputKeepsItsEndFromALineStart) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string kept;
  };
  // The limit counts characters, not bytes: "üü\n" is five bytes but fits a limit of 3. At 4,
  // "l1\nl2\nl3\n" would begin with the newline that ends l2, so the cut moves on to "l3\n". Text
  // with no line start after the cut, such as "abcdef", is cut inside the line.
  const Case cases[] = {
      {"abc\n", 10, "abc\n"},
      {"l1\nl2\nl3\n", 4, "l3\n"},
      {"l1\nl2\nl3\n", 3, "l3\n"},
      {"l1\nl2\nl3\n", 6, "l2\nl3\n"},
      {"ab\nüü\n", 3, "üü\n"},
      {"ab\nüü\n", 4, "üü\n"},
      {"abcdef", 3, "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal::tail_at_line(c.text, c.max), c.kept) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace tarnwick::gui
