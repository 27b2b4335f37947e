/*
 * Runs one mission step from its own chat to a stored verdict. `run_step` opens the chat, lets an
 * agent or a Deep run do the work, runs the project's checks if files changed, proves the step's
 * own check and stores a report. The coordinator model then judges that report, and
 * `apply_verdict` writes the step's new state and tells the runner how to go on. Texts tie the
 * parts together: the prompts, the report and the verdict parser share fixed phrases. An abort is
 * tested after each long call and puts the step back as if the try had not happened.
 */
#include "agents/mission_step.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "agents/deep.h"
#include "agents/mission_checklist.h"
#include "agents/subagent.h"
#include "agents/verify.h"
#include "core/core_log.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/agent_turn.h"
#include "engine/oneshot.h"
#include "engine/pipeline.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::server::mission_run {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kStepScope = "mission step";
// Verdict calls use the scope name of the runner's plan request and the mission chat; the step's
// own work goes under `kStepScope` and the step chat.
constexpr std::string_view kPlanningScope = "mission planning";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `upper` starts with `word` and the word ends there.
bool starts_with_word(std::string_view upper, std::string_view word) {
  if (upper.substr(0, word.size()) != word) return false;
  // "DONE." and "DONE — all" match, "ADDED" does not match "ADD". Bytes outside ASCII end a word
  // as well, so a dash may follow without a blank.
  return upper.size() == word.size() || !is_word_char(upper[word.size()]);
}

// The em dash is three bytes in UTF-8 and cannot be found through the one-byte set, so it has a
// test of its own. The loop takes the marks in any order: ": — fix" leaves "fix".
std::string_view strip_leading(std::string_view s, std::string_view set_ascii, bool em_dash) {
  for (;;) {
    if (!s.empty() && set_ascii.find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
    } else if (em_dash && s.substr(0, 3) == "—") {
      s.remove_prefix(3);
    } else {
      return s;
    }
  }
}

