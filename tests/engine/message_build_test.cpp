// Stored histories turned into the exact messages of a chat request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/message_build.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::server::prompt {
namespace {

using db::Message;
using db::Part;
using provider::ChatMsg;

// Compares the chat messages that build_from_stored makes from stored rows with exact expected
// ones, and checks the text cutting and token estimate functions used alongside it. Small builders
// make one stored row each; built() sends a history through build_from_stored and wire() dumps the
// result as JSON, so a table case covers a whole request in one comparison. Tests that look at one
// tool output or only the last message call build_from_stored directly and read the ChatMsg list.
// The tests share no state, so their order does not matter.
Message msg(std::string role, std::vector<Part> parts) {
  Message m;
  m.role = std::move(role);
  m.parts = std::move(parts);
  return m;
}
Message user(std::string t) { return msg("user", {Part::text(std::move(t))}); }
Message said(std::string t) { return msg("assistant", {Part::text(std::move(t))}); }
Message call(std::string id, std::string name, ordered_json input) {
  // An input written as {} at the call site arrives as JSON null, not as an empty object. Without
  // this step the expected arguments string "{}" in the cases below would not be met.
  if (input.is_null()) input = ordered_json::object();
  return msg("assistant", {Part::tool_call(std::move(id), std::move(name), std::move(input))});
}
Message result(std::string id, std::string out, bool err = false) {
  return msg("tool", {Part::tool_result(std::move(id), std::move(out), err)});
}

// ordered_json keeps keys in the order they were inserted, so the expected strings fix the key
// order of a message (role, content, tool_calls) as well as its values.
std::string wire(const std::vector<ChatMsg>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& m : list) arr.push_back(provider::to_json(m));
  return util::json::dump(arr);
}

// A failed build is recorded by EXPECT_TRUE and then yields an empty string, so the caller's
// comparison fails too and a table loop can still go on to its next case.
std::string built(const std::vector<Message>& stored, BuildContext ctx = {}, std::string sys = "S") {
  auto r = build_from_stored(stored, sys, ctx);
  EXPECT_TRUE(r.has_value());
  return r ? wire(*r) : "";
}

// One history and the complete JSON array it must become; the name is printed when the comparison
// fails, since the strings alone are hard to tell apart.
struct Case {
  const char* name;
  std::vector<Message> stored;
  std::string expected;
};

