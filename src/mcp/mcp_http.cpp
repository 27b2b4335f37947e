/*
 * Talks to one server over streamable HTTP: connecting checks the configured headers, opens a
 * session with `initialize` and pages through `tools/list`. A request is one POST, answered by a
 * JSON body or an event stream; on both paths a result is accepted once its id matches. Requests
 * the server sends inside a stream are answered through a separate queue and sender task. The
 * session id and protocol version learned in the handshake go into later headers, and a 404 under
 * a known session leads to one new handshake and one resend. Session state has no lock, so calls
 * on a transport must not overlap.
 */
#include "mcp/mcp_http.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/http_engine.h"
#include "net/http_status.h"
#include "net/url.h"
#include "provider/stream.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::mcp {

// Gives the form of a URL that error messages may show. Text that does not parse is not echoed at
// all, and a query is hinted at by a fixed "?..." suffix.
std::string shown_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return "(the configured url)";
  std::string out = net::redact(url);
  if (parsed->has_query) out += "?...";
  return out;
}

namespace {

// Accepts the token characters HTTP allows in a header name. A space, colon or line break is
// refused because it would change how the header line is read; an empty name is refused too.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTchar = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    kTchar.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Refuses control characters except tab, so a value with CR or LF cannot start a header line of
// its own. The loop reads unsigned bytes, so bytes from 0x80 up, such as UTF-8 text, pass; an
// empty value passes as well.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The limit covers both the connection set-up and the whole exchange, so a reply POST has an end
// of its own even if nobody waits for it. The headers come ready-made from the caller and are not
// looked up again when the POST starts.
net::HttpRequest reply_post(const std::string& url, net::Headers headers, std::string body,
                            std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.connect_timeout = limit;
  req.total_timeout = limit;
  return req;
}

// The answers to a session's server requests, sent in order from one queue
// so that the stream is read on while they travel. One sender task, started
// when the queue gets work and ended when it runs dry, keeps at most
// kRepliesInFlight POSTs under way on the shared engine; the queue holds at
// most kRepliesQueued answers, and `push` refuses one more (its caller then
// answers with an error itself), so neither threads nor memory grow with
// what a server sends.
class ServerReplies : public std::enable_shared_from_this<ServerReplies> {
 public:
  ServerReplies(std::string url, std::chrono::milliseconds limit) : url_(std::move(url)), limit_(limit) {}

  // Queues one answer; false when the queue is full or closed.
  bool push(net::Headers headers, std::string body) {
    {
      // The closed check, the size check and the append share one lock, so the queue cannot pass
      // its limit or take an answer after `close`.
      std::lock_guard g(mu_);
      if (closed_ || queue_.size() >= kRepliesQueued) return false;
      queue_.push_back(reply_post(url_, std::move(headers), std::move(body), limit_));
      // A running sender is enough: it clears `sending_` under this same lock and only when the
      // queue is empty, so it will still find the answer just added.
      if (sending_) return true;
      // Set before the task exists, so that a second push arriving in between does not start a
      // second sender.
      sending_ = true;
    }
    // The task holds a shared pointer to this object and may outlive the transport. The object
    // must therefore be owned by a `shared_ptr`, or `shared_from_this` fails.
    util::spawn_task("mcp-http-reply", [self = shared_from_this()] { self->send_all(); });
    return true;
  }

  // Drops the answers not yet started: the session is over.
  void close() {
    // POSTs already under way are left to finish; the sender then finds the queue empty and ends.
    // Later pushes return false.
    std::lock_guard g(mu_);
    closed_ = true;
    queue_.clear();
  }

 private:
  struct InFlight {
    std::shared_ptr<net::HttpStream> stream;
    Deadline deadline;
  };

