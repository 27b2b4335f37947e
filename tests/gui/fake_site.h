// A fake of the maker's website on 127.0.0.1: answers with the test's
// handler and keeps every request it got.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::vesk_site::testing {

struct Seen {
  std::string method, path, query, body, user_agent;
};

class FakeSite {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeSite() {
    const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lk(mu_);
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        seen_.push_back({req.method, req.path, query, req.body, req.get_header_value("User-Agent")});
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    srv_.Get(".*", serve);
    srv_.Post(".*", serve);
    // One request per connection, so stopping never waits for an idle one.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeSite() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  void answer(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;         // guarded by mu_
  std::vector<Seen> seen_;  // guarded by mu_
};

inline FakeSite::Handler json_answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

}  // namespace tarnwick::vesk_site::testing