// The path shown in a step report: relative to the folder when under it.
std::string shown_path(const fs::path& folder, const fs::path& p) {
  std::string out = p.string();
  const fs::path rel = p.lexically_relative(folder.lexically_normal());
  // For the folder /w/app, /w/app/src/a.js shows as src/a.js. A path outside would begin with ".."
  // and one with another root gives an empty result; both keep the full path.
  if (!rel.empty() && *rel.begin() != "..") out = rel.string();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<fs::path> changed_files(const fs::path& folder, SysClock::time_point since) {
  std::vector<fs::path> all = run::files_edited_since(folder, since);
  // The second source may give relative paths. They are joined to the folder so that a file found
  // by both sources has one spelling.
  for (auto& p : verify::files_changed_since(folder, since)) all.push_back(p.is_absolute() ? p : folder / p);
  // Normalised before the sort, because `unique` drops only equal neighbours and "a/./b" would not
  // equal "a/b".
  for (auto& p : all) p = p.lexically_normal();
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// `NotRun` means that no check was wanted and `NoProvider` that it could not be made. A stopped
// check has no value here; `prove_step_check` returns nothing for it.
enum class StepCheck { NotRun, Proven, NotProven, NoProvider };

std::string compose_report(std::string_view run_report, const fs::path& folder, const std::vector<fs::path>& files,
                           const std::optional<verify::CheckResult>& checks, StepCheck step_check,
                           const std::optional<std::string>& check_text) {
  std::string shown;
  // Files past the limit are left out; the list is sorted by path, so the first ones by name are
  // shown.
  for (std::size_t i = 0; i < files.size() && i < kReportFilesShown; ++i) {
    if (i) shown += ", ";
    shown += shown_path(folder, files[i]);
  }
  if (shown.empty()) shown = "none";
  // Stays when no file changed, as `run_step` then runs no project checks.
  std::string checks_text = "none ran";
  if (checks) checks_text = fmt::format("{} ({})", checks->passed ? "passed" : "still failing", checks->summary);
  std::string check_line;
  switch (step_check) {
    case StepCheck::Proven:
      check_line = "\nStep check: proven with tools";
      break;
    case StepCheck::NotProven:
      // `default_verdict` searches the report for "Step check: NOT proven", so both places must
      // change together. The line for a missing provider avoids that phrase, so it does not cause
      // a redo by itself.
      check_line = fmt::format("\nStep check: NOT proven ({}) — see the end of the step chat", check_text.value_or(""));
      break;
    case StepCheck::NoProvider:
      check_line = "\nStep check: could not run (provider unreachable); judge from the report";
      break;
    case StepCheck::NotRun:
      break;
  }
  return fmt::format("{}\nFiles changed: {}\nChecks: {}{}", util::utf8::trim(run_report), shown, checks_text,
                     check_line);
}

// One agent run of the prompt in the step chat; the turn's error, "aborted"
// for an aborted turn, or nothing.
std::optional<Error> normal_run(CoreState& core, const std::string& chat, const std::string& prompt,
                                const util::AbortFlag& abort) {
  const auto turn = scoped_run_turn(std::string(kStepScope), core, chat, prompt, abort);
  if (const Error* e = turn.error()) return *e;
  // An abort is turned into an error here, but `run_step` looks at the flag first and so treats it
  // as a stop, not as a failed run.
  if (turn.is_aborted()) return Error("aborted");
  return std::nullopt;
}

std::optional<Error> deep_run(CoreState& core, const std::string& chat, const std::string& prompt,
                              const util::AbortFlag& abort) {
  // The inner function ends the usage scope as soon as the Deep run is over, so the fallback
  // below, which sets the same scope itself, does not run inside it.
  Result<std::string> report = [&] {
    usage::UsageScope scope(std::string(kStepScope), chat);
    return deep::run_deep(core, chat, prompt, static_cast<unsigned>(core.config.agent.deep_attempts), abort);
  }();
  if (report) {
    if (!report->empty()) {
      // A Deep run hands its report back as a value. It is saved as an assistant message because
      // `run_step` takes the run's report from the chat's last reply, as it does for a normal run.
      if (auto saved = agent_loop::save_message(core, chat, "assistant", {db::Part::text(*report)}); !saved) {
        return saved.error();
      }
    }
    return std::nullopt;
  }
  // A folder without a usable git repository cannot hold attempts' worktrees.
  if (report.error().one_line().find("needs a git repository") != std::string::npos) {
    // The case is recognised by the error's wording alone; if that text changes, such folders fail
    // the step run instead of getting a normal run.
    return normal_run(core, chat, prompt, abort);
  }
  return report.error();
}

// Asks the coordinator at most twice; none when the run was aborted first.
std::optional<MissionVerdict> ask_verdict(CoreState& core, const std::string& mission_chat, const Mission& mission,
                                          std::size_t n, const std::string& report, const util::AbortFlag& abort) {
  const std::string user = coordinator_prompt(mission, n, report);
  std::string reason;
  // A reply without a verdict and a failed call each use up one ask, with the same prompt again.
  // Only the reason of the last one is kept for the default verdict.
  for (std::size_t ask = 0; ask < kVerdictAsks; ++ask) {
    if (abort.aborted()) return std::nullopt;
    auto reply = scoped_complete_once(std::string(kPlanningScope), mission_chat, core, std::string(kCoordinatorSystem),
                                      user, false, abort);
    if (reply) {
      if (auto verdict = parse_verdict(*reply)) return verdict;
      reason = "the reviewer gave no verdict";
    } else {
      corelog::append(fmt::format("[mission] review of step {} failed: {}", n, reply.error().one_line()));
      reason = "the reviewer could not be reached";
    }
  }
  // Needed after the loop too: an abort during the last ask makes that call fail, and without this
  // test the step would get a default verdict instead of being put back.
  if (abort.aborted()) return std::nullopt;
  return default_verdict(report, reason);
}

}  // namespace

// ---- the turbo hold ----

TurboHold::TurboHold(CoreState& core, std::string chat_id) : core_(core), chat_id_(std::move(chat_id)) {
  // The mark is added here and released in the destructor, so each early return of `run_step` and
  // `complete` gives it back.
  add_turbo_mark(core_, chat_id_);
}
TurboHold::~TurboHold() { release_turbo_hold(core_, chat_id_); }
void release_turbo_hold(CoreState& core, const std::string& chat_id) { release_turbo_mark(core, chat_id); }

// ---- texts ----

std::string verdict_rest(std::string_view line, std::size_t keyword_length) {
  // The length comes from the upper-case copy but is used on the line itself, which works because
  // only single ASCII bytes were changed. From "REDO:** no tests" with length 4 remains "no
  // tests".
  std::string_view rest = keyword_length < line.size() ? line.substr(keyword_length) : std::string_view();
  rest = strip_leading(rest, ": -*", true);
  return std::string(util::utf8::trim(rest));
}

// The first line that opens with a keyword decides; lines before it are ignored, so a model may
// add an introduction.
std::optional<MissionVerdict> parse_verdict(std::string_view reply) {
  for (std::size_t start = 0; start <= reply.size();) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = util::utf8::trim(reply.substr(start, end - start));
    start = end + 1;
    // Takes off list, heading and bold marks, so "- **NEXT**" is read from "NEXT**".
    line = strip_leading(line, "*#- `", false);
    std::string upper(line);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // A redo counts even without a reason; the empty text is handled where the note and the next
    // prompt are written.
    if (starts_with_word(upper, "REDO")) return MissionVerdict{MissionVerdict::Kind::Redo, verdict_rest(line, 4)};
    if (starts_with_word(upper, "ADD")) {
      std::string rest = verdict_rest(line, 3);
      if (!rest.empty()) return MissionVerdict{MissionVerdict::Kind::Add, std::move(rest)};
      // A new step without a title cannot be stored, so the line is passed over and a later line
      // may still give the verdict.
      continue;
    }
    if (starts_with_word(upper, "DONE")) return MissionVerdict{MissionVerdict::Kind::Done, {}};
    if (starts_with_word(upper, "NEXT")) return MissionVerdict{MissionVerdict::Kind::Next, {}};
  }
  return std::nullopt;
}

