/*
 * Drives a mission from goal to closing text. A new goal is turned into a spec, planned by one
 * model call and stored; without a goal the stored mission is reopened. The loop then reloads the
 * mission on each pass, runs the first unfinished step and acts on its outcome, so the store, not
 * a local list, decides what comes next. Two exits close a mission: `complete` runs the last
 * checks and stores "done", while `end_early` stores "stopped" or "paused", from which a resume
 * carries on.
 */
#include "agents/mission_runner.h"

#include <chrono>

#include <fmt/format.h>

#include "agents/deep.h"
#include "agents/mission_checklist.h"
#include "agents/mission_step.h"
#include "agents/mission_store.h"
#include "agents/spec_writer.h"
#include "agents/verify.h"
#include "engine/agent_loop.h"
#include "engine/oneshot.h"
#include "util/utf8.h"
#include "workspace/repomap.h"

namespace tarnwick::server::mission_run {
namespace {

using SysClock = std::chrono::system_clock;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of a step line, or none for a line that is not one.
std::optional<std::string_view> step_text(std::string_view line) {
  // Digits count only with a mark right after them: "12) Build" gives " Build", while "2024
  // report" is no step. A bullet needs its blank, so a line that opens with bold stars is not
  // taken for one.
  std::size_t i = 0;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i > 0 && i < line.size() && (line[i] == '.' || line[i] == ')' || line[i] == ':')) return line.substr(i + 1);
  if (line.starts_with("- ") || line.starts_with("* ")) return line.substr(2);
  return std::nullopt;
}

std::string clean_title(std::string_view text) {
  // Trimmed before and after the stars, as `step_text` leaves the blank behind the number: "
  // **Build page**" becomes "Build page". Stars inside the title stay.
  text = util::utf8::trim(text);
  while (!text.empty() && text.front() == '*') text.remove_prefix(1);
  while (!text.empty() && text.back() == '*') text.remove_suffix(1);
  return std::string(util::utf8::trim(text));
}

// How the step loop ended before the goal was reached.
struct EarlyEnd {
  // Shown only for a pause; a stopped mission's text leaves it out.
  std::string reason;  // the error with its causes, or the step-limit reason
};

std::string checklist_of(const std::optional<Mission>& m) { return m ? plan_checklist(m->steps) : std::string(); }

// Stopped (the abort flag is set) or paused with the reason.
Result<std::string> end_early(CoreState& core, const std::string& chat, const EarlyEnd& end,
                              const util::AbortFlag& abort) {
  // Read once, so that the stored status and the text agree. A set flag wins over the given
  // reason: a step that failed while the user was stopping the run ends the mission as stopped,
  // not paused.
  const bool stopped = abort.aborted();
  const std::string_view status = stopped ? kMissionStopped : kMissionPaused;
  auto reloaded =
      db::with_db(core.db, [chat, status](const db::Db& d) { return set_status_and_reload(d, chat, status); });
  if (!reloaded) return tl::unexpected(std::move(reloaded.error()));
  if (stopped) return fmt::format("**Mission stopped.** `/mission resume` carries on.\n{}", checklist_of(*reloaded));
  return fmt::format("**Mission paused** ({}). `/mission resume` carries on.\n{}", end.reason, checklist_of(*reloaded));
}

// The final check and design review, then the status "done" and the
// closing text. An abort during the final check ends the mission as stopped.
Result<std::string> complete(CoreState& core, const std::string& chat, SysClock::time_point mission_start,
                             const util::AbortFlag& abort) {
  std::string lines;
  if (core.config.agent.final_check) {
    Mission m = TRY(reload_mission(core.db, chat));
    // A goal without a readable spec has no done-when items to prove, so the final check is left
    // out and adds no line.
    if (auto spec = goal_spec(m.goal)) {
      db::Session check_chat = TRY(open_mission_chat(core.db, chat, "mission final check"));
      std::uint8_t proven = 0;
      {
        // The inner block gives the turbo mark back as soon as the check ends, before the review
        // opens its own chat.
        TurboHold hold(core, check_chat.id);
        proven = verify::final_check(core, check_chat.id, *spec, nullptr, abort);
      }
      // Tested before the result is read, so a check cut short is not reported as unproven.
      if (abort.aborted()) return end_early(core, chat, EarlyEnd{"aborted"}, abort);
      lines += proven == verify::kFinalPassed ? "\nFinal check: every done-when item proven."
               : proven == verify::kFinalSkipped
                   ? "\nFinal check: could not run (provider unreachable) — check the result yourself."
                   : "\nFinal check: not every done-when item could be proven — see the final check chat.";
    }
  }
  // From here on an abort no longer stops the mission: it can only keep the review from starting,
  // and the status still becomes "done".
  if (!abort.aborted()) {
    Mission m = TRY(reload_mission(core.db, chat));
    const std::optional<Spec> spec = goal_spec(m.goal);
    db::Session review_chat = TRY(open_mission_chat(core.db, chat, "mission design review"));
    TurboHold hold(core, review_chat.id);
    if (verify::design_review(core, review_chat.id, m.goal, spec ? &*spec : nullptr, mission_start, true, nullptr,
                              abort)) {
      lines += "\nDesign review: done — see the design review chat.";
    }
  }
  // Stored last, so an error on the way here leaves the mission without the status "done".
  auto done = db::with_db(core.db, [chat](const db::Db& d) { return set_status_and_reload(d, chat, kMissionDone); });
  if (!done) return tl::unexpected(std::move(done.error()));
  const Mission m = TRY(require_mission(std::move(*done)));
  // Failed steps do not keep a mission from completing; they are only counted in the closing text.
  const std::size_t failed = count_steps_with_status(m.steps, kStepFailed);
  return fmt::format("**Mission complete** — {} step(s) done{}.\n{}{}", count_steps_with_status(m.steps, kStepDone),
                     failed ? fmt::format(", {} failed", failed) : std::string(), plan_checklist(m.steps), lines);
}

// The new mission's plan, stored; the chat's mission as stored.
Result<Mission> plan_mission(CoreState& core, const std::string& chat, const std::filesystem::path& folder,
                             const std::string& goal, bool deep, const util::AbortFlag& abort) {
  // Saved before any model call, so the chat shows the request even when planning is aborted or
  // fails.
  TRY_VOID(agent_loop::save_message(core, chat, "user", {db::Part::text(fmt::format("[mission] {}", goal))}));
  const std::optional<Spec> spec = verify::write_work_spec(core, chat, goal, std::nullopt, abort);
  // This text is not only the planner's input: it is stored as the mission's goal, and `goal_spec`
  // later looks for the "Output:" part in it to build the final check's spec.
  const std::string plan_input =
      spec ? fmt::format("{}\n\n{}", util::utf8::trim(goal), spec::render_body(*spec)) : goal;
  emit_note(core, chat, "mission: planning the steps…");
  const std::string map = repomap::render(repomap::scan(folder, core.data_dir), plan_input, {}, kPlanMapTokens);
  auto reply = scoped_complete_once("mission planning", chat, core, std::string(kCoordinatorSystem),
                                    plan_request(plan_input, map), false, abort);
  // A failed planning call is read as an empty reply, which gives a plan of one step holding the
  // whole input. The mission can thus start without a planner's answer.
  const std::vector<std::string> titles = read_plan(reply ? std::string_view(*reply) : std::string_view(), plan_input);
  // Must come before the store call: an aborted planning call also ends in the one-step fallback,
  // which would otherwise be stored as the plan.
  if (abort.aborted()) return fail("aborted");
  auto stored = db::with_db(core.db, [chat, plan_input, titles, deep](const db::Db& d) {
    return begin_mission(d, chat, plan_input, titles, deep);
  });
  if (!stored) return tl::unexpected(std::move(stored.error()));
  Mission m = TRY(require_mission(std::move(*stored)));
  save_note(core, chat,
            fmt::format("{}**Mission plan** — I keep working until it is done:\n{}",
                        spec ? spec::render(*spec) + "\n\n" : std::string(), plan_checklist(m.steps)));
  return m;
}

}  // namespace

