/*
 * Runs one "/team" goal from start to end: plan, parallel workers, review, stored result.
 * `run_team` wraps `team_body`, which stores the user message, gets a plan of one to four
 * subtasks, starts a thread for each and awaits them in plan order. Each worker runs in its own
 * child session, and its end is folded into a report, so a failed or crashed worker becomes text
 * for the reviewer and does not end the run. Only the plan-mode refusal, a planner failure or a
 * failed store does that. Threads hand their results back through a slot shared with the task
 * object.
 */
#include "agents/team.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/brivane.h"
#include "engine/instructions.h"
#include "agents/child_run.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/agent_loop.h"
#include "engine/oneshot.h"
#include "engine/run.h"
#include "util/blocking_pool.h"
#include "workspace/worktree.h"
#include "util/utf8.h"

namespace tarnwick::team {

// The switch has no default case, so a compiler can warn when a new enumerator is left out. The
// return after it covers values outside the enumeration.
std::string_view outcome_word(WorkerOutcome outcome) {
  switch (outcome) {
    case WorkerOutcome::Done: return "done";
    case WorkerOutcome::Failed: return "failed";
    case WorkerOutcome::Aborted: return "aborted";
  }
  return "failed";
}

// `ordered_json` keeps insertion order. Plain `json` would sort the keys and put "outcome" before
// "subtask".
ordered_json report_json(const WorkerReport& report) {
  ordered_json out = ordered_json::object();
  out["subtask"] = report.subtask;
  out["outcome"] = std::string(outcome_word(report.outcome));
  out["summary"] = report.summary;
  return out;
}

std::optional<std::string_view> json_value_span(std::string_view text, std::size_t pos) {
  return util::json::balanced_value(text, pos);
}

namespace {

// Decides whether an array counts as a plan and which items the lax reading keeps. An empty string
// is still a text title.
bool has_text_title(const json& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("title");
  return it != item.end() && it->is_string();
}

// The parsed plan array of the first qualifying '[', or none.
std::optional<json> find_plan_array(std::string_view reply) {
  // The search resumes one byte after a rejected '[', not after its span, so nested arrays get
  // their turn. In `[[{"title":"A"}]]` the outer array holds no titled object, and the second '['
  // gives the plan.
  for (std::size_t pos = reply.find('['); pos != std::string_view::npos; pos = reply.find('[', pos + 1)) {
    const auto span = json_value_span(reply, pos);
    // An unclosed '[' in prose ends only this attempt; a later one may still close.
    if (!span) continue;
    auto parsed = util::json::parse(*span);
    // Balanced brackets need not be valid JSON. For "[see below] [{...}]" the first span fails to
    // parse and the loop moves on to the second.
    if (!parsed || !parsed->is_array()) continue;
    for (const auto& item : *parsed) {
      if (has_text_title(item)) return std::move(*parsed);
    }
  }
  return std::nullopt;
}

// One unfit item rejects the whole list. The empty vector is the signal on which `extract_plan`
// falls back to `read_lax`.
std::vector<Subtask> read_strict(const json& items) {
  std::vector<Subtask> out;
  for (const auto& item : items) {
    if (!item.is_object()) return {};
    const auto title = item.find("title");
    const auto instructions = item.find("instructions");
    if (title == item.end() || !title->is_string() || instructions == item.end() || !instructions->is_string()) {
      return {};
    }
    out.push_back({title->get<std::string>(), instructions->get<std::string>()});
  }
  return out;
}

// Given an array from `find_plan_array`, this cannot come back empty, since at least one item
// there has a text title. `[{"title":"A"}, 7]` gives one subtask "A" with empty instructions.
std::vector<Subtask> read_lax(const json& items) {
  std::vector<Subtask> out;
  for (const auto& item : items) {
    if (!has_text_title(item)) continue;
    const auto instructions = item.find("instructions");
    out.push_back({item["title"].get<std::string>(),
                   instructions != item.end() && instructions->is_string() ? instructions->get<std::string>()
                                                                           : std::string()});
  }
  return out;
}

}  // namespace

std::vector<Subtask> extract_plan(std::string_view reply, std::string_view goal) {
  std::vector<Subtask> plan;
  if (const auto items = find_plan_array(reply)) {
    plan = read_strict(*items);
    if (plan.empty()) plan = read_lax(*items);
  }
  // Reached with an empty plan only when no array qualified. It ensures that callers get at least
  // one subtask, so at least one worker and one report.
  if (plan.empty()) plan.push_back({"task", std::string(util::utf8::prefix(goal, kFallbackInstructionsChars))});
  // Extra items are dropped from the end: of six subtasks the first four run.
  if (plan.size() > kMaxSubtasks) plan.resize(kMaxSubtasks);
  return plan;
}

Result<std::vector<Subtask>> request_plan(CoreState& core, const std::string& session_id, const std::string& goal,
                                          const util::AbortFlag& abort) {
  auto reply = server::scoped_complete_once("team", session_id, core, std::string(kPlannerPrompt), goal, false, abort);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  return extract_plan(*reply, goal);
}

std::string team_user_message(std::string_view goal) { return fmt::format("/team {}", goal); }

std::string decomposing_line(std::string_view goal) { return fmt::format("[team] decomposing goal: {}\n", goal); }

std::string plan_header_line(std::size_t count) { return fmt::format("[team] plan: {} subtask(s)\n", count); }

std::string plan_item_line(std::size_t k, const Subtask& subtask) {
  // Blank instructions, which the lax reading can produce, show the title twice: "  1. A — A".
  // Only this line substitutes the title; the worker's brief keeps the instructions as they are.
  const std::string_view text = util::utf8::trim(subtask.instructions).empty() ? subtask.title : subtask.instructions;
  return fmt::format("  {}. {} — {}\n", k, util::utf8::on_one_line(subtask.title), util::utf8::on_one_line(text));
}

std::string worker_line(std::size_t i, std::string_view title, std::string_view status) {
  return fmt::format("[team] worker {} ({}) {}\n", i, title, status);
}

std::string reviewer_line(std::string_view verdict) {
  // Cuts at the first CR or LF, so "VERDICT: FAIL\r\n- x" shows as "VERDICT: FAIL". A verdict
  // without a line break is taken whole, because `substr` accepts `npos` as a length.
  std::string_view first = verdict.substr(0, verdict.find_first_of("\r\n"));
  if (verdict.empty()) first = "-";
  return fmt::format("[team] reviewer: {}\n", first);
}

namespace {

// Shared by crashes and returned errors, so both count as `Failed` and differ only in the prefix
// of their summary.
WorkerResult failed_with(std::string_view title, std::string summary) {
  WorkerResult out{{std::string(title), WorkerOutcome::Failed, std::move(summary)}, {}};
  // Reads the summary from the report because the parameter has been moved from. Only the status
  // is put on one line, which keeps the progress line whole; the report keeps its line breaks.
  out.status = "failed: " + util::utf8::on_one_line(out.report.summary);
  return out;
}

}  // namespace

WorkerResult crashed_worker(std::string_view title, std::string_view join_error) {
  return failed_with(title, fmt::format("worker crashed: {}", join_error));
}

WorkerResult failed_worker(std::string_view title, const Error& error) {
  return failed_with(title, fmt::format("error: {}", error.one_line()));
}

WorkerResult finished_worker(std::string_view title, std::string_view text) {
  // The whole trimmed text must equal "aborted"; a reply that merely contains the word is `Done`.
  // `run_worker` therefore has to pass that text on without anything added to it.
  if (util::utf8::trim(text) == "aborted") {
    return {{std::string(title), WorkerOutcome::Aborted, "stopped before it finished"}, "failed: aborted"};
  }
  return {{std::string(title), WorkerOutcome::Done, std::string(util::utf8::prefix(text, kSummaryChars))}, "done"};
}

std::string worker_brief(std::string_view goal, const Subtask& subtask) {
  return fmt::format("Overall goal: {}\n\nYour subtask: {}\n{}", goal, subtask.title, subtask.instructions);
}

std::string worker_prompt_head(std::string_view workspace) {
  return fmt::format(
      "You are a focused worker agent in team mode. Complete only your subtask.\n\nWorkspace: {}.\nNobody can answer "
      "questions during this run: make reasonable decisions yourself and finish. Report a 1-2 sentence summary when "
      "finished.",
      workspace);
}

std::string project_instructions_section(std::string_view instructions) {
  const std::string_view body = util::utf8::trim(instructions);
  // Whitespace alone counts as no instructions, so the prompt never gets a heading with nothing
  // below it.
  if (body.empty()) return {};
  return fmt::format("\n\n## Project instructions (AGENTS.md)\n\n{}", body);
}

std::string skill_section(std::string_view name, std::string_view body) {
  return fmt::format("\n\n## Skill: {} — always active\n\n{}", name, util::utf8::trim(body));
}

// Pieces are joined without separators here: the instructions and skill sections bring their own
// leading blank line, and a new section has to do the same.
std::string worker_system_prompt(const CoreState& core, const std::string& level_session,
                                 const std::filesystem::path& workspace) {
  std::string out = worker_prompt_head(workspace.string());
  if (const auto instructions = system_prompt::load_project_instructions(workspace)) {
    out += project_instructions_section(*instructions);
  }
  out += system_prompt::brivane_section(system_prompt::brivane_level(core, level_session));
  for (const auto& skill : system_prompt::load_baked_skills(core.config_dir)) {
    out += skill_section(skill.name, skill.body);
  }
  return out;
}

namespace {

// Carries what the store lambda in `run_worker` learned out to the rest of that function.
struct ChildStart {
  std::string id;
  std::optional<std::string> parent;
};

}  // namespace

Result<std::string> run_worker(CoreState& core, const std::string& chat_session, const Subtask& subtask,
                               const std::string& goal, const util::AbortFlag& abort) {
  const std::string brief = worker_brief(goal, subtask);
  // The steps run in order and the first failure ends the worker with that error, before any model
  // call.
  auto child = db::run([&]() -> Result<ChildStart> {
    auto session = db::create_session(core.db, subtask.title, chat_session);
    if (!session) return tl::unexpected(std::move(session.error()));
    // The model loop below is given only the session id, so the brief has to be stored in the
    // child session before it starts.
    auto stored = db::append_message(core.db, session->id, "user", {db::Part::text(brief)});
    if (!stored) return tl::unexpected(std::move(stored.error()));
    auto back = db::get_session(core.db, session->id);
    if (!back) return tl::unexpected(std::move(back.error()));
    // The parent is taken from the stored session, not assumed to be `chat_session`. A session
    // that is not found gives no parent and is not an error.
    return ChildStart{session->id, *back ? (*back)->parent_id : std::nullopt};
  });
  if (!child) return tl::unexpected(std::move(child.error()));

  server::agent_loop::TurnOptions opts;
  // Without a stored parent the child's own session decides the level, and no note is sent later.
  const std::string level_session = child->parent.value_or(child->id);
  auto prepared = db::run([&]() -> Result<std::filesystem::path> {
    auto workspace = db::session_workspace(core.db, core.workspace_roots, core.workspace, child->id);
    // Assigns the whole prompt, so this must come before the isolated-copy text is appended below.
    opts.system_prompt = worker_system_prompt(core, level_session, workspace);
    return workspace;
  });
  if (!prepared) return tl::unexpected(std::move(prepared.error()));

  std::optional<worktree::WorkerIsolation> isolation;
  if (core.config.agent.isolate_workers) {
    // Starts from the workspace resolved for the child session. The copy's folder, prompt text and
    // tool set are put into the options together, only when there is a worker directory.
    isolation = worktree::create_for_worker(*prepared, core.data_dir, "team");
    if (const auto dir = worktree::worker_dir_of(*isolation)) {
      opts.system_prompt += worktree::isolated_copy_prompt(*dir);
      opts.allowed_tools = subagent::child_tools(std::nullopt);
      opts.folder = *dir;
    } else {
      // Clearing it makes the check after the run return the plain result: there is nothing to
      // collect or discard, and the options stay as prepared.
      isolation.reset();
    }
  }

  auto result = server::agent_loop::run_to_text(core, child->id, opts, abort);
  if (!isolation) return result;
  // Tested after the loop has ended, so an abort raised late discards the copy even if the worker
  // had finished. The result is returned unchanged, which lets `finished_worker` recognise
  // "aborted".
  if (abort.aborted()) {
    worktree::discard(*isolation);
    return result;
  }
  // Done for failed workers too, before the result is looked at, so the copy is removed and its
  // report reaches the error text as well.
  const std::string report = worktree::collect_and_remove(*isolation);
  if (child->parent) server::emit_note(core, *child->parent, fmt::format("team worker {}: {}", child->id, report));
  if (!result) return tl::unexpected(Error(fmt::format("{}\n\n{}", report, result.error().one_line())));
  // The report stands in front of the reply, so it counts towards the `kSummaryChars` cut in
  // `finished_worker`.
  return fmt::format("{}\n\n{}", report, *result);
}

std::string reviewer_user_text(std::string_view goal, const std::vector<WorkerReport>& reports) {
  ordered_json list = ordered_json::array();
  for (const auto& report : reports) list.push_back(report_json(report));
  return fmt::format("GOAL: {}\n\nWORKER REPORTS:\n{}", goal, util::json::dump(list, 2));
}

std::string reviewer_unavailable(const Error& error) {
  return fmt::format("reviewer unavailable: {}", error.one_line());
}

// Verdict and summaries go in unshortened and may span several lines; `finished_message` later
// takes the last line of this text.
std::string result_text(std::string_view goal, std::string_view verdict, const std::vector<WorkerReport>& reports) {
  std::string out = fmt::format("[team] results for: {}\n[team] reviewer: {}\n", goal, verdict);
  for (const auto& report : reports) {
    out += fmt::format("- [{}] {}: {}\n", outcome_word(report.outcome), report.subtask, report.summary);
  }
  return out;
}

// Trailing line breaks go first, otherwise the last line would be empty. "a\nb\n" gives "b", and
// text made only of line breaks gives "team done". When the last report's summary has several
// lines, the message is the final line of that summary.
std::string finished_message(std::string_view result) {
  std::string_view text = result;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return "team done";
  const auto cut = text.find_last_of('\n');
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// Owned jointly by the thread and the copies of the task, so it outlives whichever ends first.
// Both fields stay empty when the thread never ran.
struct WorkerTask::Slot {
  std::mutex mu;
  // Set by the worker's thread before it ends; exactly one of the two.
  std::optional<Result<std::string>> result;
  std::optional<std::string> crash;
};

WorkerTask::WorkerTask(std::string name, std::function<Result<std::string>()> work)
    : slot_(std::make_shared<Slot>()) {
  // The lambda takes its own `shared_ptr` and never touches `this`, so the task object may be
  // moved or destroyed while the worker runs. `slot_` is already set when the thread starts.
  handle_ = util::spawn_task(std::move(name), [slot = slot_, work = std::move(work)] {
    std::optional<Result<std::string>> result;
    std::optional<std::string> crash;
    try {
      result = work();
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown exception";
    }
    // The crash log keeps every escaped exception, even one that only ends a worker.
    if (crash) util::report_panic(*crash);
    // The work ran on local variables without the lock; it is held only to publish both fields
    // together.
    const std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    slot->crash = std::move(crash);
  });
}

// Nothing is moved out of the slot, so repeated calls give equal reports. The checks go from crash
// to missing result to returned error to text, and each relies on the ones before it.
WorkerResult WorkerTask::await(std::string_view title) const {
  handle_.wait();
  const std::lock_guard lock(slot_->mu);
  if (slot_->crash) return crashed_worker(title, *slot_->crash);
  // A thread that could not be started ran nothing.
  if (!slot_->result) return crashed_worker(title, "the worker's thread could not be started");
  if (!*slot_->result) return failed_worker(title, slot_->result->error());
  // The first dereference opens the optional, the second the `Result`; both were checked above.
  return finished_worker(title, **slot_->result);
}

namespace {

Result<void> store_text(CoreState& core, const std::string& session_id, const std::string& role,
                        const std::string& text) {
  return db::run([&]() -> Result<void> {
    auto stored = db::append_message(core.db, session_id, role, {db::Part::text(text)});
    if (!stored) return tl::unexpected(std::move(stored.error()));
    return {};
  });
}

std::vector<WorkerReport> run_workers(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                                      const std::vector<Subtask>& plan, const std::string& goal,
                                      const util::AbortFlag& abort) {
  std::vector<WorkerTask> workers;
  workers.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Everything is captured by value, and the shared pointer keeps the core alive for as long as
    // the worker's lambda exists.
    workers.emplace_back(fmt::format("team worker {}", i + 1), [core, session_id, subtask = plan[i], goal, abort] {
      return run_worker(*core, session_id, subtask, goal, abort);
    });
  }
  // Awaited in plan order, so the lines keep that order whichever worker ends first.
  std::vector<WorkerReport> reports;
  reports.reserve(plan.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // Blocks on this worker even if later ones are done, so their lines wait too. Report i belongs
    // to plan item i.
    WorkerResult done = workers[i].await(plan[i].title);
    server::emit_assistant_delta(*core, session_id, worker_line(i + 1, plan[i].title, done.status));
    reports.push_back(std::move(done.report));
  }
  return reports;
}

std::string review(CoreState& core, const std::string& session_id, const std::string& goal,
                   const std::vector<WorkerReport>& reports, const util::AbortFlag& abort) {
  // Checked once all workers have ended. An aborted run still gets a verdict text, so its reports
  // are stored like those of any other run.
  if (abort.aborted()) return std::string(kSkippedVerdict);
  auto reply = server::scoped_complete_once("team", session_id, core, std::string(kReviewerPrompt),
                                            reviewer_user_text(goal, reports), false, abort);
  // A failed reviewer call becomes the verdict text, so the workers' reports are not lost with it.
  if (!reply) return reviewer_unavailable(reply.error());
  return std::string(util::utf8::trim(*reply));
}

// Everything up to `run_finished`: the result text, or the error that ends the run.
Result<std::string> team_body(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                              const std::string& goal, const util::AbortFlag& abort) {
  // Comes before any message is stored or line sent, so a refused run leaves no trace in the
  // session from this function.
  if (!server::session_is_build_mode(*core, session_id)) return tl::unexpected(Error(std::string(kPlanModeRefusal)));
  server::emit_assistant_delta(*core, session_id, decomposing_line(goal));
  if (auto stored = store_text(*core, session_id, "user", team_user_message(goal)); !stored) {
    return tl::unexpected(std::move(stored.error()));
  }
  auto plan = request_plan(*core, session_id, goal, abort);
  if (!plan) return tl::unexpected(std::move(plan.error()));
  server::emit_assistant_delta(*core, session_id, plan_header_line(plan->size()));
  for (std::size_t k = 0; k < plan->size(); ++k) {
    server::emit_assistant_delta(*core, session_id, plan_item_line(k + 1, (*plan)[k]));
  }

  const std::vector<WorkerReport> reports = run_workers(core, session_id, *plan, goal, abort);
  const std::string verdict = review(*core, session_id, goal, reports, abort);
  server::emit_assistant_delta(*core, session_id, reviewer_line(verdict));

  std::string result = result_text(goal, verdict, reports);
  // Stored before it is streamed: if storing fails, the run ends with the error and the full
  // result is not shown.
  if (auto stored = store_text(*core, session_id, "assistant", result); !stored) {
    return tl::unexpected(std::move(stored.error()));
  }
  server::emit_assistant_delta(*core, session_id, result);
  return result;
}

}  // namespace

RunOutcome run_team(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal,
                    const util::AbortFlag& abort) {
  // Success means that the run reached a stored result, even with failed workers or a failing
  // verdict. A plan-mode refusal, in contrast, ends as "team failed: /team is not available in
  // plan mode…".
  const auto result = team_body(core, session_id, goal, abort);
  // The result is stored and streamed already; run_finished carries only its last line.
  return result ? RunOutcome{true, std::nullopt, finished_message(*result)}
                : RunOutcome::failure(fmt::format("team failed: {}", result.error().message()));
}

}  // namespace tarnwick::team