// Calls and results have to come out in pairs. A result whose id belongs to no call, such as c2,
// disappears, and a call without a result gets an invented one, placed directly after the call and
// before the next user message.
TEST(MessageBuild, StoredHistoriesBecomeExactRequestMessages) {
  // The quotes are part of this string, because it is spliced into the expected JSON right after
  // "content": as a finished value.
  const std::string interrupted = R"("[interrupted] this tool call did not finish (the run was stopped); its result is unknown")";
  // The first case needs the raw string delimiter J: its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw literal too early.
  const std::vector<Case> cases = {
      {"empty session gets the summary marker", {},
       R"J([{"role":"system","content":"S"},{"role":"user","content":"(The earlier conversation is summarized above. Continue with the task.)"}])J"},
      {"plain exchange, reasoning dropped",
       {user("hi"), msg("assistant", {Part::reasoning("think"), Part::text("he"), Part::text("llo")})},
       R"([{"role":"system","content":"S"},{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}])"},
      {"call and result",
       {user("go"), call("c1", "bash", {{"command", "ls"}}), result("c1", "out"), result("c2", "stray", true)},
       R"([{"role":"system","content":"S"},{"role":"user","content":"go"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}]},{"role":"tool","content":"out","tool_call_id":"c1"}])"},
      {"error result marked",
       {user("go"), call("c1", "bash", {}), result("c1", "boom", true)},
       R"([{"role":"system","content":"S"},{"role":"user","content":"go"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]},{"role":"tool","content":"[error]\nboom","tool_call_id":"c1"}])"},
      {"interrupted call before the next user message",
       {user("go"), call("c1", "bash", {}), user("again")},
       R"([{"role":"system","content":"S"},{"role":"user","content":"go"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]},{"role":"tool","content":)" +
           interrupted + R"(,"tool_call_id":"c1"},{"role":"user","content":"again"}])"},
      {"open call at the end",
       {user("go"), call("c1", "bash", {})},
       R"([{"role":"system","content":"S"},{"role":"user","content":"go"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]},{"role":"tool","content":)" +
           interrupted + R"(,"tool_call_id":"c1"}])"},
      {"empty assistant turns dropped, users merged",
       {user("a"), msg("assistant", {Part::reasoning("r")}), said(" \n "), user("b")},
       R"([{"role":"system","content":"S"},{"role":"user","content":"a\n\nb"}])"},
      {"leading system row joins the prompt, later one becomes a note that merges",
       {msg("system", {Part::text("SUM")}), user("a"), said("ok"), msg("system", {Part::text("N")}), user("b")},
       R"([{"role":"system","content":"S\n\nSUM"},{"role":"user","content":"a"},{"role":"assistant","content":"ok"},{"role":"user","content":"[system note]\nN\n\nb"}])"},
      {"unknown role ignored", {msg("robot", {Part::text("x")}), user("a")},
       R"([{"role":"system","content":"S"},{"role":"user","content":"a"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(built(c.stored), c.expected) << c.name;
}

// The text of a skill file is replaced by a note after three assistant messages or after a real
// user message, whichever comes first. The path is stored as Skills\X\SKILL.md and the note names
// skills/x/skill.md, so case and backslashes must not matter.
TEST(MessageBuild, SkillFileTextLeftOutOnceFollowed) {
  const std::string note =
      "[app] The skill file skills/x/skill.md was read here and followed in the steps after it. Its text is left out "
      "now to save tokens: read it again if you need its details.";
  // Builds one read of the skill file, then the given number of assistant steps, then optionally a
  // user message, so each way of moving on can be tested alone.
  auto history = [](int assistants_after, bool user_after, std::string tool, std::string out) {
    std::vector<Message> h = {user("go"), call("s", tool, {{"path", "Skills\\X\\SKILL.md"}}), result("s", out)};
    for (int i = 0; i < assistants_after; ++i) h.push_back(said("step"));
    if (user_after) h.push_back(user("more"));
    return h;
  };
  // Returns the first tool message, which is enough because these histories hold a single result.
  // A failed build throws from value() and fails the test.
  auto tool_content = [](const std::vector<Message>& h) {
    const auto r = build_from_stored(h, "S", {}).value();
    for (const auto& m : r)
      if (m.role == "tool") return *m.content;
    return std::string();
  };
  // Two steps after the read keep the text and three replace it, which fixes the limit from both
  // sides.
  EXPECT_EQ(tool_content(history(2, false, "read", "TEXT")), "TEXT");
  EXPECT_EQ(tool_content(history(3, false, "read", "TEXT")), note);
  EXPECT_EQ(tool_content(history(0, true, "read", "TEXT")), note);
  // This row is not flagged as an error; the [error] at the start of its text is enough to keep
  // it, so a failed read is not described as a file that was followed.
  EXPECT_EQ(tool_content(history(3, false, "read", "[error] missing")), "[error] missing");
  EXPECT_EQ(tool_content(history(3, false, "bash", "TEXT")), "TEXT");
  // A program note after the read does not count as the user moving on.
  auto h = history(0, false, "read", "TEXT");
  h.push_back(user("[app] note"));
  EXPECT_EQ(tool_content(h), "TEXT");
}

TEST(MessageBuild, OldToolOutputShortenedNearTheWindow) {
  // Seven results: the newest five stay whole in round 1.
  std::vector<Message> h = {user("go")};
  // Only indexes 0 and 1 are older than the newest five. Index 0 sits exactly on the round 1
  // length of 1500, index 1 is far above it, and index 6 is long but recent, so each rule has its
  // own row.
  const std::vector<std::size_t> sizes = {1500, 9000, 100, 100, 100, 100, 3000};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Every call needs its own id, since results are matched to calls by id.
    const std::string id = fmt::format("c{}", i);
    h.push_back(call(id, "bash", {}));
    h.push_back(result(id, std::string(sizes[i], 'x')));
  }
  // Collects the tool outputs in stored order, so an index into the returned list is also an index
  // into sizes.
  auto contents = [&](std::uint64_t limit) {
    std::vector<std::string> out;
    const auto list = build_from_stored(h, "S", {limit, {}}).value();
    for (const auto& m : list)
      if (m.role == "tool") out.push_back(*m.content);
    return out;
  };
  // No limit known: nothing is cut.
  EXPECT_EQ(contents(0)[1].size(), 9000u);
  // Above 90 % before, below after round 1: the old big output is cut, an
  // output of exactly 1500 and the newest five stay whole.
  const auto after1 = contents(7000);
  EXPECT_EQ(after1[0].size(), 1500u);
  EXPECT_EQ(after1[1], std::string(1500, 'x') + std::string(kShortenedNote));
  EXPECT_EQ(after1[6].size(), 3000u);
  // Below 90 % from the start: nothing is cut.
  EXPECT_EQ(contents(9000)[1].size(), 9000u);
  // A tight limit forces round 2 on every message.
  const auto after2 = contents(3000);
  // Round 2 cuts to 600 and no longer spares the newest five: index 6 is shortened just like index
  // 0, while the outputs of 100 stay as they are because they are already below that length.
  EXPECT_EQ(after2[0], std::string(600, 'x') + std::string(kShortenedNote));
  EXPECT_EQ(after2[6], std::string(600, 'x') + std::string(kShortenedNote));
  EXPECT_EQ(after2[2].size(), 100u);
  // Characters, not bytes.
  std::vector<Message> wide = {user("go")};
  for (int i = 0; i < 6; ++i) {
    wide.push_back(call(fmt::format("w{}", i), "bash", {}));
    std::string t;
    // Only w0 is long: 1500 times a letter of two bytes, so 3000 bytes. Cutting at 600 bytes would
    // leave 300 letters; the expected count of 600 plus the note shows that letters are counted.
    for (int k = 0; k < (i == 0 ? 1500 : 10); ++k) t += "é";
    wide.push_back(result(fmt::format("w{}", i), t));
  }
  const auto wide_list = build_from_stored(wide, "S", {1, {}}).value();
  for (const auto& m : wide_list) {
    if (m.role == "tool" && m.tool_call_id == "w0") {
      EXPECT_EQ(util::utf8::count(*m.content), 600u + util::utf8::count(kShortenedNote));
    }
  }
}

TEST(MessageBuild, TaskReminderAfterThirteenMessages) {
  // The first user message is the task and n assistant messages follow it, so n is the number of
  // messages since the task was given.
  auto with_steps = [](std::size_t n, std::string first) {
    std::vector<Message> h = {user(std::move(first))};
    for (std::size_t i = 0; i < n; ++i) h.push_back(said(fmt::format("s{}", i)));
    return build_from_stored(h, "S", {}).value();
  };
  const std::string task(300, 't');
  // With twelve steps the last message is still the step s11; the thirteenth brings the reminder
  // as a message after it. The quoted task is trimmed first and then cut, so 300 letters between
  // spaces give exactly 240 letters.
  EXPECT_EQ(with_steps(12, fmt::format("  {}", task)).back().content, "s11");
  EXPECT_EQ(with_steps(13, fmt::format("  {}  ", task)).back().content,
            "[app] Reminder of the task you are working on: \"" + std::string(240, 't') +
                "\". Continue it; do not start over.");
  // A first message that starts with [app] comes from the program and is no task, so there is
  // nothing to remind of and s12 stays last.
  EXPECT_EQ(with_steps(13, "[app] only notes").back().content, "s12");
}

TEST(MessageBuild, NoSystemRoleMovesInstructionsToTheEnd) {
  // The leading 0 is the window limit, meaning none is known, so no shortening interferes with
  // these cases.
  const BuildContext dropped{0, provider::SystemRole::dropped};
  // The instructions stay a user message of their own behind "a", although neighbouring user
  // messages from the history are merged. A blank prompt adds no such message.
  EXPECT_EQ(built({user("a")}, dropped),
            R"([{"role":"user","content":"a"},{"role":"user","content":"[app] Instructions for this chat, sent here because this server has no system role:\n\nS"}])");
  EXPECT_EQ(built({user("a")}, dropped, "  "), R"([{"role":"user","content":"a"}])");
  EXPECT_EQ(built({user("a")}, {0, provider::SystemRole::reaches}),
            R"([{"role":"system","content":"S"},{"role":"user","content":"a"}])");
}

// Each message counts the length of its role and content plus 8, and the empty tool list adds the
// 2 of "[]". The sum is divided by 3 and rounded down, so 31 gives 10; the tool result's id adds
// nothing.
TEST(MessageBuild, EstimateCountsRolesContentCallsAndTools) {
  std::vector<ChatMsg> list = {ChatMsg::system("abc"), ChatMsg::tool("id-not-counted", "")};
  // "[]" 2 + (6+3+8) + (4+0+8) = 31 -> 10
  EXPECT_EQ(estimate_tokens(list, {}), 10u);
  // Missing content adds nothing. The call adds its name (4), its arguments (2) and a flat 16,
  // while its id and type are not counted by length.
  ChatMsg a{"assistant", std::nullopt, std::vector<provider::ToolCallReq>{{"x", "function", {"bash", "{}"}}}, {}};
  // 2 + 9 + 8 + 4 + 2 + 16 = 41 -> 13
  EXPECT_EQ(estimate_tokens({a}, {}), 13u);
}

TEST(MessageBuild, PartsToTextAndCutLine) {
  // A line break becomes a space and the limit counts characters. The ellipsis comes on top of the
  // limit: three letters cut at 2 give two letters and the ellipsis.
  EXPECT_EQ(cut_line("a\nb", 3), "a b");
  EXPECT_EQ(cut_line("ééé", 2), "éé…");
  const std::vector<Part> parts = {Part::text("hi\nthere"), Part::reasoning("hmm"),
                                   Part::tool_call("c", "read", {{"path", "a"}}), Part::tool_result("c", "long", true)};
  // The four limits apply to text, reasoning, calls and results in that order. A reasoning limit
  // of 0 leaves reasoning out altogether, and the result limit of 2 cuts "long" to "lo…" inside
  // its brackets.
  EXPECT_EQ(parts_to_text(parts, {4000, 0, 1000, 2}), "hi there [call read {\"path\":\"a\"}] [result err lo…]");
  // The call limit covers the bracketed form from its start: "[call re" is 8 characters, so the
  // closing bracket is lost. The result limit covers only the output, so its brackets stay.
  EXPECT_EQ(parts_to_text(parts, {2, 10, 8, 10}), "hi… ✻ hmm [call re… [result err long]");
}

}  // namespace
}  // namespace tarnwick::server::prompt