// Other code depends on this wording. `read_plan` reads the numbered lines, `check_of_step` splits
// at "check:", and `prove_step_check` leaves out a check that contains "every done-when". The
// model is asked for at most 8 steps, while the reader takes up to `kMaxPlanSteps`.
std::string plan_request(std::string_view plan_input, std::string_view project_map) {
  return fmt::format(
      "Mission goal:\n{}\n{}\n\nSplit the mission into 2 to 8 steps, in order. Each step is one line: a concrete "
      "result one focused work session can finish, then ` — check: ` and how a tool call proves it (a file opens as a "
      "PNG, `node tests/x.mjs` passes, check_page shows the cart). Make the last step \"Check that the whole result "
      "works — check: every done-when item of the goal\". Reply with only the numbered list.",
      plan_input, project_map);
}

std::vector<std::string> read_plan(std::string_view reply, std::string_view plan_input) {
  std::vector<std::string> titles;
  // The limit counts kept titles, so prose between the steps costs nothing. On the last line `end`
  // is the reply's size and `start` goes one past it, which ends the loop; an empty reply gets one
  // pass over an empty line.
  for (std::size_t start = 0; start <= reply.size() && titles.size() < kMaxPlanSteps;) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = util::utf8::trim(reply.substr(start, end - start));
    start = end + 1;
    const auto text = step_text(line);
    if (!text) continue;
    std::string title = clean_title(*text);
    // The length is in bytes: "1. Go" leaves "Go" and is dropped, "2. Test" is kept.
    if (title.size() >= 4) titles.push_back(std::move(title));
  }
  if (titles.empty()) titles.emplace_back(plan_input);
  return titles;
}

