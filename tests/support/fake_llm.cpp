#include "fake_llm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "fake_llm_wire.h"

namespace tarnwick::fake_llm {

namespace {

using Clock = std::chrono::steady_clock;

// Requests served on one connection before it is closed.
constexpr std::size_t kMaxRequestsPerConnection = 1000;
// How long an idle keep-alive connection is kept.
constexpr int kKeepAliveMs = 5000;
// Socket read and write limits while a request is being read or written.
constexpr int kIoTimeoutMs = 5000;
// How often waits look whether the client has gone.
constexpr Millis kPeerCheck{20};

// Per-connection state, reachable from the request handler and the body
// writer, which run on the connection's thread.
struct ConnState {
  int fd = -1;
  // End the connection with a reset instead of an orderly close.
  bool reset = false;
  // The Accept-Encoding header the client sent. It is removed from the
  // request before httplib sees it so that bodies are never compressed
  // (compression would buffer stream events and change raw bytes).
  std::optional<std::string> accept_encoding;
};
// Points at a stack object in process_and_close_socket and is null outside a connection, so
// readers test it first.
thread_local ConnState* tls_conn = nullptr;

// False means a timeout or a failed poll. Error and hang-up events count as ready, so the recv or
// send that follows is what reports them. After EINTR the wait begins again with the full timeout.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

// True when the peer has closed or reset the connection.
bool peer_gone(int fd) {
  // POLLRDHUP also fires when the client shuts down only its sending side, so such a half-closed
  // client counts as gone.
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // MSG_PEEK leaves the byte in the socket, so the start of a following request is not lost. A
    // result of 0 is an orderly close.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

// On failure or for another address family, ip is empty and port is -1.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ip.clear();
  port = -1;
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

// A buffered socket stream for httplib's request parser and response writer.
// Writes are complete or fail; nothing raises SIGPIPE.
class ConnStream final : public httplib::Stream {
 public:
  // The descriptor is borrowed: process_and_close_socket closes it, not this stream.
  explicit ConnStream(int fd) : fd_(fd) {}

  // Buffered bytes have to count. The socket may be empty while the rest of a request already sits
  // in buf_, and polling alone would then wait for the whole timeout.
  bool is_readable() const override {
    return pos_ < len_ || wait_fd(fd_, POLLIN, kIoTimeoutMs);
  }
  bool is_writable() const override { return wait_fd(fd_, POLLOUT, kIoTimeoutMs); }

  // Returns at most `size` bytes and often fewer, 0 at end of stream and -1 on timeout or error.
  // If 300 bytes are waiting, a read of 1 fills buf_ (len_ 300, pos_ 1) and the next 299 one-byte
  // reads need no system call.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_fd(fd_, POLLIN, kIoTimeoutMs)) return -1;
    // A large read goes past the buffer. This keeps the byte order because the buffer is known to
    // be empty here.
    if (size >= sizeof buf_) return recv_some(ptr, size);
    ssize_t n = recv_some(buf_, sizeof buf_);
    // pos_ and len_ are still equal at this point, so the buffer stays empty after an end of
    // stream or an error.
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    pos_ = std::min(size, len_);
    std::memcpy(ptr, buf_, pos_);
    return static_cast<ssize_t>(pos_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      // The time limit applies to each wait, not to the whole write, so a slow client that keeps
      // reading does not fail it.
      if (!is_writable()) return -1;
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t recv_some(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int fd_;
  char buf_[4096];
  // Unread bytes are buf_[pos_] up to buf_[len_ - 1]; equal values mean the buffer is empty.
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Folds ASCII letters only ('A' is 65, plus 32 gives 'a'), so the result does not depend on the
// locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_secret_header(std::string_view name) {
  for (std::string_view s : {"authorization", "proxy-authorization", "x-api-key", "api-key",
                             "x-goog-api-key", "cookie"}) {
    if (iequals(name, s)) return true;
  }
  return false;
}

// Up to 8 characters nothing of the value is shown, since four of them would be half or more.
// "abcdefghij" becomes "[masked]...ghij".
std::string mask(std::string_view value) {
  if (value.size() <= 8) return "[masked]";
  return fmt::format("[masked]...{}", value.substr(value.size() - 4));
}

bool is_model_call(Endpoint e) { return e == Endpoint::chat_completions || e == Endpoint::messages; }

bool is_success(int status) { return status >= 200 && status <= 299; }

// The facts rules match on, for any endpoint.
ChatRequest facts_of(const RequestRecord& rec) {
  // Without a JSON body the default facts stand, so rules that ask for a model or a text are
  // compared with those.
  if (!rec.body_json) return {};
  ChatRequest chat = read_chat_request(*rec.body_json, dialect_for(rec.endpoint));
  if (rec.endpoint != Endpoint::chat_completions) chat.role_probe = false;
  // Decision requests carry their text in state.message: {"state":{"message":"go"}} gives
  // last_user "go". The type checks come first because get<std::string>() throws on any other
  // type.
  if (rec.endpoint == Endpoint::decisions) {
    const json& body = *rec.body_json;
    if (body.is_object() && body.contains("state") && body["state"].is_object() &&
        body["state"].contains("message") && body["state"]["message"].is_string()) {
      chat.last_user = body["state"]["message"].get<std::string>();
    }
  }
  return chat;
}

// Conditions that are set must all hold and unset ones accept anything. Model and path are
// compared whole; last_user and system look for a case-sensitive substring.
bool rule_matches(const Match& m, const RequestRecord& rec, const ChatRequest& chat) {
  if (m.endpoint && *m.endpoint != rec.endpoint) return false;
  if (m.path && *m.path != rec.path) return false;
  // A rule that names neither endpoint nor path is limited to model calls, so a catch-all rule
  // does not swallow model listings or decisions.
  if (!m.endpoint && !m.path && !is_model_call(rec.endpoint)) return false;
  if (m.model && chat.model != *m.model) return false;
  // request_index counts from 0 for each endpoint separately, so a rule asking for 1 without an
  // endpoint fits the second chat call as well as the second messages call.
  if (m.request_index && rec.request_index != m.request_index) return false;
  if (m.last_user && chat.last_user.find(*m.last_user) == std::string::npos) return false;
  if (m.system && chat.system.find(*m.system) == std::string::npos) return false;
  return true;
}

// Null marks an endpoint that choose() answers with 404 whatever the method; a method other than
// the one returned gets 405.
const char* expected_method(Endpoint e) {
  switch (e) {
    case Endpoint::chat_completions:
    case Endpoint::messages:
    case Endpoint::decisions: return "POST";
    case Endpoint::models:
    case Endpoint::running_models: return "GET";
    case Endpoint::unknown: return nullptr;
  }
  return nullptr;
}

std::string plain_error(std::string message) {
  return util::json::dump(ordered_json{{"error", {{"message", std::move(message)}, {"type", "fake_llm"}}}});
}

// How a body is played out on the wire.
struct Plan {
  // Sent in order. The byte offsets below run across all pieces: with two pieces of 10 bytes, a
  // cut_after of 15 falls in the middle of the second.
  std::vector<RawChunk> pieces;
  Millis chunk_delay{0};
  std::optional<std::size_t> stall_after;
  Millis stall_for{0};
  std::optional<std::size_t> cut_after;
  CutStyle cut_style = CutStyle::close;
  End end = End::complete;

  // True when nothing is timed or broken off, so the pieces may be joined and sent as one block.
  bool plain() const {
    return chunk_delay.count() == 0 && !stall_after && !cut_after && end == End::complete &&
           std::all_of(pieces.begin(), pieces.end(), [](const RawChunk& c) { return c.delay.count() == 0; });
  }
  // Used as Content-Length and not reduced by cut_after, so a client whose body is cut can tell
  // that bytes are missing.
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.bytes.size();
    return n;
  }
};

}  // namespace

// ---------------------------------------------------------------------------

class ConnServer;

// State and logic behind FakeLlm. Connection threads hold a plain pointer to it, so they must be
// joined by stop() before it is destroyed.
struct FakeLlm::Core {
  // `elapsed` means the requested time passed; `limit` means an open-ended wait ran into
  // options.hold_limit. Callers continue after the first and break the body off after the second.
  enum class WaitEnd { elapsed, released, stopped, gone, limit };

  Options options;

  // Guards everything below it. Never held across socket I/O or a wait
  // other than on `cv`.
  mutable std::mutex mu;
  // Signalled when a request is logged, on release_stalls() and on stop().
  mutable std::condition_variable cv;
  Script script;
  std::vector<std::size_t> uses;  // parallel to script.rules
  Responder responder;
  std::vector<RequestRecord> log;  // sorted by index
  // Goes on counting after clear_requests(), so an index is not given out twice.
  std::size_t next_index = 0;
  // Role probes that bypass the rules are not counted, so they do not shift the request_index that
  // rules match on.
  std::map<Endpoint, std::size_t> endpoint_counts;
  // Descriptors that stop() may shut down. Each must be taken out before it is closed.
  std::set<int> conns;
  bool stopping = false;
  // A counter and not a flag: each wait compares it with the value at its own start, so a release
  // frees those waiting at that moment and leaves later stalls alone.
  std::uint64_t release_gen = 0;
  int port = 0;

  // Start and stop are serialised by their own lock; it is taken before
  // `mu` when both are needed, and never by connection threads (stop() joins
  // them while holding it).
  std::mutex lifecycle_mu;
  std::unique_ptr<ConnServer> server;
  std::thread thread;
  bool started = false;
  // Readable without either lock (a responder may ask while stop() runs).
  std::atomic<bool> serving{false};
  // Set in start() before the server thread exists and closed after it is joined, so connection
  // threads read it without a lock. -1 means no log file.
  int log_fd = -1;

  Core(Script s, Options o) : options(std::move(o)), script(std::move(s)) {
    uses.assign(script.rules.size(), 0);
  }
  ~Core();

  Result<void> start();
  void stop();

  // The test and the insert share one lock hold, so a connection is either refused here or visible
  // to stop(), which then shuts it down.
  bool register_conn(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    conns.insert(fd);
    return true;
  }
  void unregister_conn(int fd) {
    std::lock_guard lock(mu);
    conns.erase(fd);
  }
  bool is_stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits `duration`, or, when `releasable`, until release_stalls() (a zero
  // duration then means no time bound other than the hold limit).
  WaitEnd wait(int fd, Millis duration, bool releasable) {
    // With `releasable` and a zero duration the deadline is hold_limit from now. Without
    // `releasable`, a zero duration returns `elapsed` at once unless the server is stopping.
    bool unbounded = releasable && duration.count() == 0;
    auto deadline = Clock::now() + (unbounded ? options.hold_limit : duration);
    std::unique_lock lock(mu);
    std::uint64_t gen = release_gen;
    for (;;) {
      if (stopping) return WaitEnd::stopped;
      if (releasable && release_gen != gen) return WaitEnd::released;
      auto now = Clock::now();
      if (now >= deadline) return unbounded ? WaitEnd::limit : WaitEnd::elapsed;
      // A client that leaves does not signal `cv`, so the wait is cut into slices of kPeerCheck.
      // Left undisturbed, 50 ms is slept as about 20, 20 and 10.
      auto slice = std::min<Clock::duration>(deadline - now, kPeerCheck);
      cv.wait_for(lock, slice);
      // Tested before the socket, because stop() shuts the socket down and that would otherwise be
      // reported as the client leaving.
      if (stopping) return WaitEnd::stopped;
      if (fd >= 0) {
        // A release or a stop may happen while the lock is dropped; the top of the loop tests for
        // both before sleeping again.
        lock.unlock();
        bool gone = peer_gone(fd);
        lock.lock();
        if (gone) return WaitEnd::gone;
      }
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res);
  Response choose(RequestRecord& rec, const ChatRequest& chat, bool probe);
  void send(const Response& answer, const RequestRecord& rec, const ChatRequest& chat,
            httplib::Response& res);
  bool play(const Plan& plan, httplib::DataSink& sink);
  void append_to_file(const RequestRecord& rec);
};

// httplib's server with our own connection loop, so that stop() can end
// idle and held connections at once and a cut can reset the socket.
class ConnServer final : public httplib::Server {
 public:
  explicit ConnServer(FakeLlm::Core* core) : core_(core) {}

 private:
  // Called by httplib with an accepted socket that this function then owns, so it has to be closed
  // on every path. Returns the result of the last request, or false if none was served.
  bool process_and_close_socket(socket_t sock) override {
    ConnState state;
    state.fd = sock;
    bool ret = false;
    if (core_->register_conn(sock)) {
      int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      tls_conn = &state;
      ConnStream strm(sock);
      // Runs for each parsed request before it is routed. The reset comes first because `state`
      // lives as long as the connection, and an earlier request's header must not show up in a
      // later one.
      auto setup = [&state](httplib::Request& r) {
        state.accept_encoding.reset();
        if (r.has_header("Accept-Encoding")) {
          state.accept_encoding = r.get_header_value("Accept-Encoding");
          r.headers.erase("Accept-Encoding");
        }
      };
      for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
        if (core_->is_stopping()) break;
        if (!wait_fd(sock, POLLIN, kKeepAliveMs)) break;
        bool closed = false;
        // Makes httplib announce the close in its response. With `served` at 999 the sum is 1000,
        // so the thousandth request is the last.
        bool last = served + 1 == kMaxRequestsPerConnection || core_->is_stopping();
        ret = process_request(strm, last, closed, setup);
        if (!ret || closed || state.reset) break;
      }
      tls_conn = nullptr;
      // Must come before close(): the system may give the number to a new connection at once, and
      // this erase would then remove that connection's entry.
      core_->unregister_conn(sock);
    }
    if (state.reset) {
      // Lingering for zero seconds makes close() send a reset and drop unsent data. shutdown() is
      // skipped on this path because it would first send an orderly end.
      linger l{1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      ::shutdown(sock, SHUT_RDWR);
    }
    ::close(sock);
    return ret;
  }

  FakeLlm::Core* core_;
};

FakeLlm::Core::~Core() {
  // Connection threads write to log_fd until they are joined, so it is closed only after this.
  stop();
  if (log_fd >= 0) ::close(log_fd);
}

// Returns success only once the accept loop runs, so callers can connect straight away and port()
// is final.
Result<void> FakeLlm::Core::start() {
  std::lock_guard life(lifecycle_mu);
  // `started` is set before anything can fail and is not cleared, so a failed or stopped server
  // cannot be started again.
  if (started) return fail("fake-llm: the server was already started");
  started = true;

  if (!options.log_path.empty()) {
    // O_APPEND keeps what an existing file holds, and O_NOFOLLOW refuses a path whose last part is
    // a symbolic link. The mode 0600 matters only when the file is created.
    log_fd = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                    0600);
    if (log_fd < 0) {
      return fail("fake-llm: cannot open the request log {}: {}", options.log_path.string(),
                  std::strerror(errno));
    }
  }

  auto srv = std::make_unique<ConnServer>(this);
  // A connection occupies its thread for as long as it is open, even when stalled or idle. With a
  // single thread one held response would block all other clients, so 0 and 1 are raised to 2.
  std::size_t threads = std::max<std::size_t>(options.threads, 2);
  // httplib takes ownership of the pool and deletes it.
  srv->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Only for the Keep-Alive header httplib writes; the connection loop
  // above applies the same limits.
  srv->set_keep_alive_max_count(kMaxRequestsPerConnection);
  srv->set_keep_alive_timeout(kKeepAliveMs / 1000);
  // Plain SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which would
  // let two servers share an explicit port.
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The patterns below match any path, so unknown ones are logged and answered by choose() like
  // the rest.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Patch(".*", handler);
  srv->Delete(".*", handler);
  srv->Options(".*", handler);
  srv->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      // Rethrowing is the way to read the message out of an exception_ptr; anything not derived
      // from std::exception keeps the generic text.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(plain_error("fake-llm: internal error: " + what), "application/json");
  });

  int bound = -1;
  // Port 0 lets the system choose a free port, and bind_to_any_port returns its number or a
  // negative value.
  if (options.port == 0) {
    bound = srv->bind_to_any_port("127.0.0.1");
  } else if (srv->bind_to_port("127.0.0.1", options.port)) {
    bound = options.port;
  }
  // `server` is still null here, so a later stop() has nothing to do.
  if (bound <= 0) return fail("fake-llm: cannot bind 127.0.0.1:{}", options.port);

  ConnServer* raw = srv.get();
  server = std::move(srv);
  {
    std::lock_guard lock(mu);
    port = bound;
  }
  // Binding is already done, so the thread only accepts. The plain pointer stays valid because
  // `server` is reset only after the thread is joined.
  thread = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!raw->is_running()) {
    if (Clock::now() > deadline) {
      raw->stop();
      thread.join();
      server.reset();
      return fail("fake-llm: the server thread did not start");
    }
    std::this_thread::sleep_for(Millis(1));
  }
  // Set last, so running() does not report true before connections are accepted.
  serving = true;
  return {};
}

// May be called repeatedly; without a server it returns at once. It must not be called from a
// responder, which runs on one of the threads being waited for here.
void FakeLlm::Core::stop() {
  std::lock_guard life(lifecycle_mu);
  if (!server) return;
  serving = false;
  {
    std::lock_guard lock(mu);
    stopping = true;
    // shutdown() wakes threads blocked on these sockets but leaves the descriptors open, since
    // each connection thread still has to close its own.
    for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
  }
  server->stop();
  // The accept loop finishes its thread pool before it returns, so after this join no connection
  // thread uses the server object.
  if (thread.joinable()) thread.join();
  server.reset();
}

void FakeLlm::Core::handle(const httplib::Request& req, httplib::Response& res) {
  RequestRecord rec;
  rec.time = std::chrono::system_clock::now();
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they are not part of the request.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(name, value);
  }
  // Put back from the connection state, so the record shows what the client really sent.
  if (tls_conn && tls_conn->accept_encoding) {
    rec.headers.emplace_back("Accept-Encoding", *tls_conn->accept_encoding);
  }
  rec.body = req.body;
  rec.endpoint = endpoint_for_path(req.path);
  if (!rec.body.empty()) {
    // A body that does not parse is no error yet: body_json stays empty, and choose() turns that
    // into a 400 where JSON is needed.
    if (auto parsed = util::json::parse(rec.body)) rec.body_json = std::move(*parsed);
  }
  ChatRequest chat = facts_of(rec);
  rec.stream = chat.stream;
  rec.role_probe = chat.role_probe;

