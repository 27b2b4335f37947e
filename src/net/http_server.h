// The local HTTP server: cpp-httplib behind a small interface.
//
// - A guard runs before routing for every request; when it answers, no
//   route runs.
// - Routes are matched here, after the guard: an unknown path gets a plain
//   404 with an empty body, a known path with another method 405.
// - Every connection gets its own thread (up to `max_connections`; a
//   connection beyond it is answered 503 and closed at once, so the accept
//   loop never waits), so long-lived event streams never starve the other
//   requests; streams are capped separately (`max_streams`, 503 beyond it).
// - A request head must arrive whole within `head_deadline`. While more than
//   `max_heads` connections are sending a head, the heads that have been
//   waiting for their client past `head_grace` give way, the oldest first;
//   a head that has arrived whole, or is younger than the grace, is never
//   cut. So slow heads hold the server for no longer than the grace, and a
//   burst of whole requests is answered whatever its size.
// - A request body is read up to `payload_max_length` bytes whatever its
//   framing (length, chunks, compression); beyond it the answer is 413 and
//   the connection closes without reading the rest.
// - An event stream whose client hangs up is ended at once, not at its next
//   write.
// - `stop()` ends every stream and every connection waiting for a request at
//   once, and waits for the connection threads.
//
// Handlers run on connection threads, concurrently.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

// The library's types stay behind this header: files that read or fill a
// request or a response include <httplib.h> themselves.
namespace httplib {
struct Request;
struct Response;
class Server;
class ContentReader;
}  // namespace httplib

namespace tarnwick::net {

using ServerRequest = httplib::Request;
using ServerResponse = httplib::Response;

struct HttpServerOptions {
  // Open connections; beyond: 503 and closed. Room for a burst of prompt
  // clients beside the slow heads still within their grace.
  std::size_t max_connections = 4096;
  std::size_t max_heads = 64;  // heads past their grace kept while they wait for their client
  std::chrono::milliseconds head_grace{1000};
  // From a connection's start (its first request) or from a request's first
  // byte (later requests on a kept-alive connection) to the head's end.
  std::chrono::milliseconds head_deadline{10000};
  std::size_t max_streams = 256;
  std::size_t payload_max_length = 2 * 1024 * 1024;  // a request body, whatever its framing; beyond: 413
  int keep_alive_timeout_sec = 2;  // an idle kept-alive connection is closed after this long
};

// Writes frames of one event stream. `write` is false once the client is gone
// or the server stops.
class SseWriter {
 public:
  virtual ~SseWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  // Aborted when the server stops or the client hangs up: waits race
  // against it.
  virtual const util::AbortFlag& stopping() const = 0;
};

class Connections;

class HttpServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
  // Returns true when it answered the request itself.
  using Guard = std::function<bool(const ServerRequest&, ServerResponse&)>;
  using StreamBody = std::function<void(SseWriter&)>;
  // The route's groups, each percent-decoded on its own.
  using SegmentHandler =
      std::function<void(const ServerRequest&, ServerResponse&, const std::vector<std::string>& groups)>;

  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set_guard(Guard guard);
  // `pattern` is a regular expression over the whole decoded path; its
  // groups are the request's `matches`.
  void route(std::string method, std::string pattern, Handler handler);
  // `pattern` is a regular expression over the whole path as sent (before
  // percent-decoding, without the query); the handler gets its groups
  // percent-decoded one by one, so an encoded "/" stays inside its segment.
  void route_segments(std::string method, std::string pattern, SegmentHandler handler);

  // Binds host:port (0: a free port). The error is the system's bind error.
  Result<std::uint16_t> bind(const std::string& host, std::uint16_t port);
  // Serves on a thread of its own until stop(). Returns at once: the port
  // is listening since bind(), so connections wait in its backlog until
  // the accepting loop runs.
  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  std::size_t open_streams() const { return streams_.load(); }

  // Turns the response into an event stream ("text/event-stream", no
  // caching) whose body `body` writes on the connection's thread. Beyond the
  // stream cap the answer is 503 instead.
  void stream(ServerResponse& res, StreamBody body);

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    bool raw = false;  // matched on the path as sent; the handler is `segments`
    Handler handler;
    SegmentHandler segments;
  };
  // The route for the request; `path_known` tells whether any route has its path.
  const Route* find_route(const ServerRequest& req, bool& path_known) const;
  // The guard and the 404/405 table; true when one of them answered.
  bool answer_before_route(const ServerRequest& req, ServerResponse& res);
  void dispatch(const ServerRequest& req, ServerResponse& res);
  // The answer comes before the request's body was read (or read whole):
  // the connection closes after it.
  void close_after_answer(ServerResponse& res);
  // Reads the body into `req.body`; false when it answered instead.
  bool read_body(const ServerRequest& req, ServerResponse& res, const httplib::ContentReader& reader);

  HttpServerOptions options_;
  std::shared_ptr<Connections> connections_;  // shared with the connection threads
  std::unique_ptr<httplib::Server> server_;
  std::vector<Route> routes_;
  Guard guard_;
  std::thread listener_;
  std::atomic<bool> listener_ended_{false};  // set by listener_ when its loop has returned
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> streams_{0};
  util::AbortFlag stopping_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// The request's path as sent: the target without its query, not decoded.
std::string raw_path(const ServerRequest& req);

// The JSON body reader: the body must be sent as application/json and be a
// JSON text. On failure the answer (415 or 400, plain text) is already in
// `res` and the result is empty.
std::optional<json> read_json_body(const ServerRequest& req, ServerResponse& res);
// 422 with "Failed to deserialize the JSON body into the target type: " + why.
void reject_body(ServerResponse& res, std::string_view why);

// A JSON answer.
void reply_json(ServerResponse& res, int status, const std::string& body);

// An answer's bytes, made once and sent by every connection that asks for
// them without a copy of its own. The gzip form is made on first need, once.
// A large body gives the memory it took back to the system when its last
// holder lets go, so a burst of large answers leaves the process near its
// resting size.
//
// Thread-safe: nothing changes after construction but the gzip form, which
// is made under a once flag.
class SharedBody {
 public:
  explicit SharedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SharedBody();
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  const std::string& bytes() const { return bytes_; }
  // The bytes compressed as the server compresses a body for a client that
  // accepts gzip; null when compressing failed (the server then sends the
  // bytes as they are).
  const std::string* gzipped() const;

 private:
  std::string bytes_;
  mutable std::once_flag gzip_once_;
  mutable std::optional<std::string> gzipped_;  // set once, under gzip_once_
};

// A JSON answer from a shared body. The bytes on the wire are those of
// `reply_json(res, status, body->bytes())` (the same head, compressed alike
// when the client accepts gzip); a large body is written from the shared
// bytes, so no connection holds a copy.
void reply_json(const ServerRequest& req, ServerResponse& res, int status, std::shared_ptr<const SharedBody> body);

}  // namespace tarnwick::net