std::optional<Spec> goal_spec(std::string_view goal) {
  // The match needs the line break, so a goal that opens with "Output:" has no spec.
  const std::size_t at = goal.find("\nOutput:");
  if (at == std::string_view::npos) return std::nullopt;
  // The goal must fit on the one "GOAL:" line: "Make a shop\nwith a cart\nOutput: a site" is
  // parsed with the goal "Make a shop with a cart".
  const std::string g = util::utf8::collapse_whitespace(goal.substr(0, at));
  // The 8 skips the line break and the seven bytes of "Output:", which the format string puts
  // back.
  const std::string_view o = goal.substr(at + 8);
  return spec::parse(fmt::format("KIND: task\nGOAL: {}\nOutput:{}", g, o));
}

Result<std::string> run_mission(CoreState& core, const std::string& chat_id, const std::optional<std::string>& goal,
                                bool deep, const util::AbortFlag& abort) {
  // Start.
  if (auto refused = deep::refuse_in_plan_mode(core, chat_id, "/mission")) return tl::unexpected(std::move(*refused));
  const std::filesystem::path folder = session_view::workspace_for_session(core, chat_id);
  // Set one second back, so a change stamped just before this moment still lies after it. A resume
  // takes a new time, so the design review is given the start of this run, not of the first one.
  const SysClock::time_point mission_start = SysClock::now() - std::chrono::seconds(1);

  // A new plan, or the stored mission resumed.
  if (goal) {
    // The returned mission is not used, as the loop loads the stored one itself.
    TRY_VOID(plan_mission(core, chat_id, folder, *goal, deep, abort));
  } else {
    auto reopened = db::with_db(core.db, [chat_id](const db::Db& d) { return reopen_mission(d, chat_id); });
    if (!reopened) return tl::unexpected(std::move(reopened.error()));
    if (!*reopened) return fail(Error(std::string(kNothingToResume)));
    if ((*reopened)->status == kMissionDone) return std::string(kAlreadyComplete);
    // The stored flag replaces the argument, so a resumed mission keeps the mode it was planned
    // with.
    deep = (*reopened)->deep;
    const auto& steps = (*reopened)->steps;
    // A step has one status, so the two counts never overlap and the unsigned result cannot wrap:
    // 5 steps with 2 done and 1 failed leave 2.
    const std::size_t left =
        steps.size() - count_steps_with_status(steps, kStepDone) - count_steps_with_status(steps, kStepFailed);
    emit_note(core, chat_id, fmt::format("mission: resuming — {} step(s) left", left));
  }

  // Before the loop. Every chat the mission opens holds a turbo mark for
  // as long as it works, so its tool calls need nobody; the mission chat
  // itself keeps asking.
  if (permission_mode(core) != PermissionMode::turbo) {
    emit_note(core, chat_id,
              "mission: approvals in this mission's chats are automatic until it ends (deny rules still apply)");
  }
  if (deep) {
    emit_note(core, chat_id,
              fmt::format("mission: each step is a Deep run ({} attempts, the best checked one kept)",
                          core.config.agent.deep_attempts));
  }
  // Counts step runs of this call, repeated tries included. A resume starts again at 0 and so gets
  // the full limit.
  std::size_t started = 0;
  std::size_t failed_in_a_row = 0;
  // Lives only in this call: after a pause the step is tried again without the note.
  std::optional<std::string> redo_note;

  // The step loop.
  for (;;) {
    if (abort.aborted()) return end_early(core, chat_id, EarlyEnd{"aborted"}, abort);
    auto mission = reload_mission(core.db, chat_id);
    if (!mission) return end_early(core, chat_id, EarlyEnd{mission.error().one_line()}, abort);
    const auto& steps = mission->steps;
    std::size_t index = steps.size();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // "Working" counts as unfinished too, so a step whose run never reached its end is taken up
      // again.
      if (steps[i].status == kStepPending || steps[i].status == kStepWorking) {
        index = i;
        break;
      }
    }
    if (index == steps.size()) return complete(core, chat_id, mission_start, abort);
    // Tested after the completion check, so a mission that used its last run can still complete.
    // With a limit of 3 the runs begin at 0, 1 and 2 started, and the fourth is refused. A limit
    // of 0 wraps round to a huge number, which in practice means no limit.
    if (core.config.agent.mission_max_steps - 1 < started) {
      return end_early(core, chat_id, EarlyEnd{std::string(kStepLimitReason)}, abort);
    }
    ++started;
    StepInputs in{chat_id, folder, steps[index], index + 1, steps.size(), deep, redo_note};
    StepResult result = run_step(core, in, abort);
    // A redone step is stored as pending and is still the first unfinished one, so the note
    // reaches the same step in the next pass. Other outcomes clear it.
    redo_note = std::move(result.redo_note);
    switch (result.outcome.kind) {
      case StepOutcome::Kind::Stopped:
        return end_early(core, chat_id, EarlyEnd{"aborted"}, abort);
      case StepOutcome::Kind::RunFailed:
        // A failed run gives its try back to the step, so the step's own limit of tries never ends
        // such a series; this counter does.
        if (++failed_in_a_row >= kFailedRunsToPause) {
          return end_early(core, chat_id,
                           EarlyEnd{fmt::format("{} step runs failed in a row ({})", failed_in_a_row,
                                                util::utf8::prefix(result.outcome.run_report, 200))},
                           abort);
        }
        break;
      case StepOutcome::Kind::Continue:
        // A redo or a step given up also lands here, since its run itself worked.
        failed_in_a_row = 0;
        break;
      case StepOutcome::Kind::Complete:
        // The coordinator may call the goal reached early; steps still pending are then left as
        // they are.
        return complete(core, chat_id, mission_start, abort);
      case StepOutcome::Kind::Failed:
        return end_early(core, chat_id, EarlyEnd{result.outcome.error ? result.outcome.error->one_line() : ""}, abort);
    }
  }
}

}  // namespace tarnwick::server::mission_run
