// The pure pieces of the tool-call phase: call keys, the loop guard, the
// mode and role rules, approval details and previews, call subjects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/tool_phase.h"
#include "util/utf8.h"

namespace tarnwick::server::agent_loop {
namespace {

// Object members are sorted in the key, the nested `opts` included, so two parses of the same
// arguments in a different order give one string. Array order carries meaning and is kept, which
// is why [1,2] and [2,1] must give different keys.
TEST(ToolPhaseKey, KeyOrderDoesNotMatter) {
  const json a = json::parse(R"({"path":"a.rs","limit":5,"opts":{"z":1,"a":[2,1]}})");
  const json b = json::parse(R"({"opts":{"a":[2,1],"z":1},"limit":5,"path":"a.rs"})");
  EXPECT_EQ(call_key("read", a), call_key("read", b));
  EXPECT_EQ(call_key("read", a), R"(read {"limit":5,"opts":{"a":[2,1],"z":1},"path":"a.rs"})");
  EXPECT_NE(call_key("read", json::parse(R"({"a":[1,2]})")), call_key("read", json::parse(R"({"a":[2,1]})")));
}

TEST(ToolPhaseGuard, ThirdIdenticalCallIsBlocked) {
  // The guard carries its state from call to call, so the order of these checks matters. The first
  // two identical keys pass with nullopt; from the third on the check returns the length of the
  // run, and a blocked call still counts: 3, then 4.
  LoopGuard g;
  EXPECT_EQ(loop_guard_check(g, "read x"), std::nullopt);
  EXPECT_EQ(loop_guard_check(g, "read x"), std::nullopt);
  EXPECT_EQ(loop_guard_check(g, "read x"), 3u);
  EXPECT_EQ(loop_guard_check(g, "read x"), 4u);
  EXPECT_EQ(loop_guard_check(g, "read y"), std::nullopt);  // resets to 1
  EXPECT_EQ(g.repeats, 1u);
  // The earlier run of `read x` is forgotten once `read y` breaks it, so the count climbs from 1
  // again and blocks only at 3.
  EXPECT_EQ(loop_guard_check(g, "read x"), std::nullopt);
  EXPECT_EQ(loop_guard_check(g, "read x"), std::nullopt);
  EXPECT_EQ(loop_guard_check(g, "read x"), 3u);
  EXPECT_EQ(loop_guard_text("read", 3),
            "loop guard: you asked for `read` with exactly the same arguments 3 times in a row, so it was not run "
            "again. Repeating it gives the same result. Change your approach: use what the earlier results told "
            "you, try different arguments or another tool, or stop and tell the user what blocks you.");
}

TEST(ToolPhaseMode, ModeAndRoleRules) {
  TurnOptions plain;
  // The second argument decides whether `write` may run; `grep` passes even when it is false.
  // `spawn` is refused even when it is true, unless `subagent_tools` is set.
  EXPECT_EQ(mode_block(plain, true, "write"), std::nullopt);
  EXPECT_EQ(mode_block(plain, false, "write"), "tool blocked: not allowed in this mode/role");
  EXPECT_EQ(mode_block(plain, false, "grep"), std::nullopt);
  EXPECT_EQ(mode_block(plain, true, "spawn"), "tool blocked: not allowed in this mode/role");
  EXPECT_EQ(mode_block(plain, true, "agent"), "tool blocked: not allowed in this mode/role");
  TurnOptions sub;
  sub.subagent_tools = true;
  EXPECT_EQ(mode_block(sub, true, "spawn"), std::nullopt);
  TurnOptions listed;
  listed.allowed_tools = std::vector<std::string>{"read", "grep"};
  EXPECT_EQ(mode_block(listed, true, "read"), std::nullopt);
  // Names are compared with their case, so `Read` is not on a list that holds `read`. The next
  // check would also fail the mode rule, but the list's message wins.
  EXPECT_EQ(mode_block(listed, true, "Read"), "tool blocked: this run can only call these tools: read, grep");
  EXPECT_EQ(mode_block(listed, false, "write"), "tool blocked: this run can only call these tools: read, grep");
}

TEST(ToolPhaseApproval, DetailsAndJobs) {
  const auto j = [](const char* s) { return json::parse(s); };
  // A job text is built only for `bash` with a string `job` and no `command`. In the other cases,
  // such as the numeric job 3, the subject passed as the third argument comes back unchanged.
  EXPECT_EQ(approval_detail("bash", j(R"({"job":"job3"})"), "subj"), "read job job3");
  EXPECT_EQ(approval_detail("bash", j(R"({"job":"x","stop":true})"), "subj"), "stop job x");
  EXPECT_EQ(approval_detail("bash", j(R"({"job":"x","command":"ls"})"), "ls"), "ls");
  EXPECT_EQ(approval_detail("bash", j(R"({"job":3})"), "subj"), "subj");
  EXPECT_EQ(approval_detail("write", j(R"({"job":"x"})"), "a.rs"), "a.rs");
  EXPECT_TRUE(is_job_only_bash("bash", j(R"({"job":"job3"})")));
  EXPECT_FALSE(is_job_only_bash("bash", j(R"({"job":"job3","command":"ls"})")));
  EXPECT_FALSE(is_job_only_bash("read", j(R"({"job":"job3"})")));
}

TEST(ToolPhaseApproval, WritePreview) {
  std::string content;
  // The content ends in a newline, yet the header must say 100 lines, not 101: the final newline
  // does not open an empty line.
  for (int i = 1; i <= 100; ++i) content += fmt::format("l{}\n", i);
  const std::string p = approval_preview("write", json{{"path", "a.txt"}, {"content", content}});
  std::string expected = fmt::format("write a.txt — 100 line(s), {} byte(s)\n", content.size());
  for (int i = 1; i <= 40; ++i) expected += fmt::format("+ l{}\n", i);
  // 40 of the 100 lines are shown, which leaves 60 for the closing count.
  expected += "  … 60 more line(s)\n";
  EXPECT_EQ(p, expected);
  EXPECT_EQ(approval_preview("read", json{{"path", "a.txt"}}), "");
}

TEST(ToolPhaseApproval, EditPreview) {
  EXPECT_EQ(approval_preview("edit", json{{"path", "a.rs"}, {"old_str", "x\ny"}, {"new_str", "z"}, {"replace_all", true}}),
            "edit a.rs (every match)\n- x\n- y\n+ z\n");
  // With 12 changes each side shows max(2, 20 / 12) = 2 lines.
  json edits = json::array();
  // Three old lines against a limit of 2 leave "1 more line(s)", while the single new line fits. A
  // filled `edits` list also makes the top-level `old_str` irrelevant.
  for (int i = 0; i < 12; ++i) edits.push_back({{"old_str", "a\nb\nc"}, {"new_str", "d"}});
  const std::string p = approval_preview("edit", json{{"path", "m.rs"}, {"edits", edits}, {"old_str", "ignored"}});
  EXPECT_EQ(p.substr(0, p.find("@@ change 2")),
            "edit m.rs\n\n@@ change 1 of 12\n- a\n- b\n  … 1 more line(s)\n+ d\n\n");
  // Missing texts count as empty; an empty list falls back to the pair.
  EXPECT_EQ(approval_preview("edit", json{{"path", "m.rs"}, {"edits", json::array()}, {"new_str", "n"}}),
            "edit m.rs\n+ n\n");
}

TEST(ToolPhaseApproval, LongPreviewIsCutOnACharacterBoundary) {
  // Lines of 100 three-byte characters: byte 4000 falls inside one of them.
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\u2014";
  std::string content;
  for (int i = 0; i < 40; ++i) content += line + "\n";
  const std::string p = approval_preview("write", json{{"path", "a.txt"}, {"content", content}});
  const std::string tail = "\n… (preview cut)";
  ASSERT_GT(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
  const std::string body = p.substr(0, p.size() - tail.size());
  EXPECT_EQ(body.size(), 3998u);
  EXPECT_TRUE(util::utf8::is_valid(body));
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
