// Reading one streamed model reply: the reply phase of an agent-loop step.
//
// The reader shows the reply text to the front ends as it arrives, holding
// back anything that may still turn out to be a tool call written as text
// ("<tool_call"), forwards reasoning when the turn asks for it, assembles
// tool-call slots from their fragments, books the token usage, and decides
// what a broken stream means (ask again, keep the part that arrived, or give
// the error to the failure handling).
//
// Runs on the loop's thread; the stream is pulled by this thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage.h"
#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "provider/stream.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::server::agent_loop {

inline constexpr std::uint32_t kMaxReplyRetries = 3;

// One partial tool call as its fragments arrived.
struct CallSlot {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const CallSlot&) const = default;
};

// The raw reply of one model call, before repair.
struct RawReply {
  std::string text;
  std::string reasoning;
  std::vector<CallSlot> slots;  // in slot order
  std::optional<std::string> finish;
  std::optional<usage::Usage> usage;
  std::size_t sent = 0;  // bytes of `text` already shown
  bool broke_off = false;
};

struct ReadResult {
  enum class End {
    reply,            // `reply` holds the raw reply
    retry,            // broke off early enough to ask again (counter raised, note sent)
    aborted,          // the run was stopped (the shown part is stored; `error`: that store failed)
    stream_error,     // nothing usable arrived: `error`
    connection_lost,  // the call's own flag fired without the run's (the connectivity watch)
  };
  End end = End::reply;
  RawReply reply;
  std::optional<Error> error;
};

// Where the text shown so far may end: before the first "<tool_call", or
// before a trailing '<'... that could still grow into "<tool_call>", else
// the end of the text.
std::size_t send_limit(std::string_view text);
// The same for a text whose first `from` bytes were already sent under this
// rule (the reader's incremental form); equal to `send_limit` whenever that
// lies beyond `from`.
std::size_t send_limit_from(std::string_view text, std::size_t from);

// The reading state: grows with every stream event. Public so the
// benchmark and the tests can feed events without a stream.
class ReplyReader {
 public:
  ReplyReader(CoreState& core, std::string session_id, const TurnOptions& opts, std::string model);
  void on_text(std::string_view delta);
  void on_reasoning(std::string_view delta);
  void on_fragment(const provider::ToolCallDelta& fragment);
  void on_usage(const usage::Usage& u);
  RawReply& reply() { return reply_; }

 private:
  CoreState& core_;
  std::string session_id_;
  const TurnOptions& opts_;
  std::string model_;
  RawReply reply_;
  std::vector<std::pair<std::uint64_t, std::size_t>> index_to_slot_;  // fragment index -> slot
};

// The 14 phrases that make a broken stream final (key, quota, policy and
// missing-model errors): searched in the lower-cased error chain.
bool is_final_stream_error(const Error& e);

// Reads `stream` to its end. `run_abort` is the run's flag; `call_abort` the
// flag the stream was opened with (a child of `run_abort` that the
// connectivity watch fires too). `retries` is the turn's reply retry counter.
ReadResult read_reply(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                      const std::string& model, provider::ChatStream& stream, const util::AbortFlag& run_abort,
                      const util::AbortFlag& call_abort, std::uint32_t& retries);

// `reply_retracted` with the number of characters (code points) of the
// first `sent_bytes` bytes of `text`; nothing for 0.
void emit_reply_retracted(CoreState& core, const std::string& session_id, std::string_view text,
                          std::size_t sent_bytes);

// Stores the shown part of an aborted reply followed by
// "\n\n[stopped by the user]"; nothing when that part is blank.
Result<void> save_stopped_reply(CoreState& core, const std::string& session_id, const RawReply& reply);

}  // namespace tarnwick::server::agent_loop