  Responder responder_copy;
  bool probe = false;
  {
    std::lock_guard lock(mu);
    // Numbered on arrival, before the responder runs, so index order is arrival order even when a
    // later request finishes first.
    rec.index = next_index++;
    // If the first request is such a probe, the chat call after it has index 1 but request_index
    // 0.
    probe = rec.role_probe && script.role_probe != RoleProbe::script;
    if (!probe) rec.request_index = endpoint_counts[rec.endpoint]++;
    // Copied so that it runs without `mu`. It can then read the log or change the script through
    // FakeLlm without deadlock, and set_responder() may replace the original meanwhile.
    responder_copy = responder;
  }

  std::optional<Response> answer;
  if (responder_copy) {
    // Exceptions are caught here and not left to httplib's handler, so the request is still logged
    // below.
    try {
      answer = responder_copy(rec);
    } catch (const std::exception& e) {
      answer = status_response(500, plain_error(fmt::format("fake-llm: the responder threw: {}", e.what())));
    } catch (...) {
      answer = status_response(500, plain_error("fake-llm: the responder threw"));
    }
  }

  Response chosen;
  {
    std::lock_guard lock(mu);
    // A responder's answer skips choose(), so no rule is used up and a role probe gets that answer
    // too.
    chosen = answer ? std::move(*answer) : choose(rec, chat, probe);
    // Fill in bodies that come from the script while its lock is held.
    if (!chosen.raw && !chosen.body && is_success(chosen.status)) {
      // Statuses outside 2xx are left without a body here; send() renders an error body for them.
      if (rec.endpoint == Endpoint::models) {
        chosen.body = render_models(script.models);
      } else if (rec.endpoint == Endpoint::running_models) {
        chosen.body = render_running_models(script.running_models);
      } else if (rec.endpoint == Endpoint::decisions) {
        chosen.body = render_decision(chosen.decision ? *chosen.decision : script.decision, chat.model);
      }
    }
    // Keeps the log sorted by index. If request 1 gets here before request 0, the log is [1] and 0
    // is then inserted in front of it.
    auto at = std::upper_bound(log.begin(), log.end(), rec.index,
                               [](std::size_t i, const RequestRecord& r) { return i < r.index; });
    log.insert(at, rec);
    // This comes before the answer is sent, so wait_for_requests() can return while the client is
    // still waiting for its response.
    cv.notify_all();
  }
  // Done outside `mu`, so lines of concurrent requests can stand in the file in another order than
  // their indexes.
  append_to_file(rec);
  send(chosen, rec, chat, res);
}