  // Keeps a window of POSTs: fill it from the queue, wait for the oldest, drop that one, fill
  // again. Answers start in queue order, but a newer one may complete before an older one. Since
  // the wait is on the oldest alone, a slow one delays the refill, at most until its deadline.
  void send_all() {
    std::deque<InFlight> in_flight;
    for (;;) {
      std::vector<net::HttpRequest> next;
      {
        std::lock_guard g(mu_);
        // Counts the requests just taken as well as those under way. With two in flight and a
        // limit of four, for example, this pass takes at most two more.
        while (in_flight.size() + next.size() < kRepliesInFlight && !queue_.empty()) {
          next.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (in_flight.empty() && next.empty()) {
          sending_ = false;  // under the lock, so a push after this starts a new sender
          return;
        }
      }
      // Starting happens outside the lock, so a push from the stream reader does not wait for the
      // engine.
      for (auto& req : next) in_flight.push_back({net::HttpEngine::shared().start(std::move(req)), util::deadline_after(limit_)});
      // There is an oldest entry here: the exit above was not taken, so either one was in flight
      // or one has just been started.
      finish(in_flight.front());
      in_flight.pop_front();
    }
  }

  // Reads the answer to its end, so its connection can be used again; what
  // it says is not examined.
  static void finish(const InFlight& post) {
    for (;;) {
      auto c = post.stream->next_chunk(post.deadline);
      // Anything but a chunk ends the wait, whether the end of the body, a timeout or a failure. A
      // lost reply is not sent again.
      if (c.kind != net::ChunkWait::chunk) return;
    }
  }

  const std::string url_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::deque<net::HttpRequest> queue_;  // guarded by mu_; oldest first
  bool sending_ = false;                // guarded by mu_; a sender task runs
  bool closed_ = false;                 // guarded by mu_
};

// Counts the bytes of a stream and ends it once they pass the limit, so a
// stream without line breaks cannot grow the line reader's buffer without
// bound.
class CappedBody final : public provider::BodySource {
 public:
  // `over` lets the owner tell a stream cut off here from one that broke by itself, since both
  // reach the line reader as `failed`.
  CappedBody(std::unique_ptr<provider::BodySource> inner, std::size_t limit, bool* over)
      : inner_(std::move(inner)), limit_(limit), over_(over) {}
  provider::BodyChunk next(std::chrono::steady_clock::time_point deadline) override {
    auto c = inner_->next(deadline);
    if (c.kind == provider::BodyChunk::chunk) {
      // Counts the whole stream, not one event, so many small events add up. Exactly the limit
      // still passes: with a limit of 100, chunks of 60 and 40 go through and one more byte fails.
      // The chunk that crosses the limit is dropped whole.
      seen_ += c.data.size();
      if (seen_ > limit_) {
        *over_ = true;
        return provider::BodyChunk{provider::BodyChunk::failed, {}, "over the limit"};
      }
    }
    return c;
  }

 private:
  std::unique_ptr<provider::BodySource> inner_;
  const std::size_t limit_;
  bool* const over_;  // outlives this source
  std::size_t seen_ = 0;
};

// The session fields and the id counter are plain members touched by the calling thread; the
// slot's lock is what keeps requests apart. Only `replies_` is shared with another thread.
// `initialize` must succeed before other requests are made.
class HttpTransport final : public McpTransport {
 public:
  // `replies_` is built from the members `url_` and `limits_`, not from the moved-from parameters.
  // This works because both are declared before it and so are initialized first.
  HttpTransport(std::string url, net::Headers headers, McpLimits limits)
      : url_(std::move(url)), headers_(std::move(headers)), limits_(limits),
        replies_(std::make_shared<ServerReplies>(url_, limits_.cancel_http)) {}

  // Queued answers are dropped before the session is ended, so that the sender does not start new
  // ones for a session being deleted. Neither step waits for the network.
  ~HttpTransport() override {
    replies_->close();
    close_session();
  }

  // Goes through the resend wrapper. `initialize` calls `one_request` directly instead, because
  // the wrapper itself calls `initialize` and would otherwise recurse.
  McpResult<json> request(std::string_view method, const json& params, Deadline deadline,
                          const util::AbortFlag* abort) override {
    return resend_after_new_session(method, params, deadline, abort);
  }

