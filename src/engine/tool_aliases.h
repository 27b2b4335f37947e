// Tool-name aliases: calls written for other agents' tool names (read_file
// with file_path, run_terminal_command with cmd, ...) mapped onto the
// built-in tools, their arguments renamed. Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tarnwick::tool_aliases {

// The built-in tool and the renamed arguments (always an object), or none
// when the name is not an alias (the call then goes on as written).
std::optional<std::pair<std::string, json>> normalize_tool_call(std::string_view name, const json& arguments);

// Moves `from` to `to` when `to` is absent and `from` present.
void rename_arg(json& object, std::string_view from, std::string_view to);

// The built-in tool a name maps to (after case and separator folding).
std::optional<std::string> builtin_for(std::string_view name);

// Whether a text-written call named `name` may run in a request offering
// `offered`: the name is offered as written, or it maps through the aliases
// onto an offered tool. Plain JSON that merely has a "name" stays text.
bool accepts_call_name(std::string_view name, const std::vector<std::string>& offered);
// The same as a predicate for `provider::parse_text_tool_calls` (holds its
// own copy of the names).
std::function<bool(std::string_view)> offered_names_predicate(std::vector<std::string> offered);

}  // namespace tarnwick::tool_aliases