// Needs `mu` held by the caller, as it reads the script and updates `uses`. A probe gets its fixed
// text without touching the rules; otherwise the first rule that matches and is not used up wins.
Response FakeLlm::Core::choose(RequestRecord& rec, const ChatRequest& chat, bool probe) {
  if (probe) {
    return text_response(script.role_probe == RoleProbe::drop ? "Hello!" : "ARCHITECT");
  }
  for (std::size_t i = 0; i < script.rules.size(); ++i) {
    const Rule& rule = script.rules[i];
    // Used-up rules are passed over, so two rules with the same match and times 1 answer the first
    // and the second call in turn.
    if (uses[i] >= rule.times) continue;
    if (!rule_matches(rule.match, rec, chat)) continue;
    ++uses[i];
    rec.rule = i;
    return rule.response;
  }

  // Defaults.
  const char* method = expected_method(rec.endpoint);
  // The default checks run from path to method to body, so a wrong method on a known path gives
  // 405 even if its body is bad too.
  if (!method) {
    Response r = status_response(
        404, plain_error(fmt::format("fake-llm: no such endpoint: {} {}", rec.method, rec.path)));
    return r;
  }
  if (rec.method != method) {
    Response r = status_response(
        405, plain_error(fmt::format("fake-llm: {} {} is not allowed; use {}", rec.method, rec.path, method)),
        {{"Allow", method}});
    return r;
  }
  // No body is set here; handle() adds the list from the script after a 2xx status.
  if (rec.endpoint == Endpoint::models || rec.endpoint == Endpoint::running_models) return Response{};
  if (!rec.body_json || !rec.body_json->is_object()) {
    Response r;
    r.status = 400;
    r.body = render_error_body(dialect_for(rec.endpoint), 400,
                               json{{"message", "fake-llm: the request body is not a JSON object"},
                                    {"type", "invalid_request_error"}});
    return r;
  }
  Response r;
  // Decision requests skip this and get their body in handle().
  if (is_model_call(rec.endpoint)) r.reply = default_turn(script.default_reply, chat.tool_results);
  return r;
}