  // Success means a 2xx status; no answer is expected. Unlike `request`, a 404 here does not open
  // a new session but is returned as an error. No request id is used up.
  Result<void> notify(std::string_view method, const json& params, Deadline deadline,
                      const util::AbortFlag* abort) override {
    auto stream = post(util::json::dump(rpc_notification(method, params)), abort);
    auto head = stream->wait_head(deadline, abort);
    switch (head.kind) {
      case net::HeadWait::ready: break;
      case net::HeadWait::timeout: return fail("mcp notification `{}`: timed out", method);
      case net::HeadWait::aborted: return fail("aborted");
      case net::HeadWait::failed: return fail(Error(send_failure(head.error)));
    }
    const long status = head.head->status;
    stream->cancel();  // the body is not read
    if (status < 200 || status > 299) return fail("mcp notification `{}`: server returned {}", method, net::status_text(status));
    return {};
  }

  std::int64_t next_id() const override { return next_id_; }
  std::size_t answer_bytes() const override { return answer_bytes_; }
  bool stopped() override { return false; }
  bool is_http() const override { return true; }

  // Serves the first connection and the renewal after an expired session. The old id and version
  // are cleared first so that the new handshake carries neither header.
  McpResult<void> initialize(const util::AbortFlag* abort) {
    session_id_.reset();
    protocol_version_.reset();
    auto r = one_request("initialize", initialize_params(kHttpProtocolVersion),
                         util::deadline_after(limits_.initialize), abort);
    if (!r) {
      auto& e = r.error();
      if (e.kind == McpError::timed_out) return tl::unexpected(McpError::make(McpError::other, "mcp initialize timed out"));
      if (e.kind == McpError::expired_session)
        return tl::unexpected(McpError::make(McpError::other, "mcp initialize: unexpected 404"));
      // The server's refusal text is searched for a protocol version this client does not speak.
      // When it is found, the message keeps the server's words and adds the reason.
      if (e.kind == McpError::other && e.error.mentions("2026-07-28")) {
        return tl::unexpected(McpError::make(
            McpError::other, fmt::format("{} (this server only speaks MCP 2026-07-28, which has no `initialize`; "
                                         "tarnwick's HTTP client speaks {})",
                                         e.error.one_line(), kHttpProtocolVersion)));
      }
      return tl::unexpected(std::move(e));
    }
    const json& res = *r;
    // The version the server names goes into the headers of later requests. Without a text value,
    // the version that was asked for is used.
    if (res.is_object() && res.contains("protocolVersion") && res["protocolVersion"].is_string()) {
      protocol_version_ = res["protocolVersion"].get<std::string>();
    } else {
      protocol_version_ = std::string(kHttpProtocolVersion);
    }
    // Sent after the session id and version are stored, because `notify` puts them in its headers.
    // It gets a fresh limit, so with the default of 20 seconds the two steps may together take
    // about 40. `notify` returns plain text errors, so the abort flag is consulted to recover the
    // error kind.
    if (auto n = notify("notifications/initialized", json::object(), util::deadline_after(limits_.initialize), abort); !n)
      return tl::unexpected(McpError{abort && abort->aborted() ? McpError::aborted : McpError::other, std::move(n.error()), {}});
    return {};
  }

 private:
  // Builds a copy of the headers as the session stands now. Before the handshake is answered it
  // holds just the configured ones.
  net::Headers session_headers() const {
    net::Headers h = headers_;
    if (session_id_) h.push_back({"Mcp-Session-Id", *session_id_});
    if (protocol_version_) h.push_back({"MCP-Protocol-Version", *protocol_version_});
    return h;
  }

  // Sets no total timeout on the request, only one for connecting; the callers bound the rest by
  // passing their deadline to each wait.
  std::shared_ptr<net::HttpStream> post(std::string body, const util::AbortFlag* abort) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = session_headers();
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    req.connect_timeout = limits_.connect;
    return net::HttpEngine::shared().start(std::move(req), abort);
  }

  std::string send_failure(const net::TransferError& e) const {
    return fmt::format("mcp http request to {} failed: {}", shown_url(url_), net::describe(e));
  }