MissionVerdict default_verdict(std::string_view step_report, std::string_view last_reason) {
  // With no usable answer the report decides: an unproven check sends the step round again,
  // anything else lets the mission go on rather than block on a silent model.
  if (step_report.find("Step check: NOT proven") != std::string_view::npos) {
    return {MissionVerdict::Kind::Redo, fmt::format("its check is not proven ({})", last_reason)};
  }
  return {MissionVerdict::Kind::Next, {}};
}

// The title goes in whole, so the agent sees how its step will be proven, while the plan shows the
// heads only. The receipts tell it what earlier steps did, since each try has a chat of its own.
std::string step_prompt(const StepInputs& in, const Mission& mission) {
  std::string out = fmt::format(
      "[mission step {} of {}] {}\n\nMission goal: {}\n\nPlan:\n{}\n\nDone so far:\n{}\n\nDo only this step, fully, in "
      "the project folder. Nobody can answer questions: decide yourself. Check your work (run the tests or open the "
      "page). When the step is done, reply with a short report: what you changed (file paths) and how you checked it.",
      in.n, in.count, in.step.title, mission.goal, plan_checklist(mission.steps), receipts_text(mission.steps));
  // An empty note means a redo without a reason and adds nothing.
  if (in.redo_note && !in.redo_note->empty()) {
    out += fmt::format("\n\nThis step was tried before and is not done yet: {}", *in.redo_note);
  }
  return out;
}

// The four keywords are those `parse_verdict` accepts, and the legend repeats the markers of
// `step_marker`; a change there must be made here too. Only the start of a long report is sent,
// while `default_verdict` reads all of it.
std::string coordinator_prompt(const Mission& mission, std::size_t n, std::string_view step_report) {
  return fmt::format(
      "Mission goal:\n{}\n\nPlan ([x] done, [>] just worked on, [!] failed, [ ] to do):\n{}\n\n"
      "Report of step {}:\n{}\n\n"
      "A step whose check is NOT proven is not done. Decide what happens next. Reply with exactly one line:\n"
      "NEXT — step {} is done, go on with the plan\n"
      "REDO: <what is missing> — step {} is not done yet\n"
      "ADD: <new step> — step {} is done, and the mission needs one more step right after it\n"
      "DONE — the whole mission goal is reached",
      mission.goal, plan_checklist(mission.steps), n, util::utf8::prefix(step_report, kReportCharsForCoordinator), n, n,
      n);
}