void FakeLlm::Core::send(const Response& answer, const RequestRecord& rec, const ChatRequest& chat,
                         httplib::Response& res) {
  // Without a connection fd is -1, and wait() then leaves out the check for a departed client.
  int fd = tls_conn ? tls_conn->fd : -1;
  if (answer.head_delay.count() > 0 && wait(fd, answer.head_delay, false) != WaitEnd::elapsed) {
    // Stopping or the client left: whatever is written now goes nowhere.
    res.status = 503;
    res.set_header("Connection", "close");
    return;
  }

  Dialect dialect = dialect_for(rec.endpoint);
  int status = answer.status;
  bool chunked = false;
  std::string content_type;
  Plan plan;
  plan.chunk_delay = answer.chunk_delay;
  plan.stall_after = answer.stall_after_bytes;
  plan.stall_for = answer.stall_for;
  plan.cut_after = answer.cut_after_bytes;
  plan.cut_style = answer.cut_style;
  plan.end = answer.end;

  RenderContext ctx;
  ctx.dialect = dialect;
  ctx.model = chat.model;
  ctx.include_usage = chat.include_usage;
  ctx.request_number = rec.index;
  ctx.request_bytes = rec.body.size();
  ctx.created = std::chrono::duration_cast<std::chrono::seconds>(rec.time.time_since_epoch()).count();

  // The order of these branches is the precedence. `raw` and `body` come before the status test,
  // so an error status with its own body keeps it. `raw` is sent in chunks even if the client did
  // not ask for a stream.
  if (answer.raw) {
    plan.pieces = *answer.raw;
    chunked = true;
    content_type = answer.content_type.empty() ? "text/event-stream" : answer.content_type;
  } else if (answer.body) {
    plan.pieces.push_back(RawChunk{*answer.body, Millis(0)});
    content_type = answer.content_type.empty() ? "application/json" : answer.content_type;
  } else if (!is_success(status)) {
    plan.pieces.push_back(RawChunk{render_error_body(dialect, status, std::nullopt), Millis(0)});
    content_type = "application/json";
  } else if (is_model_call(rec.endpoint) && chat.stream) {
    // Each event becomes a piece of its own, so chunk_delay falls between events.
    for (auto& event : render_stream(answer.reply, ctx, answer.stream_error)) {
      plan.pieces.push_back(RawChunk{std::move(event), Millis(0)});
    }
    chunked = true;
    content_type = "text/event-stream";
  } else if (is_model_call(rec.endpoint) && answer.stream_error) {
    // Without a stream to carry the error, it becomes the whole answer, and 500 replaces the 2xx
    // status.
    status = 500;
    plan.pieces.push_back(RawChunk{render_error_body(dialect, 500, answer.stream_error), Millis(0)});
    content_type = "application/json";
  } else if (is_model_call(rec.endpoint)) {
    plan.pieces.push_back(RawChunk{render_body(answer.reply, ctx), Millis(0)});
    content_type = "application/json";
  } else {
    // A 2xx answer for an endpoint without a reply form.
    plan.pieces.push_back(RawChunk{"{}", Millis(0)});
    content_type = "application/json";
  }

  res.status = status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (content_type == "text/event-stream") res.set_header("Cache-Control", "no-cache");

  // Chunked answers go through play() even when nothing is timed, so their pieces stay separate
  // writes.
  if (!chunked && plan.plain()) {
    std::string all;
    for (const auto& p : plan.pieces) all += p.bytes;
    res.set_content(all, content_type);
    return;
  }
  // httplib calls the provider after send() has returned, so the plan must outlive this call.
  // Sharing it also lets the callback be copied.
  auto shared = std::make_shared<Plan>(std::move(plan));
  if (chunked) {
    res.set_chunked_content_provider(content_type, [this, shared](size_t, httplib::DataSink& sink) {
      // Returning false skips done(), which writes the closing chunk, so the client sees an
      // unfinished body.
      if (!play(*shared, sink)) return false;
      sink.done();
      return true;
    });
  } else {
    res.set_content_provider(shared->total(), content_type,
                             [this, shared](size_t offset, size_t, httplib::DataSink& sink) {
                               // play() writes the whole body in one call, so a call at any other
                               // offset is refused.
                               return offset == 0 && play(*shared, sink);
                             });
  }
}