  // Tries at most twice. If request 5 gets the 404, `initialize` takes id 6 and the resend goes
  // out as 7. The resend keeps the caller's deadline while the handshake runs on its own limit, so
  // a slow handshake can leave the second try no time. A second expiry is returned as `other`, not
  // as `expired_session`.
  McpResult<json> resend_after_new_session(std::string_view method, const json& params, Deadline deadline,
                                           const util::AbortFlag* abort) {
    auto r = one_request(method, params, deadline, abort);
    if (r || r.error().kind != McpError::expired_session) return r;
    if (auto i = initialize(abort); !i) return tl::unexpected(std::move(i.error()));
    r = one_request(method, params, deadline, abort);
    if (!r && r.error().kind == McpError::expired_session)
      return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp server dropped the new session too (`{}`)", method)));
    return r;
  }

  // Checks the answer of `bytes` as read and takes its result out of it.
  McpResult<json> check_answer(std::string_view method, json m, std::int64_t id, std::size_t bytes) {
    // The error is looked for before the id is compared. JSON-RPC lets a server answer with a null
    // id when it could not read the request's, and that error should be reported rather than
    // hidden behind an id mismatch.
    if (m.is_object()) {
      if (auto err = m.find("error"); err != m.end())
        return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp `{}` failed: {}", method, util::json::dump(*err))));
    }
    // An answer that is not an object gets a null id and fails the comparison, so the code after
    // it deals with an object.
    const json id_value = m.is_object() && m.contains("id") ? m["id"] : json();
    if (!id_matches(id_value, id))
      return tl::unexpected(McpError::make(
          McpError::other, fmt::format("mcp `{}`: answer has the wrong id: {}", method, util::json::dump(id_value))));
    // Set only for an accepted answer, so after a failed request it still holds the size of the
    // previous one.
    answer_bytes_ = bytes;
    auto res = m.find("result");
    // A missing `result` becomes null and is left for the caller to judge.
    return res == m.end() ? json() : std::move(*res);
  }

  McpResult<json> one_request(std::string_view method, const json& params, Deadline deadline,
                              const util::AbortFlag* abort) {
    // The id is used up even when the request fails, so a late answer to it cannot match a later
    // request.
    const std::int64_t id = next_id_++;
    auto stream = post(util::json::dump(rpc_request(id, method, params)), abort);
    auto head = stream->wait_head(deadline, abort);
    switch (head.kind) {
      case net::HeadWait::ready: break;
      case net::HeadWait::timeout: return tl::unexpected(McpError::make(McpError::timed_out, "timed out"));
      case net::HeadWait::aborted: return tl::unexpected(McpError::make(McpError::aborted, "aborted"));
      case net::HeadWait::failed: return tl::unexpected(McpError::make(McpError::other, send_failure(head.error)));
    }
    const net::HttpHead h = *head.head;
    // A 404 counts as an expired session only when an id was sent; otherwise it is an ordinary
    // error status below. Forgetting the id also keeps the destructor from sending a DELETE for a
    // session the server no longer knows.
    if (h.status == 404 && session_id_) {
      stream->cancel();
      session_id_.reset();
      return tl::unexpected(McpError::make(McpError::expired_session, "session expired"));
    }
    if (h.status < 200 || h.status > 299) {
      // The body only adds detail. If it is too large, late or broken, the text stays empty and
      // the status is still reported; an abort takes precedence over both.
      auto body = read_body(*stream, kHttpMaxErrorBody, deadline, abort);
      std::string text;
      if (body.ok) text = std::string(util::utf8::prefix(util::utf8::repair(body.data), kHttpErrorShown));
      if (body.aborted) return tl::unexpected(McpError::make(McpError::aborted, "aborted"));
      return tl::unexpected(McpError::make(
          McpError::other, fmt::format("mcp `{}`: server returned {}: {}", method, net::status_text(h.status), text)));
    }
    // The id is stored as soon as the headers arrive, before the body is read, so a handshake that
    // fails later still gets its session deleted. An empty or non-UTF-8 id is ignored and the
    // session then runs without one.
    if (method == "initialize") {
      if (auto sid = net::find_header(h.headers, "mcp-session-id"); sid && util::utf8::is_valid(*sid) && !sid->empty())
        session_id_ = std::string(*sid);
    }
    const auto ctype = net::find_header(h.headers, "content-type");
    // Compares the first 17 characters, the length of "text/event-stream", so parameters after it,
    // such as a charset, do not matter.
    if (ctype && util::utf8::trim(*ctype).substr(0, 17) == "text/event-stream")
      return read_stream(method, std::move(stream), id, deadline, abort);
    auto body = read_body(*stream, kHttpMaxAnswer, deadline, abort);
    if (body.aborted) return tl::unexpected(McpError::make(McpError::aborted, "aborted"));
    if (body.timed_out) return tl::unexpected(McpError::make(McpError::timed_out, "timed out"));
    if (body.too_large)
      return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp `{}`: answer is larger than {} bytes", method, kHttpMaxAnswer)));
    if (!body.ok)
      return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp `{}`: reading the answer failed: {}", method, body.error)));
    auto parsed = util::json::parse(body.data);
    // The parser refuses both malformed text and too deep nesting; `read_refused` tells them apart
    // so that the message names the right cause.
    if (!parsed && read_refused(body.data)) return tl::unexpected(McpError::make(McpError::other, too_deep_text()));
    if (!parsed) return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp `{}`: answer is not JSON", method)));
    return check_answer(method, std::move(*parsed), id, body.data.size());
  }

