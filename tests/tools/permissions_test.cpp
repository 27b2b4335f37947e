/*
 * Checks the glob matching and policy building that permission verdicts rest on, and how a call's
 * arguments become the subject that patterns are tested against. The single-pattern matcher is
 * compared first with a table and then with a simple recursive matcher on random input. The merged
 * matcher for pattern sets is in turn compared with the single-pattern one, so an error in the
 * latter can hide errors in the former. Random tests use fixed seeds and repeat exactly.
 */
#include "tools/permissions.h"

#include <random>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using permissions::glob_match;

TEST(Permissions, DefaultsOrderedBySpecificityWhateverTheWrittenOrder) {
  PermissionsCfg cfg;
  // Written with the broadest glob first, which is the reverse of the order the compiled policy
  // must have.
  cfg.defaults = {{"*", "deny"}, {"browser_*", "ask"}, {"browser_click", "allow"}};
  auto policy = permissions::compile_policy(cfg);
  auto decide = [&](std::string_view tool) {
    // The first match wins, so the order of the list decides the answer. Had `*` stayed in front,
    // `browser_click` would come out as deny instead of allow.
    for (const auto& [glob, action] : policy.defaults) {
      if (permissions::tool_matches(glob, tool)) return action;
    }
    return PermAction::ask;
  };
  EXPECT_EQ(decide("browser_click"), PermAction::allow);
  EXPECT_EQ(decide("browser_eval"), PermAction::ask);
  EXPECT_EQ(decide("bash"), PermAction::deny);
  ASSERT_EQ(policy.defaults.size(), 3u);
  EXPECT_EQ(policy.defaults[0].first, "browser_click");
  EXPECT_EQ(policy.defaults[2].first, "*");
}

TEST(Permissions, ActionWordsAndRules) {
  EXPECT_EQ(permissions::parse_action(" Deny "), PermAction::deny);
  EXPECT_EQ(permissions::parse_action("block"), std::nullopt);
  PermissionsCfg cfg;
  // Action words are trimmed and lower-cased, so `Deny ` becomes `deny`. The unknown word `block`
  // does not drop its rule; the rule is kept and asks.
  cfg.rules = {{"*", "secret*", "Deny "}, {"bash", "rm *", "block"}, {"write", "*.md", "allow"}};
  auto policy = permissions::compile_policy(cfg);
  EXPECT_EQ(policy.rules[0].action, "deny");
  EXPECT_EQ(policy.rules[1].action, "ask");
  // A rule for `*` also covers outside servers' tools.
  EXPECT_TRUE(permissions::tool_matches(policy.rules[0].tool, "mcp__srv__tool"));
  // rules_for_tool: rules whose glob matches `read` or the tool.
  auto for_bash = permissions::rules_for_tool(policy, "bash");
  // The `*` rule and the `bash` rule apply, in written order, and the `write` rule is left out.
  // For `write` the same happens with the `bash` rule.
  ASSERT_EQ(for_bash.size(), 2u);
  EXPECT_EQ(for_bash[1].second, PermAction::ask);
  auto for_write = permissions::rules_for_tool(policy, "write");
  ASSERT_EQ(for_write.size(), 2u);
  EXPECT_EQ(for_write[1].first, "*.md");
}

TEST(Permissions, PatternMatchingCaseRules) {
  // The last argument marks a path, which makes the comparison ignore case; commands are compared
  // exactly, so `Git` does not match `git`.
  EXPECT_TRUE(permissions::pattern_matches("C:\\Work\\*.env", "c:\\work\\app\\.env", true));
  EXPECT_FALSE(permissions::pattern_matches("Git push*", "git push origin", false));
  EXPECT_TRUE(permissions::pattern_matches("npm *", "npm run build", false));
  EXPECT_TRUE(permissions::path_tool("grep"));
  EXPECT_FALSE(permissions::path_tool("bash"));
}