// Returns false when the body must not end properly. With one piece of 20 bytes, stall_after 10
// and cut_after 15, it writes 10 bytes, stalls, writes 5 more and cuts.
bool FakeLlm::Core::play(const Plan& plan, httplib::DataSink& sink) {
  ConnState* conn = tls_conn;
  int fd = conn ? conn->fd : -1;
  std::size_t sent = 0;
  bool stalled = false;

  auto cut = [&] {
    // Only leaves a mark; the reset happens when the connection loop closes the socket.
    if (plan.cut_style == CutStyle::reset && conn) conn->reset = true;
    return false;
  };
  // False when the body must end here without a proper end.
  auto marks = [&]() -> bool {
    // Tested before the stall, so when both offsets are equal the cut wins and no stall takes
    // place.
    if (plan.cut_after && sent >= *plan.cut_after) return cut();
    if (plan.stall_after && !stalled && sent >= *plan.stall_after) {
      // Set before waiting so that the stall happens once, although `sent` stays past the offset
      // from then on.
      stalled = true;
      WaitEnd w = wait(fd, plan.stall_for, true);
      return w == WaitEnd::elapsed || w == WaitEnd::released;
    }
    return true;
  };

  // Handles marks at offset 0, which apply before any body byte and also when there are no pieces.
  if (!marks()) return false;
  for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
    const RawChunk& piece = plan.pieces[i];
    // The two delays add up: with a chunk_delay of 100 ms and an own delay of 50 ms, a second
    // piece waits 150 ms. The first waits only for its own.
    Millis delay = piece.delay + (i > 0 ? plan.chunk_delay : Millis(0));
    if (delay.count() > 0 && wait(fd, delay, false) != WaitEnd::elapsed) return false;
    std::string_view data = piece.bytes;
    while (!data.empty()) {
      std::size_t n = data.size();
      // Each write stops exactly at the next mark, even inside a piece. An offset beyond the end
      // of the body is not reached and has no effect.
      if (plan.cut_after && *plan.cut_after > sent) n = std::min(n, *plan.cut_after - sent);
      if (plan.stall_after && !stalled && *plan.stall_after > sent) {
        n = std::min(n, *plan.stall_after - sent);
      }
      if (!sink.write(data.data(), n)) return false;
      sent += n;
      data.remove_prefix(n);
      if (!marks()) return false;
    }
  }
  switch (plan.end) {
    case End::complete: return true;
    case End::cut: return cut();
    // With all bytes sent, the body stays open until release_stalls(), which ends it properly.
    // Reaching the hold limit, stopping or a departed client ends it as broken.
    case End::hold: return wait(fd, Millis(0), true) == WaitEnd::released;
  }
  return true;
}

