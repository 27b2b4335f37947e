// A tool call through the gate, answered over the local HTTP API.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/approvals_store.h"
#include "core/config.h"
#include "core/db.h"
#include "core/sessions.h"
#include "engine/approvals.h"
#include "engine/http_api.h"
#include "support/curl_test_client.h"
#include "util/json.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends tool calls through the approval gate on a second thread while the test thread acts as the
// HTTP client, then compares the gate's result, the HTTP answer and the events on the bus. SetUp
// builds a core over a fresh store, subscribes to its events and starts the API; TearDown stops
// the server before the folder goes. A waiting call is started with gate(), its id is read from
// the bus, it is answered over HTTP, and then the future is collected. The two next_ helpers read
// one shared receiver and drop what they skip, so they must be called in the order of the events.
class ApprovalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart, the counter the tests within one
    // process.
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-apr-api-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_ / "ws");
    core_ = new_core_state(config::default_config());
    core_->data_dir = dir_ / "data";
    core_->workspace = dir_ / "ws";
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    core_->permissions = permissions::compile_policy(core_->config.permissions);
    core_->permissions.rules.push_back({"bash", "rm *", "deny"});
    auto project = db::ensure_project(core_->db, dir_ / "ws");
    ASSERT_TRUE(project);
    // create_session is given no project, so the current one has to be set before it.
    db::set_current_project(core_->db, project->id);
    auto s = db::create_session(core_->db, "t");
    ASSERT_TRUE(s);
    session_ = s->id;
    // Subscribed before any gate can run, so that no approval_needed event is missed.
    events_.emplace(core_->events.subscribe());
    server::http::ApiOptions opts;
    opts.env_token = "tok";
    auto api = server::http::start_api(core_, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    api_ = std::move(*api);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, and then there may be no server yet.
    if (api_.server) api_.server->stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ct::Fetched call(std::string method, std::string_view path, std::string body = {}) {
    ct::CurlClient c;
    ct::FetchOptions o;
    o.method = std::move(method);
    o.body = std::move(body);
    o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
    return c.request(fmt::format("http://127.0.0.1:{}{}", api_.port, path), o);
  }
  // PUT with a body (the shared client sends bodies with POST only): status and body.
  std::pair<long, std::string> put_json(std::string_view path, const std::string& body) {
    std::string out;
    CURL* h = curl_easy_init();
    const std::string u = fmt::format("http://127.0.0.1:{}{}", api_.port, path);
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer tok");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    // Keeps libcurl from using signals for its timeouts, since a gate thread is running in the
    // same process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must live until the transfer ends. This option alone
    // would make the request a POST; CURLOPT_CUSTOMREQUEST puts PUT in its place.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning less than n * m would make libcurl abort the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t n, size_t m, void* p) {
      static_cast<std::string*>(p)->append(d, n * m);
      return n * m;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    // Stays 0 when the transfer fails, so a check for 200 fails too.
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return {status, out};
  }
  std::future<bool> gate(std::string tool, std::string detail) {
    // The async policy forces a thread of its own: a deferred call would not start before get(),
    // and no approval would ever show up to be answered. The future's destructor waits for the
    // thread, so the fixture outlives the captured this.
    return std::async(std::launch::async, [this, tool, detail] {
      return server::tool_exec::request_approval(*core_, session_, tool, detail, "", abort_);
    });
  }
  // The approval_needed event's id, read off the bus.
  std::string next_needed() {
    // Set once, outside the loop: events skipped on the way do not extend the 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      auto r = events_->recv(deadline);
      if (!r.ok()) return {};
      if (auto* a = std::get_if<ev::ApprovalNeeded>(&r.item->value)) return a->approval_id;
    }
  }
  std::optional<ev::ApprovalResolved> next_resolved() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      auto r = events_->recv(deadline);
      // No value means that nothing was resolved in time, or that the receive failed.
      if (!r.ok()) return std::nullopt;
      if (auto* a = std::get_if<ev::ApprovalResolved>(&r.item->value)) return *a;
    }
  }

  fs::path dir_;
  std::shared_ptr<CoreState> core_;
  std::optional<util::BroadcastReceiver<ServerEvent>> events_;
  std::string session_;
  util::AbortFlag abort_;
  server::http::Api api_;
};

TEST_F(ApprovalApiTest, AskedCallIsListedAnsweredAndRemembered) {
  auto f = gate("bash", "git status && npm test");
  const std::string id = next_needed();
  ASSERT_FALSE(id.empty());
  auto listed = call("GET", "/api/approvals");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;

  // An unknown id gets 404 and leaves the real request waiting for the next answer.
  EXPECT_EQ(call("POST", "/api/approvals/apr_0000000000000000", R"({"allow":true})").status, 404);
  auto answered = call("POST", "/api/approvals/" + id, R"({"allow":true,"always":true})");
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_TRUE(f.get());
  auto resolved = next_resolved();
  ASSERT_TRUE(resolved);
  // With "always" set, the reason is "always" and not "user".
  EXPECT_EQ(*resolved, (ev::ApprovalResolved{session_, id, true, "always"}));

  auto again = call("POST", "/api/approvals/" + id, R"({"allow":true})");
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("approval not found (already answered or timed out)"), std::string::npos);

  // Remembered: the same command runs without asking.
  EXPECT_TRUE(server::tool_exec::request_approval(*core_, session_, "bash", "git status && npm test", "", abort_));
  // The command was saved as one text, not as its two halves, so a single revoke takes all of it
  // back.
  EXPECT_EQ(permissions::run_permissions_command(*core_, session_, "revoke 1"),
            "Took back \"always allow\" for bash `git status && npm test`: it asks again.");
}

TEST_F(ApprovalApiTest, RefusedOverHttpAndDeniedWithoutAsking) {
  auto f = gate("write", (dir_ / "ws" / "a.txt").string());
  const std::string id = next_needed();
  ASSERT_EQ(call("POST", "/api/approvals/" + id, R"({"allow":false})").status, 200);
  EXPECT_FALSE(f.get());
  auto resolved = next_resolved();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->reason, "user");
  EXPECT_FALSE(resolved->allowed);

  // The text starts with ls, but its second part matches the deny rule `rm *`, and one denied part
  // denies the whole command.
  EXPECT_FALSE(server::tool_exec::request_approval(*core_, session_, "bash", "ls && rm -rf x", "", abort_));
  EXPECT_TRUE(server::tool_exec::request_approval(*core_, session_, "grep", "src", "", abort_));
  // No waiting is needed: both calls ran on this thread and have returned, and the earlier events
  // were already read.
  EXPECT_FALSE(events_->try_recv().ok());  // neither asked
}

TEST_F(ApprovalApiTest, TurboSwitchOverHttpReleasesTheWait) {
  auto f = gate("bash", "make");
  const std::string id = next_needed();
  ASSERT_FALSE(id.empty());
  auto put = put_json("/api/permission-mode", R"({"mode":"turbo"})");
  EXPECT_EQ(put.first, 200) << put.second;
  // The reply to the mode switch names the approvals it released.
  EXPECT_NE(put.second.find(id), std::string::npos) << put.second;
  EXPECT_TRUE(f.get());
  auto resolved = next_resolved();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->reason, "turbo");
  EXPECT_EQ(call("GET", "/api/approvals").body, "[]");
}

}  // namespace
}  // namespace tarnwick
