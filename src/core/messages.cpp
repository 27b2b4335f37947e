/*
 * Converts message parts to and from JSON and moves whole messages in and out of SQLite. Reading
 * goes from parse_parts through take_parts to take_part, which moves strings out of the JSON it is
 * given, so that JSON is used up afterwards. Writing goes through serialize_part for both the
 * stored column and the to_json forms. The public append and load pairs differ in where the
 * connection comes from and whether its statements are kept; the shared bodies do the work.
 * Loading tolerates a damaged row, while appending stores everything or nothing.
 */
#include "core/messages.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tarnwick::db {
namespace {

// Names a JSON type for error texts. Signed and unsigned numbers both read as "integer", because
// the parser's choice between them says nothing useful to a reader.
std::string_view kind_of(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "boolean";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "integer";
    case ordered_json::value_t::number_float: return "float";
    default: return "value";
  }
}

// A required member; moved out of `obj` (the caller owns it).
Result<ordered_json*> member(ordered_json& obj, const char* key) {
  // The pointer leads into obj, so it is valid only while obj lives and is not changed.
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  return &*it;
}

// Leaves a moved-from string behind in obj, so each key can be taken once.
Result<std::string> take_string(ordered_json& obj, const char* key) {
  auto* v = TRY(member(obj, key));
  if (!v->is_string()) return fail("invalid type: {} for field `{}`, expected a string", kind_of(*v), key);
  return std::move(v->get_ref<std::string&>());
}

Result<bool> take_bool(ordered_json& obj, const char* key) {
  auto* v = TRY(member(obj, key));
  if (!v->is_boolean()) return fail("invalid type: {} for field `{}`, expected a boolean", kind_of(*v), key);
  return v->get<bool>();
}

// Takes `type` first, since it decides which other fields are required. The names here must match
// those serialize_part writes, or stored messages stop loading.
Result<Part> take_part(ordered_json& j) {
  if (!j.is_object()) return fail("invalid type: {}, expected a part object", kind_of(j));
  auto type = TRY(take_string(j, "type"));
  if (type == "text") return Part(Part::Text{TRY(take_string(j, "text"))});
  if (type == "reasoning") return Part(Part::Reasoning{TRY(take_string(j, "text"))});
  if (type == "tool_call") {
    Part::ToolCall c;
    c.id = TRY(take_string(j, "id"));
    c.name = TRY(take_string(j, "name"));
    c.input = std::move(*TRY(member(j, "input")));
    return Part(std::move(c));
  }
  if (type == "tool_result") {
    Part::ToolResult r;
    r.tool_id = TRY(take_string(j, "tool_id"));
    r.output = TRY(take_string(j, "output"));
    r.is_error = TRY(take_bool(j, "is_error"));
    return Part(std::move(r));
  }
  return fail("unknown variant `{}`, expected one of `text`, `reasoning`, `tool_call`, `tool_result`", type);
}

// All or nothing: the first bad part fails the whole array. The index counts from zero, so a fault
// in the second part is reported as "part 1: ...".
Result<std::vector<Part>> take_parts(ordered_json& j) {
  if (!j.is_array()) return fail("invalid type: {}, expected an array of parts", kind_of(j));
  std::vector<Part> parts;
  parts.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto p = take_part(j[i]);
    if (!p) return fail("part {}: {}", i, p.error().one_line());
    parts.push_back(std::move(*p));
  }
  return parts;
}

// Adding one to the largest 64-bit value would be signed overflow, which is undefined, so that
// value stays as it is.
std::int64_t saturating_next(std::int64_t m) {
  return m == std::numeric_limits<std::int64_t>::max() ? m : m + 1;
}

}  // namespace

// ordered_json keeps keys in the order they are assigned, so the order of the assignments below is
// the stored order. The last branch stands for ToolResult; a new kind of part needs its own branch
// here and in take_part.
ordered_json serialize_part(const Part& p) {
  ordered_json j = ordered_json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Part::Text>) {
          j["type"] = "text";
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, Part::Reasoning>) {
          j["type"] = "reasoning";
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, Part::ToolCall>) {
          j["type"] = "tool_call";
          j["id"] = v.id;
          j["name"] = v.name;
          j["input"] = v.input;
        } else {
          j["type"] = "tool_result";
          j["tool_id"] = v.tool_id;
          j["output"] = v.output;
          j["is_error"] = v.is_error;
        }
      },
      p.value);
  return j;
}

// Works on a copy because take_part empties what it reads and j belongs to the caller. parse_parts
// owns its parsed JSON and needs no copy.
Result<Part> parse_part(const ordered_json& j) {
  ordered_json copy = j;
  return take_part(copy);
}

std::string serialize_parts(const std::vector<Part>& parts) {
  ordered_json arr = ordered_json::array();
  for (const auto& p : parts) arr.push_back(serialize_part(p));
  // dump replaces invalid UTF-8 (binary tool output) instead of failing, so
  // such a message is stored rather than lost.
  return util::json::dump(arr);
}

Result<std::vector<Part>> parse_parts(std::string_view text) {
  auto j = util::json::parse_ordered(text);
  if (!j) return tl::unexpected(std::move(j.error()));
  return take_parts(*j);
}

void to_json(ordered_json& j, const Part& p) { j = serialize_part(p); }

