// One deep-mode attempt: the ordinary agent turn, run against an isolated
// copy of the core state (its own in-memory database and todo list, bus,
// policy, provider, approvals, run registry and per-session maps), so that
// attempts cannot see or disturb each other, the user's sessions or the
// user's database. Only status events (on the parent's bus), one summed
// usage row (in the parent's database) and the files in the worktree leave
// an attempt.
//
// Thread-safety: `attempt_state` blocks its calling thread (one thread per
// attempt) for the whole turn and may run beside other attempts; it reads
// the parent state through its thread-safe members only. `attempt_task`
// runs on a task of its own until its stop flag is set or the bus closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "util/abort.h"
#include "util/channel.h"
#include "util/error.h"

namespace tarnwick::server::deep {

inline constexpr std::string_view kUsagePurpose = "deep attempt";
inline constexpr std::size_t kStatusDetailChars = 120;

// What one attempt's run gives back.
struct AttemptOutcome {
  std::optional<std::string> error;   // failed: the error text with its causes
  std::optional<std::string> answer;  // finished: the final answer, none when the turn stopped without one
  std::uint64_t tokens = 0;           // input plus output tokens
  std::uint64_t seconds = 0;          // whole seconds from start to end
};

// The inputs of one attempt, prepared by the deep run.
struct AttemptInputs {
  agent_loop::SubagentIdentity identity;
  std::string prompt;
  std::filesystem::path folder;  // the worker folder of the attempt's worktree
  Config config;                 // the attempt configuration (a copy)
  PermissionMode mode = PermissionMode::default_mode;
  CoreState* parent = nullptr;  // the shared state; outlives the attempt (the deep run waits for it)
  std::string parent_session;
  util::AbortFlag abort;  // the deep run's flag
};

// The isolated state of an attempt, built from `new_core_state`: the
// in-memory store with the folder as its project and default workspace,
// the provider from the configuration (else the stub that fails at once),
// the permission mode, and the agents module's per-core installs. The
// errors are the store's.
Result<std::shared_ptr<CoreState>> build_attempt_state(const AttemptInputs& inputs);

// The provider that stands in when the configuration's cannot be built:
// plain HTTP to 127.0.0.1:9, where nothing answers, model "stub", 5 s.
Result<provider::Provider> stub_provider();

// The attempt's body: status "working"/"starting…", the isolated state, the
// progress task, a session "attempt {n}", one turn with the run's flag, the
// summed usage booked in the parent's database for the parent session
// under "deep attempt".
AttemptOutcome attempt_state(const AttemptInputs& inputs);

// The progress task: `tool_started` and `note` events of the attempt's bus
// become the attempt's "working" status on the parent, cut to 120
// characters; lag is skipped; ends when `stop` is set or the bus closes.
// `parent` must outlive the task (the attempt waits for it).
void attempt_task(util::BroadcastReceiver<ServerEvent> events, CoreState& parent, agent_loop::SubagentIdentity identity,
                  util::AbortFlag stop);

// The status detail a bus event gives, or none for events that give none.
std::optional<std::string> progress_detail(const ServerEvent& event);

}  // namespace tarnwick::server::deep
