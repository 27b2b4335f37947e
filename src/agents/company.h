// Company mode: one large request run as a small software company of
// sub-agents. A CEO model call decides whether a company is needed and which
// departments to staff; the product and research directors advise, the
// engineering and design directors write work orders, workers carry them out
// in waves (orders that share a file run one after the other), the directors
// review their workers' reports and send orders back for at most two rework
// rounds, the QA director checks the whole, and a summary of every order is
// stored as the session's answer. Progress goes to the session as assistant
// text lines beginning with "[company] ".
//
// Directors and workers are foreground children of the session in the
// sub-agent registry, so they take the session's `agent.max_subagents`
// places. Workers are the built-in worker role renamed "{department}-worker"
// and never isolated: their changes land in the workspace.
//
// Thread-safety: any thread. `run_company`, `company_task`, `start_worker`,
// `wait_worker` and `worker_report` block the calling thread (a task thread,
// never a blocking-pool thread) for as long as the agents they wait for run;
// they hold the registry lock only for short lookups.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/company_orders.h"
#include "agents/registry.h"
#include "agents/roles.h"
#include "core/db.h"
#include "engine/pipeline.h"
#include "engine/run.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::company {

// What waiting for one company agent gives.
struct AgentOutcome {
  std::string agent_id;
  std::string report;  // empty when it has none
  bool done = false;   // its state is done
};

// One director's or worker's start: its role and its first message.
struct AgentJob {
  subagent::AgentRole role;
  std::string task;
};

// "{department}-director": the director's prompt and tools, no description,
// not read-only.
subagent::AgentRole director_role(Department d);
AgentJob director_job(Department d, std::string task);
// The worker of `plan[index]`: the built-in worker role renamed
// "{department}-worker", never isolated, with the order's task.
Result<AgentJob> worker_role(const std::vector<PlanEntry>& plan, std::size_t index, std::string_view goal,
                             std::string_view acceptance);

// Queues the job as a foreground child of the session; gives its agent id.
Result<std::string> queue_job(CoreState& core, subagent::AgentRegistry& agents, const std::string& session_id,
                              const AgentJob& job);
// Queues the job and waits for it.
Result<AgentOutcome> start_worker(CoreState& core, subagent::AgentRegistry& agents, const std::string& session_id,
                                  const AgentJob& job, const util::AbortFlag& abort);
// Waits without a limit until the agent is neither queued nor working, marks
// its report collected and gives its outcome. An abort stops the agent, gives
// it the registry's stop grace and fails with "aborted"; an agent that left
// the registry fails with "agent `{id}` disappeared".
Result<AgentOutcome> wait_worker(subagent::AgentRegistry& agents, const std::string& agent_id,
                                 const util::AbortFlag& abort);
// The text work orders and review verdicts are read from: the agent's whole
// last reply (from its session) when it finished and its report's summary
// is that reply or its cut beginning, else the report's body. A report
// cuts a long summary, and orders cut off mid-array would not read.
std::string whole_reply(CoreState& core, const AgentOutcome& outcome);

// Restarts a finished agent of the session with `message` without waiting:
// "no agent `{id}` in this chat" for an unknown agent or another session's,
// "agent `{id}` is still running" for one that has not ended.
Result<void> send_to_finished(CoreState& core, subagent::AgentRegistry& agents, const std::string& session_id,
                              const std::string& agent_id, const std::string& message);
// `send_to_finished`, then `wait_worker`.
Result<AgentOutcome> worker_report(CoreState& core, subagent::AgentRegistry& agents, const std::string& session_id,
                                   const std::string& agent_id, const std::string& message,
                                   const util::AbortFlag& abort);

// Per department, the input plus output tokens of the listed agents'
// sessions (a failed read counts as 0). Runs on the blocking pool.
std::vector<DepartmentTokens> department_tokens(const db::Db& db,
                                                const std::vector<std::pair<Department, std::string>>& agents);

// How the main body ended when it did not fail.
struct CompanyResult {
  enum class Kind { not_staffed, done };
  Kind kind = Kind::done;
  std::string text;  // not staffed: the CEO's reason (may be empty); done: the summary
};

// The main body for one session: `goal` is the request, `user_text` what is
// stored as the session's user message once a company is staffed. Errors:
// the plan-mode text, the CEO call's failure, a failed store, "stopped".
Result<CompanyResult> run_company(CoreState& core, subagent::AgentRegistry& agents, const std::string& session_id,
                                  const std::string& goal, const std::string& user_text, const util::AbortFlag& abort);

// The `/company` task: the main body with "/company {goal}", then the run's
// end (a normal message when no company is needed, the summary's QA line,
// or "company failed: {}").
RunOutcome company_task(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal,
                        const util::AbortFlag& abort);

// Sets the pipeline's company hand-off to `run_company` on `agents` unless
// an earlier seam set it.
void install_company(const std::shared_ptr<subagent::AgentRegistry>& agents, server::run::PipelineHooks& hooks);

}  // namespace tarnwick::company
