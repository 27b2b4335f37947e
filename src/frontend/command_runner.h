// The one runner every front end hands its slash commands to. It carries a
// parsed command out against the core for one session and says what came of
// it as an `Answer`; each front end puts the answer into its own words (the
// terminal as events on the bus, headless mode as lines and an exit status).
//
// What differs between front ends is what they are, not how a command is
// done: a `Surface` says whether the front end switches sessions, whether a
// session outlives the command, whether a mission goal may start with an
// effort prefix, and how the slow part of a command waits (compaction, an
// edit proposal, a skill install, undo or redo, the model list).
//
// Thread contract: `run_command` runs on the front end's command thread (the
// terminal's run loop, headless mode's thread) and answers what it did there
// through `CommandContext::answer` before it returns. Slow work of a
// background surface answers later, through `CommandContext::later`, from
// the work's own task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/effort.h"
#include "engine/core_state.h"
#include "engine/events.h"
#include "frontend/command_bodies.h"
#include "frontend/commands.h"
#include "frontend/inline_edit_proposal.h"
#include "util/abort.h"
#include "util/error.h"
#include "workspace/skills.h"

namespace tarnwick::frontend {

// What a front end is, as far as its commands care.
struct Surface {
  // Shows one session at a time and can switch to another: /new, /fork,
  // /resume and /diff work. Without, they answer `OneSession` or
  // `SwitchingNeeded`.
  bool switches_sessions = false;
  // The session outlives the command: /brivane with a level sets it.
  // Without, the level is only shown.
  bool keeps_session_settings = false;
  // A mission goal typed with a kind may start with "effort=<level>" (split
  // off); without, such a mission works at `kDefaultMissionEffort`.
  bool reads_effort_prefix = false;
  // An explore mission says with a note that it switched to plan mode.
  bool announces_explore = false;
  // Slow work goes on in the background and answers through `later`
  // (the terminal's run loop stays free for the next request). Without, it
  // is waited for here; work that waits on the model or the network is then
  // bounded by `deadline` (aborted there; it answers `TimedOut`).
  bool works_in_background = false;
  std::chrono::steady_clock::time_point deadline = util::kNoDeadline;
};

// The number of messages a compaction folded into its summary and the
// number it kept.
struct CompactCounts {
  std::size_t summarized = 0, kept = 0;
  bool operator==(const CompactCounts&) const = default;
};

// What undo or redo put back, as the front ends show it.
struct RestoredSnapshot {
  std::string id, label;
  std::size_t files = 0;
  bool operator==(const RestoredSnapshot&) const = default;
};

// The session a front end switches to, with its transcript.
struct SessionSwitch {
  std::string session_id;
  std::vector<TranscriptLine> lines;
  bool operator==(const SessionSwitch&) const = default;
};

namespace answer {
struct Started { bool operator==(const Started&) const = default; };  // a run of the session began; its events follow
struct ModeSet { bool build = true; bool operator==(const ModeSet&) const = default; };
struct Compacted { Result<CompactCounts> counts; bool operator==(const Compacted&) const = default; };
// redo or undo; nothing: no snapshot to restore.
struct Restored { bool redo = false; Result<std::optional<RestoredSnapshot>> snapshot; bool operator==(const Restored&) const = default; };
// nothing: the fork failed (its reason is not shown).
struct Forked { std::optional<SessionSwitch> to; bool operator==(const Forked&) const = default; };
struct Resumed { Result<SessionSwitch> to; bool operator==(const Resumed&) const = default; };
struct Diffed { Result<std::string> text; bool operator==(const Diffed&) const = default; };
struct NewSession { Result<std::string> session_id; bool operator==(const NewSession&) const = default; };
struct SwitchingNeeded { bool operator==(const SwitchingNeeded&) const = default; };  // /fork, /resume, /diff
struct OneSession { bool operator==(const OneSession&) const = default; };  // /new
struct SkillsListed { std::vector<Skill> skills; bool operator==(const SkillsListed&) const = default; };
struct Quit { bool operator==(const Quit&) const = default; };
struct Help { bool operator==(const Help&) const = default; };
struct ViewCleared { bool operator==(const ViewCleared&) const = default; };
struct EditBlocked { bool operator==(const EditBlocked&) const = default; };  // plan mode
struct EditProposed { Result<inline_edit::EditProposal> proposal; bool operator==(const EditProposed&) const = default; };
// A report text: /debt, /todos, /gaps, /permissions, /mission status.
struct Report { std::string text; bool operator==(const Report&) const = default; };
struct UsageReport { Result<std::string> text; bool operator==(const UsageReport&) const = default; };
// /stop, /mission stop: whether a run was there to stop.
struct Stopped { bool found = false; bool operator==(const Stopped&) const = default; };
struct TurboSet { bool on = false; bool run_started = false; bool operator==(const TurboSet&) const = default; };
struct SessionsListed { std::vector<SessionInfo> sessions; bool operator==(const SessionsListed&) const = default; };
struct NoProvider { bool operator==(const NoProvider&) const = default; };
struct ModelSet { std::string current; bool operator==(const ModelSet&) const = default; };
// nothing: the listing ran out of time.
struct ModelsListed {
  std::string current;
  std::optional<Result<std::vector<std::string>>> models;
  bool operator==(const ModelsListed&) const = default;
};
struct Exported { Result<std::filesystem::path> path; bool operator==(const Exported&) const = default; };
struct AgentsMd { Result<commands::AgentsMdWritten> written; bool operator==(const AgentsMd&) const = default; };
// The level in force after the command; `asked`: a level was given.
struct BrivaneShown { BrivaneLevel level = BrivaneLevel::off; bool asked = false; bool operator==(const BrivaneShown&) const = default; };
struct SkillInstalled { Result<std::string> message; bool operator==(const SkillInstalled&) const = default; };
struct TimedOut { bool operator==(const TimedOut&) const = default; };
}  // namespace answer

using Answer =
    std::variant<answer::Started, answer::ModeSet, answer::Compacted, answer::Restored, answer::Forked, answer::Resumed,
                 answer::Diffed, answer::NewSession, answer::SwitchingNeeded, answer::OneSession, answer::SkillsListed,
                 answer::Quit, answer::Help, answer::ViewCleared, answer::EditBlocked, answer::EditProposed,
                 answer::Report, answer::UsageReport, answer::Stopped, answer::TurboSet, answer::SessionsListed,
                 answer::NoProvider, answer::ModelSet, answer::ModelsListed, answer::Exported, answer::AgentsMd,
                 answer::BrivaneShown, answer::SkillInstalled, answer::TimedOut>;

// Where an answer goes: the command it answers, the session it was for, the
// answer.
using AnswerSink = std::function<void(const commands::Command& command, const std::string& session_id, Answer answer)>;

struct CommandContext {
  std::shared_ptr<CoreState> core;
  std::string session_id;
  Surface surface;
  // What was done on the calling thread, before `run_command` returns.
  AnswerSink answer;
  // What slow work in the background came to, on that work's task (needed by
  // background surfaces only). It may reach the core only: the front end may
  // be gone by then.
  AnswerSink later;
};

// Carries `command` out for the context's session and answers it once:
// through `answer`, or through `later` when its work goes on in the
// background (not at all for an edit proposal that a newer run of the
// session replaced: nobody waits for it).
void run_command(const CommandContext& context, const commands::Command& command);

}  // namespace tarnwick::frontend
