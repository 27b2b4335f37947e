// A stand-in for the desktop window's preview panel: a consumer thread that
// takes the requests of a `PanelLink`, records them and answers each one as
// the test's handler says (answer, drop, or keep it pending for the test to
// answer later).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/browser.h"

namespace tarnwick::browser::testing_support {

struct SeenRequest {
  std::string action;
  json params;
  bool operator==(const SeenRequest&) const = default;
};

struct PanelReply {
  enum class What { answer, drop, keep };
  What what = What::answer;
  PanelAnswer answer;
  static PanelReply ok(std::string text) { return {What::answer, std::move(text)}; }
  static PanelReply fail(std::string text) { return {What::answer, tl::unexpected(std::move(text))}; }
  static PanelReply drop() { return {What::drop, {}}; }
  static PanelReply keep() { return {What::keep, {}}; }
};

class FakePanel {
 public:
  using Handler = std::function<PanelReply(const std::string& action, const json& params)>;

  // The default handler answers "done {action}".
  explicit FakePanel(Handler handler = {}) : handler_(std::move(handler)) {
    if (!handler_) handler_ = [](const std::string& action, const json&) { return PanelReply::ok("done " + action); };
    auto [link, rx] = make_panel_link([wakes = wakes_] { wakes->fetch_add(1); });
    link_ = std::move(link);
    rx_ = std::move(rx);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakePanel() { close(); }
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // A copy of the link; copies share the channel and the lease.
  PanelLink link() const { return link_; }
  // The lease as it is now.
  PanelLease lease() const {
    std::lock_guard lk(link_.lease->mu);
    return link_.lease->lease;
  }
  int wakes() const { return wakes_->load(); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits (generously) until at least `n` requests were seen.
  bool wait_seen(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
  }
  // Answers (or, with no answer, drops) the oldest request kept pending.
  bool answer_kept(std::optional<PanelAnswer> answer) {
    std::optional<util::OneShotSender<PanelAnswer>> reply;
    {
      std::lock_guard lk(mu_);
      if (kept_.empty()) return false;
      reply.emplace(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
    if (answer) reply->send(std::move(*answer));
    return true;
  }
  // Ends the consumer and drops the receiving end: the panel is gone.
  void close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    rx_ = {};
    std::lock_guard lk(mu_);
    kept_.clear();
  }

 private:
  void loop() {
    using namespace std::chrono_literals;
    while (!stop_.load()) {
      auto got = rx_.recv_for(10ms);
      if (!got.ok()) continue;
      PanelRequest req = std::move(*got.item);
      PanelReply reply = handler_(req.action, req.params);
      {
        std::lock_guard lk(mu_);
        seen_.push_back({req.action, req.params});
        if (reply.what == PanelReply::What::keep) kept_.push_back(std::move(req.reply));
      }
      cv_.notify_all();
      if (reply.what == PanelReply::What::answer) req.reply.send(std::move(reply.answer));
      // drop: the request dies here, which closes its reply channel
    }
  }

  Handler handler_;
  PanelLink link_;
  util::MpscReceiver<PanelRequest> rx_;
  // Shared with the wake callback, which copies of the link may call after
  // this panel is gone.
  std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SeenRequest> seen_;                       // guarded by mu_
  std::vector<util::OneShotSender<PanelAnswer>> kept_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarnwick::browser::testing_support
