// Agent roles: what a sub-agent is started as (a name, the one line the
// parent model sees, a system prompt, the tools it may use, an optional
// model, step limit and worktree request), and the definition files that
// add or override roles.
//
// Roles come from three sources merged by `load_roles`: the five built-in
// roles, the user's folder ({user configuration folder}/agents) and the
// project's folders ({ws}/.claude/agents, then {ws}/.tarnwick/agents). A
// user file may replace a built-in role; a project file never replaces a
// built-in or user role (it is renamed "project-{name}"), and the project
// folders may come from a cloned repository, so links are not followed
// there (and `.tarnwick` that is itself a link gives nothing).
//
// Loading reads files on every call (nothing is cached) and blocks: callers
// run it on the blocking pool. Free functions; any thread. `RoleSkipLog` is
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::subagent {

struct AgentRole {
  std::optional<std::uint32_t> max_steps;  // none: the agent loop's own limit
  std::string name;                        // what the model passes as `subagent`
  std::string description;                 // one line in the `spawn` description
  std::string prompt;                      // the child's custom header
  std::optional<std::vector<std::string>> tools;  // none: every built-in tool
  std::optional<std::string> model;               // none: the inherited default
  std::optional<std::filesystem::path> source;    // the definition file; none for built-in roles
  bool read_only = false;                         // its tools cannot change files (gets the small model)
  std::optional<bool> isolation;                  // none: decided by `agent.isolate_workers`
  bool operator==(const AgentRole&) const = default;
};

// A role with max_steps, model, source and isolation unset.
AgentRole new_role(std::string name, std::string description, std::string prompt,
                   std::optional<std::vector<std::string>> tools, bool read_only);

// explore, research, plan, worker, review, in that order.
std::vector<AgentRole> builtin_roles();

// The names joined with ", ".
std::string role_names(const std::vector<AgentRole>& roles);

// The tools a `tools` value names: brackets stripped at both ends, split at
// ',', items trimmed, unquoted and lower-cased, empty items dropped; "task"
// becomes "spawn", "websearch" "webfetch", other aliases of a built-in tool
// that tool. Empty, or holding "*" or "all": none (every tool).
std::optional<std::vector<std::string>> role_tool_names(std::string_view value);

// A parsed definition file: the role, and whether its `tools` line named
// tools (a non-empty value once the brackets are gone).
struct ParsedRole {
  AgentRole role;
  bool names_tools = false;
};
// Why a file was skipped.
struct SkippedRole {
  std::string reason;
};

// The role of one definition file's text (byte-order mark allowed).
std::variant<ParsedRole, SkippedRole> parse_role_text(const std::filesystem::path& path, std::string_view text);
// Reads and parses one file; an unreadable one is skipped with
// "unreadable: {error}". With `follow_links` false a link is not read.
std::variant<ParsedRole, SkippedRole> parse_role_file(const std::filesystem::path& path, bool follow_links = true);

// The lines already written to the core log, so a bad file met on every
// `spawn` call is logged once. Owned by the sub-agent registry.
class RoleSkipLog {
 public:
  // Appends "[agents] skipping role file {path}: {reason}" to the core log
  // unless that line was written before.
  void skip(const std::filesystem::path& path, std::string_view reason);

 private:
  std::mutex mu_;
  std::set<std::string> written_;  // guarded by mu_
};

// The definition files of one folder ("*.md", extension compared exactly,
// paths sorted); a missing or unreadable folder gives nothing. Skipped
// files go to `log` when given.
std::vector<ParsedRole> load_role_dir(const std::filesystem::path& folder, bool follow_links = true,
                                      RoleSkipLog* log = nullptr);

// {user configuration folder}/agents (beside the user's config.toml).
std::filesystem::path user_roles_dir();

// The merged list for a workspace. `user_dir` is the user's role folder.
std::vector<AgentRole> load_roles(const std::filesystem::path& workspace, const std::filesystem::path& user_dir,
                                  RoleSkipLog* log = nullptr);
std::vector<AgentRole> load_roles(const std::filesystem::path& workspace);

}  // namespace tarnwick::subagent