// Secret headers are masked in the file, while the record in memory keeps their values. A write
// error drops the rest of the line and leaves the answer to the client unchanged.
void FakeLlm::Core::append_to_file(const RequestRecord& rec) {
  if (log_fd < 0) return;
  // One write per line on an O_APPEND descriptor keeps lines whole when
  // several connections log at once.
  std::string line = util::json::dump(record_to_json(rec, true)) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(log_fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// RequestRecord

std::string RequestRecord::header(std::string_view name) const {
  // The first match wins. A missing header and an empty one both give "", so has_header() is
  // needed to tell them apart.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RequestRecord::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// This and the next three work the facts out from the JSON body on each call; without such a body
// they return defaults.
std::string RequestRecord::model() const { return facts_of(*this).model; }
std::string RequestRecord::system() const { return facts_of(*this).system; }
std::string RequestRecord::last_user() const { return facts_of(*this).last_user; }
std::size_t RequestRecord::tool_results() const { return facts_of(*this).tool_results; }

ordered_json record_to_json(const RequestRecord& rec, bool mask_secrets) {
  ordered_json j;
  j["index"] = rec.index;
  j["request_index"] = rec.request_index ? ordered_json(*rec.request_index) : ordered_json(nullptr);
  j["time_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(rec.time.time_since_epoch()).count();
  j["method"] = rec.method;
  j["path"] = rec.path;
  j["target"] = rec.target;
  j["endpoint"] = endpoint_name(rec.endpoint);
  j["stream"] = rec.stream;
  j["role_probe"] = rec.role_probe;
  j["rule"] = rec.rule ? ordered_json(*rec.rule) : ordered_json(nullptr);
  ordered_json headers = ordered_json::object();
  for (const auto& [name, value] : rec.headers) {
    std::string shown = mask_secrets && is_secret_header(name) ? mask(value) : value;
    // Repeated names are joined: two Accept headers "a" and "b" become "a, b". Each value is
    // masked before joining, so none hides inside another's text.
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + shown;
    } else {
      headers[name] = shown;
    }
  }
  j["headers"] = std::move(headers);
  // Exactly one of "json" and "body" is present, depending on whether the body parsed. Masking
  // covers headers only.
  if (rec.body_json) {
    j["json"] = ordered_json(*rec.body_json);
  } else {
    j["body"] = rec.body;
  }
  return j;
}

// ---------------------------------------------------------------------------
// FakeLlm

FakeLlm::FakeLlm(Script script, Options options)
    : core_(std::make_unique<Core>(std::move(script), std::move(options))) {}

FakeLlm::~FakeLlm() { core_->stop(); }

Result<void> FakeLlm::start() { return core_->start(); }
void FakeLlm::stop() { core_->stop(); }

bool FakeLlm::running() const { return core_->serving; }

// 0 until start() has bound a port; the number is kept after stop().
int FakeLlm::port() const {
  std::lock_guard lock(core_->mu);
  return core_->port;
}

std::string FakeLlm::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }
// The path is appended unchanged, so it needs its own leading slash.
std::string FakeLlm::url(std::string_view path) const { return base_url() + std::string(path); }

// Rules and use counts are replaced under one lock hold because choose() indexes both alike.
// Request counters, log and responder stay as they are.
void FakeLlm::set_script(Script script) {
  std::lock_guard lock(core_->mu);
  core_->script = std::move(script);
  core_->uses.assign(core_->script.rules.size(), 0);
}

// Goes to the end of the list, so earlier rules that match the same request win until they are
// used up.
void FakeLlm::add_rule(Rule rule) {
  std::lock_guard lock(core_->mu);
  core_->script.rules.push_back(std::move(rule));
  core_->uses.push_back(0);
}

void FakeLlm::set_default_reply(DefaultReply reply) {
  std::lock_guard lock(core_->mu);
  core_->script.default_reply = std::move(reply);
}

void FakeLlm::set_models(std::vector<ModelEntry> models) {
  std::lock_guard lock(core_->mu);
  core_->script.models = std::move(models);
}

void FakeLlm::set_running_models(std::vector<RunningModel> models) {
  std::lock_guard lock(core_->mu);
  core_->script.running_models = std::move(models);
}

void FakeLlm::set_decision(DecisionAnswer decision) {
  std::lock_guard lock(core_->mu);
  core_->script.decision = std::move(decision);
}

void FakeLlm::set_role_probe(RoleProbe mode) {
  std::lock_guard lock(core_->mu);
  core_->script.role_probe = mode;
}

// A request that has already copied the old responder still runs that one.
void FakeLlm::set_responder(Responder responder) {
  std::lock_guard lock(core_->mu);
  core_->responder = std::move(responder);
}

std::vector<std::size_t> FakeLlm::rule_uses() const {
  std::lock_guard lock(core_->mu);
  return core_->uses;
}

// Counts rules, not uses: one with times 3 that was used twice adds 1. Rules without a limit are
// left out because they are never used up.
std::size_t FakeLlm::rules_left() const {
  std::lock_guard lock(core_->mu);
  std::size_t n = 0;
  for (std::size_t i = 0; i < core_->script.rules.size(); ++i) {
    const Rule& r = core_->script.rules[i];
    if (r.times != Rule::forever && core_->uses[i] < r.times) ++n;
  }
  return n;
}

// Ends stalls and held endings now in progress. Head and chunk delays are not releasable and run
// on.
void FakeLlm::release_stalls() {
  std::lock_guard lock(core_->mu);
  ++core_->release_gen;
  core_->cv.notify_all();
}

// Includes idle keep-alive connections, not just those being answered.
std::size_t FakeLlm::open_connections() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

// Returns a copy, so the caller can read it without a lock while new requests arrive.
std::vector<RequestRecord> FakeLlm::requests() const {
  std::lock_guard lock(core_->mu);
  return core_->log;
}

std::vector<RequestRecord> FakeLlm::requests_to(Endpoint endpoint) const {
  std::lock_guard lock(core_->mu);
  std::vector<RequestRecord> out;
  for (const auto& r : core_->log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::size_t FakeLlm::request_count() const {
  std::lock_guard lock(core_->mu);
  return core_->log.size();
}

// Looks for the record's own index, not its position: after clear_requests() the first entry may
// well have index 7.
std::optional<RequestRecord> FakeLlm::request(std::size_t index) const {
  std::lock_guard lock(core_->mu);
  for (const auto& r : core_->log) {
    if (r.index == index) return r;
  }
  return std::nullopt;
}

// Compares the current log size, so clear_requests() lowers the count, and n = 0 succeeds at once.
// A wake-up by stop() or a release just tests the size again.
bool FakeLlm::wait_for_requests(std::size_t n, Millis timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->log.size() >= n; });
}

// Empties the log but not the counters: after three chat calls counted for the rules, the next
// still gets request_index 3.
void FakeLlm::clear_requests() {
  std::lock_guard lock(core_->mu);
  core_->log.clear();
}

}  // namespace tarnwick::fake_llm