// ---- notes and the step's end ----

void save_note(CoreState& core, const std::string& chat_id, const std::string& text) {
  // A note is not worth ending a mission for: a failed save is logged, and the text is still sent
  // out live.
  if (auto saved = agent_loop::save_message(core, chat_id, "assistant", {db::Part::text(text)}); !saved) {
    corelog::append(fmt::format("[mission] saving a note in {} failed: {}", chat_id, saved.error().one_line()));
  }
  emit_assistant_delta(core, chat_id, text + "\n\n");
}

void end_step(CoreState& core, const MissionStep& step, const std::string& step_chat, const std::string& mission_chat,
              std::string_view name, std::int64_t attempt) {
  // Saves the number of tries and the result from before this run, also over a report that was
  // already stored for the verdict. Stopping try 2 thus leaves 1 try counted, and the resumed step
  // is try 2 again. A failed save is only logged, as the run ends anyway.
  if (auto saved = save_step(core.db, step.id, kStepPending, attempt - 1, step.result, std::nullopt); !saved) {
    corelog::append(fmt::format("[mission] putting step {} back failed: {}", step.id, saved.error().one_line()));
  }
  subagent::emit_agent_status(core, {step_chat, mission_chat, std::string(name), step.title}, "failed", "stopped");
}

// ---- the step run ----

