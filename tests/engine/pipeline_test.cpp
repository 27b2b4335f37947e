// The run pipeline's pure pieces: the turbo transcript rules, the request
// texts it adds to a turn, the conditional registration of a follow-up, and
// the log line of a stage whose pool task failed.
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/core_log.h"
#include "engine/core_state.h"
#include "engine/pipeline.h"
#include "temp_dir.h"

namespace tarnwick::server::run {
namespace {

// Drives the pipeline's helpers directly, with no model and no HTTP server. Hand-built transcripts
// go through the turbo functions, a filled Spec goes through the request text, and a registry is
// taken through register, replace and abort. The last test runs one stage with a hook that throws
// and reads back what was logged; it points the shared log path at its own folder and must reset
// it afterwards. The transcript builder adds no part for empty text, so a message with only a tool
// call holds exactly one part.
db::Message msg(std::string role, std::string text, bool tool_call = false) {
  db::Message m;
  m.role = std::move(role);
  if (!text.empty()) m.parts.push_back(db::Part::text(std::move(text)));
  if (tool_call) m.parts.push_back(db::Part::tool_call("c1", "bash", ordered_json::object()));
  return m;
}

TEST(TurboTranscript, RoundsCountBackToTheLastRealUserMessage) {
  const std::vector<db::Message> ms = {
      msg("user", "TURBO-CONTINUE: old round"),  // before the real message: not counted
      msg("user", "build the app"),
      msg("assistant", "", true),
      msg("user", "TURBO-CONTINUE: you have full access"),
      msg("assistant", "ok"),
      msg("user", "[verify] the checks failed"),
      msg("user", "Review the current uncommitted changes"),
      msg("user", "TURBO-CONTINUE: again"),
      msg("assistant", "done"),
  };
  // Counting starts after "build the app", the last user message that is not one of the pipeline's
  // own texts, and finds two rounds. The [verify] note and the review request stand between those
  // rounds: if either passed for a real message, the count would restart there and give 1.
  EXPECT_EQ(turbo_rounds(ms), 2u);
  EXPECT_EQ(turbo_rounds({msg("user", "hi")}), 0u);
  EXPECT_EQ(turbo_rounds({}), 0u);
}

TEST(TurboTranscript, ModelSaysDoneOnlyWithoutToolCallsOrRealMessagesAfterTheNewestRound) {
  struct Case {
    std::string name;
    std::vector<db::Message> ms;
    bool done;
  };
  // Only what follows the newest marker decides. In the last case the tool call belongs to round
  // a, so round b still ends as done. The first case has a plain answer but no marker, and that
  // alone makes it false. Notes starting with [app] or [verify] have the user role, yet they do
  // not count as a real message.
  const std::vector<Case> cases = {
      {"no round yet", {msg("user", "go"), msg("assistant", "ok")}, false},
      {"plain answer", {msg("user", "go"), msg("user", "TURBO-CONTINUE: x"), msg("assistant", "all done")}, true},
      {"app and verify notes only",
       {msg("user", "TURBO-CONTINUE: x"), msg("user", "[app] note"), msg("user", "[verify] re-run"),
        msg("assistant", "fine")},
       true},
      {"a tool call", {msg("user", "TURBO-CONTINUE: x"), msg("assistant", "", true), msg("assistant", "done")}, false},
      {"a real message", {msg("user", "TURBO-CONTINUE: x"), msg("user", "also fix y"), msg("assistant", "ok")}, false},
      {"an older round with calls, a newer one without",
       {msg("user", "TURBO-CONTINUE: a"), msg("assistant", "", true), msg("user", "TURBO-CONTINUE: b"),
        msg("assistant", "ok")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_says_done(c.ms), c.done);
  }
}

TEST(TurboTranscript, AskUserInTheNewestReplyOnly) {
  auto ask = msg("assistant", "");
  ask.parts.push_back(db::Part::tool_call("c", "ask_user", ordered_json::object()));
  // The tool result after the question does not hide it, because the newest assistant message is
  // still the one that asked. In the next check a later assistant reply exists, so the old
  // question no longer counts.
  EXPECT_TRUE(last_reply_asks_user({msg("user", "go"), ask, msg("tool", "answer")}));
  EXPECT_FALSE(last_reply_asks_user({ask, msg("user", "ok"), msg("assistant", "fine")}));
  EXPECT_FALSE(last_reply_asks_user({msg("user", "go")}));
}

TEST(PipelineTexts, WorkSpecRequestNamesGoalAndSkills) {
  Spec s;
  s.goal = "a landing page";
  s.output = "index.html";
  s.done_when = {"index.html opens"};
  const std::string without = work_spec_request_text(s);
  // With no skills set, the text must not carry this heading, and the sentence about reading
  // skills is left out between "build to this spec." and "Before you finish".
  EXPECT_EQ(without.find("**Spec**"), std::string::npos);
  EXPECT_NE(without.find("made before work started):\nGoal: a landing page\n"), std::string::npos) << without;
  EXPECT_NE(without.find("Otherwise build to this spec. Before you finish, prove every done-when item"),
            std::string::npos);
  // The same Spec is reused, so the skills are the only difference. Each name becomes a path, web
  // giving `.tarnwick/skills/web/SKILL.md`, and "Before you finish" now starts on a new line
  // instead of following a space.
  s.skills = {"web", "css"};
  const std::string with = work_spec_request_text(s);
  EXPECT_NE(with.find("Otherwise build to this spec. First read these skills and follow their method: "
                      "`.tarnwick/skills/web/SKILL.md`, `.tarnwick/skills/css/SKILL.md`.\nBefore you finish"),
            std::string::npos)
      << with;
}

TEST(PipelineTexts, ExtraTextAndCollapsing) {
  std::optional<std::string> extra;
  // The optional starts without a value, so the first call must set the text with no separator in
  // front; only the second call adds the blank line.
  append_extra(extra, "one");
  append_extra(extra, "two");
  EXPECT_EQ(extra, "one\n\ntwo");
  // The no-break space counts as white space too, and runs at both ends are dropped rather than
  // reduced to one space.
  EXPECT_EQ(collapse_white_space("  fix \t the\n\n bug\u00a0now  "), "fix the bug now");
  // The compared prefix is 36 characters long. It has to begin with the marker that the transcript
  // rules look for, or the follow-up would be taken for a real user message and reset the round
  // count.
  EXPECT_EQ(turbo_follow_up_text({"a (todo_1)", "b (todo_2)"}).substr(0, 36), "TURBO-CONTINUE: you have full access");
  EXPECT_NE(turbo_follow_up_text({"a (todo_1)", "b (todo_2)"}).find("Open todos: a (todo_1); b (todo_2). One"),
            std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(turbo_stall_note(2, {"a (t1)"}).rfind("turbo: stopping — the last 2 rounds changed", 0), 0u);
}

TEST(RunRegistryFollowUp, RegistersOnlyWhileTheRunIsCurrentAndNotStopped) {
  RunRegistry reg;
  const auto first = reg.register_run("s");
  // The caller passes the token of the run it is finishing. The new run is registered only if that
  // token is still the session's current one.
  auto next = reg.register_if_current("s", first);
  ASSERT_TRUE(next);
  EXPECT_TRUE(first.aborted());  // the finishing run is replaced like any other
  EXPECT_TRUE(reg.superseded(first));
  EXPECT_EQ(*reg.lookup("s"), *next);

  // A newer message got there first: the older run cannot continue.
  const auto user = reg.register_run("s");
  // The refused call must also leave the registry as it was: the run of the newer message stays
  // current, as the next check shows.
  EXPECT_FALSE(reg.register_if_current("s", *next));
  EXPECT_EQ(*reg.lookup("s"), user);

  // Stop pressed: the flag is set, no follow-up.
  reg.abort("s");
  EXPECT_FALSE(reg.register_if_current("s", user));
  // No run was registered under this session id, so there is nothing to continue.
  EXPECT_FALSE(reg.register_if_current("other", user));
}

// A snapshot hook that throws on the pool leaves the stage without effect;
// its log line keeps the fixed context and adds the exception's reason.
TEST(SnapshotStage, AThrowingHookLogsItsReason) {
  tarnwick::testsupport::TempDir tmp;
  const auto log_file = tmp.path() / "core.log";
  // Set before the stage runs, so that its line lands in the temporary folder. The path is
  // captured by value because the source may be called later.
  corelog::set_path_source([log_file] { return log_file; });
  auto core = new_core_state(Config{});
  auto env = std::make_shared<PipelineEnv>();
  env->hooks.take_snapshot = [](const std::filesystem::path&, const std::filesystem::path&,
                                gitsnap::PendingSnapshot*) -> Result<void> { throw std::runtime_error("disk on fire"); };
  PipelineState st;
  st.env = env;
  st.root = tmp.path();
  stage_snapshot(*core, st);
  // Put back before the temporary folder goes away, so that later log lines are not sent to a path
  // inside it.
  corelog::set_path_source({});
  std::ifstream in(log_file);
  std::string line;
  // Only the first line is read, so the failure has to be the first thing logged here.
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with("] [snapshot] database task failed: disk on fire")) << line;
}

}  // namespace
}  // namespace tarnwick::server::run
