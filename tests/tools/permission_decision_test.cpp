/*
 * Checks how a tool call becomes allow, ask or deny. Rules and built-in defaults are compiled into
 * a policy, a first verdict is taken from it together with remembered approvals, and the mode is
 * applied to that verdict last. The later suites test the pieces this rests on for shell commands
 * and addresses: splitting a command into parts, spotting risky forms and spotting addresses that
 * need approval. Most checks are tables whose rows differ in one detail, so neighbouring rows show
 * where a boundary lies.
 */
#include "tools/permission_decision.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tarnwick::permissions {
namespace {

// The built-in defaults stay in place beneath the given rules, so an empty rule list still gives
// real answers: `read` is allowed and `write` asks.
PermissionPolicy policy_with(std::vector<RuleCfg> rules) {
  PermissionsCfg cfg;
  cfg.defaults = config::builtin_permission_defaults();
  cfg.rules = std::move(rules);
  return compile_policy(cfg);
}

using Pairs = std::set<std::pair<std::string, std::string>>;

// Rows fill these fields by position, so reordering them changes what the tables mean. In the rows
// below, mode 2 and the session flag each turn an ask into an allow, while mode 1 asks even where
// a rule allows, unless the call is remembered.
struct Case {
  std::vector<RuleCfg> rules;
  std::string tool, subject;
  std::uint8_t mode = 0;
  bool session_turbo = false;
  Pairs remembered;
  PermAction want;
};

// Runs the two steps in their required order: decide first, then apply the mode to that result.
// The context holds a pointer to the local policy and a callback that refers to the case, so both
// must outlive the two calls.
PermAction verdict(const Case& c) {
  auto policy = policy_with(c.rules);
  DecideContext ctx;
  ctx.policy = &policy;
  ctx.remembered = [&](std::string_view t, std::string_view p) {
    // The lookup is an exact match on tool and subject. A remembered `npm *` is therefore just
    // text here and does not cover `npm test`.
    return c.remembered.count({std::string(t), std::string(p)}) != 0;
  };
  return apply_mode(decide_call(ctx, c.tool, c.subject), c.mode, c.session_turbo, ctx, c.tool, c.subject);
}

RuleCfg rule(std::string tool, std::string pattern, std::string action) {
  RuleCfg r;
  r.tool = std::move(tool);
  r.pattern = std::move(pattern);
  r.action = std::move(action);
  return r;
}

// Deny is the strongest verdict: it holds against a remembered approval, against mode 2 and
// against the session flag. A remembered approval can lift an ask, but it has to name the whole
// command as it was given.
TEST(PermissionDecision, VerdictTable) {
  const auto A = PermAction::allow, Q = PermAction::ask, D = PermAction::deny;
  // With the git rule alone, `git status && npm test` asks, because the second part has no rule
  // that allows it; adding the npm rule allows both parts and so the whole.
  const RuleCfg git = rule("bash", "git *", "allow"), npm = rule("bash", "npm *", "allow");
  // The bare `*` rule allows plain commands but not risky or unsplittable ones, which is why it
  // appears in those rows. A rule that spells out `git -c core.pager=less log` without a wildcard
  // does allow that exact command.
  const RuleCfg any = rule("bash", "*", "allow"), echo = rule("bash", "echo *", "allow");
  const std::vector<Case> cases = {
      // Compound commands: each part must be allowed.
      {{}, "bash", "git status && npm test", 0, false, {}, Q},
      {{git, npm}, "bash", "git status && npm test", 0, false, {}, A},
      {{git}, "bash", "git status && npm test", 0, false, {}, Q},
      {{git}, "bash", "git status && npm test", 0, false, {{"bash", "git status && npm test"}}, A},
      {{git, rule("bash", "rm *", "deny")}, "bash", "git status; rm -rf x", 0, false, {}, D},
      // Risky forms under a wildcard allow.
      {{any}, "bash", "git -c core.pager=less log", 0, false, {}, Q},
      {{any}, "bash", "git log -c", 0, false, {}, A},
      {{any}, "bash", "find . -name x -delete", 0, false, {}, Q},
      {{any}, "bash", "make --exec=x", 0, false, {}, Q},
      {{rule("bash", "git -c core.pager=less log", "allow")}, "bash", "git -c core.pager=less log", 0, false, {}, A},
      {{any}, "bash", "git -c a=b log", 0, false, {{"bash", "git -c a=b log"}}, A},
      // Redirects into files.
      {{echo}, "bash", "echo hi > out.txt", 0, false, {}, Q},
      {{echo}, "bash", "echo hi > /dev/null", 0, false, {}, A},
      {{echo}, "bash", "echo hi 2>&1", 0, false, {}, A},
      {{echo}, "bash", "echo hi > out.txt", 0, false, {{"bash", "echo hi > out.txt"}}, A},
      // Unsplittable commands: never through an allow rule alone.
      {{any}, "bash", "echo $(whoami)", 0, false, {}, Q},
      {{any}, "bash", "cat <<EOF", 0, false, {}, Q},
      {{any}, "bash", "echo `id`", 0, false, {}, Q},
      {{any}, "bash", "(cd x)", 0, false, {}, Q},
      {{any}, "bash", "echo 'open", 0, false, {}, Q},
      {{any}, "bash", "if true; then ls; fi", 0, false, {}, Q},
      {{any}, "bash", "echo $(whoami)", 0, false, {{"bash", "echo $(whoami)"}}, A},
      {{rule("bash", "*whoami*", "deny")}, "bash", "echo $(whoami)", 0, false, {{"bash", "echo $(whoami)"}}, D},
      // Defaults and fallback.
      {{}, "read", "/w/src/a.rs", 0, false, {}, A},
      {{}, "write", "/w/src/a.rs", 0, false, {}, Q},
      {{}, "write", "/w/src/a.rs", 0, false, {{"write", "/w/src/a.rs"}}, A},
      {{}, "mcp__x__y", "{}", 0, false, {}, Q},
      {{}, "webfetch", "https://example.com/a", 0, false, {}, A},
      {{}, "webfetch", "https://example.com/a?q=1", 0, false, {}, Q},
      {{}, "webfetch", "http://localhost:3000/?q=1", 0, false, {}, A},
      // Ask rules honour the remembered (tool, subject), never the rule's own glob pair.
      {{rule("bash", "npm *", "ask")}, "bash", "npm test", 0, false, {{"bash", "npm test"}}, A},
      {{rule("bash", "npm *", "ask")}, "bash", "npm test", 0, false, {{"bash", "npm *"}}, Q},
      // Modes.
      {{rule("bash", "rm *", "deny")}, "bash", "rm -rf /", 2, false, {}, D},
      {{rule("bash", "rm *", "deny")}, "bash", "rm -rf /", 0, true, {}, D},
      {{}, "bash", "make", 2, false, {}, A},
      {{}, "bash", "make", 0, true, {}, A},
      {{git}, "bash", "git log", 1, false, {}, Q},
      {{git}, "bash", "git log", 1, false, {{"bash", "git log"}}, A},
      {{}, "bash", "make", 1, false, {}, Q},
      {{rule("*", "*", "deny")}, "mcp__srv__tool", "{}", 0, false, {}, D},
  };
  for (const auto& c : cases) {
    // The mode is an 8-bit integer, which a stream would print as a character, hence the
    // conversion.
    EXPECT_EQ(verdict(c), c.want) << c.tool << " `" << c.subject << "` mode " << int(c.mode);
  }
}

TEST(PermissionDecision, KeysNameTheDecidingRule) {
  auto policy = policy_with({rule("bash", "git *", "allow")});
  // When a rule decides, the key is its tool and pattern; when no rule does, it is the tool and
  // subject. A compound command that ends in ask is keyed by its full text, not by the part that
  // caused it.
  EXPECT_EQ(decide(policy, "bash", "git log"), (PermDecision{PermAction::allow, "bash:git *"}));
  EXPECT_EQ(decide(policy, "write", "a.txt"), (PermDecision{PermAction::ask, "write:a.txt"}));
  EXPECT_EQ(check_call(policy, "bash", "git log && ls").key, "bash:git log && ls");
  EXPECT_EQ(decide_single(policy, "https://x.org/?a=b").action, PermAction::ask);
  EXPECT_EQ(decide_bash(policy, "git status").action, PermAction::allow);
}

TEST(PermissionDecision, PathRulesMatchRelativeAndAbsoluteForms) {
  const std::filesystem::path ws = "/work/Proj";
  auto policy = policy_with({rule("read", "secrets/*", "deny"), rule("write", "src/*", "allow"),
                             rule("edit", "/work/proj/lib/*", "allow")});
  DecideContext ctx;
  ctx.policy = &policy;
  ctx.workspace = ws;
  EXPECT_EQ(decide_call(ctx, "read", "/work/Proj/secrets/key.pem"), PermAction::deny);
  EXPECT_EQ(decide_call(ctx, "read", "secrets/key.pem"), PermAction::deny);
  EXPECT_EQ(decide_call(ctx, "read", "/work/Proj/SECRETS/Key.pem"), PermAction::deny);
  // No rule covers this path, so the default for `read` answers; the `write` to `other/main.rs`
  // below falls through to ask in the same way.
  EXPECT_EQ(decide_call(ctx, "read", "/work/Proj/docs/a.md"), PermAction::allow);
  EXPECT_EQ(decide_call(ctx, "write", "/work/Proj/src/main.rs"), PermAction::allow);
  EXPECT_EQ(decide_call(ctx, "write", "/work/Proj/other/main.rs"), PermAction::ask);
  EXPECT_EQ(decide_call(ctx, "edit", "/work/Proj/lib/x.c"), PermAction::allow);
  // Outside the workspace the relative form is the path as given.
  EXPECT_TRUE(path_rule_matches("/etc/*", "/etc/passwd", ws));
  // The pattern has to match from the start of the path, so a `secrets` folder deeper inside an
  // unrelated tree does not count.
  EXPECT_FALSE(path_rule_matches("secrets/*", "/elsewhere/secrets/a", ws));
  // The star crosses slashes here, so a pattern without a folder reaches files at any depth.
  EXPECT_TRUE(path_rule_matches("*.env", "/work/Proj/app/.env", ws));
}

TEST(SplitCommand, PartsAndRedirects) {
  struct Row {
    std::string command;
    std::vector<CommandPart> want;
  };
  // The flag says whether the part redirects output into a file. Targets are compared whole, so
  // `/dev/null2` counts as a file; `2>&1` and `>&-` concern descriptors and do not, but `>& log`
  // does. Separators inside quotes or after a backslash stay part of the text, parts keep their
  // quoting but lose outer spaces, and empty parts vanish: `ls;;` gives one part.
  const std::vector<Row> rows = {
      {"", {}},
      {"   ", {}},
      {"git status && npm test", {{"git status", false}, {"npm test", false}}},
      {"a || b | c |& d ; e & f\ng\rh", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {"h"}}},
      {"echo hi > out.txt", {{"echo hi > out.txt", true}}},
      {"echo hi >> out.txt", {{"echo hi >> out.txt", true}}},
      {"echo hi >/dev/null", {{"echo hi >/dev/null", false}}},
      {"echo hi > /dev/null2", {{"echo hi > /dev/null2", true}}},
      {"make 2>&1 | tee log", {{"make 2>&1", false}, {"tee log", false}}},
      {"make >&- ", {{"make >&-", false}}},
      {"make &> log", {{"make &> log", true}}},
      {"make >& log", {{"make >& log", true}}},
      {"echo 'a && b' \"c; d\"", {{"echo 'a && b' \"c; d\"", false}}},
      {"echo \"a \\\" b\" && ls", {{"echo \"a \\\" b\"", false}, {"ls", false}}},
      {"echo a\\;b", {{"echo a\\;b", false}}},
      {"echo $HOME", {{"echo $HOME", false}}},
      {"cat < in.txt", {{"cat < in.txt", false}}},
      {"ls;;", {{"ls"}}},
      {"Timeout 5 ls", {{"Timeout 5 ls"}}},
  };
  for (const auto& r : rows) {
    auto got = split_command(r.command);
    // An empty command passes this check: it gives an empty list, which is a different answer from
    // giving up.
    ASSERT_TRUE(got.has_value()) << r.command;
    EXPECT_EQ(*got, r.want) << r.command;
  }
}

