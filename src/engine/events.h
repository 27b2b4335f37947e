// The application event (`ServerEvent`) and its one JSON form.
//
// An event is a plain value: copying it copies its texts. Its JSON is one
// compact object whose first member is `type`, followed by the variant's
// fields in declared order; absent optional texts are `null`.
//
// Thread-compatible values; `to_json`/`event_json` are pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/usage.h"
#include "util/json.h"

namespace tarnwick {

// One line of the transcript in `SessionLoaded`, written as an object with `role` and `text`.
struct TranscriptLine {
  std::string role;
  std::string text;
  bool operator==(const TranscriptLine&) const = default;
};
struct SessionInfo {
  std::string id;
  std::string title;
  // Absent means no parent and becomes `null` in the JSON. This differs from
  // `AgentStatus::parent_id`, a plain string that is written even when empty.
  std::optional<std::string> parent_id;
  std::int64_t updated_at = 0;
  bool operator==(const SessionInfo&) const = default;
};
struct AskOption {
  std::string label;
  std::string description;
  bool operator==(const AskOption&) const = default;
};
// One entry of `Question::items`. It carries its own options with descriptions, separate from the
// plain strings in `Question::options`.
struct AskItem {
  std::string question;
  std::string header;
  std::vector<AskOption> options;
  bool multi = false;
  bool operator==(const AskItem&) const = default;
};

namespace ev {
struct AssistantDelta { std::string session_id, text; bool operator==(const AssistantDelta&) const = default; };
// Carries a count and not the text itself, so a receiver has to have kept what it was sent to act
// on it.
struct ReplyRetracted { std::string session_id; std::uint64_t chars = 0; bool operator==(const ReplyRetracted&) const = default; };
// `last` and `session` have different types, and each is turned into JSON by its own
// `usage::to_json` call.
struct Usage { std::string session_id; usage::Usage last; usage::UsageTotals session; bool operator==(const Usage&) const = default; };
struct ReasoningDelta { std::string session_id, text; bool operator==(const ReasoningDelta&) const = default; };
struct ToolStarted { std::string session_id, call_id, tool, detail; bool operator==(const ToolStarted&) const = default; };
struct ToolFinished { std::string session_id, call_id, tool; bool ok = false; bool operator==(const ToolFinished&) const = default; };
struct DevServer { std::string session_id, url; bool operator==(const DevServer&) const = default; };
struct ApprovalNeeded { std::string session_id, approval_id, tool, detail, preview; bool operator==(const ApprovalNeeded&) const = default; };
struct ApprovalResolved { std::string session_id, approval_id; bool allowed = false; std::string reason; bool operator==(const ApprovalResolved&) const = default; };
// `message` is independent of `ok`: neither the type nor the writer ties a text to failure. Absent
// becomes `null`.
struct RunFinished { std::string session_id; bool ok = false; std::optional<std::string> message; bool operator==(const RunFinished&) const = default; };
struct SessionCreated { std::string session_id, title; bool operator==(const SessionCreated&) const = default; };
// The lines are written in vector order, and an empty transcript becomes `[]`.
struct SessionLoaded { std::string session_id, mode; std::vector<TranscriptLine> transcript; bool operator==(const SessionLoaded&) const = default; };
// `diff` holds separate strings and becomes a JSON array, while `old_text` and `new_text` are
// single strings.
struct EditPreview { std::string session_id, path; std::vector<std::string> diff; std::string old_text, new_text; std::uint64_t line = 0; bool operator==(const EditPreview&) const = default; };
struct EditApplied { std::string session_id, path; std::uint64_t line = 0; bool operator==(const EditApplied&) const = default; };
struct FileWritten { std::string session_id, path, abs; bool operator==(const FileWritten&) const = default; };
// Has no `session_id`, so `ServerEvent::session_id()` returns an empty view for it.
struct Heartbeat { bool ok = false; std::uint64_t latency_ms = 0; std::string detail; bool operator==(const Heartbeat&) const = default; };
struct Note { std::string session_id, text; bool operator==(const Note&) const = default; };
struct Stats { std::string session_id; std::uint64_t added = 0, deleted = 0, hints = 0; bool operator==(const Stats&) const = default; };
// The ids sit inside the entries; the event itself belongs to no single session.
struct SessionList { std::vector<SessionInfo> sessions; bool operator==(const SessionList&) const = default; };
struct ModelInfo { std::string current; std::vector<std::string> available; bool operator==(const ModelInfo&) const = default; };
struct Question { std::string session_id, question; std::vector<std::string> options; std::vector<AskItem> items; bool operator==(const Question&) const = default; };
// Identified by `agent_id` and `parent_id` only. `ServerEvent::session_id()` looks for a field
// named exactly `session_id`, so it returns empty here even when `parent_id` is set.
struct AgentStatus { std::string agent_id, parent_id, name, task, state, detail; bool operator==(const AgentStatus&) const = default; };
// `ok` and `ms` are written for every `phase`, so an event that leaves them unset reports `false`
// and 0.
struct Trace { std::string session_id, span_id, kind, name, detail, phase; bool ok = false; std::uint64_t ms = 0; bool operator==(const Trace&) const = default; };
}  // namespace ev

// The variants in their fixed order (the index is the enumeration value).
using ServerEventValue =
    std::variant<ev::AssistantDelta, ev::ReplyRetracted, ev::Usage, ev::ReasoningDelta, ev::ToolStarted,
                 ev::ToolFinished, ev::DevServer, ev::ApprovalNeeded, ev::ApprovalResolved, ev::RunFinished,
                 ev::SessionCreated, ev::SessionLoaded, ev::EditPreview, ev::EditApplied, ev::FileWritten,
                 ev::Heartbeat, ev::Note, ev::Stats, ev::SessionList, ev::ModelInfo, ev::Question,
                 ev::AgentStatus, ev::Trace>;

// Wraps the variant so that code can pass any event as one type and ask for its type word or
// session without naming the variant.
struct ServerEvent {
  ServerEventValue value;
  // A default event is not empty: the variant holds its first alternative, so it is an
  // `AssistantDelta` with blank texts and its type is "assistant_delta".
  ServerEvent() = default;
  // Lets an event struct be passed where a `ServerEvent` is expected: `ev::Note{"s1", "hi"}` is
  // stored at index 16 and gets the type "note". A temporary is moved in, a named object copied.
  // The constraint removes this constructor for arguments the variant cannot be built from, so
  // copying a non-const `ServerEvent` still reaches the copy constructor.
  template <class V, class = std::enable_if_t<std::is_constructible_v<ServerEventValue, V&&>>>
  ServerEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant converts implicitly
  bool operator==(const ServerEvent&) const = default;

  // Gives null when another variant is held, so test the result before use. The pointer refers
  // into this event and must not outlive it. A `V` that is not one of the alternatives does not
  // compile.
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  // The `type` word.
  std::string_view type() const;
  // The session the event belongs to; empty for the four session-less variants.
  std::string_view session_id() const;
};

// For `ev::Note{"s1", "hi"}` the result is `{"type":"note","session_id":"s1","text":"hi"}`.
ordered_json event_json(const ServerEvent& e);
// The compact JSON text (one line).
std::string event_text(const ServerEvent& e);

}  // namespace tarnwick
