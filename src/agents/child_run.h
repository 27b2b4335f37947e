// The run of one registered child agent, from its wait for a free place
// among its parent's children to its written report: the role's prompt,
// tools, model and step limit, an optional isolated worktree, the agent
// loop in the child session (run again for each later parent message), the
// outcome, the report, and the end in the registry with its status event.
//
// `run_child` blocks its thread for the child's whole life; it runs on the
// child's own task thread (`spawn_agent_task`), never on the blocking pool.
// It holds the registry lock only for short sections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.h"
#include "util/error.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::subagent {

// "Nobody can answer questions…": appended to every child's system prompt.
inline constexpr std::string_view kSubagentSection =
    "\n\n## Running as a subagent\n\nNobody can answer questions during this run. Do not ask clarifying questions: "
    "make the most reasonable assumption, say which one in your summary, and finish the task. End with a short "
    "report: what you found or changed (with file paths), how you checked it, and anything left open.";

// Summaries longer than this many characters are cut (with "…").
inline constexpr std::size_t kSummaryMaxChars = 4000;

// Runs the child `agent_id` to its end. Error only for an unknown id
// ("unknown agent {id}"); every other ending is an outcome in the registry.
Result<void> run_child(CoreState& core, AgentRegistry& agents, const std::string& agent_id);

// The built-in tool names a role may use, in the role's order; every
// built-in tool without a list. Other names (browser tools, `spawn`,
// `agent`) are dropped.
std::vector<std::string> child_tools(const std::optional<std::vector<std::string>>& role_tools);

// The child's report: the header with state, seconds since it was first
// queued, tool calls and tokens of its whole session, the files it wrote,
// the summary, and for "failed" the resume hint.
Result<std::string> finish_report(CoreState& core, const std::string& agent_id, const AgentEntry& entry,
                                  std::string_view state_text, std::string_view summary);

}  // namespace tarnwick::subagent