TEST(SplitCommand, GivesUp) {
  // The splitter returns none when it cannot tell what would run, and the verdict table shows that
  // such commands ask even under `*`. Double quotes do not hide a substitution, keywords count
  // without regard to case and also at the start of a later part (`ls; Case x in`), and `${HOME}`
  // is refused although `$HOME` splits normally.
  for (std::string_view c :
       {"echo $(id)", "echo \"$(id)\"", "echo `id`", "echo \"`id`\"", "echo $'x'", "(ls)", "ls )", "{ ls; }",
        "echo ${HOME}", "cat <<EOF", "echo >| f", "echo 'open", "echo \"open", "echo x\\", "if true; then ls; fi",
        "ls && while true", "for x in a; do :; done", "! ls", "time ls", "function f", "ls; Case x in", "coproc x",
        "ls\nelse"}) {
    EXPECT_FALSE(split_command(c).has_value()) << c;
  }
}

TEST(SplitCommand, FuzzNeverCrashesNorGivesEmptyParts) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(12345);
  // The characters are mostly shell syntax, so short strings often hit quotes, redirects and
  // separators left half open.
  const std::string alphabet = "ab $(){}`'\"\\;&|<>\n\r\t-/0129!%^";
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      if (rng() % 17 == 0)
        s += static_cast<char>(0x80 + rng() % 0x80);  // stray bytes
      else
        s += alphabet[rng() % alphabet.size()];
    }
    (void)risky_command(s);
    (void)url_needs_approval("browser_navigate", s);
    auto parts = split_command(s);
    // Giving up is a valid answer for random text; the checks below apply to the parts that do
    // come back.
    if (!parts) continue;
    for (const auto& p : *parts) {
      EXPECT_FALSE(p.text.empty()) << s;
      EXPECT_EQ(p.text.front() == ' ' || p.text.back() == ' ', false) << s;
    }
  }
}

