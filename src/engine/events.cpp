/*
 * Serialises a `ServerEvent` to JSON. `event_text` dumps the object that `event_json` builds,
 * which starts with the type word and is then filled by the `Writer` overload `std::visit` picks
 * for the held variant. The type word comes from a table indexed by the variant's position, so the
 * table, the overloads and `ServerEventValue` have to change together. No state is kept between
 * calls.
 */
#include "engine/events.h"

namespace tarnwick {
namespace {

ordered_json info_json(const SessionInfo& s) {
  ordered_json j = ordered_json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  // Both branches are spelled as `ordered_json` because the conditional needs one common type. The
  // key is written either way, so a session without a parent shows `null` instead of lacking the
  // member.
  j["parent_id"] = s.parent_id ? ordered_json(*s.parent_id) : ordered_json(nullptr);
  j["updated_at"] = s.updated_at;
  return j;
}

ordered_json item_json(const AskItem& it) {
  ordered_json j = ordered_json::object();
  j["question"] = it.question;
  j["header"] = it.header;
  // Starting from an explicit array makes an item without options give `[]`; a default-constructed
  // value would give `null`.
  ordered_json opts = ordered_json::array();
  for (const auto& o : it.options) {
    ordered_json oj = ordered_json::object();
    oj["label"] = o.label;
    oj["description"] = o.description;
    opts.push_back(std::move(oj));
  }
  j["options"] = std::move(opts);
  j["multi"] = it.multi;
  return j;
}

// An absent text gives `null` and a present but empty one gives an empty string, so a reader can
// tell them apart.
ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

ordered_json texts(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A variant without an overload here fails to compile in `std::visit`. Keys come out in the order
// of the assignments, since `ordered_json` keeps insertion order, so reordering statements changes
// the text sent.
struct Writer {
  ordered_json& j;
  void operator()(const ev::AssistantDelta& e) { j["session_id"] = e.session_id; j["text"] = e.text; }
  void operator()(const ev::ReplyRetracted& e) { j["session_id"] = e.session_id; j["chars"] = e.chars; }
  void operator()(const ev::Usage& e) {
    j["session_id"] = e.session_id;
    ordered_json last, session;
    usage::to_json(last, e.last);
    usage::to_json(session, e.session);
    j["last"] = std::move(last);
    j["session"] = std::move(session);
  }
  void operator()(const ev::ReasoningDelta& e) { j["session_id"] = e.session_id; j["text"] = e.text; }
  void operator()(const ev::ToolStarted& e) {
    j["session_id"] = e.session_id; j["call_id"] = e.call_id; j["tool"] = e.tool; j["detail"] = e.detail;
  }
  void operator()(const ev::ToolFinished& e) {
    j["session_id"] = e.session_id; j["call_id"] = e.call_id; j["tool"] = e.tool; j["ok"] = e.ok;
  }
  void operator()(const ev::DevServer& e) { j["session_id"] = e.session_id; j["url"] = e.url; }
  void operator()(const ev::ApprovalNeeded& e) {
    j["session_id"] = e.session_id; j["approval_id"] = e.approval_id; j["tool"] = e.tool;
    j["detail"] = e.detail; j["preview"] = e.preview;
  }
  void operator()(const ev::ApprovalResolved& e) {
    j["session_id"] = e.session_id; j["approval_id"] = e.approval_id; j["allowed"] = e.allowed; j["reason"] = e.reason;
  }
  void operator()(const ev::RunFinished& e) {
    j["session_id"] = e.session_id; j["ok"] = e.ok; j["message"] = opt_text(e.message);
  }
  void operator()(const ev::SessionCreated& e) { j["session_id"] = e.session_id; j["title"] = e.title; }
  void operator()(const ev::SessionLoaded& e) {
    j["session_id"] = e.session_id;
    j["mode"] = e.mode;
    ordered_json a = ordered_json::array();
    for (const auto& l : e.transcript) {
      ordered_json lj = ordered_json::object();
      lj["role"] = l.role;
      lj["text"] = l.text;
      a.push_back(std::move(lj));
    }
    j["transcript"] = std::move(a);
  }
  void operator()(const ev::EditPreview& e) {
    j["session_id"] = e.session_id; j["path"] = e.path; j["diff"] = texts(e.diff);
    // The fields `old_text` and `new_text` go out under the shorter keys `old` and `new`.
    j["old"] = e.old_text; j["new"] = e.new_text; j["line"] = e.line;
  }
  void operator()(const ev::EditApplied& e) { j["session_id"] = e.session_id; j["path"] = e.path; j["line"] = e.line; }
  void operator()(const ev::FileWritten& e) { j["session_id"] = e.session_id; j["path"] = e.path; j["abs"] = e.abs; }
  // No `session_id` key is written for this variant, because the event has no such field.
  void operator()(const ev::Heartbeat& e) { j["ok"] = e.ok; j["latency_ms"] = e.latency_ms; j["detail"] = e.detail; }
  void operator()(const ev::Note& e) { j["session_id"] = e.session_id; j["text"] = e.text; }
  void operator()(const ev::Stats& e) {
    j["session_id"] = e.session_id; j["added"] = e.added; j["deleted"] = e.deleted; j["hints"] = e.hints;
  }
  void operator()(const ev::SessionList& e) {
    ordered_json a = ordered_json::array();
    for (const auto& s : e.sessions) a.push_back(info_json(s));
    j["sessions"] = std::move(a);
  }
  void operator()(const ev::ModelInfo& e) { j["current"] = e.current; j["available"] = texts(e.available); }
  void operator()(const ev::Question& e) {
    j["session_id"] = e.session_id;
    j["question"] = e.question;
    j["options"] = texts(e.options);
    ordered_json a = ordered_json::array();
    for (const auto& it : e.items) a.push_back(item_json(it));
    j["items"] = std::move(a);
  }
  void operator()(const ev::AgentStatus& e) {
    j["agent_id"] = e.agent_id; j["parent_id"] = e.parent_id; j["name"] = e.name;
    j["task"] = e.task; j["state"] = e.state; j["detail"] = e.detail;
  }
  void operator()(const ev::Trace& e) {
    j["session_id"] = e.session_id; j["span_id"] = e.span_id; j["kind"] = e.kind; j["name"] = e.name;
    j["detail"] = e.detail; j["phase"] = e.phase; j["ok"] = e.ok; j["ms"] = e.ms;
  }
};

// Position is the only link between a name and its variant: index 0 is `AssistantDelta`, index 16
// is `Note` and index 22 is `Trace`. A new variant needs its name at the same position.
constexpr std::string_view kTypes[] = {
    "assistant_delta", "reply_retracted", "usage", "reasoning_delta", "tool_started", "tool_finished",
    "dev_server", "approval_needed", "approval_resolved", "run_finished", "session_created", "session_loaded",
    "edit_preview", "edit_applied", "file_written", "heartbeat", "note", "stats", "session_list", "model_info",
    "question", "agent_status", "trace"};
// This compares the two lengths only. Two swapped names still compile and would label both events
// wrongly.
static_assert(std::size(kTypes) == std::variant_size_v<ServerEventValue>);

}  // namespace

std::string_view ServerEvent::type() const { return kTypes[value.index()]; }

// The view points into the event's own string, so it is valid only while the event lives and keeps
// its value.
std::string_view ServerEvent::session_id() const {
  return std::visit(
      [](const auto& e) -> std::string_view {
        // The test is made at compile time for each variant, so one that gains a `session_id`
        // field is picked up without a change here. The lambda takes its argument by reference; a
        // copy would leave the returned view dangling.
        if constexpr (requires { e.session_id; }) {
          return e.session_id;
        } else {
          return {};
        }
      },
      value);
}

ordered_json event_json(const ServerEvent& e) {
  ordered_json j = ordered_json::object();
  // Set before the visit so that `type` is the first member.
  j["type"] = std::string(e.type());
  std::visit(Writer{j}, e.value);
  return j;
}

std::string event_text(const ServerEvent& e) { return util::json::dump(event_json(e)); }

}  // namespace tarnwick
