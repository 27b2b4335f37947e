// The todo list of a session, kept by the model through the `todo` tool.
//
// Rows live in `todos` on the todo store's own connection (db.h). Each
// operation locks that connection once for its whole run and runs on the
// caller's thread (they are short; no transaction is used).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "util/json.h"

namespace tarnwick::todo {

struct TodoItem {
  std::string id;  // "todo_" + 16 hex digits
  std::string content;
  bool completed = false;

  bool operator==(const TodoItem&) const = default;
};

// One `todo` tool request.
struct TodoOp {
  enum class Kind { add, list, complete, remove };
  Kind kind = Kind::list;
  std::string content;  // add
  std::string id;       // complete, remove: a todo reference (full id, position, "#2", prefix)

  static TodoOp add(std::string content) { return {Kind::add, std::move(content), {}}; }
  static TodoOp list() { return {Kind::list, {}, {}}; }
  static TodoOp complete(std::string ref) { return {Kind::complete, {}, std::move(ref)}; }
  static TodoOp remove(std::string ref) { return {Kind::remove, {}, std::move(ref)}; }
};

// Reads the tool's arguments: an object tagged by "op" (anywhere in it);
// unknown keys are ignored; an unknown op or a missing key is an error.
Result<TodoOp> parse_op(const json& args);

// The answer to the model.
struct TodoResult {
  enum class Kind { added, listed, completed, removed, not_found, failed };
  Kind kind = Kind::failed;
  std::optional<TodoItem> item;  // added, completed
  std::vector<TodoItem> items;   // listed
  std::string id;                // removed, not_found
  std::string error;             // failed: SQLite's message

  // {"op": ..., ...} with "op" first.
  ordered_json to_json() const;
  // The compact JSON text handed to the model.
  std::string dump() const;
};

void to_json(ordered_json& j, const TodoItem& item);

// Runs one operation; never fails: a failing statement gives "failed".
TodoResult apply_op(const db::TodoStore& store, const std::string& session_id, const TodoOp& op);

// The session's todos in creation order.
Result<std::vector<TodoItem>> list_todos(SQLite::Database& conn, const std::string& session_id);
Result<std::vector<TodoItem>> list_todos(const db::TodoStore& store, const std::string& session_id);

// The todo a reference means in `items` (list order), or none: an exact id
// (after trimming), else a position n ("2", "#2"; 1-based), else the one id
// that starts with the trimmed text.
std::optional<TodoItem> resolve_reference(const std::vector<TodoItem>& items, std::string_view reference);

}  // namespace tarnwick::todo

namespace tarnwick::db {

// Maps "id, content, completed" (0 to 2) to a TodoItem.
todo::TodoItem read_todo_row(SQLite::Statement& st);

// Deletes every todo of the session.
Result<void> delete_todos(const TodoStore& store, const std::string& session_id);

}  // namespace tarnwick::db
