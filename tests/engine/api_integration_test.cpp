// The local API over real sockets: libcurl for requests, a raw socket for
// event streams, a real store and the fake model server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "support/curl_test_client.h"
#include "engine/http_api.h"
#include "engine/run.h"
#include "support/fake_llm.h"
#include "platform/fs.h"
#include "provider/provider.h"
#include "support/temp_dir.h"
#include "test_core.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;

// Reads an event stream from a raw socket.
class SseClient {
 public:
  // Connects over loopback and sends the one request; the answer is left for `wait_for` to read. A
  // failed connection is not reported here but shows up as a false result from the first wait.
  SseClient(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = fmt::format(
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, token);
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SseClient() { close(); }
  // Resetting the descriptor makes a second call do nothing, so the destructor may follow an
  // explicit close without closing a number that has since been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Waits until the received text contains `needle`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    // One deadline covers the whole wait. Each round polls only for the time left, so a stream
    // that keeps sending keep-alives cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything since the connection opened, response head included. A text
    // that came earlier matches at once, so waiting for a second occurrence needs a needle of its
    // own.
    while (data_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed the stream and a negative value is an error; in both cases
      // the needle cannot arrive any more.
      if (n <= 0) return false;
      data_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& data() const { return data_; }

 private:
  int fd_ = -1;
  std::string data_;
};

class ApiTest : public ::testing::Test {
 protected:
  // Starts the fake model server, builds the core on its URL and then opens the API on that core.
  // Port 0 lets the system pick a free port, which `url` and the stream clients take from
  // `api_.port`.
  void SetUp() override {
    // The process id separates test programs running at once, and the rising counter separates the
    // tests within one of them.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("tarnwick-api-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed() + counter_++);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(config::default_config(), dir_ / "data", dir_, llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    // Short timings let a test see a keep-alive, or a delete that gives up waiting, within a
    // fraction of a second.
    core_->timings.keep_alive = 150ms;
    core_->timings.delete_wait = 300ms;
    server::http::ApiOptions opts;
    // A fixed token, the same one that `call` sends by default and the stream clients pass.
    opts.env_token = "tok";
    auto api = server::http::start_api(core_, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    api_ = std::move(*api);
  }
  // The API stops first, while the model server and the folder it uses are still there. The null
  // check covers a set-up that failed before the API started, since TearDown runs then as well.
  void TearDown() override {
    if (api_.server) api_.server->stop();
    llm_.stop();
    // With an error code a failed removal is ignored instead of thrown out of the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api_.port, path); }
  ct::Fetched call(std::string method, std::string_view path, std::string body = {},
                   std::vector<std::string> headers = {"Authorization: Bearer tok", "Content-Type: application/json"}) {
    // The shared client also handles other methods as long as they have no body: a plain DELETE
    // goes this way, while a PATCH with a title goes to `send_with_body`.
    if (method == "GET" || method == "POST" || body.empty()) {
      ct::CurlClient c;
      ct::FetchOptions o;
      o.method = std::move(method);
      o.body = std::move(body);
      o.headers = std::move(headers);
      return c.request(url(path), o);
    }
    return send_with_body(method, url(path), body, headers);
  }
  // PUT and PATCH with a body (the shared client sends bodies with POST only).
  static ct::Fetched send_with_body(const std::string& method, const std::string& u, const std::string& body,
                                    const std::vector<std::string>& headers) {
    ct::Fetched out;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    // Setting post fields alone would make this a POST; the custom request replaces the verb and
    // keeps the body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps this pointer without copying the data, so `body` must stay alive and unchanged
    // until the transfer has ended.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // The plus turns the lambda into a plain function pointer, which a variadic call such as
    // `curl_easy_setopt` needs. Returning any number other than the size received would make
    // libcurl end the transfer with an error.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t n, size_t m, void* u) {
      static_cast<std::string*>(u)->append(d, n * m);
      return n * m;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
    // The handle only refers to the list, which is why it is freed after the transfer and not
    // here.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    out.code = curl_easy_perform(h);
    // The status must be read before the handle is cleaned up. It stays 0 when no response came,
    // and `code` then tells why.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return out;
  }
  // The title is placed in the JSON text as it is, so it must hold no quotes or backslashes.
  std::string new_session(const std::string& title = "t") {
    auto r = call("POST", "/api/sessions", fmt::format(R"({{"title":"{}"}})", title));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    return j["id"];
  }

  // Waits until a replaced run has been released: its task has published
  // whatever it was going to publish.
  bool wait_released(const util::AbortFlag& flag) {
    // Waiting for the session's registry entry is not enough for a replaced run, because that
    // entry belongs to the newer run. This asks about the old run's own flag every 5 ms instead.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (core_->runs.superseded(flag)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Sends a note through the bus and reads the stream up to it: every event
  // sent before is in `sse.data()` then.
  bool sync_stream(SseClient& sse, const std::string& session_id) {
    // The rising number makes each marker new to the stream, so the wait cannot end on a note from
    // an earlier call. Checks that something was not published rely on this: without the marker, a
    // missing event might just be late.
    const std::string marker = fmt::format("stream sync {}", ++syncs_);
    server::emit_note(*core_, session_id, marker);
    return sse.wait_for(marker);
  }
  static std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  static inline int counter_ = 0;
  int syncs_ = 0;
  std::filesystem::path dir_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  server::http::Api api_;
};

// The cases are chosen to show which check answers first: the host, then the token, then the path,
// and for known paths the method, content type, size and body.
TEST_F(ApiTest, FrameAnswersBeforeAndAfterTheGuard) {
  EXPECT_EQ(ct::get(url("/api/health")).body, R"({"ok":true,"version":"0.2.5"})");
  auto brain = ct::get(url("/brain"));
  EXPECT_EQ(brain.status, 200);
  EXPECT_EQ(brain.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(brain.body.find("Connect to Vesk"), std::string::npos);
  // Passing a header list replaces the default one, so this request has no token. The health path
  // needs none, and the 403 shows that the host is checked even there.
  auto foreign = call("GET", "/api/health", "", {"Host: example.com"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden: unexpected Host header");
  // The path does not exist, yet the answer is 401: a caller without the token does not learn
  // which paths there are. The same path with the token gives 404.
  auto anon = call("GET", "/nowhere", "", {});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.header("WWW-Authenticate"), "Bearer");
  auto missing = call("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(call("DELETE", "/api/sessions").status, 405);
  auto plain = call("POST", "/api/sessions", "{}", {"Authorization: Bearer tok", "Content-Type: text/plain"});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  // Text that is not JSON gives 400; JSON that parses but does not fit the expected type, such as
  // a number for a title, gives 422.
  EXPECT_EQ(call("POST", "/api/sessions", "{nope").status, 400);
  const std::string id = new_session();
  auto bad_title = call("PATCH", "/api/sessions/" + id, R"({"title":5})");
  EXPECT_EQ(bad_title.status, 422);
  EXPECT_EQ(bad_title.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u);
  // The body lacks `allow`, and that is reported before the unknown approval id, which would have
  // given 404.
  EXPECT_EQ(call("POST", "/api/approvals/apr_x", R"({"always":true})").status, 422);
  // The body is 2,097,162 bytes, 10 more than 2 MiB. Spaces alone are not valid JSON either, so
  // 413 instead of 400 shows that the size is checked before parsing.
  EXPECT_EQ(call("POST", "/api/sessions", std::string(2 * 1024 * 1024 + 10, ' ')).status, 413);
}

TEST_F(ApiTest, SessionsCreateListRenameMessagesDelete) {
  SseClient sse(api_.port, "tok");
  // The blank line ends the response head, so the stream is known to be open before the test
  // causes its first event.
  ASSERT_TRUE(sse.wait_for("\r\n\r\n"));
  auto r = call("POST", "/api/sessions", "{}");
  ASSERT_EQ(r.status, 200);
  const std::string id = json::parse(r.body)["id"];
  EXPECT_EQ(json::parse(r.body)["title"], "new session");
  EXPECT_TRUE(sse.wait_for(fmt::format(R"({{"type":"session_created","session_id":"{}","title":"new session"}})", id)));
  // Creating a session keeps a title of spaces as given, while renaming trims the title and
  // refuses one that is then empty.
  auto spaces = call("POST", "/api/sessions", R"({"title":"   "})");
  EXPECT_EQ(json::parse(spaces.body)["title"], "   ");
  EXPECT_EQ(json::parse(call("GET", "/api/sessions").body).size(), 2u);
  EXPECT_EQ(call("PATCH", "/api/sessions/" + id, R"({"title":"   "})").body, R"({"error":"title is empty"})");
  auto renamed = call("PATCH", "/api/sessions/" + id, R"({"title":" named "})");
  EXPECT_EQ(json::parse(renamed.body)["title"], "named");
  EXPECT_EQ(call("PATCH", "/api/sessions/ses_none", R"({"title":"x"})").status, 404);
  EXPECT_EQ(call("GET", "/api/sessions/" + id + "/messages").body, "[]");
  EXPECT_EQ(call("GET", "/api/sessions/ses_none/messages").status, 404);
  EXPECT_EQ(call("GET", "/api/sessions/" + id + "/mode").body, R"({"mode":"build"})");
  // The session mode ignores case but not spaces: "PLAN" is taken as "plan", while " plan" is
  // refused.
  EXPECT_EQ(call("PUT", "/api/sessions/" + id + "/mode", R"({"mode":"PLAN"})").body, R"({"mode":"plan"})");
  EXPECT_EQ(call("PUT", "/api/sessions/" + id + "/mode", R"({"mode":" plan"})").status, 400);
  EXPECT_EQ(call("DELETE", "/api/sessions/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/sessions/" + id).status, 404);
  // The session is gone by now, and the abort still answers with the missing run rather than with
  // an unknown session.
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/abort").body, R"({"error":"no run is active in this session"})");
}

TEST_F(ApiTest, PromptStreamsTheReplyAndStoresIt) {
  fake_llm::Rule rule;
  rule.response.reply.text = "Hello there, friend";
  // Sending the reply in three pieces gives the stream deltas to pass on before the end of the
  // run.
  rule.response.reply.text_pieces = 3;
  llm_.add_rule(rule);
  const std::string id = new_session();
  SseClient sse(api_.port, "tok");
  ASSERT_TRUE(sse.wait_for("\r\n\r\n"));
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"   "})").status, 400);
  // The content is empty as well, so 404 instead of 400 shows that the session is looked up before
  // the content is judged.
  EXPECT_EQ(call("POST", "/api/sessions/ses_none/prompt", R"({"content":""})").status, 404);
  auto r = call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"hi"})");
  // The answer says only that the run was accepted; its result comes through the event stream.
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(sse.wait_for(R"("type":"run_finished")")) << sse.data();
  EXPECT_NE(sse.data().find(R"("type":"assistant_delta")"), std::string::npos);
  EXPECT_NE(sse.data().find(fmt::format(R"({{"type":"run_finished","session_id":"{}","ok":true,"message":null}})", id)),
            std::string::npos);
  auto msgs = json::parse(call("GET", "/api/sessions/" + id + "/messages").body);
  // Exactly two messages also means that the refused prompts above stored nothing.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["parts"][0]["text"], "Hello there, friend");
}

TEST_F(ApiTest, SupersedeAbortAndDeleteWaitForTheRun) {
  fake_llm::Rule slow;
  slow.response.head_delay = 60s;  // ends only through the abort
  // Both prompts must meet the same slow reply; a rule used only once would leave the second run
  // without it.
  slow.times = fake_llm::Rule::forever;
  llm_.add_rule(slow);
  const std::string id = new_session();
  SseClient sse(api_.port, "tok");
  ASSERT_TRUE(sse.wait_for("\r\n\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"one"})").status, 202);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // answered before the model replies
  // The flag stands for one run. Keeping it lets the test ask about this run after the registry
  // has moved on to the next, and a different flag under the same session means the run was
  // replaced.
  auto first = core_->runs.lookup(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"two"})").status, 202);
  auto second = core_->runs.lookup(id);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/abort").status, 202);
  ASSERT_TRUE(sse.wait_for(R"("message":"Stopped.")")) << sse.data();
  // Only the second run published: one run_finished, counted once both runs
  // have let go of the registry.
  ASSERT_TRUE(core_->runs.wait_gone(id, std::chrono::steady_clock::now() + 10s));
  // The wait above covers the run that holds the session's entry, which is the second. The first
  // lost that entry when it was replaced and needs a wait of its own before the events are
  // counted.
  ASSERT_TRUE(wait_released(*first));
  ASSERT_TRUE(sync_stream(sse, id)) << sse.data();
  EXPECT_EQ(count_of(sse.data(), "run_finished"), 1u) << sse.data();

  // A run that will not stop: the delete answers 409 and deletes nothing.
  std::promise<void> let_go;
  // The pipeline is swapped for one that stays busy until the promise is set. A shared future can
  // be copied along with the lambda, which a plain future cannot, and the 20 s limit keeps a
  // failed test from hanging.
  core_->run_pipeline = [held = let_go.get_future().share()](CoreState&, const std::string&, const std::string&,
                                                             const util::AbortFlag&) {
    (void)held.wait_for(20s);  // ignores its abort flag; ends when the test lets it
    return RunOutcome::success();
  };
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"three"})").status, 202);
  auto refused = call("DELETE", "/api/sessions/" + id);
  EXPECT_EQ(refused.status, 409);
  // The wait is 300 ms in this fixture, and the message gives it in whole seconds, hence 0.
  EXPECT_EQ(refused.body, R"({"error":"the run did not stop within 0 s; try again"})");
  EXPECT_EQ(call("GET", "/api/sessions/" + id + "/messages").status, 200);
  let_go.set_value();
  // The delete is tried again only once the run has left the registry; before that it could still
  // meet the busy run and answer 409.
  ASSERT_TRUE(core_->runs.wait_gone(id, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(call("DELETE", "/api/sessions/" + id).status, 204);
}

TEST_F(ApiTest, ARunReplacedByANewerOnePublishesNothingEvenAfterTheNewerRunEnded) {
  // The first run ends only after the second has published its end and let
  // go of the session's entry, so nothing but its own replacement can keep
  // the first run quiet.
  core_->run_pipeline = [](CoreState& core, const std::string& sid, const std::string& text, const util::AbortFlag&) {
    // The prompt text tells the two runs apart. "one" waits until the session has no entry, which
    // happens after "two" has failed and let go, and then returns a success that must not be seen.
    if (text == "one") {
      (void)core.runs.wait_gone(sid, std::chrono::steady_clock::now() + 20s);
      return RunOutcome::success("the first run's late text");
    }
    return RunOutcome::failure("the second run ended");
  };
  const std::string id = new_session();
  SseClient sse(api_.port, "tok");
  ASSERT_TRUE(sse.wait_for("\r\n\r\n"));
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"one"})").status, 202);
  auto first = core_->runs.lookup(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(call("POST", "/api/sessions/" + id + "/prompt", R"({"content":"two"})").status, 202);
  ASSERT_TRUE(sse.wait_for(R"("message":"the second run ended")")) << sse.data();
  // The second run's end is already in the stream, but the first may still be returning. Only
  // after its release and one more marker does a missing event count as proof.
  ASSERT_TRUE(wait_released(*first));
  ASSERT_TRUE(sync_stream(sse, id)) << sse.data();
  EXPECT_EQ(count_of(sse.data(), "run_finished"), 1u) << sse.data();
  EXPECT_EQ(sse.data().find("late text"), std::string::npos) << sse.data();
  auto msgs = json::parse(call("GET", "/api/sessions/" + id + "/messages").body);
  // The stream alone would not show a reply that was stored without being published, so the
  // messages are checked as well.
  for (const auto& m : msgs) EXPECT_NE(m["role"], "assistant") << m.dump();
}

TEST_F(ApiTest, TurboPermissionModeReleasesApprovals) {
  // The sender goes into the waiting approval and the receiver stays here, so the test can read
  // the decision that a waiting tool would get.
  auto [tx, rx] = util::oneshot<ApprovalDecision>();
  {
    // The server's threads use this list too, so the entry is added under its mutex. The inner
    // block gives the lock back before the requests that read the list.
    std::lock_guard lk(core_->approvals_mu);
    core_->pending_approvals.emplace_back("apr_1", PendingApproval{ev::ApprovalNeeded{"s", "apr_1", "bash", "ls", ""}, std::move(tx)});
  }
  EXPECT_NE(call("GET", "/api/approvals").body.find(R"("approval_id":"apr_1")"), std::string::npos);
  EXPECT_EQ(call("PUT", "/api/permission-mode", R"({"mode":"manual"})").body, R"({"mode":"manual","released":[]})");
  // Spaces and case are ignored here and "auto" is taken as another name for turbo. The switch
  // answers every waiting approval at once and lists the ids, whereas manual above released none.
  EXPECT_EQ(call("PUT", "/api/permission-mode", R"({"mode":" Auto "})").body, R"({"mode":"turbo","released":["apr_1"]})");
  EXPECT_EQ(call("GET", "/api/approvals").body, "[]");
  // The approval was answered by the mode change and left the list, so a late answer finds
  // nothing.
  EXPECT_EQ(call("POST", "/api/approvals/apr_1", R"({"allow":true})").status, 404);
  // No wait is needed: the decision was sent before the mode request was answered.
  EXPECT_EQ(rx.try_recv().item->reason, "turbo");
  EXPECT_EQ(call("GET", "/api/permission-mode").body, R"({"mode":"turbo"})");
  EXPECT_EQ(call("PUT", "/api/permission-mode", R"({"mode":"yolo"})").status, 400);
}

TEST_F(ApiTest, StreamsKeepAliveAndFreeTheirSlotOnDisconnect) {
  {
    SseClient a(api_.port, "tok");
    SseClient b(api_.port, "tok");
    // A line that starts with a colon is a comment in an event stream, so clients ignore it. At
    // the 150 ms set above, it arrives without any event being sent.
    ASSERT_TRUE(a.wait_for(":\n\n"));  // keep-alive on an idle bus
    ASSERT_TRUE(b.wait_for(":\n\n"));
    EXPECT_EQ(api_.server->open_streams(), 2u);
    for (int i = 0; i < 50; ++i) server::emit_note(*core_, "s", std::to_string(i));
    // The notes run from 0 to 49, so the last one marks the point where each stream holds all of
    // them.
    ASSERT_TRUE(a.wait_for(R"("text":"49")"));
    ASSERT_TRUE(b.wait_for(R"("text":"49")"));
    // Keeps only the data lines. Keep-alives may fall at different places in the two streams and
    // would make equal event orders look different.
    auto strip = [](const std::string& s) {
      std::string out;
      for (auto p = s.find("data: "); p != std::string::npos; p = s.find("data: ", p + 1)) out += s.substr(p, s.find('\n', p) - p);
      return out;
    };
    EXPECT_EQ(strip(a.data()), strip(b.data()));  // one order for both
  }
  // The server notices a closed client some time after the close, so the count is polled until it
  // drops to zero or ten seconds are over.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (api_.server->open_streams() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(api_.server->open_streams(), 0u);
  // The API still answers while streams come and go.
  EXPECT_EQ(call("GET", "/api/sessions").status, 200);
}

TEST(ApiToken, PerInstanceFileNames) {
  // Only a port from 1 to 65535 written without leading zeros counts. 65536 is one too high, "080"
  // would be a second spelling of 80, and temporary files and names with trailing letters give no
  // port.
  const std::pair<std::string, std::optional<std::uint16_t>> names[] = {
      {"api-token-8080", 8080}, {"api-token-1", 1},       {"api-token-65535", 65535}, {"api-token-65536", std::nullopt},
      {"api-token-", std::nullopt}, {"api-token", std::nullopt}, {"api-token-080", std::nullopt},
      {"api-token-0", std::nullopt}, {"api-token-80x", std::nullopt}, {".api-token-80.tmp-1a2b", std::nullopt},
      {"api-token-123456", std::nullopt}};
  for (const auto& [name, port] : names) EXPECT_EQ(api_token::port_of_token_file(name), port) << name;
  EXPECT_EQ(api_token::port_token_file_path("/d", 4711), std::filesystem::path("/d/api-token-4711"));

  // Kept: the own port's, a listening port's, and files of other names.
  const std::vector<std::filesystem::path> listed = {"/d/api-token-100", "/d/api-token-200", "/d/api-token-300",
                                                     "/d/api-token", "/d/api-token-x"};
  // Port 100 is the caller's own and 200 is listening, which leaves 300. The two names without a
  // port are never candidates, and listening port 22 has no file and changes nothing.
  EXPECT_EQ(api_token::stale_token_files(listed, 100, {200, 22}),
            (std::vector<std::filesystem::path>{"/d/api-token-300"}));
  // Nothing is listening here, yet the file for 300 stays because it is the caller's own.
  EXPECT_EQ(api_token::stale_token_files(listed, 300, {}),
            (std::vector<std::filesystem::path>{"/d/api-token-100", "/d/api-token-200"}));
}

TEST(ApiToken, InstanceFileLivesWithTheApiAndTheSharedFileStays) {
  testsupport::TempDir tmp;
  auto core = new_core_state(config::default_config());
  core->data_dir = tmp.path() / "data";
  server::http::ApiOptions opts;
  // Without this, a token set in the environment of the test run would be used in place of a
  // random one.
  opts.read_env = false;
  std::filesystem::path own;
  std::string token;
  {
    auto api = server::http::start_api(core, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    // The path and the token are copied out because the checks after the block need them when the
    // API object is gone.
    own = api->token_file;
    token = api->token;
    EXPECT_EQ(own, api_token::port_token_file_path(core->data_dir, api->port));
    auto shared = platform::read_file(api_token::token_file_path(core->data_dir));
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, token);
    api->server->stop();
  }
  EXPECT_FALSE(std::filesystem::exists(own));
  // The shared file is read again after the stop: it must still be there and hold the token of the
  // instance that has ended.
  auto shared = platform::read_file(api_token::token_file_path(core->data_dir));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, token);
}

TEST(ApiToken, TheSocketTablesAreReadOnlyBesideAnotherInstancesFile) {
  testsupport::TempDir tmp;
  auto core = new_core_state(config::default_config());
  core->data_dir = tmp.path() / "data";
  const auto other = api_token::port_token_file_path(core->data_dir, 1);  // no API binds port 1
  struct Case {
    const char* name;
    bool other_file;
    std::vector<std::uint16_t> listening;
    int reads;
    bool other_kept;
  };
  // Each row gives the ports reported as listening, the number of reads expected and whether the
  // other file survives. That file is for port 1, so it is kept only in the last row, where 1 is
  // in the list.
  const Case cases[] = {
      // Only the instance's own file (a random token makes one): no reads.
      {"alone", false, {}, 0, false},
      {"beside a finished instance's file", true, {}, 1, false},
      {"beside a live instance's file", true, {1}, 1, true},
  };
  for (const auto& c : cases) {
    if (c.other_file) {
      ASSERT_TRUE(api_token::write_token_file(core->data_dir, other, "old")) << c.name;
    }
    int reads = 0;
    server::http::ApiOptions opts;
    opts.read_env = false;
    // Stands in for the system's socket tables and counts how often they are asked for. It refers
    // to locals of this round, so the round must not end before the clean-up has.
    opts.listening_ports = [&reads, &c] {
      ++reads;
      return std::optional<std::vector<std::uint16_t>>(c.listening);
    };
    auto api = server::http::start_api(core, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    ASSERT_TRUE(std::filesystem::exists(api->token_file)) << c.name;
    // The clean-up runs beside the start, so the counter and the files are looked at only once its
    // future is ready.
    ASSERT_EQ(api->stale_files_removed.wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(std::filesystem::exists(other), c.other_kept) << c.name;
    EXPECT_TRUE(std::filesystem::exists(api->token_file)) << c.name;
    api->server->stop();
    // The next row must begin without this file unless it writes one; removing a file that is
    // already gone does no harm.
    std::filesystem::remove(other);
  }
}

TEST(ApiToken, TheCleanUpRunsBesideTheStart) {
  testsupport::TempDir tmp;
  auto core = new_core_state(config::default_config());
  core->data_dir = tmp.path() / "data";
  const auto other = api_token::port_token_file_path(core->data_dir, 1);
  ASSERT_TRUE(api_token::write_token_file(core->data_dir, other, "old"));
  // An abort flag serves as a gate here: the port reader blocks on it until the test calls
  // `abort`, or for ten seconds at most.
  util::AbortFlag release;
  server::http::ApiOptions opts;
  opts.read_env = false;
  opts.listening_ports = [&release] {
    release.wait_until(std::chrono::steady_clock::now() + 10s);
    return std::optional<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{});
  };
  auto api = server::http::start_api(core, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();
  // Started, and serving, while the listeners are still being read.
  EXPECT_EQ(api->stale_files_removed.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(ct::get(fmt::format("http://127.0.0.1:{}/api/health", api->port)).status, 200);
  // Opening the gate lets the reader return an empty list. Nothing listens on port 1 according to
  // it, so the old file is removed.
  release.abort();
  ASSERT_EQ(api->stale_files_removed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(other));
  api->server->stop();
}

TEST(ApiToken, FileAndEnvironment) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tarnwick-token-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto core = new_core_state(config::default_config());
  core->data_dir = dir / "data";
  server::http::ApiOptions opts;
  opts.read_env = false;
  std::string previous;
  // Two starts over the same data folder: the second finds the first one's files and must still
  // make a new token.
  for (int i = 0; i < 2; ++i) {
    auto api = server::http::start_api(core, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    auto text = platform::read_file(api->token_file);
    ASSERT_TRUE(text);
    // The token is 64 lowercase hex digits, which is 32 bytes written out.
    EXPECT_EQ(text->size(), 64u);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*text, api->token);
    EXPECT_NE(*text, previous);  // replaced at every start
    previous = *text;
    struct stat st {};
    ASSERT_EQ(::stat(api->token_file.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(api->token_line(), "[api] API token file: " + api->token_file.string());
    api->server->stop();
  }
  // The files of the first part go away here, so the check below can tell that a given token
  // writes no shared file.
  std::filesystem::remove_all(dir);
  opts.env_token = " abc ";
  auto api = server::http::start_api(core, 0, opts);
  ASSERT_TRUE(api);
  // The spaces around the given token are trimmed, so callers must send "abc".
  EXPECT_EQ(api->token, "abc");
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "api-token"));
  EXPECT_EQ(api->token_line(), "[api] API token: from $TARNWICK_API_TOKEN");
  // A port in use: the system's bind error.
  auto again = server::http::start_api(core, api->port, opts);
  // The first API still holds the port, so it must not be stopped before this second start has
  // failed.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().mentions("Address already in use")) << again.error().one_line();
  api->server->stop();
}

}  // namespace
}  // namespace tarnwick
