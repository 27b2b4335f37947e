// Stream events, the chat stream and the server-sent-event line reader.
//
// A successful model call hands its caller a `ChatStream`: a pull-based
// sequence of `StreamEvent`s that ends normally or with one error. The
// dialect readers (chat completions here, Anthropic elsewhere) cut the body
// into lines with `read_sse_line` and report unreadable data lines through
// `log_bad_sse_line`.
//
// Aborts. A stream made with an abort flag ends, once the flag is set, with
// the aborted error (`is_aborted`), never with one of the provider's error
// texts, so a caller's stop is never mistaken for a failure worth a
// fallback or a retry.
//
// Thread-safety: one `ChatStream` is pulled by one thread at a time.
// Releasing it closes the response body (and its connection) at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/usage.h"
#include "net/http_engine.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::provider {

using Usage = usage::Usage;

struct TextDelta {
  std::string text;  // never empty
  bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
  std::string text;  // never empty
  bool operator==(const ReasoningDelta&) const = default;
};
struct ToolCallDelta {
  std::string arguments;             // may be empty
  std::optional<std::string> id;     // on the piece that opens a call
  std::optional<std::string> name;   // on the piece that opens a call
  std::uint64_t index = 0;           // which call of this reply
  bool operator==(const ToolCallDelta&) const = default;
};
struct Finish {
  std::optional<std::string> reason;
  bool operator==(const Finish&) const = default;
};

using StreamEvent = std::variant<TextDelta, ReasoningDelta, ToolCallDelta, Finish, Usage>;

// The error text of an aborted call or stream. No provider error text is
// this bare word, so `is_aborted` tells the two apart.
inline constexpr std::string_view kAbortedText = "aborted";
Error aborted_error();
bool is_aborted(const Error& e);

// One pull: an event, or the error that ends the stream; none at the end.
using StreamItem = std::optional<Result<StreamEvent>>;

class ChatStream {
 public:
  virtual ~ChatStream() = default;
  // The next item; may block until data arrives.
  virtual StreamItem next() = 0;
  // Size bounds of the rest of the stream: at least 0, no upper bound.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }
};

// ---------------------------------------------------------------------------
// Body sources: where the readers get their bytes.

struct BodyChunk {
  enum Kind { chunk, end, timeout, failed, aborted } kind = end;
  std::string data;   // chunk
  std::string error;  // failed: the body's error text
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual BodyChunk next(std::chrono::steady_clock::time_point deadline) = 0;
};

// A response body from the HTTP engine. Releasing the source cancels the
// transfer.
std::unique_ptr<BodySource> http_body(std::shared_ptr<net::HttpStream> stream,
                                      std::optional<util::AbortFlag> abort);

// ---------------------------------------------------------------------------
// The line reader.

struct SseLine {
  enum Kind { line, timed_out, failed, ended, aborted } kind = ended;
  std::string text;   // line: the trimmed line; ended: the trimmed rest
  std::string error;  // failed
};

class SseLineReader {
 public:
  explicit SseLineReader(std::unique_ptr<BodySource> source);
  // The next line, waiting at most `wait` between two chunks. Bytes stay
  // buffered across time-outs.
  SseLine read_line(std::chrono::nanoseconds wait);

 private:
  std::unique_ptr<BodySource> source_;
  std::string buf_;
  std::size_t head_ = 0;  // start of the unread bytes in buf_
  std::size_t scan_ = 0;  // absolute position up to which buf_ holds no '\n'
  bool ended_ = false;
};

// The free-function form of the reader's one operation.
inline SseLine read_sse_line(SseLineReader& reader, std::chrono::nanoseconds wait) {
  return reader.read_line(wait);
}

// Whether a line is a well-formed line of the event stream: blank, a comment
// (":" first), or a field named "data", "event", "id" or "retry" (the name
// alone, or followed by ":"). Any other line is damage, such as stray bytes
// fused to the front of the next field line ("x7data: {...}"), which hides a
// data line inside it.
bool is_sse_field_line(std::string_view line);

// Whether a reply may skip a line it cannot read: a data line whose data is
// unreadable, or a line that is not a field line at all
// (`is_sse_field_line`). A text reply may: the line is lost and the stream
// goes on. A reply that streams a tool call may not: the lost line may have
// held a piece of the call's arguments, and the pieces that remain can still
// parse into another call (`echo step 3` becoming `ecstep 3`). So such a line
// while a call is streaming, or a call that starts after a line was skipped,
// breaks the reply like a cut connection (`unreadable_call_line_error`), and
// the caller asks again: a call is only built from every piece the server
// sent. Lines after the reply's finish are outside the rule.
//
// One per reply; used by the thread that pulls the stream.
class UnreadableLineRule {
 public:
  // An unreadable line before the finish. False: the reply is broken.
  bool may_skip() {
    if (call_started_) return false;
    skipped_ = true;
    return true;
  }
  // A tool-call piece before the finish. False: the reply is broken.
  bool may_start_call() {
    if (skipped_) return false;
    call_started_ = true;
    return true;
  }

 private:
  bool call_started_ = false;  // a tool-call piece was handed on
  bool skipped_ = false;       // an unreadable data line was skipped
};

// The error that ends a reply that `UnreadableLineRule` calls broken, and
// its test: such a reply's calls lack a piece the server sent.
Error unreadable_call_line_error();
bool is_unreadable_call_line(const Error& err);

// Records a data line that is not valid JSON: only the first five of a
// process reach the log, with the byte length and the first 200 characters.
void log_bad_sse_line(std::string_view data, std::size_t byte_len);
// Resets the process-wide count (tests).
void reset_bad_sse_line_count();

}  // namespace tarnwick::provider