  // At most one flag is set. If none is, the transfer failed and `error` says why. `data` may hold
  // a partial body unless `ok` is true.
  struct Body {
    bool ok = false, too_large = false, timed_out = false, aborted = false;
    std::string data, error;
  };
  static Body read_body(net::HttpStream& stream, std::size_t limit, Deadline deadline, const util::AbortFlag* abort) {
    Body b;
    for (;;) {
      auto c = stream.next_chunk(deadline, abort);
      switch (c.kind) {
        case net::ChunkWait::chunk:
          // Checked before appending, so `data` does not grow past the limit; a body of exactly
          // the limit is accepted.
          if (b.data.size() + c.data.size() > limit) {
            stream.cancel();
            b.too_large = true;
            return b;
          }
          b.data += c.data;
          continue;
        case net::ChunkWait::end: b.ok = true; return b;
        case net::ChunkWait::timeout: b.timed_out = true; return b;
        case net::ChunkWait::aborted: b.aborted = true; return b;
        case net::ChunkWait::failed: b.error = net::describe(c.error); return b;
      }
    }
  }

  // One event's data: the answer, or a server request answered on the side.
  std::optional<McpResult<json>> answer_server_request(std::string_view method, const std::string& data,
                                                       std::int64_t id, Deadline deadline,
                                                       const util::AbortFlag* abort) {
    // Returning none tells `read_stream` to keep reading, while a value, be it a result or an
    // error, ends the pending request. Event data that is not JSON is skipped.
    auto parsed = util::json::parse(data);
    if (!parsed) {
      auto refused = read_refused(data);
      if (!refused) return std::nullopt;
      switch (refused_fate(*refused, id)) {
        case RefusedFate::skip: return std::nullopt;
        case RefusedFate::answer_error:
          // The id is dereferenced here, so `refused_fate` may choose `answer_error` only for a
          // message whose id was read.
          reply_to_server(*refused->id, too_deep_answer(*refused->id), deadline, abort);
          return std::nullopt;
        case RefusedFate::fail_pending: return tl::unexpected(McpError::make(McpError::other, too_deep_text()));
      }
    }
    if (!parsed->is_object()) return std::nullopt;
    json& m = *parsed;
    const auto idit = m.find("id");
    // Must come before the id comparison: the server numbers its requests independently, so its
    // `ping` with id 3 may arrive while our request 3 is pending and must not be taken for the
    // answer. A message with a method but no id is a notification and falls through to be skipped.
    if (m.contains("method") && idit != m.end()) {
      if (m["method"].is_string() && m["method"].get<std::string>() == "ping") {
        reply_to_server(*idit, mcp_serve::result_response(*idit, json::object()), deadline, abort);
      } else {
        // -32601 is JSON-RPC's "method not found" code.
        reply_to_server(*idit, mcp_serve::error_response(*idit, -32601, "not supported by this client"), deadline,
                        abort);
      }
      return std::nullopt;
    }
    // The id is compared before `check_answer` is called, so an answer to some other request is
    // skipped here instead of failing this one as a wrong id.
    if (idit != m.end() && id_matches(*idit, id)) return check_answer(method, std::move(m), id, data.size());
    return std::nullopt;
  }

