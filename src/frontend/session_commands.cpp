/*
 * Resolves what a user typed to a session id, shows two sessions' transcripts as a diff, and
 * copies a session into a child. For a diff, `diff_text` picks the other session, loads both sides
 * and compares them with one item per message, while `diff_sessions` turns its errors into text. A
 * fork reads the source and writes the copy under one connection lock and one transaction. The
 * mode is not among the copied columns: `fork_session_keeping_mode` sets it through the core once
 * the copy is committed.
 */
#include "frontend/session_commands.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/message_build.h"
#include "tools/line_diff.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace tarnwick::sessions {
namespace {

// Tested after each appended line, so the output can pass this by the rest of that line and the
// truncation mark.
constexpr std::size_t kDiffCapBytes = 8000;

// Digits with an optional leading "+"; nothing else reads.
std::optional<std::uint64_t> read_list_number(std::string_view text) {
  // Just one sign is dropped: "+3" reads as 3, while "+", "++3", "-1" and "3a" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for 64 bits, such as 18446744073709551616, gives nothing instead of
  // wrapping to a small index.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One side of the diff. `lines` has one item per message, so its size is the message count shown
// in the header.
struct Side {
  std::string id;
  std::vector<std::string> lines;
};

Result<Side> load_side(const db::Db& db, const std::string& id) {
  auto row = TRY(db::get_session(db, id));
  if (!row) return fail("no session `{}`", id);
  auto messages = TRY(db::load_messages(db, id));
  return Side{id, transcript_lines(messages)};
}

Result<std::string> diff_text(CoreState& core, const std::string& current,
                              const std::optional<std::string>& reference) {
  std::string other;
  if (reference) {
    other = TRY(resolve_session_ref(core.db, *reference));
  } else {
    // A failed lookup, an unknown session and a session without a parent all end in the same hint
    // to pass a reference.
    auto row = db::get_session(core.db, current);
    if (!row || !*row || !(*row)->parent_id) return fail("no parent session - pass one: /diff <id|index>");
    other = *(*row)->parent_id;
  }
  const Side a = TRY(load_side(core.db, current));
  const Side b = TRY(load_side(core.db, other));
  // The current session stands on the "---" side even when the other one is its parent.
  std::string out = fmt::format("--- {} ({})\n+++ {} ({})\n", a.id, a.lines.size(), b.id, b.lines.size());
  // Compares the rendered roles and capped texts, not the stored parts.
  if (a.lines == b.lines) {
    out += fmt::format("identical ({} messages)\n", a.lines.size());
    return out;
  }
  for (const auto& line : line_diff(a.lines, b.lines)) {
    out += line;
    out += '\n';
    if (out.size() > kDiffCapBytes) {
      out += "… [diff truncated]\n";
      break;
    }
  }
  return out;
}

}  // namespace

Result<std::string> resolve_session_ref(const db::Db& db, std::string_view reference) {
  const std::string ref(util::utf8::trim(reference));
  if (ref.empty()) return fail("usage: /resume <id|index> or /diff <id|index>");
  // An exact id is tried first, so an id that is also the start of a longer one is not called
  // ambiguous.
  if (auto row = TRY(db::get_session(db, ref))) return row->id;
  const auto all = TRY(db::list_sessions(db));
  std::vector<const db::Session*> matches;
  for (const auto& s : all)
    if (s.id.starts_with(ref)) matches.push_back(&s);
  if (matches.size() == 1) return matches.front()->id;
  // Several prefix matches end the search here; the text is not tried as a list number afterwards.
  if (matches.size() > 1) return fail("ambiguous session reference `{}`", ref);
  const auto n = read_list_number(ref);
  // The lower bound keeps `*n - 1` from wrapping at 0; with three sessions, 1 to 3 pick items 0 to
  // 2.
  if (n && *n >= 1 && *n <= all.size()) return all[*n - 1].id;
  return fail("no session matches `{}`", ref);
}

std::string diff_sessions(CoreState& core, const std::string& current, const std::optional<std::string>& reference) {
  auto text = diff_text(core, current, reference);
  if (!text) return fmt::format("[error] diff: {}", text.error().one_line());
  return *text;
}

std::vector<std::string> transcript_lines(const std::vector<db::Message>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(fmt::format("{}: {}", m.role, message_text(m.parts)));
  return lines;
}

std::string message_text(const std::vector<db::Part>& parts) {
  return server::prompt::parts_to_text(parts, server::prompt::PartCaps{400, 300, 200, 300});
}

Result<db::Session> fork_session(const db::Db& db, const std::string& source_id, const std::string& title) {
  // Declared before `tx`, so on an early return the transaction is rolled back while the
  // connection is still locked.
  auto conn = db::lock_connection(db);
  // Read and copy under one immediate transaction, so the copy is of one
  // state of the source and lands whole or not at all.
  auto tx = TRY(db::Transaction::begin(*conn, db::Transaction::Kind::immediate));
  auto source = TRY(db::get_session(*conn, source_id));
  if (!source) return fail("no session `{}`", source_id);
  const auto messages = TRY(db::load_messages(*conn, source_id));
  const std::int64_t now = db::now_ms();
  // The copy points to its source as parent, stays in the same project and starts with equal
  // creation and update times.
  db::Session made{db::new_id("ses"), title, source_id, now, now, source->project_id};
  TRY_VOID(db::guarded([&]() -> Result<void> {
    SQLite::Statement ins(*conn,
                          "INSERT INTO sessions (id, title, parent_id, created_at, updated_at, project_id)\n"
                          "             VALUES (?1,?2,?3,?4,?5,?6)");
    ins.bind(1, made.id);
    ins.bind(2, made.title);
    ins.bind(3, source_id);
    ins.bind(4, now);
    ins.bind(5, now);
    if (made.project_id) {
      ins.bind(6, *made.project_id);
    } else {
      // Binding an index without a value stores NULL, for a source that has no project.
      ins.bind(6);
    }
    ins.exec();
    SQLite::Statement msg(*conn, "INSERT INTO messages (id, session_id, role, parts, created_at) VALUES (?1,?2,?3,?4,?5)");
    for (const auto& m : messages) {
      const std::string parts = db::serialize_parts(m.parts);
      // One prepared statement serves all messages; SQLite needs it reset before it can be bound
      // and run again.
      msg.reset();
      msg.clearBindings();
      // Each copied message gets its own id, as the source keeps its rows; role, parts and time
      // are carried over.
      msg.bind(1, db::new_id("msg"));
      msg.bind(2, made.id);
      msg.bind(3, m.role);
      msg.bind(4, parts);
      msg.bind(5, m.created_at);
      msg.exec();
    }
    return {};
  }));  // a failure returns here; the transaction's guard rolls back
  // The new session is handed out only after this succeeds.
  TRY_VOID(tx.commit());
  return made;
}

Result<db::Session> fork_session_keeping_mode(CoreState& core, const std::string& source_id,
                                              const std::string& title) {
  auto made = TRY(fork_session(core.db, source_id, title));
  // Runs only for a committed fork, because a failed one has already returned through TRY.
  server::set_session_mode(core, made.id, server::session_is_build_mode(core, source_id));
  return made;
}

}  // namespace tarnwick::sessions
