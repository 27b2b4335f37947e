// Permission rules and the compiled policy.
//
// The policy is compiled once from the `[permissions]` section when a core
// state is built and is immutable afterwards, so it is shared between
// threads without a lock. The glob matcher is also the `glob` tool's path
// matcher (path mode).
//
// Every function here is pure and thread-safe; a GlobSet serves one thread
// at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "util/json.h"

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

// A set of glob patterns merged into one automaton: `matches` is true when
// any of the patterns matches the text as glob_match would. Patterns that
// share a beginning or an end share their states (the minimal automaton
// over the patterns' tokens), so the many patterns of a brace expansion
// cost one pass over the text whose work follows the merged automaton, not
// the number of patterns.
//
// Built once; `matches` uses scratch space inside the object, so one object
// serves one thread at a time (copies are independent).
class GlobSet {
 public:
  GlobSet(const std::vector<std::string>& patterns, bool path_mode);
  bool matches(std::string_view text) const;
  // States of the merged automaton (its nodes and the loops of its
  // wildcards).
  std::size_t state_count() const { return nodes_.size() + loops_.size(); }

 private:
  struct Edge {
    std::uint8_t kind = 0;  // the matcher's token kind
    char32_t ch = 0;        // the character of a literal token
    std::uint32_t to = 0;   // the node after the token
    std::uint32_t loop = 0; // the loop state of a wildcard token
  };
  struct Node {
    bool final = false;  // a whole pattern ends here
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
  };
  void add_closure(std::uint32_t state, std::vector<std::uint32_t>& set) const;

  bool path_mode_ = true;
  std::vector<Node> nodes_;            // node 0 starts every pattern; empty for no patterns
  std::vector<Edge> edges_;            // each node's edges together, sorted by token
  std::vector<std::uint32_t> loops_;   // loop state nodes_.size() + i belongs to edge loops_[i]
  // Scratch of `matches`: the generation in which a state was last added.
  mutable std::vector<std::uint32_t> seen_;
  mutable std::uint32_t generation_ = 0;
  mutable std::vector<std::uint32_t> stack_;
};

bool tool_matches(std::string_view tool_glob, std::string_view tool);
// For path tools both sides are lower-cased first.
bool pattern_matches(std::string_view pattern, std::string_view subject, bool path_tool);
bool path_tool(std::string_view tool);
bool has_wildcard(std::string_view pattern);

// (pattern, action) of every rule whose tool glob matches `read` or `tool`, in file order.
std::vector<std::pair<std::string, PermAction>> rules_for_tool(const PermissionPolicy& policy,
                                                               std::string_view tool);

// The text that names what a call touches, the subject the rules match:
// `command` for bash, the path keyed in `root` for the path tools ("." for
// a `list` without one), "search: {query}" or the URL for webfetch, the URL
// for browser_navigate, and the arguments' JSON for every other tool.
std::string subject_of_call(const std::filesystem::path& root, std::string_view tool, const json& input);

}  // namespace permissions
}  // namespace tarnwick