  // Queues the answer to a server request of id `id`; when the queue is
  // full, the request is answered with an error from this thread, within
  // the reply limit and the stream's own deadline.
  void reply_to_server(const json& id, const json& reply, Deadline deadline, const util::AbortFlag* abort) {
    // The headers are fixed now, on the requesting thread, because the sender task must not read
    // the session fields while a later call may change them.
    net::Headers h = session_headers();
    h.push_back({"Accept", "application/json, text/event-stream"});
    h.push_back({"Content-Type", "application/json"});
    // `h` is passed as a copy because it is needed again below if the queue refuses the answer.
    if (replies_->push(h, util::json::dump(reply))) return;
    const json busy = mcp_serve::error_response(id, kBusyCode, kBusyText);
    // This POST blocks the reading of the stream, which holds back a server that asks faster than
    // it takes answers. The shorter limit wins: with a 5 second reply limit and 2 seconds left for
    // the request, it gets 2.
    auto req = reply_post(url_, std::move(h), util::json::dump(busy), limits_.cancel_http);
    (void)net::HttpEngine::shared().fetch(std::move(req), std::min(deadline, util::deadline_after(limits_.cancel_http)),
                                          abort, kHttpMaxErrorBody);
  }

  McpResult<json> read_stream(std::string_view method, std::shared_ptr<net::HttpStream> stream, std::int64_t id,
                              Deadline deadline, const util::AbortFlag* abort) {
    std::optional<util::AbortFlag> flag;
    if (abort) flag = *abort;
    // Declared before `reader`, whose body source keeps a pointer to it, so it is destroyed after
    // the reader.
    bool over = false;
    provider::SseLineReader reader(
        std::make_unique<CappedBody>(provider::http_body(std::move(stream), flag), kHttpMaxAnswer, &over));
    const std::string over_text =
        fmt::format("mcp `{}`: answer stream passed {} bytes without our answer", method, kHttpMaxAnswer);
    std::string data;
    bool has_data = false;
    // Assembles server-sent events. Data lines are joined with a newline and a blank line ends the
    // event, so "data: [1," and "data: 2]" become "[1,", a newline and "2]". Other fields and
    // comment lines are ignored.
    auto take_line = [&](const std::string& line) -> std::optional<McpResult<json>> {
      if (line.empty()) {
        if (!has_data) return std::nullopt;
        std::string event = std::move(data);
        // A moved-from string has no specified content, so it is cleared before the next event.
        data.clear();
        has_data = false;
        return answer_server_request(method, event, id, deadline, abort);
      }
      if (line.rfind("data:", 0) == 0) {
        std::string_view rest = std::string_view(line).substr(5);
        // Just one space after the colon belongs to the format; further spaces are data.
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (has_data) data += '\n';
        data.append(rest);
        // Kept apart from `data.empty()` because an empty "data:" line is still part of an event
        // and a following data line must be joined with a newline.
        has_data = true;
      }
      return std::nullopt;
    };
    for (;;) {
      const auto now = Clock::now();
      // Checked on every turn, so a server that keeps sending lines cannot hold the request past
      // its deadline. It also keeps the wait computed below positive.
      if (deadline != util::kNoDeadline && now >= deadline)
        return tl::unexpected(McpError::make(McpError::timed_out, "timed out"));
      // Without a deadline the wait is cut into 24-hour slices instead of being computed from the
      // sentinel value; a slice that runs out merely starts the next one.
      const auto wait = deadline == util::kNoDeadline ? std::chrono::nanoseconds(std::chrono::hours(24))
                                                       : std::chrono::nanoseconds(deadline - now);
      auto l = reader.read_line(wait);
      switch (l.kind) {
        case provider::SseLine::line:
          if (auto r = take_line(l.text)) return std::move(*r);
          continue;
        case provider::SseLine::ended: {
          // The stream may end without a last line break or blank line. The leftover text is taken
          // as a line first, then a pending event is closed as if the blank line had come, so an
          // answer sent last is not lost.
          if (!l.text.empty())
            if (auto r = take_line(l.text)) return std::move(*r);
          if (has_data)
            if (auto r = take_line(std::string())) return std::move(*r);
          return tl::unexpected(McpError::make(
              McpError::other, fmt::format("mcp `{}`: server closed the stream without an answer", method)));
        }
        case provider::SseLine::timed_out: continue;
        case provider::SseLine::aborted: return tl::unexpected(McpError::make(McpError::aborted, "aborted"));
        case provider::SseLine::failed:
          // The cap reaches this point as an ordinary read failure; the flag picks the message
          // that names the limit.
          if (over) return tl::unexpected(McpError::make(McpError::other, over_text));
          return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp `{}`: the answer stream broke: {}", method, l.error)));
      }
    }
  }

