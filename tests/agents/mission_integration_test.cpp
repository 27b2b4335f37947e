// Missions end to end inside one process: a real core (store, tools, agent
// loop, verify chain) against the fake model server, which plays the
// planner, the coordinator and the step workers. Each worker writes the file
// its step names and reports; the coordinator's verdicts come from a queue
// per step.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/core_reads.h"
#include "../engine/test_core.h"
#include "agents/mission_runner.h"
#include "agents/mission_step.h"
#include "agents/mission_store.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/approvals.h"
#include "engine/core_state.h"
#include "mission_support.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick::server::mission_run {
namespace {

namespace fl = fake_llm;
namespace fs = std::filesystem;

// Drives run_mission and checks it from three sides: the closing text it returns, the mission left
// in the store, and the prompts the fake model received. A test changes cfg_ first, because
// start() builds the core from it, and then scripts the plan, verdicts and hooks in world_ before
// calling run(). The responder answers out of that same world_, so a hook can act in the middle of
// a step. The chat and the abort flag outlive a single run, which is how a second run() without a
// goal resumes the mission of the first.
class MissionRun : public ::testing::Test {
 protected:
  // Switches off the optional checks so that a step's report ends with "Checks: none ran". Tests
  // that need the final check or the sharpened goal switch them on before start().
  void SetUp() override {
    cfg_ = config::default_config();
    cfg_.decision.enabled = false;
    cfg_.agent.check_pages = false;
    cfg_.agent.auto_verify = false;
    cfg_.agent.final_check = false;
    cfg_.permissions.approval_timeout_secs = 20;
  }
  // The order matters: the responder is in place before the server takes requests, the server runs
  // before its address goes into the core, and the subscription exists before any run can send a
  // note.
  void start() {
    llm_.set_responder([this](const fl::RequestRecord& rec) { return answer(world_, rec); });
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(cfg_, tmp_.path() / "data", ws(), llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    // Keeps the tests with failing worker calls quick, as they would otherwise sit through the
    // normal pause between retries.
    core_->timings.reply_retry_pause = std::chrono::milliseconds(10);
    rx_ = core_->events.subscribe();
    auto s = db::create_session(core_->db, "mission", std::nullopt);
    ASSERT_TRUE(s);
    chat_ = s->id;
  }
  void TearDown() override { llm_.stop(); }

  fs::path ws() const { return tmp_.path() / "ws"; }
  // A goal starts a new mission; std::nullopt resumes the one stored for this chat.
  Result<std::string> run(std::optional<std::string> goal, bool deep = false) {
    return run_mission(*core_, chat_, goal, deep, abort_);
  }
  // Two layers are opened here: the read can fail, and the chat may have no mission. Either one
  // fails the test but still returns an empty Mission, since a function that returns a value can't
  // use ASSERT.
  Mission stored() {
    auto m = load_mission(core_->db, chat_);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : Mission{};
  }
  // The assistant texts of the mission chat, oldest first.
  std::vector<std::string> assistant_texts() { return ::testsupport::stored_texts(*core_, chat_, "assistant"); }
  std::vector<std::string> notes() { return ::testsupport::collect_notes(rx_, notes_); }
  bool has_note(const std::string& text) { return ::testsupport::has_text(notes(), text); }

  testsupport::TempDir tmp_;
  Config cfg_;
  World world_;
  fl::Script script_;
  // Must stay below script_, which it is built from, and below world_, which its responder reads.
  // Members are destroyed in reverse order, so the server goes first.
  fl::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  util::BroadcastReceiver<ServerEvent> rx_;
  std::vector<std::string> notes_;
  std::string chat_;
  // Stays set once a test aborts, so a later run needs a fresh flag.
  util::AbortFlag abort_;
};

// Walks through all four verdicts. Step 1 is redone once, step 2 adds a third step and step 3 ends
// the mission, which makes 2 + 1 + 1 = 4 step runs.
TEST_F(MissionRun, RedoNextAddDone) {
  start();
  world_.plan = "Plan:\n1. Write a.txt — check: a.txt exists\n2. Write b.txt — check: b.txt exists\n";
  // The second verdict must be understood in spite of its bold marks and the words after it.
  world_.verdicts[1] = {"REDO: make it louder", "**NEXT** — step 1 is done"};
  world_.verdicts[2] = {"ADD: Write c.txt — check: c.txt exists"};
  // "Additionally" starts with the letters of ADD but must not be taken for that verdict; the DONE
  // on the next line is the one that counts.
  world_.verdicts[3] = {"Additionally, all is well.\nDONE — the whole mission goal is reached"};
  // While the first step works: its chat holds a turbo mark, the mission chat
  // and a chat forked from it do not.
  std::optional<PermAction> step_write, fork_write, mission_write;
  world_.on_step_start = [&](int n) {
    // Step 1 starts twice because of its REDO, so the probe is taken only on the first start.
    if (n != 1 || step_write) return;
    const auto marked = turbo_sessions(*core_);
    ASSERT_TRUE(marked);
    ASSERT_EQ(marked->size(), 1u);
    // The fork has the mission chat as its parent, just as a step's chat could, so this shows that
    // the parent link alone grants nothing.
    auto fork = db::create_session(core_->db, "fork", chat_);
    ASSERT_TRUE(fork);
    step_write = permissions::check_call_task(*core_, marked->front(), "write", "x.txt");
    fork_write = permissions::check_call_task(*core_, fork->id, "write", "x.txt");
    mission_write = permissions::check_call_task(*core_, chat_, "write", "x.txt");
  };

  auto closing = run(std::string("write three files"));
  ASSERT_TRUE(closing) << closing.error().one_line();
  EXPECT_EQ(*closing,
            "**Mission complete** — 3 step(s) done.\n[x] 1. Write a.txt\n[x] 2. Write b.txt\n[x] 3. Write c.txt");

  // The three probes ask about the same call, a write to x.txt, so only the chat differs. The
  // marked step chat gets allow and the other two still ask.
  EXPECT_EQ(step_write, PermAction::allow);
  EXPECT_EQ(fork_write, PermAction::ask);
  EXPECT_EQ(mission_write, PermAction::ask);
  EXPECT_EQ(turbo_sessions(*core_), std::nullopt);

  const Mission m = stored();
  EXPECT_EQ(m.status, "done");
  EXPECT_EQ(m.goal, "write three files");
  ASSERT_EQ(m.steps.size(), 3u);
  // Step 1 counts its redo as a second attempt; the others pass at once.
  const std::int64_t attempts[] = {2, 1, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.steps[i].status, "done") << i;
    EXPECT_EQ(m.steps[i].attempts, attempts[i]) << i;
    EXPECT_TRUE(m.steps[i].child_id) << i;
  }
  // The stored result is the worker's whole report followed by the lines on changed files and
  // checks. The notes below quote only its first line.
  EXPECT_EQ(m.steps[0].result, "Step 1 report: wrote the file\nmore\nFiles changed: a.txt\nChecks: none ran");
  EXPECT_EQ(m.steps[2].title, "Write c.txt — check: c.txt exists");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(fs::exists(ws() / f)) << f;

