// Messages and their parts: the `messages` rows, the exact JSON of a part,
// the append with its strictly increasing time stamps, and the load.
//
// Blocking functions (see sessions.h for the two forms). A message's parts
// are stored as one compact JSON array, keys in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/db.h"
#include "util/json.h"

namespace tarnwick::db {

// One part of a stored message: text, reasoning, a tool call or its result.
struct Part {
  struct Text {
    std::string text;  // shown to the user or sent to the model
    bool operator==(const Text&) const = default;
  };
  struct Reasoning {
    std::string text;  // the model's reasoning
    bool operator==(const Reasoning&) const = default;
  };
  struct ToolCall {
    std::string id;      // the model's call id
    std::string name;    // the tool
    ordered_json input;  // the arguments, kept as JSON (not as a string)
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string tool_id;  // the call it answers
    std::string output;   // the result text
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  using Value = std::variant<Text, Reasoning, ToolCall, ToolResult>;

  Value value;

  Part() : value(Text{}) {}
  template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
  Part(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant member converts implicitly

  static Part text(std::string t) { return Part(Text{std::move(t)}); }
  static Part reasoning(std::string t) { return Part(Reasoning{std::move(t)}); }
  static Part tool_call(std::string id, std::string name, ordered_json input) {
    return Part(ToolCall{std::move(id), std::move(name), std::move(input)});
  }
  static Part tool_result(std::string tool_id, std::string output, bool is_error) {
    return Part(ToolResult{std::move(tool_id), std::move(output), is_error});
  }

  bool operator==(const Part&) const = default;
};

// One row of `messages`.
struct Message {
  std::string id;          // "msg_" + 16 hex digits
  std::string session_id;  // owning session
  std::string role;        // as the writer gave it: "user", "assistant", "tool", "system"
  std::vector<Part> parts;
  std::int64_t created_at = 0;  // Unix ms; strictly increasing within a session

  bool operator==(const Message&) const = default;
};

// {"type": ..., fields...} in declared order.
ordered_json serialize_part(const Part& p);
// The `type` key may stand anywhere; unknown keys are ignored; a missing or
// mistyped field, or an unknown type, is an error.
Result<Part> parse_part(const ordered_json& j);
// The parts column: a JSON array of parts.
std::string serialize_parts(const std::vector<Part>& parts);
Result<std::vector<Part>> parse_parts(std::string_view text);

void to_json(ordered_json& j, const Part& p);
void to_json(ordered_json& j, const Message& m);

// Stores a message: created_at = max(now, newest of the session + 1), in one
// BEGIN IMMEDIATE transaction with the session's updated_at. An unknown
// session fails on the foreign key; nothing is stored.
Result<Message> append_message(SQLite::Database& conn, const std::string& session_id, const std::string& role,
                               const std::vector<Part>& parts);
Result<Message> append_message(const Db& db, const std::string& session_id, const std::string& role,
                               const std::vector<Part>& parts);

// Every message of the session, oldest first. A row whose parts cannot be
// read loads as one text part "[unreadable message parts: <reason>]".
Result<std::vector<Message>> load_messages(SQLite::Database& conn, const std::string& session_id);
Result<std::vector<Message>> load_messages(const Db& db, const std::string& session_id);

// The text of the message's first text part; none when it has none.
std::optional<std::string> first_text_part(const Message& m);

}  // namespace tarnwick::db