  void close_session() {
    if (!session_id_) return;
    net::Headers h = session_headers();
    // Runs apart from the destructor, which therefore does not wait for the server. The task gets
    // its own copies of URL, headers and limit because the transport is gone by the time it may
    // run. The outcome is ignored.
    util::spawn_task("mcp-http-delete", [url = url_, h = std::move(h), limit = limits_.delete_session] {
      net::HttpRequest req;
      req.method = "DELETE";
      req.url = url;
      req.headers = h;
      req.connect_timeout = limit;
      req.total_timeout = limit;
      (void)net::HttpEngine::shared().fetch(std::move(req), util::deadline_after(limit), nullptr, kHttpMaxErrorBody);
    });
  }

  const std::string url_;
  const net::Headers headers_;  // the configured ones, checked at connection time
  const McpLimits limits_;
  // Unset before the handshake, after a 404, and for a server that gives no id; without it no
  // DELETE is sent.
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  // Runs on across sessions: a new handshake does not reset it.
  std::int64_t next_id_ = 0;
  std::size_t answer_bytes_ = 0;
  const std::shared_ptr<ServerReplies> replies_;  // shared with its sender task
};

}  // namespace

Result<Connection> connect_http(const std::string& name, const std::string& url, const McpServerCfg& entry,
                                const McpOptions& options, const util::AbortFlag* abort) {
  net::Headers headers;
  // Every header is checked before anything is sent. The error names the header but leaves its
  // value out.
  for (const auto& [k, v] : entry.headers) {
    if (!valid_header_name(k)) return fail("bad header name `{}` in [[mcp.servers]] headers", k);
    if (!valid_header_value(v)) return fail("bad value for header `{}` in [[mcp.servers]] headers", k);
    headers.push_back({k, v});
  }
  auto transport = std::make_unique<HttpTransport>(url, std::move(headers), options.limits);
  if (auto i = transport->initialize(abort); !i) return fail(std::move(i.error().error));
  std::vector<McpTool> tools;
  ListingBudget budget(name);
  json params = json::object();
  // Bounds a server that keeps handing out cursors: after 100 pages the listing stops and the
  // tools read so far are kept. Each page has its own time limit, and a page that times out fails
  // the connection.
  for (int sent = 0; sent < 100; ++sent) {
    auto page = transport->request("tools/list", params, util::deadline_after(options.limits.list_page), abort);
    if (!page) {
      if (page.error().kind == McpError::timed_out) return fail("mcp tools/list timed out");
      return fail(std::move(page.error().error));
    }
    // Reads the size of the page just received, so no other request may come between the two
    // calls. With two pages of 10 MiB, the second passes the 16 MiB budget; the first page's tools
    // are kept and the connection still succeeds.
    if (!budget.admit(transport->answer_bytes(), tools.size(), options)) break;
    auto read = TRY(read_tool_page(std::move(*page), {}));
    for (auto& t : read.tools) tools.push_back(std::move(t));
    if (!read.next_cursor) break;
    params = json{{"cursor", *read.next_cursor}};
  }
  // Done after the last page so that a name repeated on a later page is caught as well; the
  // earlier tool stays.
  tools = drop_duplicate_tools(name, std::move(tools), {});
  return Connection{std::move(transport), std::move(tools)};
}

}  // namespace tarnwick::mcp
