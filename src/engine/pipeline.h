// The run pipeline: the whole handling of one message of one session, from
// the run task's start to its outcome (which the caller publishes with
// `publish_run_outcome`).
//
// The stages run in a fixed order over one `PipelineState`; each is a small
// function so it can be driven alone. No stage's failure stops the pipeline
// except the turn itself: snapshots, pins, decisions, gaps, hints and checks
// that fail leave their stage without effect.
//
// Subsystems that sit above the engine (git snapshots for undo, the co-change
// hint, the checks and reviews after a turn, the work-spec writer, company
// mode, the read-ahead store of the desktop window) are reached through
// `PipelineHooks`. An empty hook means the subsystem is not there: its stage
// has nothing to do and says nothing.
//
// Threads: a pipeline runs on its run task's thread and blocks it; file,
// git and database work goes to the blocking pool and is waited for. Only a
// turbo follow-up round runs beside the tail of the round that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent_loop.h"
#include "engine/core_state.h"
#include "engine/decide.h"
#include "engine/extra_pass.h"
#include "engine/scratch.h"
#include "engine/work_spec.h"
#include "util/abort.h"
#include "util/error.h"
#include "workspace/snapshot.h"

namespace tarnwick::server::run {

// A result the desktop window prepared while the user typed.
struct ReadAheadEntry {
  std::string draft;                           // white space collapsed
  std::optional<Decision> decision;
  std::string last_reply;                      // the assistant reply it was decided against
  std::chrono::system_clock::time_point made;  // when it was made
  std::optional<Kind> chosen_kind;             // the kind the user picked in the preview
  std::vector<std::string> files;              // files it read
};

// What the checks after a turn get from the run.
struct CheckInputs {
  std::string session_id;
  std::string text;  // the run's request, for the expected texts and the design review's goal
  const std::optional<Spec>* spec = nullptr;
  bool commands_ran = false;
  bool files_changed = false;
  std::chrono::system_clock::time_point start_wall;   // edits and file times at or after this count
  std::chrono::steady_clock::time_point start_mono;   // child agents finished at or after this count
  std::shared_ptr<ExtraPassBudget> budget;
  util::AbortFlag abort;
};

// How company mode ended.
struct CompanyOutcome {
  enum class Kind { one_agent_enough, finished, failed };
  Kind kind = Kind::finished;
  std::optional<std::string> reason;  // one agent enough: the staffing reason
  std::optional<Error> error;         // failed
};

struct PipelineHooks {
  // Finishes the undo snapshot of the workspace before the turn ("pre-run"),
  // which the pipeline began (`gitsnap::begin_snapshot`: the tree read, whose
  // reading the fingerprint, the project map and the reading after the turn
  // use instead of asking git again); null outside a git work tree.
  std::function<Result<void>(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                             gitsnap::PendingSnapshot* pending)>
      take_snapshot;
  // The after-run state for the newest undo snapshot.
  std::function<Result<void>(const std::filesystem::path& root, const std::filesystem::path& data_dir)>
      record_after_run;
  // Reads the after-run state ahead, from `now` (the change detection's
  // reading of the tree) or, without one, from git, and gives the record that
  // writes it (`record_after_run` with that reading). The pipeline uses it
  // instead of `record_after_run` only when nothing after the change
  // detection may have changed the tree.
  std::function<std::function<Result<void>()>(const std::filesystem::path& root,
                                               const std::filesystem::path& data_dir,
                                               const std::optional<gitsnap::TreeReading>& now)>
      read_after_run;
  // A note naming files usually changed together with this run's files.
  std::function<std::optional<std::string>(const std::filesystem::path& root,
                                           std::chrono::system_clock::time_point since)>
      co_change_hint;
  // Takes the read-ahead entry for the session whose draft equals the
  // collapsed message (the session's own entry is removed either way; the
  // entry of a chat not yet created only when it matches).
  std::function<std::optional<ReadAheadEntry>(const std::string& session_id, const std::string& collapsed)>
      take_read_ahead;
  // The note for files the read-ahead read (at most 4 are passed).
  std::function<std::optional<std::string>(const std::vector<std::string>& files, const std::filesystem::path& root)>
      read_files_note;
  // Writes the work spec when it decides one is due.
  std::function<std::optional<Spec>(CoreState& core, const std::string& session_id, const std::string& text,
                                    const std::optional<Decision>& decision, const util::AbortFlag& abort)>
      write_work_spec;
  std::function<CompanyOutcome(CoreState& core, const std::string& session_id, const std::string& text,
                               const util::AbortFlag& abort)>
      run_company;
  // The checks after a turn; they report through notes.
  std::function<void(CoreState& core, const CheckInputs& in)> check_and_fix;
  std::function<void(CoreState& core, const CheckInputs& in)> final_check;
  std::function<void(CoreState& core, const CheckInputs& in)> design_review;
  std::function<Result<void>(CoreState& core, const CheckInputs& in)> review_changes;
  // Whether a child agent named "review" of the session finished at or after `since`.
  std::function<bool(const std::string& session_id, std::chrono::steady_clock::time_point since)>
      review_agent_finished;
};

// What a turbo follow-up round takes over from the round before it.
struct RunContinuation {
  ScratchGuard scratch;
  std::shared_ptr<ExtraPassBudget> budget;
};

// The pipeline of one core state: its hooks and a weak link back to the
// state (a follow-up round needs a shared hold to outlive its starter).
struct PipelineEnv {
  std::weak_ptr<CoreState> core;
  PipelineHooks hooks;
};

// The values kept across the stages of one round.
struct PipelineState {
  std::shared_ptr<const PipelineEnv> env;
  std::string session_id;
  std::string text;
  util::AbortFlag abort;
  bool fresh = true;  // a new message, not a turbo follow-up
  bool plain = false;  // is_plain_request(text)
  std::optional<RunContinuation> continuation;  // consumed by stage_scratch_and_budget

