#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/utf8.h"

namespace tarnwick::net {
namespace {

// One detached thread per accepted connection, bounded; shutdown waits for
// all of them.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t max) : max_(max) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return running_ < max_; });
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lk(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;  // guarded by mu_
  const std::size_t max_;
};

class SinkWriter final : public SseWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const util::AbortFlag& stopping) : sink_(sink), stopping_(stopping) {}
  bool write(std::string_view bytes) override {
    if (stopping_.aborted()) return false;
    if (!sink_.is_writable()) return false;
    return sink_.write(bytes.data(), bytes.size());
  }
  const util::AbortFlag& stopping() const override { return stopping_; }

 private:
  httplib::DataSink& sink_;
  const util::AbortFlag& stopping_;
};

bool is_json_content_type(const std::string& ct) {
  std::string_view v = ct;
  const auto semi = v.find(';');
  v = util::utf8::trim(v.substr(0, semi));
  std::string lower(v);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options)
    : options_(options), server_(std::make_unique<httplib::Server>()) {
  const std::size_t max_conn = options_.max_connections;
  server_->new_task_queue = [max_conn] { return new ThreadPerConnection(max_conn); };
  server_->set_payload_max_length(options_.payload_max_length);
  server_->set_keep_alive_timeout(options_.keep_alive_timeout_sec);
  // Small answers on kept-alive connections must not wait for delayed ACKs.
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const HttpRequest_& req, HttpResponse_& res) {
    if (guard_ && guard_(req, res)) return httplib::Server::HandlerResponse::Handled;
    // Our own table: 404 for an unknown path, 405 for a known one with another method.
    bool path_known = false;
    for (const auto& r : routes_) {
      if (!std::regex_match(req.path, r.pattern)) continue;
      path_known = true;
      if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
    }
    res.status = path_known ? 405 : 404;
    res.body.clear();
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib's own error pages get an empty body (413 and the like).
  server_->set_error_handler([](const HttpRequest_&, HttpResponse_& res) {
    if (res.status == 413 && res.body.empty()) res.set_content("", "text/plain");
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::set_guard(Guard guard) { guard_ = std::move(guard); }

void HttpServer::route(std::string method, std::string pattern, Handler handler) {
  Route r{method, std::regex(pattern), handler};
  routes_.push_back(r);
  auto h = [handler](const HttpRequest_& req, HttpResponse_& res) { handler(req, res); };
  if (method == "GET") server_->Get(pattern, h);
  else if (method == "POST") server_->Post(pattern, h);
  else if (method == "PUT") server_->Put(pattern, h);
  else if (method == "PATCH") server_->Patch(pattern, h);
  else if (method == "DELETE") server_->Delete(pattern, h);
}

Result<std::uint16_t> HttpServer::bind(const std::string& host, std::uint16_t port) {
  // Probe first with the same options httplib uses, to report the system's
  // own reason (httplib only says yes or no).
  if (port != 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("{}", std::strerror(errno));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      ::close(fd);
      return fail("could not resolve to any address");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      const int err = errno;
      ::close(fd);
      return fail("{} (os error {})", std::strerror(err), err);
    }
    ::close(fd);
    if (!server_->bind_to_port(host, port)) return fail("could not bind {}:{}", host, port);
    port_ = port;
  } else {
    const int p = server_->bind_to_any_port(host);
    if (p <= 0) return fail("could not bind {}: {}", host, std::strerror(errno));
    port_ = static_cast<std::uint16_t>(p);
  }
  return port_;
}

void HttpServer::start() {
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() only takes effect once its loop runs: wait for it, so a
  // stop() right after start() cannot be lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HttpServer::stop() {
  if (stopped_->exchange(true)) return;
  stopping_.abort();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

void HttpServer::stream(HttpResponse_& res, StreamBody body) {
  if (streams_.fetch_add(1) >= options_.max_streams) {
    streams_.fetch_sub(1);
    res.status = 503;
    res.set_content("too many event streams", "text/plain");
    return;
  }
  // The slot is given back when the stream ends or when the response is
  // dropped without the body ever running.
  struct Slot {
    explicit Slot(std::atomic<std::size_t>* count) : n(count) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { n->fetch_sub(1); }
    std::atomic<std::size_t>* n;
  };
  auto slot = std::make_shared<Slot>(&streams_);
  auto shared_body = std::make_shared<StreamBody>(std::move(body));
  const util::AbortFlag stopping = stopping_;
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [shared_body, stopping, slot](std::size_t, httplib::DataSink& sink) {
        SinkWriter w(sink, stopping);
        try {
          (*shared_body)(w);
        } catch (...) {
        }
        sink.done();
        return true;
      },
      [slot](bool) {});
}

std::optional<json> read_json_body(const HttpRequest_& req, HttpResponse_& res) {
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    res.status = 415;
    res.set_content("Expected request with `Content-Type: application/json`", "text/plain; charset=utf-8");
    return std::nullopt;
  }
  auto parsed = util::json::parse(req.body);
  if (!parsed) {
    res.status = 400;
    res.set_content(fmt::format("Failed to parse the request body as JSON: {}", parsed.error().one_line()),
                    "text/plain; charset=utf-8");
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    reject_body(res, fmt::format("invalid type: {}, expected an object", util::json::type_name(*parsed)));
    return std::nullopt;
  }
  return std::move(*parsed);
}

void reject_body(HttpResponse_& res, std::string_view why) {
  res.status = 422;
  res.set_content(fmt::format("Failed to deserialize the JSON body into the target type: {}", why),
                  "text/plain; charset=utf-8");
}

void reply_json(HttpResponse_& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace tarnwick::net