namespace {

// Meant for store errors: the runner answers this outcome by pausing the mission with the error as
// its reason.
StepResult step_failed(Error e) { return StepResult{{StepOutcome::Kind::Failed, {}, std::move(e)}, std::nullopt}; }

// The step's own check, proven by the final check of a spec made of it;
// nothing when the run was stopped meanwhile. The last step's "every
// done-when" check is proven by the mission's final check instead.
std::optional<StepCheck> prove_step_check(CoreState& core, const std::string& chat,
                                          const agent_loop::SubagentIdentity& head, const StepLine& line,
                                          const util::AbortFlag& abort) {
  // The phrase comes from the last line `plan_request` asks for. It is compared in lower case
  // because models vary the letters.
  if (!core.config.agent.final_check || !line.check ||
      util::ascii_lower(*line.check).find("every done-when") != std::string::npos)
    return StepCheck::NotRun;
  subagent::emit_agent_status(core, head, "working", "proving the step's check…");
  Spec spec;
  // The step becomes a small spec with one done-when item, so the final check that serves whole
  // missions can prove it as well.
  spec.goal = line.head;
  spec.output = "the work of this step";
  spec.done_when = {*line.check};
  const std::uint8_t proven = verify::final_check(core, chat, spec, nullptr, abort);
  // Comes before the result is read: a check cut off by an abort would otherwise count as not
  // proven and cost the step a try.
  if (abort.aborted()) return std::nullopt;
  return proven == verify::kFinalPassed    ? StepCheck::Proven
         : proven == verify::kFinalSkipped ? StepCheck::NoProvider
                                           : StepCheck::NotProven;
}

// The step as the coordinator judged it: its report, the run's own report,
// its checklist line and the mission it belongs to.
struct JudgedStep {
  // The members are references, so the object must not outlive the locals of `run_step`; it is
  // built for one call only.
  const std::string& report;
  const std::string& run_report;
  const StepLine& line;
  const Mission& mission;
};

// The verdict's effects: the step stored as done, to be redone or failed
// (or a new step after it), its agent status and the mission's note.
StepResult apply_verdict(CoreState& core, const StepInputs& in, std::int64_t attempt,
                         const agent_loop::SubagentIdentity& head, const JudgedStep& judged,
                         const MissionVerdict& verdict) {
  const MissionStep& step = in.step;
  const std::string& report = judged.report;
  const std::string_view first_line = [&] {
    std::string_view t = util::utf8::trim(judged.run_report);
    return t.substr(0, t.find('\n'));
  }();
  // One short line for the status and the note; the full report goes to the store.
  const std::string summary(util::utf8::prefix(util::utf8::trim(first_line), kSummaryChars));
  const auto done = [&](std::string note) -> StepResult {
    // The order matters: the step is stored first and announced after, so neither status nor note
    // claims a step done whose save failed.
    if (auto saved = save_step(core.db, step.id, kStepDone, attempt, report, std::nullopt); !saved) {
      return step_failed(std::move(saved.error()));
    }
    subagent::emit_agent_status(core, head, "done", summary);
    save_note(core, in.mission_chat, note);
    return {{StepOutcome::Kind::Continue, {}, std::nullopt}, std::nullopt};
  };
  const std::string done_note = fmt::format("✓ Step {}: {} — {}", in.n, judged.line.head, summary);
  using K = MissionVerdict::Kind;
  // When the plan is full, an "ADD" falls through to the end of the function: the step is stored
  // as done and the proposed one is dropped.
  if (verdict.kind == K::Add && judged.mission.steps.size() < kMaxMissionSteps) {
    auto added = db::with_db(core.db, [&in, attempt, &report, title = verdict.text](const db::Db& d) {
      // One call marks this step and puts in the new one, so the runner's next reload finds the
      // new step as part of the plan.
      return insert_step_after(d, in.mission_chat, in.step.id, attempt, report, title);
    });
    if (!added) return step_failed(std::move(added.error()));
    subagent::emit_agent_status(core, head, "done", summary);
    save_note(core, in.mission_chat, fmt::format("{}\n➕ Added next: {}", done_note, verdict.text));
    return {{StepOutcome::Kind::Continue, {}, std::nullopt}, std::nullopt};
  }
  // The try just made is counted in. If `kMaxTries` were 3, a redo verdict on tries 1 and 2 would
  // repeat the step and one on try 3 would fail it.
  if (verdict.kind == K::Redo && attempt >= kMaxTries) {
    if (auto saved = save_step(core.db, step.id, kStepFailed, attempt, report, std::nullopt); !saved) {
      return step_failed(std::move(saved.error()));
    }
    subagent::emit_agent_status(core, head, "failed", fmt::format("gave up after {} tries", kMaxTries));
    save_note(core, in.mission_chat,
              fmt::format("✗ Step {} failed after {} tries ({}); moving on.", in.n, kMaxTries, verdict.text));
    // Still "Continue": a step that was given up does not stop the mission, and the runner goes on
    // to the next pending one.
    return {{StepOutcome::Kind::Continue, {}, std::nullopt}, std::nullopt};
  }
  if (verdict.kind == K::Redo) {
    // Unlike a stopped or failed run, this saves the full `attempt`, so a redo uses up a try. The
    // report is kept as the step's result and is handed to the next try's chat.
    if (auto saved = save_step(core.db, step.id, kStepPending, attempt, report, std::nullopt); !saved) {
      return step_failed(std::move(saved.error()));
    }
    subagent::emit_agent_status(core, head, "failed", fmt::format("redo: {}", verdict.text));
    save_note(core, in.mission_chat,
              fmt::format("↻ Step {} again — {}", in.n, verdict.text.empty() ? "not done yet" : verdict.text));
    // The verdict's text travels back as the redo note, which the runner passes into the next
    // prompt.
    return {{StepOutcome::Kind::Continue, {}, std::nullopt}, verdict.text};
  }
  // Reached by "NEXT", by "DONE" and by an "ADD" without room.
  StepResult out = done(done_note);
  // Only a saved step may complete the mission; after a failed save the outcome stays "Failed" and
  // the runner pauses.
  if (verdict.kind == K::Done && out.outcome.kind == StepOutcome::Kind::Continue) {
    out.outcome.kind = StepOutcome::Kind::Complete;
  }
  return out;
}

}  // namespace

