// The verification chain wired into the run pipeline through its hooks: one
// message whose turn breaks the project's check ends with a fix round that
// repairs it, a final-check PASS and the code review, every step in a note.
#include <gtest/gtest.h>

#include "agents/verify_hooks.h"
#include "engine/run.h"
#include "verify_support.h"

namespace tarnwick::server::verify {
namespace {

using fake_llm::Rule;
using fake_llm::text_response;
using fake_llm::tool_response;

// `-x` makes grep match whole lines, so "good\n" passes in silence, while "bad\n", or no file at
// all, takes the branch that prints the FAILED line and exits with 1. The expected notes quote
// this command word for word.
constexpr const char* kCheck = "grep -qx good f.txt || { echo 'FAILED: f.txt is not good'; exit 1; }";

class VerifyPipeline : public VerifyCore {};

TEST_F(VerifyPipeline, AMessageEndsCheckedFixedAndProven) {
  // These settings have to come before `start()`, which builds the core from `cfg_`.
  cfg_.agent.sharpen = true;
  cfg_.agent.verify_command = kCheck;
  start();
  // The hooks are filled first and then moved into the core, so `hooks` is spent after the
  // install. This has to follow `start()`, because `core_` is null until then.
  run::PipelineHooks hooks;
  fill_verify_hooks(hooks);
  run::install_pipeline(core_, std::move(hooks));
  put("f.txt", "good\n");

  auto write = [](const char* text) {
    return tool_response("write", json{{"path", "f.txt"}, {"content", text}}.dump());
  };
  // `times = 1` lets each rule answer a single request, so a step that asks the model once more
  // than planned finds no rule left for it.
  auto once = [](fake_llm::Match m, fake_llm::Response r) { return Rule{.match = m, .response = r, .times = 1}; };
  // The spec request quotes the user's text, so it also fits the "into the file f.txt" rules; it
  // is told apart by its system prompt. Its single DONE WHEN line is the "1 item(s)" of the
  // final-check notes.
  llm_.add_rule(once({.system = "You turn a request to a coding agent"},
                     text_response("KIND: task\nGOAL: rewrite f.txt\nOUTPUT: f.txt\nDONE WHEN:\n- f.txt says good\n")));
  llm_.add_rule(once({.last_user = "[verify]"}, write("good\n")));
  llm_.add_rule(once({.last_user = "[verify]"}, text_response("Put good back into f.txt.")));
  llm_.add_rule(once({.last_user = "[final check]"}, tool_response("read", R"({"path":"f.txt"})")));
  llm_.add_rule(once({.last_user = "[final check]"}, text_response("PASS: f.txt says good — read it")));
  llm_.add_rule(once({.last_user = "Review the current uncommitted changes"}, text_response("No findings.")));
  // The turn overwrites the good file with "bad\n", which is what makes the first run of the check
  // fail.
  llm_.add_rule(once({.last_user = "into the file f.txt"}, write("bad\n")));
  llm_.add_rule(once({.last_user = "into the file f.txt"}, text_response("Rewrote it.")));

  const auto outcome = run::run_message(*core_, session_, "please write a new line into the file f.txt", util::AbortFlag());
  EXPECT_TRUE(outcome.ok) << outcome.message.value_or("");
  EXPECT_EQ(file("f.txt"), "good\n");
  for (const std::string& want : {
           fmt::format("[verify] running `{}`…", kCheck),
           fmt::format("[verify] `{}` (exit 1) failed — fix round 1 of 2", kCheck),
           fmt::format("[verify] `{}` passed after 1 fix round(s)", kCheck),
           std::string("final check — proving 1 item(s) with tools…"),
           std::string("final check passed — 1 item(s) proven"),
           std::string("brivane review — checking the change and what it may have broken outside the diff…"),
       })
    EXPECT_TRUE(has_note(want)) << want << "\n" << all_notes();
  // A rule still waiting here would mean that one of the scripted steps never asked the model.
  EXPECT_EQ(llm_.rules_left(), 0u);
}

}  // namespace
}  // namespace tarnwick::server::verify
