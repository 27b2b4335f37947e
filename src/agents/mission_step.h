// One turn of a mission's step loop: the picked step runs in a child chat of
// the mission chat (a normal agent run, or a deep run), what it did is
// gathered into a step report and checked, the coordinator model gives a
// one-line verdict, and the verdict is applied to the stored steps.
//
// `run_step` blocks its caller (the mission run's task) for the whole step:
// the store works on the blocking pool, the agent runs and model calls on
// their own machinery, each racing the run's abort flag. The parsers and
// prompt builders are pure and safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mission_store.h"
#include "engine/core_state.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::server::mission_run {

// A step gives up after this many tries sent back by the coordinator.
inline constexpr std::int64_t kMaxTries = 3;
// No step is added once a mission has this many.
inline constexpr std::size_t kMaxMissionSteps = 20;
inline constexpr std::size_t kVerdictAsks = 2;
inline constexpr std::size_t kReportCharsForCoordinator = 3000;
inline constexpr std::size_t kSummaryChars = 200;
inline constexpr std::size_t kStatusDetailChars = 120;
inline constexpr std::size_t kReportFilesShown = 12;

inline constexpr std::string_view kCoordinatorSystem =
    "You coordinate an autonomous coding mission. Workers with full tool access do the steps you assign, one at a "
    "time, in the project folder. You never do the work yourself and you never ask the user anything: they are away "
    "until the mission is complete.";

// The coordinator's decision after a step.
struct MissionVerdict {
  enum class Kind { Next, Redo, Add, Done };
  Kind kind = Kind::Next;
  std::string text;  // Redo: what is missing (may be empty); Add: the new step line (never empty)
  bool operator==(const MissionVerdict&) const = default;
};

// What the runner does after a step.
struct StepOutcome {
  enum class Kind { Stopped, RunFailed, Continue, Complete, Failed };
  Kind kind = Kind::Continue;
  std::string run_report;      // RunFailed: the failure report
  std::optional<Error> error;  // Failed: the store's error
};

struct StepResult {
  StepOutcome outcome;
  std::optional<std::string> redo_note;  // the reason of a Redo below the last try
};

struct StepInputs {
  std::string mission_chat;
  std::filesystem::path folder;  // the mission chat's working folder
  MissionStep step;
  std::size_t n = 1;      // the step's position, from 1
  std::size_t count = 1;  // the number of steps
  bool deep = false;
  std::optional<std::string> redo_note;
};

// Holds one turbo mark on a chat for its lifetime: every tool call in the
// chat and its descendants that would ask is allowed without a person (deny
// rules still deny). Not copyable or movable; any thread.
class TurboHold {
 public:
  TurboHold(CoreState& core, std::string chat_id);
  ~TurboHold();
  TurboHold(const TurboHold&) = delete;
  TurboHold& operator=(const TurboHold&) = delete;

 private:
  CoreState& core_;
  std::string chat_id_;
};
void release_turbo_hold(CoreState& core, const std::string& chat_id);

// Runs the step and applies the verdict (see the module comment).
StepResult run_step(CoreState& core, const StepInputs& in, const util::AbortFlag& abort);

// The step back to "pending" with the attempts it had before this try and
// its stored result, and the agent status "failed" / "stopped".
void end_step(CoreState& core, const MissionStep& step, const std::string& step_chat, const std::string& mission_chat,
              std::string_view name, std::int64_t attempt);

// Stores the text as an assistant message of the chat (a failure goes to the
// core log) and sends it as `assistant_delta` with "\n\n".
void save_note(CoreState& core, const std::string& chat_id, const std::string& text);

// The verdict of a coordinator reply: the first line that gives one, its
// leading "*", "#", "-", "`" and blanks removed, the keyword compared in
// ASCII upper case and followed by a word boundary.
std::optional<MissionVerdict> parse_verdict(std::string_view reply);
// The line after the keyword, leading ":", " ", "-", "—", "*" removed, trimmed.
std::string verdict_rest(std::string_view line, std::size_t keyword_length);
// The verdict when no ask gave one.
MissionVerdict default_verdict(std::string_view step_report, std::string_view last_reason);

std::string step_prompt(const StepInputs& in, const Mission& mission);
std::string coordinator_prompt(const Mission& mission, std::size_t n, std::string_view step_report);

}  // namespace tarnwick::server::mission_run
