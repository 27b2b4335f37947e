/*
 * Turns a goal or command into the work behind it. A starter hands the engine a run for the
 * session and returns, leaving the work to a callback that holds its own copies of the arguments.
 * Missions first become text: kind and effort pick entries from fixed tables, and the brief joins
 * them with the goal. An Explore mission switches the session's mode before its run starts, while
 * the other kinds go through the stored mission path. Undo and redo differ in that the caller
 * waits for the pool's answer.
 */
#include "frontend/starters.h"

#include <array>

#include <fmt/format.h>

#include "agents/company.h"
#include "agents/mission_starter.h"
#include "agents/run_starters.h"
#include "agents/team.h"
#include "engine/run.h"
#include "frontend/skill_install.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::frontend {
namespace {

using commands::MissionKind;

// Indexed by the numeric value of MissionKind, so the order here, in the enum and in `kKindTexts`
// must stay the same. A new kind needs an entry in both tables.
constexpr std::array<std::string_view, 4> kKindNames = {"Explore", "Commit", "Merge PR", "Custom"};
// Position is the effort number: 0 is "Low", 2 is "High", 4 is "Max". `kEffortTexts` has to follow
// the same order and length, because one index serves both.
constexpr std::array<std::string_view, 5> kEffortNames = {"Low", "Medium", "High", "Xhigh", "Max"};

// These texts go into the prompt word for word, so an edit here changes what the agent is told to
// do and deliver.
constexpr std::array<std::string_view, 4> kKindTexts = {
    "You are on an EXPLORE mission: understand before you act. Trace how the relevant code works today — entry "
    "points, data flow, invariants — and check what the repo already has before proposing anything new. "
    "Deliverable: a short map of what you found, the decision you recommend, and the one next step worth taking. "
    "Do not modify files; this mission is about clarity, not change.",
    "You are on a COMMIT mission: get the working tree into a state that can be committed with pride. Review what "
    "changed, run the checks that matter, fix what the change broke (including callers OUTSIDE the diff), and keep "
    "everything the smallest that fully solves the goal. Deliverable: the commit — with a message that explains "
    "WHY — or the exact message and diff for review if committing is not appropriate right now.",
    "You are on a MERGE PR mission: review the branch like the senior dev who gets paged when it breaks. Verify the "
    "change against its callers OUTSIDE the diff, run the tests covering both the touched code and its neighbors, "
    "and watch for silent behavior changes. Deliverable: a verdict — merge, merge-with-fixes, or send back — with "
    "the evidence, and any fixes applied.",
    "You are on a CUSTOM mission: the goal below is the spec and you own the approach. Decide what 'done' means, "
    "take the smallest complete path to it, and verify the result yourself before reporting. Deliverable: the goal "
    "achieved — or a crisp status of exactly what stands between here and done.",
};

constexpr std::array<std::string_view, 5> kEffortTexts = {
    "EFFORT Low — answer fast: minimal tool use, one focused pass, no ceremony.",
    "EFFORT Medium — steady work: inspect what you need, verify the main path, skip the exotic cases.",
    "EFFORT High — thorough: verify claims with real checks, cover the likely edge cases, and confirm callers "
    "still hold.",
    "EFFORT Xhigh — deep: run the full test surface that applies, hunt edge cases and regressions, second-guess "
    "every assumption.",
    "EFFORT Max — exhaustive: leave no stone unturned; sweep the area (subagents welcome), verify every claim with "
    "tests or commands, cover failure modes, and do not stop at the first plausible answer.",
};

// Keeps the table lookups in bounds for a value cast from outside the enum: 9 is not below 4, so
// it is treated as Custom. This relies on Custom itself being a valid index.
std::size_t kind_index(MissionKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? i : static_cast<std::size_t>(MissionKind::Custom);
}
// Clamps instead of failing: 3 stays 3, while 7 becomes 4 and reads as "Max".
std::size_t effort_index(std::uint8_t effort) { return effort < kEffortNames.size() ? effort : kEffortNames.size() - 1; }

}  // namespace

