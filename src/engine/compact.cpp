/*
 * Turns the older part of a stored chat into one system row. compact_session loads the messages,
 * lets split_point choose where the kept tail begins, renders what lies before it with
 * transcript_lines, trims that with cut_transcript and passes it to summarize; store_summary swaps
 * the rows only once a non-empty summary is there. Nothing is written before that last step, so an
 * abort or provider error on the way leaves the history as it was. The new row starts with
 * kSummaryPrefix, by which a later compaction recognises it and carries it on in full.
 */
#include "engine/compact.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/span.h"
#include "core/usage.h"
#include "engine/core_state.h"
#include "engine/message_build.h"
#include "engine/oneshot.h"
#include "provider/send.h"
#include "util/ascii.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace tarnwick::compact {

namespace {

// Needs both the system role and a text part beginning with the prefix, so a user message that
// quotes the prefix does not count as a summary.
bool is_summary_row(const db::Message& m) {
  if (m.role != "system") return false;
  for (const auto& p : m.parts)
    if (const auto* t = std::get_if<db::Part::Text>(&p.value))
      if (std::string_view(t->text).substr(0, kSummaryPrefix.size()) == kSummaryPrefix) return true;
  return false;
}

}  // namespace

bool is_context_overflow(std::string_view error_text) {
  // These are searched for in lowercased text, so a phrase added here must be in lower case or it
  // can never match.
  static constexpr std::array<std::string_view, 11> kPhrases = {
      "no user query found", "context length",     "context window",     "context_length_exceeded",
      "maximum context",     "exceeds the context", "prompt too long",   "too many tokens",
      "prompt is too long",  "input is too long",  "reduce the length"};
  const std::string lower = util::ascii_lower(error_text);
  for (auto p : kPhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::optional<std::size_t> split_point(const std::vector<db::Message>& messages) {
  const std::size_t n = messages.size();
  if (n <= kMinMessages) return std::nullopt;
  const std::size_t start = n - 6;
  // Walks back from the sixth message from the end, so the kept part does not open with a tool
  // result whose call was summarized away. With 12 messages start is 6; if 6 and 5 are tool
  // results and 4 is not, the cut is 4 and eight messages stay. Decrementing inside the condition
  // lets the unsigned index reach 0 without wrapping.
  for (std::size_t c = start + 1; c-- > 0;) {
    if (messages[c].role == "tool") continue;
    // A lower cut would leave fewer than four messages to summarize. The search then goes forward
    // from start instead, which keeps fewer than six messages.
    if (c >= 4) return c;
    break;
  }
  for (std::size_t c = start; c < n; ++c)
    if (messages[c].role != "tool") return c;
  return std::nullopt;
}

std::vector<std::string> transcript_lines(const std::vector<db::Message>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  const server::prompt::PartCaps caps{4000, 0, 1000, 1500};
  for (const auto& m : messages) {
    // An earlier summary skips the caps, because the messages it stands for were deleted when it
    // was stored and its text is all that remains of them.
    if (is_summary_row(m)) {
      std::string joined;
      bool first = true;
      for (const auto& p : m.parts)
        if (const auto* t = std::get_if<db::Part::Text>(&p.value)) {
          if (!first) joined += '\n';
          first = false;
          joined += t->text;
        }
      lines.push_back("system: " + joined);
    } else {
      lines.push_back(fmt::format("{}: {}", m.role, server::prompt::parts_to_text(m.parts, caps)));
    }
  }
  return lines;
}

std::string cut_transcript(const std::vector<std::string>& lines, std::size_t budget) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  if (text.size() <= budget) return text;
  // Moves forward to a character boundary, so the tail may fall a few bytes short of the budget;
  // the truncation line comes on top and is not counted. For 70000 bytes and a budget of 60000 the
  // search starts at byte 10000.
  const std::size_t from = util::utf8::ceil_boundary(text, text.size() - budget);
  return "… [older transcript truncated]\n" + text.substr(from);
}

std::size_t transcript_budget(std::uint64_t limit) {
  // An unknown limit, or one whose doubling would overflow, gets the cap. Otherwise the budget is
  // twice the limit: 8000 gives 16000, while 40000 gives 60000 rather than 80000.
  if (limit == 0 || limit > std::numeric_limits<std::uint64_t>::max() / 2) return kMaxTranscriptBytes;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit * 2, kMaxTranscriptBytes));
}

