// The permission decision for one tool call: allow, ask or deny.
//
// Everything here is a pure function of the compiled policy, the remembered
// "always allow" answers (handed in as a lookup) and the permission mode, so
// it needs no engine state; the engine's gate (engine/approvals.h) gathers
// those inputs and calls `decide_call` and `apply_mode`.
//
// Shell commands are made decidable by `split_command`, which cuts a command
// line into sub-commands and gives up on anything it cannot read safely
// (substitutions, here-documents, groups, compound statements): an allow rule
// never lets such a command through on its own.
//
// Thread-safe; the remembered lookup is called on the caller's thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/permissions.h"

namespace tarnwick::permissions {

// Whether a (tool, pattern) pair is among the workspace's remembered
// answers. Compared exactly. An empty function means "nothing remembered".
using RememberedLookup = std::function<bool(std::string_view tool, std::string_view pattern)>;

// One rule-and-default lookup. `key` is "tool-glob:pattern" of the deciding
// rule, else "tool:subject".
struct PermDecision {
  PermAction action = PermAction::ask;
  std::string key;
  bool operator==(const PermDecision&) const = default;
};

// One sub-command of a split shell command.
struct CommandPart {
  std::string text;        // trimmed, never empty
  bool redirects = false;  // sends output into a file
  bool operator==(const CommandPart&) const = default;
};

// What one decision consults.
struct DecideContext {
  const PermissionPolicy* policy = nullptr;  // required
  RememberedLookup remembered;               // empty: nothing remembered
  // The session's workspace folder. Path-tool subjects are matched in their
  // workspace-relative and absolute forms against it (see path_rule_matches);
  // empty: subjects are matched as given.
  std::filesystem::path workspace;
};

// Splits a command for a POSIX shell. Empty list for a blank command; none
// when the command cannot be split safely.
std::optional<std::vector<CommandPart>> split_command(std::string_view command);

// Git and find forms that a wildcard allow rule must not cover (config
// injection, exec hooks, deletion).
bool risky_command(std::string_view command);

// Web addresses that carry data (query, user name, password) to a host that
// is not local; for `browser_navigate` also private, link-local, CGNAT and
// unspecified address literals. Only for `webfetch` and `browser_navigate`.
bool url_needs_approval(std::string_view tool, std::string_view subject);

// Whether a rule pattern covers a path-tool subject: it matches the
// workspace-relative form or the absolute form (both with "/" separators and
// lower-cased). For a path outside the workspace the relative form is the
// path as given. Shared by the decision and the file tools' hiding of denied
// paths, so both agree.
bool path_rule_matches(std::string_view pattern, std::string_view subject,
                       const std::filesystem::path& workspace);

// Rules, then defaults, then the fallback, for one (tool, subject).
PermDecision decide_remembered(const DecideContext& ctx, std::string_view tool, std::string_view subject);
// The same with nothing remembered.
PermDecision decide(const PermissionPolicy& policy, std::string_view tool, std::string_view subject);
PermDecision decide_single(const PermissionPolicy& policy, std::string_view subject);  // tool `webfetch`
PermDecision decide_bash(const PermissionPolicy& policy, std::string_view command);     // tool `bash`

// The call's own decision before the permission mode: decide_remembered, or
// for `bash` the split command decided part by part.
PermAction decide_call(const DecideContext& ctx, std::string_view tool, std::string_view subject);

// decide_call with nothing remembered and no mode, with its key.
PermDecision check_call(const PermissionPolicy& policy, std::string_view tool, std::string_view subject);

// The permission mode applied to the call's decision. `mode` is 0 default,
// 1 manual, 2 turbo; `session_turbo` is true when the session or an ancestor
// is switched to turbo.
PermAction apply_mode(PermAction decided, std::uint8_t mode, bool session_turbo, const DecideContext& ctx,
                      std::string_view tool, std::string_view subject);

}  // namespace tarnwick::permissions