StepResult run_step(CoreState& core, const StepInputs& in, const util::AbortFlag& abort) {
  const auto failed = step_failed;
  const MissionStep& step = in.step;
  // `attempts` holds the tries already counted, so the first run is 1. Paths that should not cost
  // a try save `attempt - 1`.
  const std::int64_t attempt = step.attempts + 1;

  // The step chat, holding a turbo mark for the step's whole run.
  auto opened = db::with_db(core.db, [&in, attempt](const db::Db& d) {
    return open_step_chat(d, in.mission_chat, in.n, in.step.id, attempt, in.step.result);
  });
  if (!opened) return failed(std::move(opened.error()));
  const std::string chat = opened->id;
  TurboHold hold(core, chat);

  // The step's agent status.
  const std::string name = fmt::format("step {}/{}", in.n, in.count);
  const agent_loop::SubagentIdentity head{chat, in.mission_chat, name, step.title};
  subagent::emit_agent_status(core, head, "working",
                              attempt == 1 ? std::string("starting…") : fmt::format("try {}", attempt));
  // Shared by the abort exits below, so each of them puts the step back and ends its agent status
  // before leaving.
  const auto stopped = [&] {
    end_step(core, step, chat, in.mission_chat, name, attempt);
    return StepResult{{StepOutcome::Kind::Stopped, {}, std::nullopt}, std::nullopt};
  };

  // The prompt, from the reloaded mission.
  auto mission = reload_mission(core.db, in.mission_chat);
  if (!mission) return failed(std::move(mission.error()));
  const std::string prompt = step_prompt(in, *mission);

  // The run.
  const SysClock::time_point since = SysClock::now();
  std::optional<Error> run_error =
      in.deep ? deep_run(core, chat, prompt, abort) : normal_run(core, chat, prompt, abort);
  // Must precede the error test: an aborted run also reports an error and would be counted among
  // the failed runs that pause the mission.
  if (abort.aborted()) return stopped();
  if (run_error) {
    const std::string report = "the step run failed: " + run_error->one_line();
    // The try is given back, since the run broke off before there was work to judge. The error
    // becomes the step's stored result.
    if (auto saved = save_step(core.db, step.id, kStepPending, attempt - 1, report, std::nullopt); !saved) {
      return failed(std::move(saved.error()));
    }
    subagent::emit_agent_status(core, head, "failed", std::string(util::utf8::prefix(report, kStatusDetailChars)));
    return {{StepOutcome::Kind::RunFailed, report, std::nullopt}, std::nullopt};
  }

  // What the run did.
  const std::string run_report = verify::last_reply(core, chat).value_or("(no report)");
  // Listed before the checks run, so the report names the files of the run itself and not those
  // touched while fixing.
  const std::vector<fs::path> files = changed_files(in.folder, since);

  // The project's checks, when files changed.
  std::optional<verify::CheckResult> checks;
  // Without a changed file there is nothing new to check, so a step that only looked at things
  // goes straight to its own check.
  if (!files.empty()) {
    subagent::emit_agent_status(core, head, "working", "checking the result…");
    checks = verify::check_and_fix(core, chat, prompt, since, true, nullptr, abort);
    if (abort.aborted()) return stopped();
  }

  // The step's own check.
  const StepLine line = check_of_step(step.title);
  const std::optional<StepCheck> step_check = prove_step_check(core, chat, head, line, abort);
  if (!step_check) return stopped();

  // The step report, stored while the verdict is pending.
  const std::string report = compose_report(run_report, in.folder, files, checks, *step_check, line.check);
  // Stored before the coordinator is asked, so the report is not lost while the model answers, and
  // the verdict prompt is built from the mission this call returns.
  auto reloaded = db::with_db(core.db, [&in, attempt, &report](const db::Db& d) {
    return store_step_report(d, in.mission_chat, in.step.id, attempt, report);
  });
  if (!reloaded) return failed(std::move(reloaded.error()));
  // The mission may be gone by now; that becomes an error instead of a read of an empty value.
  auto current = require_mission(std::move(*reloaded));
  if (!current) return failed(std::move(current.error()));

  // The coordinator.
  std::optional<MissionVerdict> verdict = ask_verdict(core, in.mission_chat, *current, in.n, report, abort);
  // No verdict means an abort here, as two useless answers already end in the default verdict.
  if (!verdict) return stopped();

  return apply_verdict(core, in, attempt, head, JudgedStep{report, run_report, line, *current}, *verdict);
}

}  // namespace tarnwick::server::mission_run
