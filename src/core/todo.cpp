#include "core/todo.h"

#include <charconv>

#include <fmt/format.h>

#include "util/utf8.h"

namespace tarnwick::todo {
namespace {

// One failing statement ends the operation with "failed".
TodoResult failed(const Error& e) {
  TodoResult r;
  r.kind = TodoResult::Kind::failed;
  r.error = e.message();
  return r;
}

TodoResult not_found(std::string id) {
  TodoResult r;
  r.kind = TodoResult::Kind::not_found;
  r.id = std::move(id);
  return r;
}

// Strict: a member of another type fails with the reader's own text.
Result<std::string> required_field(const json& args, const char* key) {
  // Two levels: an error of the reader is passed on, while an absent value becomes the
  // missing-field message. An empty string counts as present.
  auto v = util::json::get_string(args, key);
  if (!v) return tl::unexpected(std::move(v.error()));
  if (!*v) return fail("missing field `{}`", key);
  return std::move(**v);
}

// An unsigned decimal number and nothing else.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // "+2" reads as 2, like any unsigned parse
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars skips no blanks and takes no sign for an unsigned type, so "-1" fails; "2x" stops
  // before the end and a number beyond 64 bits sets ec, and both give nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

TodoResult add(SQLite::Database& conn, const std::string& session_id, const std::string& content) {
  auto r = db::guarded([&]() -> Result<TodoItem> {
    TodoItem item{db::new_todo_id(), content, false};
    SQLite::Statement st(conn,
                         "INSERT INTO todos (id, session_id, content, completed, created_at) VALUES (?1,?2,?3,0,?4)");
    st.bind(1, item.id);
    st.bind(2, session_id);
    st.bind(3, item.content);
    st.bind(4, db::now_ms());
    st.exec();
    return item;
  });
  if (!r) return failed(r.error());
  TodoResult out;
  out.kind = TodoResult::Kind::added;
  out.item = std::move(*r);
  return out;
}

TodoResult complete(SQLite::Database& conn, const std::string& session_id, const std::string& reference) {
  auto items = list_todos(conn, session_id);
  if (!items) return failed(items.error());
  auto target = resolve_reference(*items, reference);
  // Here not_found carries the reference as the caller gave it; further down it carries the
  // resolved id.
  if (!target) return not_found(reference);
  auto r = db::guarded([&]() -> Result<std::optional<TodoItem>> {
    {
      // The inner block finalizes the UPDATE before the SELECT is prepared.
      SQLite::Statement st(conn, "UPDATE todos SET completed=1 WHERE session_id=?1 AND id=?2");
      st.bind(1, session_id);
      st.bind(2, target->id);
      st.exec();
    }
    // The row is read back so that the result shows what is stored; if it vanished in between
    // through another connection, the answer is not_found. Completing an already completed item
    // succeeds again.
    SQLite::Statement st(conn, "SELECT id, content, completed FROM todos WHERE session_id=?1 AND id=?2");
    st.bind(1, session_id);
    st.bind(2, target->id);
    if (st.executeStep()) return db::read_todo_row(st);
    return std::optional<TodoItem>();
  });
  if (!r) return failed(r.error());
  if (!*r) return not_found(target->id);
  TodoResult out;
  out.kind = TodoResult::Kind::completed;
  out.item = std::move(**r);
  return out;
}

TodoResult remove(SQLite::Database& conn, const std::string& session_id, const std::string& reference) {
  auto items = list_todos(conn, session_id);
  if (!items) return failed(items.error());
  auto target = resolve_reference(*items, reference);
  if (!target) return not_found(reference);
  auto r = db::guarded([&]() -> Result<int> {
    SQLite::Statement st(conn, "DELETE FROM todos WHERE session_id=?1 AND id=?2");
    st.bind(1, session_id);
    st.bind(2, target->id);
    return st.exec();
  });
  if (!r) return failed(r.error());
  // The id came from a list read just before, so zero deleted rows means the row has gone since.
  if (*r == 0) return not_found(target->id);
  TodoResult out;
  out.kind = TodoResult::Kind::removed;
  out.id = target->id;
  return out;
}

}  // namespace

Result<TodoOp> parse_op(const json& args) {
  if (!args.is_object()) return fail("invalid type: {}, expected an object with `op`", util::json::type_name(args));
  // Members the chosen operation does not use are not looked at. The "id" member is a reference,
  // so it may also hold a position, written as the string "2".
  auto op = TRY(required_field(args, "op"));
  if (op == "add") return TodoOp::add(TRY(required_field(args, "content")));
  if (op == "list") return TodoOp::list();
  if (op == "complete") return TodoOp::complete(TRY(required_field(args, "id")));
  if (op == "remove") return TodoOp::remove(TRY(required_field(args, "id")));
  return fail("unknown variant `{}`, expected one of `add`, `list`, `complete`, `remove`", op);
}

void to_json(ordered_json& j, const TodoItem& item) {
  j = ordered_json::object();
  j["id"] = item.id;
  j["content"] = item.content;
  j["completed"] = item.completed;
}

ordered_json TodoResult::to_json() const {
  ordered_json j = ordered_json::object();
  switch (kind) {
    case Kind::added:
      j["op"] = "added";
      j["item"] = item.value_or(TodoItem{});
      break;
    case Kind::listed: {
      j["op"] = "listed";
      ordered_json arr = ordered_json::array();
      for (const auto& i : items) arr.push_back(i);
      j["items"] = std::move(arr);
      break;
    }
    case Kind::completed:
      j["op"] = "completed";
      j["item"] = item.value_or(TodoItem{});
      break;
    case Kind::removed:
      j["op"] = "removed";
      j["id"] = id;
      break;
    case Kind::not_found:
      j["op"] = "not_found";
      j["id"] = id;
      break;
    case Kind::failed:
      j["op"] = "failed";
      j["error"] = error;
      break;
  }
  return j;
}

std::string TodoResult::dump() const { return util::json::dump(to_json()); }

// Tries three readings in order: the exact id, a position in the list counted from 1, then a
// unique id prefix. With three items "#2" or "2" gives the second, and "#9" gives nothing, since a
// number out of range is not tried as a prefix.
std::optional<TodoItem> resolve_reference(const std::vector<TodoItem>& items, std::string_view reference) {
  const std::string_view trimmed = util::utf8::trim(reference);
  for (const auto& item : items) {
    if (item.id == trimmed) return item;
  }
  std::string_view digits = trimmed;
  while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (auto n = parse_position(digits)) {
    // The lower bound also keeps *n - 1 from wrapping around at 0.
    if (*n >= 1 && *n <= items.size()) return items[*n - 1];
    return std::nullopt;
  }
  // An empty text is a prefix of every id, so with a single item in the list it would match that
  // one.
  if (trimmed.empty()) return std::nullopt;
  const TodoItem* found = nullptr;
  for (const auto& item : items) {
    if (std::string_view(item.id).starts_with(trimmed)) {
      if (found) return std::nullopt;  // ambiguous
      found = &item;
    }
  }
  if (!found) return std::nullopt;
  return *found;
}

Result<std::vector<TodoItem>> list_todos(SQLite::Database& conn, const std::string& session_id) {
  return db::guarded([&]() -> Result<std::vector<TodoItem>> {
    // rowid settles the order of items created in the same millisecond, so positions stay the same
    // between calls as long as the rows do.
    SQLite::Statement st(conn,
                         "SELECT id, content, completed FROM todos WHERE session_id=?1 ORDER BY created_at, rowid");
    st.bind(1, session_id);
    std::vector<TodoItem> out;
    while (st.executeStep()) out.push_back(db::read_todo_row(st));
    return out;
  });
}

Result<std::vector<TodoItem>> list_todos(const db::TodoStore& store, const std::string& session_id) {
  auto conn = db::lock_connection(store);
  return list_todos(*conn, session_id);
}

// The lock is held from listing to changing, so no other user of this connection can shift the
// positions between the two.
TodoResult apply_op(const db::TodoStore& store, const std::string& session_id, const TodoOp& op) {
  auto conn = db::lock_connection(store);
  switch (op.kind) {
    case TodoOp::Kind::add: return add(*conn, session_id, op.content);
    case TodoOp::Kind::list: {
      auto items = list_todos(*conn, session_id);
      if (!items) return failed(items.error());
      TodoResult r;
      r.kind = TodoResult::Kind::listed;
      r.items = std::move(*items);
      return r;
    }
    case TodoOp::Kind::complete: return complete(*conn, session_id, op.id);
    case TodoOp::Kind::remove: return remove(*conn, session_id, op.id);
  }
  return failed(Error("unknown todo operation"));
}

}  // namespace tarnwick::todo

namespace tarnwick::db {

// Both SELECTs that use this reader name id, content and completed in this order.
todo::TodoItem read_todo_row(SQLite::Statement& st) {
  return todo::TodoItem{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64() != 0};
}

// A session without items is no error.
Result<void> delete_todos(const TodoStore& store, const std::string& session_id) {
  auto conn = lock_connection(store);
  return guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn, "DELETE FROM todos WHERE session_id=?1");
    st.bind(1, session_id);
    st.exec();
    return {};
  });
}

}  // namespace tarnwick::db
