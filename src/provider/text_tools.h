// Tool calls that a model writes into its reply text instead of sending
// them as structured calls.
//
// The agent loop offers candidate texts (a "<tool_call>" body, the object
// after "CALL", or a reply that is one JSON object); `parse_text_tool_calls`
// reads the JSON form ({"name": ..., "arguments": ...} and its variants) and
// the tag form ("<function=NAME><parameter=KEY>VALUE</parameter>...").
// `find_json_object` cuts a balanced object out of a text; `text_call_id`
// gives each call found this way a process-unique id.
//
// A parsed name is not checked against the offered tools here: the loop
// accepts a call only when its name is offered in that request (or maps onto
// an offered tool through the tool-name aliases), so plain JSON such as
// {"name": "Alice", "age": 30} stays text. The overload with a predicate
// applies such a check.
//
// Pure apart from the id counter (atomic); safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tarnwick::provider {

struct TextToolCall {
  std::string name;
  json arguments;  // normally an object
  bool operator==(const TextToolCall&) const = default;
};

// The call a candidate text holds, or none.
std::optional<TextToolCall> parse_text_tool_calls(std::string_view candidate);

// The same, keeping only calls whose name `offered` accepts.
std::optional<TextToolCall> parse_text_tool_calls(std::string_view candidate,
                                                  const std::function<bool(std::string_view name)>& offered);

// The balanced JSON object that starts exactly at byte `pos`, or none.
// Braces inside JSON strings do not count; brackets are not tracked.
std::optional<std::string_view> find_json_object(std::string_view text, std::size_t pos);

// "txt_{pid}_{counter}_{position}" where the counter grows by one per id.
std::string text_call_id(std::size_t position);

}  // namespace tarnwick::provider