  std::filesystem::path root;
  std::shared_ptr<ExtraPassBudget> budget;
  ScratchGuard scratch;
  SessionStats stats_before;
  // The tree as the pre-run snapshot read it, and as the change detection
  // read it after the turn (the facts asked once). `outside_work_tree`: the
  // snapshot found no git work tree, so nothing asks git about the tree.
  std::optional<gitsnap::TreeReading> before, after;
  bool outside_work_tree = false;
  // Called as soon as the pre-run snapshot has read the tree, before it
  // copies files (the project map takes the reading); set by the pipeline.
  std::function<void()> on_tree_read;
  std::optional<std::uint64_t> fingerprint_before;
  // How long the pre-run snapshot (with its stamp of the tree) and the
  // fingerprint took on the pool, beside the stages before the turn.
  std::chrono::microseconds pre_run_reads{0};
  std::chrono::steady_clock::time_point start_mono;
  std::chrono::system_clock::time_point start_wall;  // now minus one second
  std::optional<Decision> decision;
  std::optional<ReadAheadEntry> read_ahead;
  std::optional<Spec> spec;
  std::optional<std::string> extra;
  std::optional<agent_loop::TurnOutcome> turn;
  bool turn_ok = false;
  bool files_changed = false;
  bool commands_ran = false;
  std::function<Result<void>()> after_run_ahead;  // the record read_after_run gave
  bool checks_ran = false;  // a check hook ran after the change detection: it may have changed the tree
  std::optional<RunOutcome> outcome;  // set by the stage that decided the run's end
  bool company_done = false;          // company mode handled the message
  bool ended_silently = false;        // superseded or continued: nothing to publish
};

// ---- the stages, in order ----
void stage_reset_turbo(CoreState& core, PipelineState& st);              // 1
void stage_workspace(CoreState& core, PipelineState& st);                // 2
void stage_snapshot(CoreState& core, PipelineState& st);                 // 3
void stage_scratch_and_budget(CoreState& core, PipelineState& st);       // 4
void stage_stats_before(CoreState& core, PipelineState& st);             // 5
void stage_fingerprint_before(CoreState& core, PipelineState& st);       // 6
void stage_start_time(CoreState& core, PipelineState& st);               // 7
void stage_pins(CoreState& core, PipelineState& st);                     // 8
void stage_read_ahead(CoreState& core, PipelineState& st);               // 9
void stage_decision(CoreState& core, PipelineState& st);                 // 10
void stage_gap(CoreState& core, PipelineState& st);                      // 11
void stage_company(CoreState& core, PipelineState& st);                  // 12
void stage_work_spec(CoreState& core, PipelineState& st);                // 13
void stage_skill_hint(CoreState& core, PipelineState& st);               // 14
void stage_question(CoreState& core, PipelineState& st);                 // 15
void stage_pre_read(CoreState& core, PipelineState& st);                 // 16
void stage_turn(CoreState& core, PipelineState& st);                     // 17
void stage_change_detection(CoreState& core, PipelineState& st);         // 18
bool stage_superseded(CoreState& core, PipelineState& st);               // 19: true ends the round
void stage_turn_outcome(CoreState& core, PipelineState& st);             // 20
void stage_grounding(CoreState& core, PipelineState& st);                // 21
void stage_co_change(CoreState& core, PipelineState& st);                // 22
void stage_checks(CoreState& core, PipelineState& st);                   // 23
bool stage_turbo(CoreState& core, PipelineState& st);                    // 24: true when a follow-up took over
RunOutcome stage_end(CoreState& core, PipelineState& st);                // 25

// The whole pipeline for one round. The caller publishes the outcome
// (`publish_run_outcome`, which stays silent once a newer run, a turbo
// follow-up included, registered for the session).
RunOutcome run_pipeline(const std::shared_ptr<const PipelineEnv>& env, std::optional<RunContinuation> continuation,
                        CoreState& core, const std::string& session_id, const std::string& text,
                        const util::AbortFlag& abort);

// Makes the pipeline the core state's run body.
void install_pipeline(const std::shared_ptr<CoreState>& core, PipelineHooks hooks = {});

// ---- pieces of the stages, exposed for tests ----

// "Pinned for this task …" is pins::announcement; this is the stage 13 text.
std::string work_spec_request_text(const Spec& spec);
std::string skill_hint_text(std::string_view name, const std::filesystem::path& file);
inline constexpr std::string_view kGroundedInstruction =
    "[grounded] This is a question about the project. Answer from its code: read the files that matter, and give "
    "`path:line` for each claim about this code (e.g. `src/db.rs:120`). If something was not read, say so instead of "
    "guessing.";
inline constexpr std::string_view kFinalCheckSkipped =
    "No files changed, so the final check was skipped: the reply was taken as an answer.";
inline constexpr std::string_view kTurboDoneNote =
    "turbo: stopping — the model says it is done, though a todo is still open";
inline constexpr std::string_view kTurboContinueNote = "turbo: continuing on my own — no questions, no waiting";
inline constexpr std::uint32_t kMaxTurboRounds = 8;
inline constexpr std::uint32_t kTurboStallLimit = 2;
inline constexpr std::chrono::seconds kReadAheadMaxAge{600};

// Appends `add` to the extra text ("{}\n\n{}"), or makes it the extra text.
void append_extra(std::optional<std::string>& extra, std::string_view add);

// The turbo follow-up text for the open todos ("{text} ({id})" each).
std::string turbo_follow_up_text(const std::vector<std::string>& open_todos);
std::string turbo_stall_note(std::uint32_t rounds, const std::vector<std::string>& open_todos);

// Turbo rounds counted back from the newest user message (verify and review
// prompts skipped, a real user message ends the count).
std::uint32_t turbo_rounds(const std::vector<db::Message>& messages);
// Whether the newest assistant message calls `ask_user`.
bool last_reply_asks_user(const std::vector<db::Message>& messages);
// Whether, after the newest "TURBO-CONTINUE:" message, only "[app] " and
// "[verify]" user messages came and nothing called a tool.
bool model_says_done(const std::vector<db::Message>& messages);

// The writer's log as an edit journal, and the paths under `root` it shows
// edited at or after `since`.
std::vector<std::filesystem::path> files_edited_since(const std::filesystem::path& root,
                                                      std::chrono::system_clock::time_point since);

}  // namespace tarnwick::server::run