TEST(RiskyCommand, Forms) {
  struct Row {
    std::string_view command;
    bool risky;
  };
  // The program is recognised after removing quotes, folder and `.exe`, so `/usr/bin/git`,
  // `git.exe` and a quoted `git` behave alike. Position matters for git: `-c` before the
  // sub-command is risky, after `log` it is not. Long options must match whole or up to `=`, so
  // `--exec` and `--exec=x` count but `--executable` does not. Other flags belong to one program:
  // `-delete` counts for `find` and not for `ls`.
  for (const Row& r : std::vector<Row>{
           {"", false},
           {"git status", false},
           {"git -c core.pager=less log", true},
           {"git log -c", false},
           {"/usr/bin/git -ccore.x=y status", true},
           {"git.exe -c x=y log", true},
           {"git -C /tmp status", false},
           {"git -C -c status", true},  // every "-c..." word before the sub-command counts, even -C's value
           {"git --config-env=a=B log", true},
           {"git --exec-path=/x log", true},
           {"git log --exec-path", false},
           {"git fetch --upload-pack=x", true},
           {"git push --receive-pack y", true},
           {"git rebase -x 'make'", true},
           {"git log -x", false},
           {"make --exec=x", true},
           {"make --exec", true},
           {"make --executable", false},
           {"find . -name x -delete", true},
           {"find . -exec rm {} ;", true},
           {"find . -okdir x", true},
           {"\"git\" '-c' x log", true},
           {"ls -delete", false},
       }) {
    EXPECT_EQ(risky_command(r.command), r.risky) << r.command;
  }
}