void start_team(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal) {
  // The callback captures copies, since this function returns while the run may still be working
  // and references to the parameters would dangle by then.
  server::run::spawn_run(core, session_id, "team " + session_id,
                         [core, session_id, goal](const util::AbortFlag& flag) -> std::optional<RunOutcome> {
                           return team::run_team(core, session_id, goal, flag);
                         });
}

void start_company(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal) {
  server::run::spawn_run(core, session_id, "company " + session_id,
                         [core, session_id, goal](const util::AbortFlag& flag) -> std::optional<RunOutcome> {
                           return company::company_task(core, session_id, goal, flag);
                         });
}

void start_deep(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                std::optional<unsigned> attempts) {
  server::run::start_deep_run(core, session_id, task, attempts);
}

void start_review(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  server::run::start_review_run(core, session_id);
}

void start_mission_run(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                       const std::optional<std::string>& goal) {
  server::run::start_mission_run(core, session_id, goal);
}

void start_skill_install(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                         const std::string& source) {
  server::run::spawn_run(core, session_id, "skill " + session_id,
                         [core, session_id, source](const util::AbortFlag& flag) {
                           return server::skill_install::install(core, session_id, source, flag);
                         });
}

void start_mission(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal,
                   MissionKind kind, std::uint8_t effort, bool announce) {
  if (kind == MissionKind::Explore) {
    // False selects plan mode. It must be set before the run starts, or the run could begin while
    // the session may still change files. Nothing here sets it back afterwards.
    server::set_session_mode(*core, session_id, false);
    if (announce) server::emit_note(*core, session_id, "explore mission: plan mode (read-only) is on; /build switches back");
    server::run::start_run(core, session_id, mission_brief(goal, kind, effort));
    return;
  }
  // The prompt arrives as a present optional even when it is empty; only an absent goal asks for
  // the stored mission to be resumed.
  start_mission_run(core, session_id, mission_prompt(goal, kind, effort));
}

gitsnap::RestoreResult undo_redo(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                 bool redo, bool force) {
  // Two results are nested here: the outer one says whether the pool task itself completed, the
  // inner one is what the undo or redo reported.
  auto done = db::await_db_task(util::run_blocking(
      [workspace, data_dir, redo, force] { return gitsnap::undo_redo_task(workspace, data_dir, redo, force); }));
  // A task that died has no inner result, so its error is passed on in the same type the caller
  // already handles.
  if (!done) return tl::unexpected(std::move(done.error()));
  return std::move(*done);
}

std::string mission_brief(std::string_view goal, MissionKind kind, std::uint8_t effort) {
  // `g` is only a view into the caller's text, which is enough because the formatting below copies
  // it. A goal of blanks alone trims to nothing and gets the stock phrase.
  std::string_view g = util::utf8::trim(goal);
  if (g.empty()) g = "the task at hand";
  // With the goal " fix login ", kind Commit and effort 2 the text opens "MISSION: Commit · effort
  // High", then "GOAL: fix login", followed by the kind's text and the effort's text.
  return fmt::format("MISSION: {} · effort {}\nGOAL: {}\n\n{}\n\n{}", mission_kind_name(kind),
                     mission_effort_name(effort), g, kKindTexts[kind_index(kind)], kEffortTexts[effort_index(effort)]);
}

std::string mission_prompt(std::string_view goal, MissionKind kind, std::uint8_t effort) {
  // Custom passes the goal through untouched: no trimming, no stock phrase for an empty goal, and
  // the effort has no influence.
  if (kind == MissionKind::Custom) return std::string(goal);
  return mission_brief(goal, kind, effort);
}

// The view points at a string literal, so callers may keep it without copying.
std::string_view mission_kind_name(MissionKind kind) { return kKindNames[kind_index(kind)]; }
std::string_view mission_effort_name(std::uint8_t effort) { return kEffortNames[effort_index(effort)]; }

}  // namespace tarnwick::frontend