TEST(Permissions, GlobTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool path;
    bool want;
  };
  const Case cases[] = {
      {"", "", false, true},           {"", "a", false, false},
      {"*", "", false, true},          {"*", "any/thing", false, true},
      {"abc", "abc", false, true},     {"abc", "abd", false, false},
      {"a?c", "abc", false, true},     {"a?c", "a/c", false, true},
      {"a?c", "a/c", true, false},     {"src/*.rs", "src/main.rs", true, true},
      {"src/*.rs", "src/a/main.rs", true, false}, {"src/**/*.rs", "src/main.rs", true, true},
      {"src/**/*.rs", "src/a/main.rs", true, true}, {"**/*.md", "README.md", true, true},
      {"**/*.md", "docs/a/b.md", true, true}, {"a/***/b", "a/x/y/b", true, true},
      {"a/***/b", "a/b", true, true},  {"a*/b", "ab/b", true, true},
      {"a*/b", "a/x/b", true, false},  {"é?", "éü", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, c.path), c.want) << c.pattern << " vs " << c.text << " path=" << c.path;
  }
}

// A naive backtracking matcher of plain mode, the oracle for the DP.
bool naive(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    // The bound includes the full length so that the star can take anything from nothing to all of
    // the text. For `*b` against `ab`, taking nothing fails and taking one character succeeds.
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (naive(p.substr(1), t.substr(i))) return true;
    }
    return false;
  }
  // This has to come after the star case, because a star can still match when no text is left.
  if (t.empty()) return false;
  if (p[0] == '?' || p[0] == t[0]) return naive(p.substr(1), t.substr(1));
  return false;
}

TEST(Permissions, GlobAgreesWithNaiveMatcherOnSmallInputs) {
  std::mt19937 rng(12345);
  const char alphabet[] = "ab*?/";
  for (int n = 0; n < 20000; ++n) {
    std::string p, t;
    // Patterns have up to 5 characters and texts up to 6. The recursive matcher tries each split
    // for each star, so its cost climbs steeply with longer input.
    const int pl = static_cast<int>(rng() % 6), tl = static_cast<int>(rng() % 7);
    // The remainder is taken by 5 and not by the array size, which would include the terminating
    // NUL.
    for (int i = 0; i < pl; ++i) p.push_back(alphabet[rng() % 5]);
    for (int i = 0; i < tl; ++i) t.push_back("ab/"[rng() % 3]);
    ASSERT_EQ(glob_match(p, t, false), naive(p, t)) << "pattern '" << p << "' text '" << t << "'";
  }
}

// The merged matcher answers as the patterns one by one would, in both
// modes, across the token boundaries that differ between patterns ("*"
// runs, "**/", "?").
TEST(GlobSet, AgreesWithEachPatternOnRandomSets) {
  std::mt19937 rng(4242);
  const char alphabet[] = "ab*?/";
  for (int n = 0; n < 4000; ++n) {
    std::vector<std::string> patterns(1 + rng() % 5);
    for (auto& p : patterns) {
      const int pl = static_cast<int>(rng() % 7);
      for (int i = 0; i < pl; ++i) p.push_back(alphabet[rng() % 5]);
    }
    const bool path = rng() % 2 == 0;
    // One set answers eight texts, so a result that depended on an earlier call would show as a
    // mismatch.
    const permissions::GlobSet set(patterns, path);
    for (int k = 0; k < 8; ++k) {
      std::string t;
      const int tl = static_cast<int>(rng() % 8);
      for (int i = 0; i < tl; ++i) t.push_back("ab/"[rng() % 3]);
      bool want = false;
      for (const auto& p : patterns) want = want || glob_match(p, t, path);
      ASSERT_EQ(set.matches(t), want) << "text '" << t << "' path=" << path << " first pattern '" << patterns[0]
                                      << "' of " << patterns.size();
    }
  }
  // A set without patterns matches nothing, not even empty text, whereas a set holding the empty
  // pattern matches exactly that.
  EXPECT_FALSE(permissions::GlobSet({}, true).matches(""));
  EXPECT_TRUE(permissions::GlobSet({""}, true).matches(""));
  EXPECT_TRUE(permissions::GlobSet({"é?/*"}, true).matches("éü/x"));
}