// Here `parts` is a real JSON array, unlike the messages column, which holds the same array as
// text.
void to_json(ordered_json& j, const Message& m) {
  j = ordered_json::object();
  j["id"] = m.id;
  j["session_id"] = m.session_id;
  j["role"] = m.role;
  ordered_json parts = ordered_json::array();
  for (const auto& p : m.parts) parts.push_back(serialize_part(p));
  j["parts"] = std::move(parts);
  j["created_at"] = m.created_at;
}

namespace {

// The body of both `append_message` forms; `cache` is the connection's kept
// statements, or null to prepare each statement for this call alone.
Result<Message> append_message_on(SQLite::Database& conn, StatementCache* cache, const std::string& session_id,
                                  const std::string& role, const std::vector<Part>& parts) {
  const std::int64_t now = now_ms();
  // The stamp is provisional; the newest stored message may push it forward below.
  Message m{new_id("msg"), session_id, role, parts, now};
  const std::string text = serialize_parts(parts);

  // An immediate transaction takes the write lock before MAX is read. With a later lock, another
  // connection could insert between the read and the insert, and two messages could get the same
  // stamp.
  auto tx = TRY(Transaction::begin(conn, Transaction::Kind::immediate, cache));
  TRY_VOID(guarded([&]() -> Result<void> {
    {
      StatementUse st(conn, cache, "SELECT MAX(created_at) FROM messages WHERE session_id=?1");
      st->bind(1, session_id);
      // MAX over no rows still returns one row, holding NULL; then the stamp stays at now. With
      // now = 1000 and a newest stamp of 1000 the result is 1001; if the clock went back and the
      // newest is 5000, it is 5001.
      if (st->executeStep() && !st->getColumn(0).isNull()) {
        m.created_at = std::max(now, saturating_next(st->getColumn(0).getInt64()));
      }
    }
    {
      StatementUse st(conn, cache,
                      "INSERT INTO messages (id, session_id, role, parts, created_at) VALUES (?1,?2,?3,?4,?5)");
      st->bind(1, m.id);
      st->bind(2, session_id);
      st->bind(3, role);
      // SQLite reads this buffer in place, so `text` must outlive the statement; it is declared
      // outside the lambda for the whole call.
      st->bindNoCopy(4, text);
      st->bind(5, m.created_at);
      st->exec();
    }
    {
      StatementUse st(conn, cache, "UPDATE sessions SET updated_at=?1 WHERE id=?2");
      // The clock is read again because waiting for the write lock may have taken time. The max
      // keeps the session from looking older than its newest message when the stamp runs ahead of
      // the clock.
      st->bind(1, std::max(m.created_at, now_ms()));
      st->bind(2, session_id);
      st->exec();
    }
    return {};
  }));  // a failure returns here; the guard rolls back
  TRY_VOID(tx.commit());
  return m;
}

Result<std::vector<Message>> load_messages_on(SQLite::Database& conn, StatementCache* cache,
                                              const std::string& session_id) {
  return guarded([&]() -> Result<std::vector<Message>> {
    // rowid settles equal stamps in insertion order, which can occur once saturating_next has
    // reached its limit.
    StatementUse st(conn, cache,
                    "SELECT id, role, parts, created_at FROM messages WHERE session_id=?1 "
                    "ORDER BY created_at, rowid");
    st->bind(1, session_id);
    std::vector<Message> out;
    while (st->executeStep()) {
      Message m;
      m.id = st->getColumn(0).getString();
      m.session_id = session_id;
      m.role = st->getColumn(1).getString();
      const SQLite::Column parts = st->getColumn(2);
      // The view points into SQLite's own memory and holds only until the next step, so it is
      // parsed before the loop goes on.
      std::string_view text(static_cast<const char*>(parts.getBlob()), static_cast<std::size_t>(parts.getBytes()));
      auto parsed = parse_parts(text);
      if (parsed) {
        m.parts = std::move(*parsed);
      } else {
        // The placeholder keeps one unreadable row from hiding the rest of the conversation.
        m.parts.push_back(Part::text(fmt::format("[unreadable message parts: {}]", parsed.error().one_line())));
      }
      m.created_at = st->getColumn(3).getInt64();
      out.push_back(std::move(m));
    }
    return out;
  });
}

}  // namespace

Result<Message> append_message(SQLite::Database& conn, const std::string& session_id, const std::string& role,
                               const std::vector<Part>& parts) {
  return append_message_on(conn, nullptr, session_id, role, parts);
}

Result<Message> append_message(const Db& db, const std::string& session_id, const std::string& role,
                               const std::vector<Part>& parts) {
  // `conn` lives until the return, so the connection stays held for the whole transaction and its
  // kept statements are used only meanwhile.
  auto conn = lock_connection(db);
  return append_message_on(*conn, &conn.statements(), session_id, role, parts);
}

Result<std::vector<Message>> load_messages(SQLite::Database& conn, const std::string& session_id) {
  return load_messages_on(conn, nullptr, session_id);
}

Result<std::vector<Message>> load_messages(const Db& db, const std::string& session_id) {
  auto conn = lock_connection(db);
  return load_messages_on(*conn, &conn.statements(), session_id);
}

// Skips reasoning and tool parts. A text part that is present but empty still counts and gives an
// empty string, not nullopt.
std::optional<std::string> first_text_part(const Message& m) {
  for (const auto& p : m.parts)
    if (const auto* t = std::get_if<Part::Text>(&p.value)) return t->text;
  return std::nullopt;
}

}  // namespace tarnwick::db