  // Checklists and step notes drop the "— check:" part of a title, while the line announcing an
  // added step shows it, as does the stored title above.
  const std::vector<std::string> want_notes = {
      "**Mission plan** — I keep working until it is done:\n[ ] 1. Write a.txt\n[ ] 2. Write b.txt",
      "↻ Step 1 again — make it louder",
      "✓ Step 1: Write a.txt — Step 1 report: wrote the file",
      "✓ Step 2: Write b.txt — Step 2 report: wrote the file\n➕ Added next: Write c.txt — check: c.txt exists",
      "✓ Step 3: Write c.txt — Step 3 report: wrote the file",
  };
  EXPECT_EQ(assistant_texts(), want_notes);
  ASSERT_EQ(world_.step_prompts.size(), 4u);
  // The total reads 2 because step 3 does not exist yet when this prompt is built.
  EXPECT_TRUE(
      world_.step_prompts[0].starts_with("[mission step 1 of 2] Write a.txt — check: a.txt exists\n\n"
                                         "Mission goal: write three files\n\nPlan:\n[>] 1. Write a.txt\n"
                                         "[ ] 2. Write b.txt\n\nDone so far:\nnothing yet\n\nDo only this step"))
      << world_.step_prompts[0];
  // The reason given after REDO goes to the worker at the end of its next prompt.
  EXPECT_TRUE(world_.step_prompts[1].ends_with("\n\nThis step was tried before and is not done yet: make it louder"))
      << world_.step_prompts[1];
  EXPECT_NE(world_.step_prompts[2].find("Done so far:\n- step 1 (done): Step 1 report: wrote the file\n"),
            std::string::npos)
      << world_.step_prompts[2];
  EXPECT_NE(world_.coordinator_prompts[0].find("Report of step 1:\nStep 1 report: wrote the file\nmore\n"
                                               "Files changed: a.txt\nChecks: none ran\n\nA step whose check"),
            std::string::npos)
      << world_.coordinator_prompts[0];
  EXPECT_TRUE(has_note("mission: planning the steps…"));
  EXPECT_TRUE(
      has_note("mission: approvals in this mission's chats are automatic until it ends (deny rules still apply)"));