Result<std::string> summarize(CoreState& core, const std::string& session_id, const std::string& transcript,
                              const util::AbortFlag& abort) {
  // Must stay alive until the function returns, so that the usage reported while the reply is
  // collected falls inside it. An empty session id is passed on as no session.
  usage::UsageScope scope("compaction", session_id.empty() ? std::nullopt : std::optional<std::string>(session_id));
  if (abort.aborted()) return tl::unexpected(provider::aborted_error());
  if (!core.provider) return fail("no provider configured");
  std::vector<provider::ChatMsg> messages = {provider::ChatMsg::system(std::string(kSummarizerPrompt)),
                                             provider::ChatMsg::user(transcript)};
  server::prompt::apply_no_system_role(messages, core);
  const provider::Provider handle = core.provider->copy();
  const std::string model = server::small_model_for_endpoint(core.config, handle.base_url).value_or(handle.model);
  auto stream = provider::stream_chat(handle, model, messages, {}, &abort);
  if (!stream) {
    // A call that failed while the flag is set is reported as an abort, not as whatever provider
    // error the interruption caused.
    if (abort.aborted()) return tl::unexpected(provider::aborted_error());
    return tl::unexpected(std::move(stream.error()));
  }
  auto text = TRY(server::collect_text(**stream, abort, kSummaryCutOff, [&](const provider::Usage& u) {
    server::session_view::record_call_usage(core, "", model, u);
  }));
  return std::string(util::utf8::trim(text));
}

Result<void> store_summary(const db::Db& db, const std::string& session_id, const std::vector<std::string>& ids,
                           const std::string& summary_text) {
  auto guard = db::lock_connection(db);
  SQLite::Database& conn = guard.get();
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can change
  // the rows between the select and the delete.
  auto tx = TRY(db::Transaction::begin(conn, db::Transaction::Kind::immediate));
  TRY_VOID(db::guarded([&]() -> Result<void> {
    std::optional<std::int64_t> oldest;
    for (const auto& id : ids) {
      SQLite::Statement sel(conn, "SELECT created_at FROM messages WHERE id=?1 AND session_id=?2");
      sel.bind(1, id);
      sel.bind(2, session_id);
      if (!sel.executeStep()) continue;  // deleted meanwhile
      const std::int64_t at = sel.getColumn(0).getInt64();
      SQLite::Statement del(conn, "DELETE FROM messages WHERE id=?1 AND session_id=?2");
      del.bind(1, id);
      del.bind(2, session_id);
      del.exec();
      // Tracks the smallest time among the rows really deleted. Rows at 100, 120 and 140 put the
      // summary at 100, ahead of later kept messages when sorted by time.
      oldest = oldest ? std::min(*oldest, at) : at;
    }
    // Without this check a summary would be inserted for messages that somebody else has already
    // removed.
    if (!oldest) return fail("the messages to compact no longer exist — nothing changed");
    const std::string parts = db::serialize_parts({db::Part::text(summary_text)});
    SQLite::Statement ins(conn,
                          "INSERT INTO messages (id, session_id, role, parts, created_at) VALUES (?1,?2,'system',?3,?4)");
    ins.bind(1, db::new_id("msg"));
    ins.bind(2, session_id);
    ins.bind(3, parts);
    ins.bind(4, *oldest);
    ins.exec();
    SQLite::Statement upd(conn, "UPDATE sessions SET updated_at=?1 WHERE id=?2");
    upd.bind(1, db::now_ms());
    upd.bind(2, session_id);
    upd.exec();
    return {};
  }));
  return tx.commit();
}

Result<std::size_t> compact_session(CoreState& core, const std::string& session_id, const util::AbortFlag& abort) {
  auto span = spans::start_span(core.trace_sink(), session_id, "memory", "compact chat", "summarizing older messages");
  // On every failure the span's destructor ends it with its start detail.
  auto loaded = db::with_db(core.db, [session_id](const db::Db& db) { return db::load_messages(db, session_id); });
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  const auto& messages = *loaded;
  const auto cut = split_point(messages);
  if (!cut)
    return fail("nothing to compact — only {} message(s) (need > {}), or no safe split point", messages.size(),
                kMinMessages);
  // The ids are fixed here, before the slow model call, so messages that arrive meanwhile are
  // neither summarized nor deleted.
  const std::vector<db::Message> older(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(*cut));
  std::vector<std::string> ids;
  ids.reserve(older.size());
  for (const auto& m : older) ids.push_back(m.id);
  const std::string transcript =
      cut_transcript(transcript_lines(older), transcript_budget(server::prompt::context_limit(core)));
  const std::string summary = TRY(summarize(core, session_id, transcript, abort));
  // Storing an empty summary would delete the old messages and leave nothing in their place.
  if (summary.empty()) return fail("summarizer returned an empty summary — compaction cancelled");
  // The text must begin exactly with kSummaryPrefix, or is_summary_row will treat the row as
  // ordinary talk next time.
  const std::string row = fmt::format("[context compacted] ({} earlier messages summarized)\n{}", ids.size(), summary);
  TRY_VOID(db::with_db(core.db, [session_id, ids, row](const db::Db& db) {
    return store_summary(db, session_id, ids, row);
  }));
  const std::size_t kept = messages.size() - *cut;
  spans::end_span(std::move(span), fmt::format("{} messages summarized, {} kept", ids.size(), kept));
  return ids.size();
}

}  // namespace tarnwick::compact
