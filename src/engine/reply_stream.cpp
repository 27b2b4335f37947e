/*
 * Pulls events from a model stream one at a time and gathers them into a single raw reply, showing
 * safe text as it comes. read_reply drives the loop and hands each event to ReplyReader, which
 * owns the growing reply. The count of bytes already sent ties the parts together: it sets where
 * the next tag search starts, how much a retry takes back and what a user stop stores. The loop
 * ends on a finish, on the stream's end, on an abort or on an error, and an error leads to a
 * retry, a kept partial reply or a failure.
 */
#include "engine/reply_stream.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/usage.h"
#include "engine/agent_loop.h"
#include "util/utf8.h"

namespace tarnwick::server::agent_loop {

namespace {
constexpr std::string_view kToolCallOpen = "<tool_call>";
// Without the closing '>', so a tag that carries attributes is held back too.
constexpr std::string_view kToolCallStem = "<tool_call";

std::string usage_label(const TurnOptions& opts) {
  if (opts.agent) return "subagent";
  const auto& ctx = util::current_context();
  return ctx.usage_purpose.empty() ? std::string("chat") : ctx.usage_purpose;
}
}  // namespace

std::size_t send_limit(std::string_view text) { return send_limit_from(text, 0); }

std::size_t send_limit_from(std::string_view text, std::size_t from) {
  // A start beyond the end would make the substr below throw.
  from = std::min(from, text.size());
  // A match stays in the text, so everything after the first tag is held back for the rest of the
  // reply.
  if (auto at = text.find(kToolCallStem, from); at != std::string_view::npos) return at;
  // Only a '<' at or after `from` can matter, so the backward search stops
  // there and a long reply without a '<' is not walked again per delta.
  if (auto lt = text.substr(from).rfind('<'); lt != std::string_view::npos) {
    lt += from;
    // Checking the last '<' is enough, because the tag has only one, at its start. "hi <tool"
    // gives 3, while "hi <b" gives 5, the whole text.
    const std::string_view tail = text.substr(lt);
    if (tail.size() <= kToolCallOpen.size() && kToolCallOpen.substr(0, tail.size()) == tail) return lt;
  }
  return text.size();
}

// `core` and `opts` are kept as references and must outlive the reader.
ReplyReader::ReplyReader(CoreState& core, std::string session_id, const TurnOptions& opts, std::string model)
    : core_(core), session_id_(std::move(session_id)), opts_(opts), model_(std::move(model)) {}

void ReplyReader::on_text(std::string_view delta) {
  // Only text from the sent mark on needs looking at: the mark never passes
  // a '<' until the text after it can no longer grow into "<tool_call", so
  // a search from the mark finds what a search of the whole text would.
  reply_.text.append(delta);
  const std::size_t limit = send_limit_from(reply_.text, reply_.sent);
  // Held text goes out once it proves harmless: "a <" sends "a ", and a following "b" then sends
  // "<b".
  if (limit > reply_.sent) {
    emit_assistant_delta(core_, session_id_, reply_.text.substr(reply_.sent, limit - reply_.sent));
    reply_.sent = limit;
  }
}

void ReplyReader::on_reasoning(std::string_view delta) {
  reply_.reasoning.append(delta);
  if (opts_.progress_events) emit(core_, ev::ReasoningDelta{session_id_, std::string(delta)});
}

void ReplyReader::on_fragment(const provider::ToolCallDelta& f) {
  auto it = std::find_if(index_to_slot_.begin(), index_to_slot_.end(),
                         [&](const auto& e) { return e.first == f.index; });
  const bool has_id = f.id && !f.id->empty();
  bool open_new = it == index_to_slot_.end();
  if (!open_new && has_id) {
    const std::string& current = reply_.slots[it->second].id;
    // A different id under a known index means a new call. After ids "x" and "y" both came with
    // index 0, later fragments of index 0 without an id go to "y". A slot still lacking an id
    // takes the late one instead of splitting.
    open_new = !current.empty() && current != *f.id;
  }
  std::size_t slot;
  if (open_new) {
    slot = reply_.slots.size();
    reply_.slots.emplace_back();
    if (it == index_to_slot_.end()) {
      index_to_slot_.emplace_back(f.index, slot);
    } else {
      it->second = slot;
    }
  } else {
    slot = it->second;
  }
  // Taken only after emplace_back, which may move the slots. Ids and names replace the old value,
  // arguments are appended.
  CallSlot& s = reply_.slots[slot];
  if (has_id) s.id = *f.id;
  if (f.name && !f.name->empty()) s.name = *f.name;
  s.arguments += f.arguments;
}

void ReplyReader::on_usage(const usage::Usage& u) {
  // Booked on arrival, so a reply that is later retried or stopped still counts.
  db::record_usage(core_.db, core_.usage_sinks(), usage_label(opts_), session_id_, model_, u);
  reply_.usage = u;
}

bool is_final_stream_error(const Error& e) {
  // Keep these in lower case, since they are searched in lowered text.
  static constexpr std::array<std::string_view, 14> kPhrases = {
      "invalid_api_key",    "invalid api key", "incorrect api key", "authentication", "unauthorized",
      "permission_error",   "insufficient_quota", "billing",         "credit balance", "content_filter",
      "content filter",     "content_policy",  "model_not_found",   "does not exist"};
  const std::string lower = util::utf8::to_lower(e.one_line());
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

void emit_reply_retracted(CoreState& core, const std::string& session_id, std::string_view text,
                          std::size_t sent_bytes) {
  // Counts code points, not bytes: "é!" is three bytes but retracts 2.
  const std::size_t chars = util::utf8::count(text.substr(0, std::min(sent_bytes, text.size())));
  if (chars == 0) return;
  emit(core, ev::ReplyRetracted{session_id, chars});
}

Result<void> save_stopped_reply(CoreState& core, const std::string& session_id, const RawReply& reply) {
  const std::string shown = reply.text.substr(0, std::min(reply.sent, reply.text.size()));
  if (util::utf8::is_blank(shown)) return {};
  return save_message(core, session_id, "assistant", {db::Part::text(shown + "\n\n[stopped by the user]")});
}

ReadResult read_reply(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                      const std::string& model, provider::ChatStream& stream, const util::AbortFlag& run_abort,
                      const util::AbortFlag& call_abort, std::uint32_t& retries) {
  ReplyReader reader(core, session_id, opts, model);
  ReadResult out;
  auto stopped = [&]() -> ReadResult {
    ReadResult r;
    r.end = ReadResult::End::aborted;
    // Must run before the move below, which empties the reader's reply.
    if (auto saved = save_stopped_reply(core, session_id, reader.reply()); !saved) {
      r.error = saved.error();  // the store failure ends the turn with it
    }
    r.reply = std::move(reader.reply());
    return r;
  };
  for (;;) {
    if (run_abort.aborted()) return stopped();
    provider::StreamItem item = stream.next();
    // Checked again because the run may be stopped during next(); an error caused by that stop
    // then ends as aborted, not as connection_lost.
    if (run_abort.aborted()) return stopped();
    if (!item) break;  // ended without a finish: the reply as it stands
    if (!*item) {
      const Error& err = item->error();
      // The run's own flag was ruled out above. This path leaves `retries` alone and retracts
      // nothing.
      if (provider::is_aborted(err) || call_abort.aborted()) {
        ReadResult r;
        r.end = ReadResult::End::connection_lost;
        r.error = err;
        r.reply = std::move(reader.reply());
        return r;
      }
      RawReply& rep = reader.reply();
      // Compared before the increment, so counts 0, 1 and 2 ask again, noted as 1/3 to 3/3. The
      // returned reply stays empty, so no partial text reaches the next attempt.
      if (retries < kMaxReplyRetries && !is_final_stream_error(err)) {
        ++retries;
        emit_reply_retracted(core, session_id, rep.text, rep.sent);
        emit_note(core, session_id,
                  fmt::format("the model's reply broke off ({}); asking again ({}/{})", err.one_line(), retries,
                              kMaxReplyRetries));
        ReadResult r;
        r.end = ReadResult::End::retry;
        r.error = err;
        return r;
      }
      // A call missing a piece the server sent is never run: only the text
      // that arrived is kept.
      if (provider::is_unreadable_call_line(err)) rep.slots.clear();
      // Reasoning alone does not count as a usable reply.
      if (rep.text.empty() && rep.slots.empty()) {
        ReadResult r;
        r.end = ReadResult::End::stream_error;
        r.error = err;
        return r;
      }
      rep.broke_off = true;
      break;
    }
    const provider::StreamEvent& ev = **item;
    if (const auto* t = std::get_if<provider::TextDelta>(&ev)) {
      reader.on_text(t->text);
    } else if (const auto* r = std::get_if<provider::ReasoningDelta>(&ev)) {
      reader.on_reasoning(r->text);
    } else if (const auto* f = std::get_if<provider::ToolCallDelta>(&ev)) {
      reader.on_fragment(*f);
    } else if (const auto* fin = std::get_if<provider::Finish>(&ev)) {
      reader.reply().finish = fin->reason;
      break;
    } else if (const auto* u = std::get_if<usage::Usage>(&ev)) {
      reader.on_usage(*u);
    }
  }
  out.reply = std::move(reader.reply());
  return out;
}

}  // namespace tarnwick::server::agent_loop
