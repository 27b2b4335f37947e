// Headless mode's pure pieces: the approval policy, the time limit and the
// terminal rendering of events.
#include <gtest/gtest.h>

#include <map>

#include "engine/headless.h"

namespace tarnwick::bin_cli::headless {
namespace {

// The lambda captures the map by value, so the reader stays usable after the argument is gone. A
// name that is not in the map gives nullopt, which keeps an unset variable apart from one set to
// an empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HeadlessPolicy, DenyWinsThenYesBeforeDoubleDashThenApproveVariable) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool allow;
  };
  // Values are read with surrounding whitespace ignored: " 1 " denies and "1\n" approves, while
  // "yes" does not count. A deny value of "0" is no denial, so the approve variable next to it
  // still decides. The flag must match as a whole word, so "--yesplease" allows nothing.
  const std::vector<Case> cases = {
      {{"--headless", "do it"}, {}, false},
      {{"--headless", "--yes", "do it"}, {}, true},
      {{"--yes", "--headless", "x"}, {{"TARNWICK_AUTO_DENY", " 1 "}}, false},  // deny beats --yes
      {{"--headless", "--", "--yes"}, {}, false},                             // part of the prompt
      {{"--headless", "x"}, {{"TARNWICK_AUTO_APPROVE", "1\n"}}, true},
      {{"--headless", "x"}, {{"TARNWICK_AUTO_APPROVE", "yes"}}, false},
      {{"--headless", "x"}, {{"TARNWICK_AUTO_DENY", "0"}, {"TARNWICK_AUTO_APPROVE", "1"}}, true},
      {{"--headless", "--yesplease"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(approval_policy(c.args, env_of(c.env)), c.allow);
  }
}

TEST(HeadlessTimeLimit, FirstTimeoutWordThenVariableThenDefault) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::uint64_t secs;
  };
  // Zero is a value of its own and does not fall back to 7200. A number may carry spaces and a
  // plus sign, so " +30 " gives 30 and beats the variable's 5.
  const std::vector<Case> cases = {
      {{"--headless", "x"}, {}, 7200},
      {{"--timeout", "0", "x"}, {}, 0},
      {{"--timeout", " +30 ", "x"}, {{"TARNWICK_HEADLESS_TIMEOUT", "5"}}, 30},
      {{"x"}, {{"TARNWICK_HEADLESS_TIMEOUT", "5"}}, 5},
      {{"x"}, {{"TARNWICK_HEADLESS_TIMEOUT", "soon"}}, 7200},
      {{"--", "--timeout", "9"}, {}, 9},                                     // "--" does not end this search
      {{"--timeout", "3", "--timeout", "4"}, {}, 3},                         // the first counts
      {{"x", "--timeout"}, {{"TARNWICK_HEADLESS_TIMEOUT", "11"}}, 11},       // no word after it
      {{"x", "--timeout"}, {}, 7200},
      {{"--timeout", "two"}, {{"TARNWICK_HEADLESS_TIMEOUT", "11"}}, 7200},  // the word wins, and does not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(time_limit_secs(c.args, env_of(c.env)), c.secs);
  }
}

TEST(HeadlessRender, ReasoningThenAnswerBreaksTheThinkingLineOnce) {
  // The caller owns this flag and passes it to each call; it is how one event's rendering knows
  // that a reasoning line is still open.
  bool thinking = false;
  std::string out, err;
  auto feed = [&](ServerEvent e) {
    auto p = render_event(e, thinking);
    out += p.out;
    err += p.err;
  };
  feed(ev::ReasoningDelta{"s", "let me "});
  feed(ev::ReasoningDelta{"s", "see"});
  feed(ev::AssistantDelta{"s", "Hello"});
  feed(ev::AssistantDelta{"s", " world"});
  // The heading comes once for both pieces, and the line break that ends the reasoning goes to the
  // error text, so the answer in `out` starts clean.
  EXPECT_EQ(err, "✻ thinking\nlet me see\n");
  EXPECT_EQ(out, "Hello world");
  EXPECT_FALSE(thinking);

  // The answer cleared the flag, so this reasoning gets a heading of its own.
  feed(ev::ReasoningDelta{"s", "hm"});
  feed(ev::ToolFinished{"s", "c1", "bash", false});  // leaves the flag alone
  EXPECT_TRUE(thinking);
  feed(ev::ToolStarted{"s", "c2", "read", "src/a.rs"});
  feed(ev::ToolFinished{"s", "c2", "read", true});
  feed(ev::Note{"s", "pinned"});
  feed(ev::Heartbeat{true, 3, "ok"});
  EXPECT_EQ(err, "✻ thinking\nlet me see\n✻ thinking\nhm\n");
  // Both strings accumulate from the start of the test. The failed bash line follows "Hello world"
  // directly because a finished tool adds no break before itself, and the heartbeat leaves no
  // text.
  EXPECT_EQ(out, "Hello world  ✗ bash\n\n⏺ read(src/a.rs)\n  ✓ read\n\n[note] pinned\n");
}

}  // namespace
}  // namespace tarnwick::bin_cli::headless