TEST(UrlNeedsApproval, Addresses) {
  struct Row {
    std::string_view tool, subject;
    bool ask;
  };
  for (const Row& r : std::vector<Row>{
           {"webfetch", "https://example.com/docs", false},
           {"webfetch", "https://example.com/docs?x=1", true},
           {"webfetch", "https://example.com/docs?", false},
           {"webfetch", "https://user@example.com/", true},
           {"webfetch", "https://user:pw@example.com/", true},
           {"webfetch", "http://localhost:8080/?token=1", false},
           {"webfetch", "http://127.0.0.1/?a=1", false},
           {"webfetch", "http://127.9.9.9/?a=1", false},
           {"webfetch", "http://[::1]:3000/?a=1", false},
           {"webfetch", "http://app.localhost./?a=1", false},
           {"webfetch", "example.com:8080/?q=1", true},
           {"webfetch", "  example.com/a  ", false},
           {"webfetch", "search: rust ? borrow", false},
           {"webfetch", "ftp://example.com/?a=1", false},
           {"webfetch", "not a url at all ::", false},
           {"bash", "https://example.com/?a=1", false},
           {"browser_navigate", "https://example.com/?a=1", true},
           {"browser_navigate", "http://192.168.1.1/", true},
           {"browser_navigate", "http://10.0.0.1:8080/admin", true},
           {"browser_navigate", "http://169.254.169.254/latest", true},
           {"browser_navigate", "http://100.64.0.1/", true},
           {"browser_navigate", "http://0.0.0.0:3000/", true},
           {"browser_navigate", "http://[fe80::1]/", true},
           {"browser_navigate", "http://127.0.0.1:5173/", false},
           {"browser_navigate", "http://8.8.8.8/", false},
           {"browser_navigate", "http://intranet.corp/", false},
           {"webfetch", "http://192.168.1.1/", false},
       }) {
    EXPECT_EQ(url_needs_approval(r.tool, r.subject), r.ask) << r.tool << " " << r.subject;
  }
}

}  // namespace
}  // namespace tarnwick::permissions
