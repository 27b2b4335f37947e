// One model call: `stream_chat` builds the request body, sends it with the
// retry loop and hands a 2xx answer to the dialect's stream reader.
//
// The loop owns the retry budget, the time to the response head, the rate
// gate shared by every copy of a handle, the one-time removal of a refused
// temperature and the error texts of a model call. Every wait in it (rate
// gate, head, back-off, error body) honours the caller's abort flag; an
// aborted call fails with the aborted error (`is_aborted`), never with one
// of the texts below, so neither the fallback walk nor a retry acts on a
// user's stop.
//
// The helpers below the call are shared with the model list, the probes and
// the connection check. All functions may be called from any thread; a
// `Provider` argument is the caller's own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_engine.h"
#include "provider/chat.h"
#include "provider/provider.h"
#include "provider/stream.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::provider {

// Adds the dialect's key headers. anthropic: "anthropic-version:
// 2023-06-01" always, "x-api-key" with a non-empty key. openai:
// "Authorization: Bearer KEY" with a non-empty key; nothing without one.
// These headers are never logged.
void apply_auth_headers(net::Headers& headers, ApiKind api, std::string_view key);

// A ready POST of `body` as JSON to `url` with the handle's headers and
// connect limit; the second form sends `body_text`, JSON text already made.
net::HttpRequest build_post(const Provider& p, std::string url, const ordered_json& body);
net::HttpRequest build_post(const Provider& p, std::string url, std::string body_text);

// "timed out", "could not connect" or "request failed", then ": " and the
// cause when there is one.
std::string describe_send_error(const net::TransferError& error);

// Connection failures and request-stage failures other than time-outs.
bool is_retryable_send_error(const net::TransferError& error);

// Reads at most 4096 bytes of a body within `limit` (from the start of the
// reading) and gives them as text with invalid UTF-8 replaced. None when
// `abort` was set meanwhile.
std::optional<std::string> read_error_body(net::HttpStream& stream, Duration limit,
                                           const util::AbortFlag* abort = nullptr);

// The Retry-After header as whole seconds; dates and other forms give none.
std::optional<std::uint64_t> retry_after_secs(const net::Headers& headers);

// 429, 500, 502, 503, 504 and 529.
bool is_retryable_status(long status);

// base * 2^min(n - 1, 16) (n = 0 counts as 1), saturating, at most 30 s.
Duration backoff_delay(Duration base, std::uint64_t n);

// A fresh random jitter in [0, max).
Duration retry_jitter(Duration max);

// Waits until the gate's deadline has passed (re-reading it, so a deadline
// moved later meanwhile is honoured). False when aborted first.
bool wait_rate_gate(const RateGate& gate, const util::AbortFlag* abort = nullptr);
// Sets the deadline to now + wait unless it already lies later.
void arm_rate_gate(RateGate& gate, Duration wait);

// The lower-cased text holds "provider returned 400" and "temperature".
bool is_temperature_rejection(std::string_view text);

// Sleeps `d`; false when `abort` was set first.
bool sleep_for(Duration d, const util::AbortFlag* abort);

// A 2xx answer whose body has not been read yet.
struct SentRequest {
  std::shared_ptr<net::HttpStream> stream;
  net::HttpHead head;
};

// The send loop for one URL and body (without the temperature retry). Every
// attempt sends the same bytes; the second form takes them as JSON text
// already made.
Result<SentRequest> send_loop(const Provider& p, const std::string& url, const ordered_json& body,
                              const util::AbortFlag* abort = nullptr);
Result<SentRequest> send_loop(const Provider& p, const std::string& url, const std::string& body_text,
                              const util::AbortFlag* abort = nullptr);

// The send loop, and once more without "temperature" when the provider
// refused it (setting the handle's flag and logging it). The second form
// sends `req.text` as it stands and makes a new text only for the request
// without "temperature".
Result<SentRequest> send_chat_request(const Provider& p, const std::string& url, ordered_json body,
                                      const util::AbortFlag* abort = nullptr);
Result<SentRequest> send_chat_request(const Provider& p, ChatRequest req, const util::AbortFlag* abort = nullptr);

// The one way to call the model. `model` is the model written into the
// request (the handle's own is not used). Problems after the answer's head
// reach the caller as the stream's error item.
Result<std::unique_ptr<ChatStream>> stream_chat(const Provider& p, std::string_view model,
                                                const std::vector<ChatMsg>& messages,
                                                const std::vector<ToolSpec>& tools,
                                                const util::AbortFlag* abort = nullptr);

}  // namespace tarnwick::provider
