// Small routines shared by the tool catalogue and the tool-call dispatcher:
// the builder of one tool definition, the argument reader for trimmed texts,
// and the two routines behind `mcp_search` (scoring outside tools against
// the query's words, and printing one parameter of a tool's schema).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/chat.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::tools {

using provider::ToolFnSpec;
using provider::ToolSpec;

// The definition of one tool: type "function" and {name, description,
// parameters}. The parameters keep their keys sorted (plain json), so the
// same inputs always serialise to the same bytes.
ToolSpec tool_spec(std::string name, std::string description, json parameters);

// One parameter of a tool: {"type": type}.
json schema_type(std::string_view type);
// A tool's parameters: {"type": "object", "properties": {...}}, with
// "required" when names are given.
json object_schema(std::initializer_list<std::pair<std::string_view, json>> props,
                   std::initializer_list<std::string_view> required = {});

// Reads the string argument `name` of a tool call; fails with
// "missing string arg `{}`" when it is absent or not a JSON string.
Result<std::string> arg_string(const json& args, std::string_view name);

}  // namespace tarnwick::tools

namespace tarnwick::server::tool_exec {

// The member `key` of `obj` trimmed (Unicode white space) when it is a JSON
// string; else the empty text (also when `obj` is not an object).
std::string arg_trimmed_string(const json& obj, std::string_view key);

// One scored outside tool: the score (above 0) and the definition it was
// computed for (pointing into the list given to score_mcp_tools).
struct ScoredTool {
  std::uint32_t score = 0;
  const provider::ToolSpec* spec = nullptr;
};

// For every definition, per query word: 3 points when its lower-cased name
// contains the word, 1 when its lower-cased description does. Definitions
// scoring 0 are left out; the rest keep the list's order.
std::vector<ScoredTool> score_mcp_tools(const std::vector<provider::ToolSpec>& defs,
                                        const std::vector<std::string>& words);

// "{name}{?}: {type}": "?" when `name` is not in the `required` array, and
// the schema's "type" when it is a string, else "any".
std::string format_schema_property(std::string_view name, const json& schema, const json& required);

}  // namespace tarnwick::server::tool_exec