  // A finished mission is not resumed.
  auto again = run(std::nullopt);
  ASSERT_TRUE(again);
  // Resuming a finished mission succeeds with a plain sentence, unlike resuming in a chat that has
  // none, which is an error.
  EXPECT_EQ(*again, "This mission is already complete.");
}

// Every step check gets its pass: a mission passes no extra-pass budget, so
// the 12 passes of one message do not bind it.
TEST_F(MissionRun, StepChecksAreNeverOutOfPasses) {
  cfg_.agent.final_check = true;
  start();
  std::string plan;
  // Seven steps with two verdicts each need 7 x 2 = 14 step checks, two more than the 12 passes.
  // Six steps would need exactly 12 and prove nothing, so keep the count above that.
  for (int i = 1; i <= 7; ++i) {
    plan += fmt::format("{}. Write f{}.txt — check: f{}.txt exists\n", i, i, i);
    world_.verdicts[i] = {"REDO: once more", "NEXT"};
  }
  world_.plan = plan;
  auto closing = run(std::string("seven files"));
  ASSERT_TRUE(closing) << closing.error().one_line();
  EXPECT_TRUE(closing->starts_with("**Mission complete** — 7 step(s) done.")) << *closing;
  ASSERT_EQ(world_.coordinator_prompts.size(), 14u);
  // Each of the 14 reports must carry the proven line, so a check left out on either try of a step
  // shows up here.
  for (const auto& p : world_.coordinator_prompts) {
    EXPECT_NE(p.find("\nStep check: proven with tools\n"), std::string::npos) << p;
  }
  for (const auto& n : notes()) EXPECT_EQ(n.find("skipping"), std::string::npos) << n;
}

// The abort comes once the worker of step 2 has been asked, with step 1 already done. The
// broken-off step goes back to pending and its try isn't counted.
TEST_F(MissionRun, StopDuringAStepThenResume) {
  start();
  world_.plan = "1. Write a.txt\n2. Write b.txt\n";
  world_.on_step_start = [&](int n) {
    if (n == 2) abort_.abort();
  };
  auto stopped = run(std::string("two files"));
  // A stop after the plan is stored is a normal result with a closing text, not an error.
  ASSERT_TRUE(stopped) << stopped.error().one_line();
  EXPECT_EQ(*stopped, "**Mission stopped.** `/mission resume` carries on.\n[x] 1. Write a.txt\n[ ] 2. Write b.txt");
  Mission m = stored();
  EXPECT_EQ(m.status, "stopped");
  EXPECT_EQ(m.steps[1].status, "pending");
  EXPECT_EQ(m.steps[1].attempts, 0);
  EXPECT_EQ(turbo_sessions(*core_), std::nullopt);

  // Both the flag and the hook must be reset. The old flag is still set, and the hook would abort
  // again as soon as step 2 starts.
  abort_ = util::AbortFlag();
  world_.on_step_start = nullptr;
  auto resumed = run(std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().one_line();
  EXPECT_EQ(*resumed, "**Mission complete** — 2 step(s) done.\n[x] 1. Write a.txt\n[x] 2. Write b.txt");
  EXPECT_TRUE(has_note("mission: resuming — 1 step(s) left"));
  m = stored();
  // The stopped run left the count at 0, so the resumed one is the first attempt.
  EXPECT_EQ(m.steps[1].attempts, 1);
  EXPECT_TRUE(fs::exists(ws() / "b.txt"));
}

// With a limit of 2 the first run does steps 1 and 2 and pauses before step 3. The resume then
// finishes under the same limit, which shows that steps done by an earlier run don't count against
// it.
TEST_F(MissionRun, StepLimitPausesAndResumeGoesOn) {
  cfg_.agent.mission_max_steps = 2;
  start();
  world_.plan = "1. Write a.txt\n2. Write b.txt\n3. Write c.txt\n";
  auto paused = run(std::string("three files"));
  ASSERT_TRUE(paused) << paused.error().one_line();
  EXPECT_EQ(*paused,
            "**Mission paused** (step limit reached (agent.mission_max_steps)). `/mission resume` carries on.\n"
            "[x] 1. Write a.txt\n[x] 2. Write b.txt\n[ ] 3. Write c.txt");
  Mission m = stored();
  EXPECT_EQ(m.status, "paused");
  EXPECT_EQ(m.steps[2].child_id, std::nullopt);  // never opened
  auto resumed = run(std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().one_line();
  EXPECT_TRUE(resumed->starts_with("**Mission complete** — 3 step(s) done.")) << *resumed;
}

// Each step run uses up one failing call, so three of them bring the mission to its pause while
// still on step 1.
TEST_F(MissionRun, ThreeFailedRunsInARowPause) {
  start();
  world_.plan = "1. Write a.txt\n2. Write b.txt\n";
  world_.failing_worker_calls = 3;
  auto paused = run(std::string("two files"));
  ASSERT_TRUE(paused) << paused.error().one_line();
  // The pause reason holds the last run's error in brackets of its own. Its wording depends on the
  // failure, so only the text on both sides is compared.
  EXPECT_TRUE(paused->starts_with("**Mission paused** (3 step runs failed in a row (the step run failed: ")) << *paused;
  EXPECT_TRUE(paused->ends_with("). `/mission resume` carries on.\n[ ] 1. Write a.txt\n[ ] 2. Write b.txt")) << *paused;
  const Mission m = stored();
  EXPECT_EQ(m.status, "paused");
  EXPECT_EQ(m.steps[0].status, "pending");
  EXPECT_EQ(m.steps[0].attempts, 0);  // failed runs use up no try
  EXPECT_TRUE(m.steps[0].result.starts_with("the step run failed: ")) << m.steps[0].result;
  // Three prompts for three runs of step 1: step 2 was never started.
  EXPECT_EQ(world_.step_prompts.size(), 3u);
}

TEST_F(MissionRun, TwoFailuresThenASuccessResetTheCount) {
  start();
  world_.plan = "1. Write a.txt\n2. Write b.txt\n";
  world_.on_step_start = [&](int n) {
    // The prompt is already recorded when the hook runs, so a size of 4 means step 2's first try.
    // Without that test, tries 5 and 6 would set the failures up again.
    if (n == 2 && world_.step_prompts.size() == 4) world_.failing_worker_calls = 2;  // its first try
  };
  world_.failing_worker_calls = 2;
  auto closing = run(std::string("two files"));
  ASSERT_TRUE(closing) << closing.error().one_line();
  EXPECT_TRUE(closing->starts_with("**Mission complete** — 2 step(s) done.")) << *closing;
  // Runs 1 and 2 fail, 3 finishes step 1, 4 and 5 fail, and 6 finishes step 2. That is four
  // failures in all but never three in a row, so the mission doesn't pause.
  EXPECT_EQ(world_.step_prompts.size(), 6u);
}

TEST_F(MissionRun, DeepStepWithoutGitFallsBackToANormalRun) {
  start();
  world_.plan = "1. Write a.txt\n2. Write b.txt\n";
  auto closing = run(std::string("two files"), true);
  ASSERT_TRUE(closing) << closing.error().one_line();
  EXPECT_EQ(*closing, "**Mission complete** — 2 step(s) done.\n[x] 1. Write a.txt\n[x] 2. Write b.txt");
  // The mission stays marked as deep in the store even though its steps ran as normal ones, and
  // the closing text is the same as for a normal mission.
  EXPECT_TRUE(stored().deep);
  EXPECT_TRUE(has_note("mission: each step is a Deep run (3 attempts, the best checked one kept)"));
  EXPECT_TRUE(fs::exists(ws() / "a.txt"));
}

// With a work spec the goal's done-when items are proven at the end in a
// chat of their own; an abort during that check ends the mission stopped.
TEST_F(MissionRun, FinalCheckOfTheGoal) {
  cfg_.agent.sharpen = true;
  cfg_.agent.final_check = true;
  start();
  world_.spec = "KIND: task\nGOAL: two files\nOUTPUT: a.txt and b.txt\nDONE WHEN:\n- a.txt exists\n- b.txt exists\n";
  world_.plan = "1. Write a.txt\n2. Write b.txt\n";
  auto closing = run(std::string("write the two text files"));
  ASSERT_TRUE(closing) << closing.error().one_line();
  EXPECT_EQ(*closing,
            "**Mission complete** — 2 step(s) done.\n[x] 1. Write a.txt\n[x] 2. Write b.txt\n"
            "Final check: every done-when item proven.");
  // The stored goal keeps the user's own words and adds the output and the done-when items from
  // the spec. The spec's GOAL line appears only in the message shown in the chat.
  EXPECT_EQ(stored().goal,
            "write the two text files\n\nOutput: a.txt and b.txt\nDone when:\n- a.txt exists\n- b.txt exists");
  const auto texts = assistant_texts();
  ASSERT_FALSE(texts.empty());
  // Spec and plan arrive as one message, which is why both are looked for in the first text.
  EXPECT_TRUE(texts[0].starts_with("**Spec** — two files\n")) << texts[0];
  EXPECT_NE(texts[0].find("\n\n**Mission plan** — I keep working until it is done:\n[ ] 1. Write a.txt"),
            std::string::npos)
      << texts[0];
  auto children = db::list_sessions(core_->db);
  ASSERT_TRUE(children);
  // The check runs in a chat whose parent is the mission chat, and its turbo mark must be gone
  // afterwards like those of the steps.
  EXPECT_TRUE(std::any_of(children->begin(), children->end(), [&](const db::Session& s) {
    return s.title == "mission final check" && s.parent_id == chat_;
  }));
  EXPECT_EQ(turbo_sessions(*core_), std::nullopt);

  // Again, stopped while the goal is being proven.
  world_.on_final_check = [&] { abort_.abort(); };
  // The first mission is done, so giving the goal again starts a new one in the same chat.
  auto stopped = run(std::string("write the two text files"));
  ASSERT_TRUE(stopped) << stopped.error().one_line();
  EXPECT_EQ(*stopped, "**Mission stopped.** `/mission resume` carries on.\n[x] 1. Write a.txt\n[x] 2. Write b.txt");
  // Every step is ticked, yet the mission isn't done: an unfinished final check leaves it stopped,
  // so that it can be resumed.
  EXPECT_EQ(stored().status, "stopped");
  EXPECT_EQ(turbo_sessions(*core_), std::nullopt);
}

// A resume picks the first step left "working" by a run that ended before
// its verdict; an ADD in a mission of 20 steps adds nothing.
TEST_F(MissionRun, ResumeTakesAWorkingStepAndTwentyStepsAddNothing) {
  start();
  std::vector<std::string> titles;
  for (int i = 1; i <= 20; ++i) titles.push_back(fmt::format("Write f{}.txt", i));
  // Writes the mission straight into the store, so no planner is asked and the steps can be put in
  // any state before the resume.
  auto begun = begin_mission(core_->db, chat_, "twenty files", titles, false);
  ASSERT_TRUE(begun && *begun);
  for (std::size_t i = 0; i < 20; ++i) {
    // Index 2 is step 3, the only one not marked done; it gets its "working" state below.
    if (i == 2) continue;
    ASSERT_TRUE(update_step(core_->db, (*begun)->steps[i].id, "done", 1, "made", std::nullopt));
  }
  ASSERT_TRUE(update_step(core_->db, (*begun)->steps[2].id, "working", 1, "earlier try", std::nullopt));
  ASSERT_TRUE(set_mission_status(core_->db, chat_, "paused"));
  // Verdicts are keyed by step number, so 3 belongs to index 2. The ADD still completes its step,
  // but the new title is dropped because 20 steps exist already.
  world_.verdicts[3] = {"ADD: Write extra.txt"};
  auto closing = run(std::nullopt);
  ASSERT_TRUE(closing) << closing.error().one_line();
  EXPECT_TRUE(closing->starts_with("**Mission complete** — 20 step(s) done.")) << *closing;
  EXPECT_TRUE(has_note("mission: resuming — 1 step(s) left"));
  ASSERT_EQ(world_.step_prompts.size(), 1u);
  EXPECT_TRUE(world_.step_prompts[0].starts_with("[mission step 3 of 20] Write f3.txt")) << world_.step_prompts[0];
  const Mission m = stored();
  ASSERT_EQ(m.steps.size(), 20u);
  EXPECT_EQ(m.steps[2].status, "done");
  // The stored attempt from before the break plus the one made by the resume.
  EXPECT_EQ(m.steps[2].attempts, 2);
}

TEST_F(MissionRun, RefusalsAndNothingToResume) {
  start();
  auto none = run(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().one_line(), "this chat has no mission to resume; start one with /mission <goal>");
  // Passing false puts the chat in plan mode, where a mission is refused because it edits files.
  set_session_mode(*core_, chat_, false);
  auto refused = run(std::string("anything"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(),
            "/mission is not available in plan mode: it edits files. Switch with /build first.");
  auto loaded = load_mission(core_->db, chat_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
  // Both refusals come before any model request, so they cost no call and leave nothing in the
  // store.
  EXPECT_EQ(llm_.requests_to(fl::Endpoint::chat_completions).size(), 0u);
}

TEST_F(MissionRun, AbortBeforeThePlanIsStoredStoresNothing) {
  start();
  world_.plan = "1. Write a.txt\n";
  // Set before the run starts, so there is no stored mission to report on yet. The result is
  // therefore the error "aborted" instead of the "Mission stopped" text, and a resume would find
  // nothing.
  abort_.abort();
  auto ended = run(std::string("one file"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().one_line(), "aborted");
  auto loaded = load_mission(core_->db, chat_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::server::mission_run
