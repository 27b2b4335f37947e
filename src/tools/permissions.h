// Permission rules and the compiled policy.
//
// The policy is compiled once from the `[permissions]` section when a core
// state is built and is immutable afterwards, so it is shared between
// threads without a lock. The glob matcher is also the `glob` tool's path
// matcher (path mode).
//
// Every function here is pure and thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"

namespace tarnwick {

enum class PermAction : std::uint8_t { allow = 0, ask = 1, deny = 2 };

struct CompiledRule {
  std::string tool;     // glob over tool names
  std::string pattern;  // glob over the call's subject
  std::string action;   // always "allow", "ask" or "deny"
  bool operator==(const CompiledRule&) const = default;
};

struct PermissionPolicy {
  // Most specific first (see compile_policy); the decision takes the first match.
  std::vector<std::pair<std::string, PermAction>> defaults;
  std::vector<CompiledRule> rules;  // file order
};

namespace permissions {

// "allow" / "ask" / "deny" after trimming and lower-casing; anything else: none.
std::optional<PermAction> parse_action(std::string_view word);
std::string_view action_word(PermAction a);

// Never fails. Unknown action words count as Ask.
PermissionPolicy compile_policy(const PermissionsCfg& cfg);

// Anchored glob over code points. Plain mode: "*" any run, "?" one
// character. Path mode: "*" stays inside a segment, "**" crosses segments,
// "**/" matches zero or more whole folders, "?" never matches "/".
// Linear in pattern times text; two rows of memory.
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode);

bool tool_matches(std::string_view tool_glob, std::string_view tool);
// For path tools both sides are lower-cased first.
bool pattern_matches(std::string_view pattern, std::string_view subject, bool path_tool);
bool path_tool(std::string_view tool);
bool has_wildcard(std::string_view pattern);

// (pattern, action) of every rule whose tool glob matches `read` or `tool`, in file order.
std::vector<std::pair<std::string, PermAction>> rules_for_tool(const PermissionPolicy& policy,
                                                               std::string_view tool);

}  // namespace permissions
}  // namespace tarnwick
