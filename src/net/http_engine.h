// The HTTP client engine: one thread that owns a curl multi handle and runs
// every transfer of the process.
//
// Callers build an `HttpRequest`, hand it to `HttpEngine::start` and get an
// `HttpStream` back. The stream's wait functions block the caller's thread
// (never the engine's) with a deadline and an optional abort flag; an abort
// or a dropped stream removes the transfer from the multi handle at once, so
// its socket closes within milliseconds. Connections, TLS sessions and DNS
// answers are reused across transfers.
//
// The time to the response head is our own timer (`head_timeout`), measured
// to the end of the final non-1xx head, so it can be told apart from a
// connect failure. A streamed body is bounded only by what the caller waits
// for; `total_timeout` bounds a whole transfer when set.
//
// Thread-safety: `HttpEngine` is safe to use from any thread. One
// `HttpStream` is read by one thread at a time; `cancel` may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/abort.h"
#include "util/error.h"
#include "util/test_access.h"

namespace tarnwick::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // never logged: some carry keys
  std::string body;
  std::chrono::milliseconds connect_timeout{6000};
  // Longest wait for the final response head, counted from the start; 0: none.
  std::chrono::milliseconds head_timeout{0};
  // Longest whole transfer; 0: none (streamed replies).
  std::chrono::milliseconds total_timeout{0};
  bool use_proxy = true;              // false: ignore proxy settings for this request
  std::vector<std::string> resolve;   // pinned addresses, "host:port:address" (curl's form)
  bool connect_only = false;          // open the connection and stop: a reachability probe
  bool verify_tls = true;
  // A transfer that shares nothing: no pooled connection is used or left
  // behind, and neither the shared DNS cache nor TLS sessions are touched, so
  // pinned addresses (`resolve`) are the only ones it can reach.
  bool isolated = false;
};

// Why a transfer failed. `head_timeout` is our own timer running out; a
// timeout inside curl (connect, total) is `timeout`.
enum class FailKind { none, timeout, head_timeout, connect, request, aborted };

struct TransferError {
  FailKind kind = FailKind::none;
  int curl_code = 0;       // CURLcode, 0 when the failure is not curl's
  std::string message;     // curl's error buffer or the code's text; never holds the URL's secrets
};

struct HttpHead {
  long status = 0;
  std::string reason;      // as the server sent it; empty for HTTP/2
  Headers headers;         // of the final head only
};

struct HeadWait {
  enum Kind { ready, timeout, aborted, failed } kind = failed;
  const HttpHead* head = nullptr;  // valid while the stream lives, when ready
  TransferError error;             // when failed
};

struct ChunkWait {
  enum Kind { chunk, end, timeout, aborted, failed } kind = failed;
  std::string data;                // when chunk
  TransferError error;             // when failed
};

class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Waits for the response head until `deadline` (the request's own
  // head_timeout still applies). Timeout here only means this wait ended;
  // the transfer goes on.
  virtual HeadWait wait_head(std::chrono::steady_clock::time_point deadline,
                             const util::AbortFlag* abort = nullptr) = 0;
  // The next piece of the body, in arrival order.
  virtual ChunkWait next_chunk(std::chrono::steady_clock::time_point deadline,
                               const util::AbortFlag* abort = nullptr) = 0;
  // Ends the transfer and closes its connection. Idempotent.
  virtual void cancel() = 0;
  // True once the transfer is over (ended, failed or cancelled) and every
  // chunk has been read.
  virtual bool done() const = 0;
};

// A whole response, for requests whose body is small.
struct HttpResponse {
  HttpHead head;
  std::string body;
  bool truncated = false;  // the body went past the limit and was cut there
};

class HttpEngine {
 public:
  // The process-wide engine, started on first use.
  static HttpEngine& shared();

  // Starts the engine thread, which opens libcurl if nothing has yet; the
  // constructor does not wait for that, the first transfer does. When the
  // library cannot be opened the thread ends and every transfer fails at
  // once with "libcurl could not be loaded: <reason>".
  HttpEngine();
  // For tests: `hold_set_up` runs on the engine thread once libcrypto is
  // open, before libcurl loads, so a test can hold the set-up there.
  HttpEngine(const util::TestAccess&, std::function<void()> hold_set_up);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Queues a transfer. When `abort` is given, aborting it cancels the
  // transfer even while nobody waits on the stream.
  std::shared_ptr<HttpStream> start(HttpRequest request, const util::AbortFlag* abort = nullptr);

  // Runs a request to its end and collects the body (at most `max_body`
  // bytes; the rest is dropped and `truncated` set).
  Result<HttpResponse> fetch(HttpRequest request, std::chrono::steady_clock::time_point deadline,
                             const util::AbortFlag* abort = nullptr,
                             std::size_t max_body = 16u << 20);

  // Transfers currently on the engine (for tests).
  std::size_t active_transfers() const;

  struct Impl;

 private:
  explicit HttpEngine(std::function<void()> hold_set_up);
  std::unique_ptr<Impl> impl_;
};

// "Error text" of a failed transfer for messages: the kind's words and the
// cause ("timed out: Connection timed out after 6001 milliseconds").
std::string describe(const TransferError& error);

}  // namespace tarnwick::net