// The patterns of many brace groups share their states: the automaton grows
// with the groups, not with the patterns they multiply into.
TEST(GlobSet, ExpansionsShareTheirStates) {
  // Starting from one empty string, each of the 13 rounds doubles the list by appending both
  // alternatives, which gives 2^13 = 8192 patterns.
  std::vector<std::string> patterns{""};
  for (int g = 0; g < 13; ++g) {
    std::vector<std::string> next;
    for (const auto& p : patterns)
      for (const char* alt : {"src/*", "lib/**/"}) next.push_back(p + alt);
    patterns = std::move(next);
  }
  ASSERT_EQ(patterns.size(), 8192u);
  // The braces are ordinary characters at this level, so the pattern needs a literal `{txt}` in
  // the text.
  for (auto& p : patterns) p += "*.{txt}";
  const permissions::GlobSet set(patterns, true);
  // Each pattern has over 65 characters, so keeping them apart would take more than half a million
  // states.
  EXPECT_LT(set.state_count(), 200u);
  std::string deep;
  for (int g = 0; g < 13; ++g) deep += g % 3 ? "src/x" : "lib/a/b/";
  const std::string texts[] = {deep + "n.{txt}", deep + "n.txt", deep + "a/n.{txt}", "src/x/n.{txt}", ""};
  for (const auto& t : texts) {
    bool want = false;
    for (const auto& p : patterns) want = want || glob_match(p, t, true);
    EXPECT_EQ(set.matches(t), want) << t;
  }
  // The loop would also pass if both matchers refused all the texts, so one real match is
  // required.
  EXPECT_TRUE(set.matches(texts[0]));
}

TEST(Permissions, ManyStarsStayFast) {
  // Trying each split for 2000 stars would never finish in practice. The second check is the
  // harder one: the text has no `b`, so the matcher must rule out all the possibilities.
  const std::string p(2000, '*');
  const std::string t(2000, 'a');
  EXPECT_TRUE(glob_match(p + "b", t + "b", false));
  EXPECT_FALSE(glob_match(p + "b", t, true));
}

TEST(Permissions, SubjectOfCall) {
  const std::filesystem::path root = std::filesystem::temp_directory_path();
  const auto j = [](const char* s) { return json::parse(s); };
  EXPECT_EQ(permissions::subject_of_call(root, "bash", j(R"({"command":"ls -l"})")), "ls -l");
  // A call without a command gives an empty subject, while `list` without a path below gives `.`.
  EXPECT_EQ(permissions::subject_of_call(root, "bash", j(R"({"job":"job1"})")), "");
  EXPECT_EQ(permissions::subject_of_call(root, "read", j(R"({"path":"a/b.txt"})")), "a/b.txt");
  EXPECT_EQ(permissions::subject_of_call(root, "list", j("{}")), ".");
  // A query that is not blank wins over the address and keeps its spaces; a blank one is passed
  // over and the address is used.
  EXPECT_EQ(permissions::subject_of_call(root, "webfetch", j(R"({"query":"  rust  ","url":"http://x"})")),
            "search:   rust  ");
  EXPECT_EQ(permissions::subject_of_call(root, "webfetch", j(R"({"query":"  ","url":"http://x"})")), "http://x");
  EXPECT_EQ(permissions::subject_of_call(root, "browser_navigate", j(R"({"url":"http://y"})")), "http://y");
  // Other tools use their whole arguments as JSON text. Keys come out sorted, so the order in
  // which they were sent does not change the subject.
  EXPECT_EQ(permissions::subject_of_call(root, "mcp__s__t", j(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace tarnwick
