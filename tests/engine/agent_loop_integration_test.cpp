// The agent loop against the fake model server, with a real store, real
// tools on a temp folder and the run path over the local API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/core_log.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/agent_loop.h"
#include "engine/http_api.h"
#include "engine/provider_failures.h"
#include "engine/reply_repair.h"
#include "engine/reply_stream.h"
#include "engine/run.h"
#include "platform/fs.h"
#include "provider/provider.h"
#include "support/curl_test_client.h"
#include "tools/catalogue.h"
#include "support/fake_llm.h"
#include "util/utf8.h"
#include "test_core.h"

namespace tarnwick::server::agent_loop {
namespace {

namespace fs = std::filesystem;
namespace fl = fake_llm;
using namespace std::chrono_literals;

// Runs whole turns of the agent loop against a scripted model server and checks what is left
// behind: the stored messages, the events on the bus and the requests the server saw. SetUp starts
// the server, a test then calls make_core, which needs the server's address, adds its rules and
// calls turn(), which stores a prompt and runs the loop. events() gathers the bus into seen_, and
// notes() and shown() are built from it. Later parts put a relay before the server to lose the
// connection, or damage the stream itself.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-loop-{}-{}", ::getpid(), counter++);
    // Process ids come round again, so a folder left by an earlier run could have this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    // The log's path source is global, so it takes a copy of the path rather than a reference to
    // the fixture, and TearDown clears it.
    corelog::set_path_source([d = dir_] { return d / "core.log"; });
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override {
    // The API goes first because its runs use the core and the model server; the folder goes last,
    // when nothing should write to it any more.
    if (api_.server) api_.server->stop();
    llm_.stop();
    corelog::set_path_source({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Builds the core; `tweak` changes the configuration first.
  void make_core(const std::function<void(Config&)>& tweak = {}) {
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_.base_url() + "/v1";
    cfg.provider.model = "fake-model";
    if (tweak) tweak(cfg);
    // Without retries inside the provider, each attempt of the loop is one HTTP request, so the
    // request counts in the tests are counts of the loop's own decisions.
    auto made = ::testsupport::make_core(cfg, dir_ / "data", dir_ / "ws", cfg.provider.base_url,
                                         [](provider::Provider& p) { p.max_retries = 0; });
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    core_->timings.reply_retry_pause = 5ms;
    core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
    // Subscribed before a turn can start, so that no event of it is missed. Each test must call
    // make_core() before events(), notes() or shown(), which read through this receiver.
    rx_.emplace(core_->events.subscribe());
    auto s = db::create_session(core_->db, "t");
    ASSERT_TRUE(s) << s.error().one_line();
    sid_ = s->id;
  }
  TurnOutcome turn(TurnOptions opts = {}, const std::string& prompt = "do it") {
    // An empty prompt stores nothing and runs the turn on the history as it stands.
    if (!prompt.empty()) {
      EXPECT_TRUE(save_message(*core_, sid_, "user", {db::Part::text(prompt)}));
    }
    // The words "test agent" are also what a rule can match to tell the loop's own requests from
    // those for a summary.
    if (opts.system_prompt.empty()) opts.system_prompt = "You are a test agent.";
    return agent_loop(*core_, sid_, opts, abort_);
  }
  std::vector<db::Message> messages() {
    auto m = db::load_messages(core_->db, sid_);
    EXPECT_TRUE(m);
    return m ? *m : std::vector<db::Message>{};
  }
  // Every event received so far.
  std::vector<ServerEvent> events() {
    // Reading takes events off the receiver, so they are kept in seen_ and each call returns the
    // full list since make_core(). There is no lock: tests that poll from a second thread join it
    // before the main thread reads.
    for (;;) {
      auto r = rx_->try_recv();
      if (!r.ok()) break;
      seen_.push_back(*r.item);
    }
    return seen_;
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (auto* n = e.get<ev::Note>()) out.push_back(n->text);
    }
    return out;
  }
  std::string shown() {
    std::string out;
    for (const auto& e : events()) {
      if (auto* d = e.get<ev::AssistantDelta>()) out += d->text;
    }
    return out;
  }
  static std::string text_of(const db::Message& m) {
    std::string out;
    for (const auto& p : m.parts) {
      if (auto* t = std::get_if<db::Part::Text>(&p.value)) out += t->text;
    }
    return out;
  }
  std::vector<fl::RequestRecord> chat_requests() { return llm_.requests_to(fl::Endpoint::chat_completions); }

  fs::path dir_;
  fl::FakeLlm llm_;
  std::shared_ptr<CoreState> core_;
  std::optional<util::BroadcastReceiver<ServerEvent>> rx_;
  std::vector<ServerEvent> seen_;
  std::string sid_;
  util::AbortFlag abort_;
  http::Api api_;
};

// The index starts at 0 and runs on over the server's whole life, so a second turn in the same
// test continues where the first stopped.
fl::Rule at(std::size_t index, fl::Response r) { return {.match = {.request_index = index}, .response = std::move(r)}; }

// The one test here that starts its run through the HTTP API instead of turn(). The model's four
// replies are fixed, but the tools really run: the edit changes app.txt and the shell script then
// reads the changed file.
TEST_F(LoopTest, ScriptedTaskOverTheApiReadsEditsTestsAndStoresEverything) {
  make_core();
  const fs::path ws = dir_ / "ws";
  std::ofstream(ws / "app.txt") << "result = wrong\n";
  std::ofstream(ws / "test.sh") << "grep -q right app.txt && echo PASS || echo FAIL\n";
  llm_.add_rule(at(0, fl::tool_response("read", R"({"path":"app.txt"})")));
  llm_.add_rule(at(1, fl::tool_response("edit", R"({"path":"app.txt","old_str":"wrong","new_str":"right"})", 3)));
  llm_.add_rule(at(2, fl::tool_response("bash", R"({"command":"sh test.sh"})")));
  // The 4 splits the text into four pieces, which is the number of deltas expected below.
  llm_.add_rule(at(3, fl::text_response("Fixed: the test prints PASS.", 4)));

  http::ApiOptions o;
  o.env_token = "tok";
  // Port 0 lets the system choose a free port; the real one comes back in api_.port.
  auto api = http::start_api(core_, 0, o);
  ASSERT_TRUE(api) << api.error().one_line();
  api_ = std::move(*api);
  fl::curl_test::CurlClient c;
  fl::curl_test::FetchOptions req;
  req.method = "POST";
  req.body = R"({"content":"make the test pass"})";
  req.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  auto r = c.request(fmt::format("http://127.0.0.1:{}/api/sessions/{}/prompt", api_.port, sid_), req);
  // 202 means accepted, not finished, which is why the end of the run is waited for on the event
  // bus.
  ASSERT_EQ(r.status, 202) << r.body;

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const ev::RunFinished* finished = nullptr;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : events())
      if (auto* f = e.get<ev::RunFinished>()) finished = f;
    if (!finished) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(finished) << "no run_finished";
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  EXPECT_EQ(platform::read_file(ws / "app.txt").value_or(""), "result = right\n");

  // Events: tool progress for each call, then the streamed answer, then the end.
  std::vector<std::string> kinds;
  for (const auto& e : events()) {
    if (e.get<ev::ToolStarted>() || e.get<ev::ToolFinished>() || e.get<ev::RunFinished>())
      kinds.push_back(std::string(e.type()));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_started", "tool_finished", "tool_started", "tool_finished",
                                             "tool_started", "tool_finished", "run_finished"}));
  std::size_t deltas = 0;
  for (const auto& e : events()) deltas += e.get<ev::AssistantDelta>() ? 1 : 0;
  EXPECT_EQ(deltas, 4u);
  EXPECT_EQ(shown(), "Fixed: the test prints PASS.");
  // Each model call's usage was booked for the session.
  std::size_t usage_events = 0;
  for (const auto& e : events()) {
    if (auto* u = e.get<ev::Usage>(); u && u->session_id == sid_) ++usage_events;
  }
  EXPECT_EQ(usage_events, 4u);

  const auto msgs = messages();
  std::vector<std::string> roles;
  for (const auto& m : msgs) roles.push_back(m.role);
  // One prompt, three pairs of call and result, and the final answer: 1 + 3 * 2 + 1 = 8 messages.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "assistant", "tool",
                                             "assistant"}));
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(text_of(msgs[0]), "make the test pass");
  // Index 6 is the third tool result, that of the shell script.
  const auto* bash_result = std::get_if<db::Part::ToolResult>(&msgs[6].parts.at(0).value);
  ASSERT_TRUE(bash_result);
  EXPECT_NE(bash_result->output.find("PASS"), std::string::npos) << bash_result->output;
  EXPECT_FALSE(bash_result->is_error);
  EXPECT_EQ(text_of(msgs[7]), "Fixed: the test prints PASS.");
  // Every request after the first carries the history it grew from.
  ASSERT_EQ(chat_requests().size(), 4u);
  // The fourth request holds the results of the three calls before it.
  EXPECT_EQ(chat_requests()[3].tool_results(), 3u);
  // One cache-log line per model call; the second request only grew.
  const std::string cache_log = platform::read_file(core_->data_dir / "cache.log").value_or("");
  EXPECT_NE(cache_log.find("first request"), std::string::npos) << cache_log;
  EXPECT_NE(cache_log.find("same start"), std::string::npos) << cache_log;
}

TEST_F(LoopTest, AModelThatAlwaysCallsAToolStopsAtTheStepLimit) {
  make_core();
  std::ofstream(dir_ / "ws" / "a.txt") << "a\n";
  // The server would go on for 1000 steps, so it is the loop's limit of 40 that ends the turn.
  llm_.set_default_reply({.steps = 1000, .tool = "read", .arguments = R"({"path":"a.txt"})"});
  auto out = turn();
  ASSERT_TRUE(out.text());
  // Checked against the function and then against the written-out text, so a change of the wording
  // shows up even though both sides of the first check would change together.
  EXPECT_EQ(*out.text(), step_limit_text(40));
  EXPECT_EQ(*out.text(),
            "stopped after 40 steps (agent.max_steps) — the task may be unfinished. Send a message to continue, or "
            "raise agent.max_steps in the config.");
  EXPECT_EQ(chat_requests().size(), 40u);
  EXPECT_EQ(notes().back(), *out.text());
  // The third identical call in a row was answered by the loop guard.
  const auto msgs = messages();
  // After the prompt at 0 come pairs of call and result, so results sit at 2, 4 and 6, and index 6
  // answers the third call.
  const auto* third = std::get_if<db::Part::ToolResult>(&msgs.at(6).parts.at(0).value);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->output.starts_with("loop guard: you asked for `read`")) << third->output;
}

TEST_F(LoopTest, AbortBeforeTheFirstStepCallsNoModel) {
  make_core();
  // The flag is raised before the turn begins, so the loop has to look at it ahead of its first
  // request, not just while a reply is streaming.
  abort_.abort();
  auto out = turn();
  EXPECT_TRUE(out.is_aborted());
  EXPECT_EQ(*outcome_text(out), "aborted");
  EXPECT_EQ(chat_requests().size(), 0u);
}

TEST_F(LoopTest, TimeoutAfterPartOfTheReplyRetractsItAndAsksAgain) {
  make_core();
  // The short idle limit turns the stalled stream into a timeout after 300 ms.
  core_->provider->with([](provider::Provider& p) { p.stream_idle_limit = 300ms; });
  // 200 characters, two bytes each, then the stream stalls.
  std::string partial;
  for (int i = 0; i < 200; ++i) partial += "é";
  fl::Response broken = fl::text_response(partial + partial, 40);
  // The limit counts bytes of the stream, JSON around the text included, so how much text gets
  // through is not known here. The test therefore compares with what was shown and not with a
  // fixed number.
  broken.stall_after_bytes = 4000;
  llm_.add_rule(at(0, broken));
  llm_.add_rule(at(1, fl::text_response("Recovered.")));
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "Recovered.");

  std::string shown_before;
  std::optional<std::uint64_t> retracted;
  for (const auto& e : events()) {
    // Text that arrives after the retraction belongs to the second reply and must not be counted.
    if (auto* d = e.get<ev::AssistantDelta>(); d && !retracted) shown_before += d->text;
    if (auto* r = e.get<ev::ReplyRetracted>()) retracted = r->chars;
  }
  ASSERT_TRUE(retracted);
  EXPECT_GT(*retracted, 0u);
  EXPECT_EQ(*retracted, util::utf8::count(shown_before));  // code points, not bytes
  // Each "é" is one code point in two bytes: 10 shown characters would be retracted as 10 while
  // size() says 20. A count in bytes would fail here.
  EXPECT_LT(*retracted, shown_before.size());
  bool noted = false;
  for (const auto& n : notes())
    noted |= n.starts_with("the model's reply broke off (") && n.ends_with("; asking again (1/3)");
  EXPECT_TRUE(noted);
  EXPECT_EQ(chat_requests().size(), 2u);
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);  // the broken part was not kept
  EXPECT_EQ(text_of(msgs[1]), "Recovered.");
}

TEST_F(LoopTest, UnauthorizedBreakKeepsThePartialReply) {
  make_core();
  fl::Response broken = fl::text_response(std::string(200, 'x'), 4);
  // The error comes inside a stream that began well. Unlike the timeout above, this one is not
  // asked again: there is one request, and the text received so far is stored with a remark at its
  // end.
  broken.stream_error = json{{"message", "Unauthorized: key revoked"}, {"type", "auth"}};
  llm_.add_rule(at(0, broken));
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(chat_requests().size(), 1u);
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(text_of(msgs[1]), std::string(200, 'x') +
                                  "\n\n[reply broke off: the connection dropped mid-reply; the part that arrived is kept]");
  const auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(),
                      "the connection broke off 1 time(s) — keeping the part of the reply that arrived"),
            n.end());
}

TEST_F(LoopTest, FourErrorRepliesEndTheTurn) {
  make_core();
  // The error arrives as ordinary reply text with a good HTTP status, so it has to be recognised
  // by its content.
  llm_.add_rule({.response = fl::text_response("[Error: HTTP 502: upstream down]"), .times = fl::Rule::forever});
  auto out = turn();
  ASSERT_TRUE(out.error());
  EXPECT_EQ(out.error()->one_line(), "the provider kept answering with an error: [Error: HTTP 502: upstream down]");
  // One first request and three repeats, matching the notes (1/3) to (3/3).
  EXPECT_EQ(chat_requests().size(), 4u);
  std::vector<std::string> asks;
  for (const auto& n : notes())
    if (n.starts_with("the provider sent an error")) asks.push_back(n);
  EXPECT_EQ(asks, (std::vector<std::string>{
                      "the provider sent an error instead of a reply — asking again (1/3)",
                      "the provider sent an error instead of a reply — asking again (2/3)",
                      "the provider sent an error instead of a reply — asking again (3/3)"}));
  EXPECT_EQ(messages().size(), 1u);  // error replies are not stored
}

TEST_F(LoopTest, ServerErrorSwitchesToTheNextFallbackModel) {
  // The blank entry must be passed over, so the model after m1 is m2 and no request goes out with
  // an empty model name.
  make_core([](Config& c) { c.provider.fallback_models = {"m1", " ", "m2"}; });
  llm_.add_rule({.match = {.model = "m1"}, .response = fl::status_response(500), .times = fl::Rule::forever});
  llm_.add_rule({.match = {.model = "m2"}, .response = fl::text_response("from m2")});
  TurnOptions opts;
  opts.model = "m1";
  auto out = turn(opts);
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "from m2");
  const auto reqs = chat_requests();
  // One request for each model: after the 500, m1 is not asked again although its rule would
  // answer for ever.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model(), "m1");
  EXPECT_EQ(reqs[1].model(), "m2");
  bool noted = false;
  for (const auto& n : notes())
    noted |= n.starts_with("m1 failed (") && n.ends_with("). Switching to m2 for the rest of this run (provider.fallback_models).");
  EXPECT_TRUE(noted);
}

TEST_F(LoopTest, KeyErrorSkipsFallbackModelsForTheFallbackProvider) {
  fl::FakeLlm backup;
  ASSERT_TRUE(backup.start());
  backup.add_rule({.response = fl::text_response("from backup")});
  make_core([&](Config& c) {
    // m2 would be asked at the same provider with the key that was just refused, so the turn goes
    // straight to the other provider.
    c.provider.fallback_models = {"m2"};
    // The entry holds address, model and key in this order; the backup's request below is checked
    // for the last two.
    c.provider.fallback = {{backup.base_url() + "/v1", "fb-model", "k2"}};
  });
  llm_.add_rule({.response = fl::status_response(401), .times = fl::Rule::forever});
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "from backup");
  ASSERT_EQ(chat_requests().size(), 1u);
  EXPECT_EQ(chat_requests()[0].model(), "fake-model");
  const auto b = backup.requests_to(fl::Endpoint::chat_completions);
  // The backup counts its own requests, so this one is not part of the main server's count.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].model(), "fb-model");
  EXPECT_EQ(b[0].header("authorization"), "Bearer k2");
  bool noted = false;
  for (const auto& n : notes())
    noted |= n.ends_with(fmt::format("Switching to fb-model at 127.0.0.1:{} for the rest of this run (provider.fallback).",
                                     backup.port()));
  EXPECT_TRUE(noted) << ::testing::PrintToString(notes());
  backup.stop();
}

// Twelve stored messages, old enough to be summarized.
void seed_history(LoopTest* t, CoreState& core, const std::string& sid) {
  // Each message is a little over 200 characters, some 2,500 in all, which is far more than the
  // 200-token window that several tests set. An ASSERT here leaves just this helper, not the
  // calling test.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(save_message(core, sid, "user", {db::Part::text(fmt::format("question {} {}", i, std::string(200, 'q')))}));
    ASSERT_TRUE(save_message(core, sid, "assistant", {db::Part::text(fmt::format("answer {} {}", i, std::string(200, 'a')))}));
  }
  (void)t;
}

TEST_F(LoopTest, OverflowErrorCompactsOnceAndRetries) {
  make_core();
  seed_history(this, *core_, sid_);
  // Summary requests are told apart by their system prompt, so this rule cannot take the turn's
  // own request. The overflow answers request 0, and once both rules are used the server's default
  // reply "Done." ends the turn.
  llm_.add_rule({.match = {.system = "context-compression"}, .response = fl::text_response("the summary")});
  fl::Response overflow = fl::status_response(400, R"({"error":{"message":"maximum context length is 10 tokens"}})");
  llm_.add_rule(at(0, overflow));
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "Done.");
  const auto n = notes();
  // The note appears once, so the loop compacts a single time for the overflow and does not go
  // round in circles.
  EXPECT_EQ(std::count(n.begin(), n.end(), std::string(kOverflowNote)), 1);
  const auto msgs = messages();
  std::size_t summaries = 0;
  for (const auto& m : msgs) summaries += text_of(m).starts_with("[context compacted]") ? 1 : 0;
  EXPECT_EQ(summaries, 1u);
}

TEST_F(LoopTest, AutomaticCompactionWritesOneSummaryAtTheOldestTime) {
  make_core([](Config& c) { c.agent.context_tokens = 200; });
  seed_history(this, *core_, sid_);
  // Read before the turn, because compaction replaces the old messages.
  const std::int64_t oldest = messages().front().created_at;
  llm_.add_rule({.match = {.system = "context-compression"}, .response = fl::text_response("the summary"),
                 .times = fl::Rule::forever});
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  const auto msgs = messages();
  std::vector<const db::Message*> summaries;
  for (const auto& m : msgs)
    if (text_of(m).starts_with("[context compacted]")) summaries.push_back(&m);
  ASSERT_EQ(summaries.size(), 1u);
  // The summary takes the time of the oldest message, so it stands at the start of the history it
  // sums up and not after the messages that were kept.
  EXPECT_EQ(summaries[0]->created_at, oldest);
  bool noted = false;
  for (const auto& n : notes())
    noted |= n.starts_with("context is ~") && n.find(" of 200 tokens: compacted ") != std::string::npos &&
             n.ends_with(" older message(s) into a summary");
  EXPECT_TRUE(noted);
}

TEST_F(LoopTest, ASummaryCutByTheLengthLimitChangesNothing) {
  make_core([](Config& c) { c.agent.context_tokens = 200; });
  seed_history(this, *core_, sid_);
  fl::Response cut = fl::text_response("half a summ");
  // The summary ends for lack of output tokens, so it is incomplete; putting it in place of the
  // history would lose what it had not reached.
  cut.reply.finish_reason = "length";
  llm_.add_rule({.match = {.system = "context-compression"}, .response = cut, .times = fl::Rule::forever});
  // An error reply is not stored, so the next step sees the same history.
  llm_.add_rule({.match = {.system = "test agent"}, .response = fl::text_response("[Error: HTTP 503: busy]")});
  const auto before = messages();
  // No prompt is added, so the history before the turn can be compared directly with the one after
  // it.
  auto out = turn({}, "");
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  auto after = messages();
  ASSERT_GE(after.size(), before.size());
  // The turn may add its answer at the end; just the part that was there before has to be
  // unchanged.
  after.resize(before.size());
  EXPECT_EQ(after, before);
  std::size_t skipped = 0;
  for (const auto& n : notes()) skipped += n.find("automatic compaction skipped") != std::string::npos ? 1 : 0;
  EXPECT_EQ(skipped, 1u);  // not tried again while the history stays the same
  std::size_t summaries_asked = 0;
  for (const auto& r : chat_requests()) summaries_asked += r.system().find("context-compression") != std::string::npos;
  EXPECT_EQ(summaries_asked, 1u);
  EXPECT_EQ(chat_requests().size(), 3u);  // summary, error reply, answer
}

TEST_F(LoopTest, TextWrittenCallIsHeldBackRunAndStored) {
  make_core();
  std::ofstream(dir_ / "ws" / "a.txt") << "alpha\n";
  // The call is written as text and the reply comes in six pieces, so the tag can be split between
  // two of them. The stream has to keep back what may be the start of a tag until it is sure.
  fl::Response r = fl::text_response("Hello <tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a.txt\"}}</tool_call>", 6);
  llm_.add_rule(at(0, r));
  llm_.add_rule(at(1, fl::text_response("a < b")));
  auto out = turn();
  ASSERT_TRUE(out.text());
  EXPECT_EQ(*out.text(), "a < b");
  // Nothing of the tag was shown, and the "<" of the second answer came through because the text
  // after it cannot be a call.
  EXPECT_EQ(shown(), "Hello a < b");
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 4u);
  // The stored text loses the space before the removed call, while the shown text had "Hello "
  // with it.
  EXPECT_EQ(text_of(msgs[1]), "Hello");
  // The written call is stored as a real call part behind the text, so the history looks the same
  // as for a native call.
  const auto* call = std::get_if<db::Part::ToolCall>(&msgs[1].parts.at(1).value);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "read");
  const auto* result = std::get_if<db::Part::ToolResult>(&msgs[2].parts.at(0).value);
  ASSERT_TRUE(result);
  EXPECT_NE(result->output.find("alpha"), std::string::npos);
}

TEST_F(LoopTest, HeldBackTextBesideNativeCallsIsShown) {
  // A trailing "<" could still grow into a text-written call, so the stream
  // holds it back; the reply's calls are native, and the stored text (with
  // its "<") must also be what was shown.
  make_core();
  std::ofstream(dir_ / "ws" / "a.txt") << "alpha\n";
  fl::Response r;
  r.reply.text = "Reading it <";
  r.reply.tool_calls = {{.id = "r1", .name = "read", .arguments = R"({"path":"a.txt"})"}};
  llm_.add_rule(at(0, r));
  llm_.add_rule(at(1, fl::text_response("Done.")));
  auto out = turn();
  ASSERT_TRUE(out.text());
  EXPECT_EQ(*out.text(), "Done.");
  // shown() joins the deltas of both replies, so the end of the first and the start of the second
  // stand side by side.
  EXPECT_EQ(shown(), "Reading it <Done.");
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(text_of(msgs[1]), "Reading it <");
  const auto* result = std::get_if<db::Part::ToolResult>(&msgs[2].parts.at(0).value);
  ASSERT_TRUE(result);
  EXPECT_NE(result->output.find("alpha"), std::string::npos) << result->output;
}

TEST_F(LoopTest, ALibraryExceptionInAPhaseEndsTheTurnWithAnError) {
  make_core();
  std::ofstream(dir_ / "ws" / "a.txt") << "alpha\n";
  llm_.add_rule(at(0, fl::tool_response("read", R"({"path":"a.txt"})")));
  llm_.add_rule(at(1, fl::text_response("answered in the next turn")));
  int steps = 0;
  core_->turn_step_probe = [&](const std::string&) {
    // The probe runs at each step of a turn. The first step passes and stores its call and result;
    // the second throws inside the loop.
    if (++steps == 2) (void)json(3).get<std::string>();  // nlohmann throws type_error
  };
  std::optional<TurnOutcome> out;
  // The outcome is made inside the macro's own block, and the optional carries it out to the
  // checks below.
  ASSERT_NO_THROW(out.emplace(turn()));
  ASSERT_TRUE(out->is_error());
  EXPECT_EQ(out->error()->one_line(), "[json.exception.type_error.302] type must be string, but is number");
  // The exception came before the second request was sent, which leaves the reply at index 1 for
  // the next turn.
  EXPECT_EQ(chat_requests().size(), 1u);
  // What the first step stored stays stored.
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[2].role, "tool");
  // The session goes on with the next turn.
  core_->turn_step_probe = {};
  auto next = turn({}, "again");
  ASSERT_TRUE(next.text()) << (next.error() ? next.error()->one_line() : "");
  EXPECT_EQ(*next.text(), "answered in the next turn");
}

TEST_F(LoopTest, AnnouncedButNotDoneGetsOneNudge) {
  make_core();
  llm_.add_rule(at(0, fl::text_response("Let me check the file.")));
  llm_.add_rule(at(1, fl::text_response("All done.")));
  auto out = turn();
  ASSERT_TRUE(out.text());
  EXPECT_EQ(*out.text(), "All done.");
  const auto msgs = messages();
  // The prompt, the announcement, the stored nudge in the user role and the final answer.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ(text_of(msgs[2]), kGoAheadText);
  const auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(), "the model said what it will do but did not do it — asking it to go ahead"),
            n.end());
}

TEST_F(LoopTest, CutOffWriteArgumentsAreAnsweredWithoutRunning) {
  make_core();
  fl::Response r;
  // The text up to the cut is 37 characters long: 18 for the path member with its brace and comma,
  // 10 for "content": and 9 for the opened string. The answer below names this number so that the
  // model can judge a smaller piece.
  r.reply.tool_calls = {{.id = "w1", .name = "write", .arguments = R"({"path":"big.txt","content":"line one)"},
                        {.id = "r1", .name = "read", .arguments = R"({"path":"a.txt"})"}};
  r.reply.finish_reason = "length";
  llm_.add_rule(at(0, r));
  auto out = turn();
  ASSERT_TRUE(out.text());
  EXPECT_FALSE(fs::exists(dir_ / "ws" / "big.txt"));
  const auto msgs = messages();
  ASSERT_GE(msgs.size(), 4u);
  const auto* w = std::get_if<db::Part::ToolResult>(&msgs[2].parts.at(0).value);
  const auto* rd = std::get_if<db::Part::ToolResult>(&msgs[3].parts.at(0).value);
  ASSERT_TRUE(w && rd);
  EXPECT_TRUE(w->output.starts_with("not run, nothing was saved: this call's arguments stopped after 37 characters"))
      << w->output;
  EXPECT_TRUE(w->is_error);
  // The read had complete arguments and is still not run: a cut-off reply is refused as a whole,
  // and each call gets its own answer.
  EXPECT_EQ(rd->output,
            "not run: another call in the same reply was cut off by the output token limit. Send it again on its own.");
  const auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(), "the model's reply was cut off by its output token limit"), n.end());
  // The length limit already explains the cut, so the note for cut-off arguments without such a
  // reason must not come as well.
  EXPECT_EQ(std::find(n.begin(), n.end(), "a tool call arrived with cut-off arguments — asking the model for smaller pieces"),
            n.end());
}

TEST_F(LoopTest, PlanModeOffersOnlyTheReadOnlyTools) {
  make_core();
  set_session_mode(*core_, sid_, false);
  auto out = turn();
  ASSERT_TRUE(out.text());
  const auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  // Taken from the request that was really sent, so this covers the whole way to the wire and not
  // just the selection.
  for (const auto& t : reqs[0].body_json->at("tools")) names.push_back(t["function"]["name"]);
  // The five read-only tools, in the catalogue's order.
  std::vector<std::string> want;
  for (const auto& t : tools::builtin_tool_specs()) {
    if (tools::is_read_only_tool(t.function.name)) want.push_back(t.function.name);
  }
  EXPECT_EQ(want.size(), 5u);
  EXPECT_EQ(names, want);
  TurnOptions only;
  // The name that is no tool is dropped without an error.
  only.allowed_tools = std::vector<std::string>{"read", "bash", "no_such_tool"};
  std::vector<std::string> kept;
  for (const auto& t : turn_tools(*core_, sid_, only, true)) kept.push_back(t.function.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"bash", "read"}));  // the catalogue's order, not the list's
  TurnOptions sub;
  // A subagent does not get the session's to-do list or a way to ask the user.
  sub.agent = SubagentIdentity{"a1", sid_, "helper", "task"};
  for (const auto& t : turn_tools(*core_, sid_, sub, true)) {
    EXPECT_NE(t.function.name, "todo");
    EXPECT_NE(t.function.name, "ask_user");
  }
}

}  // namespace
}  // namespace tarnwick::server::agent_loop

namespace tarnwick::server::agent_loop {
namespace {

TEST_F(LoopTest, AbortWhileStreamingStoresTheShownPart) {
  make_core();
  fl::Response slow = fl::text_response("Working on it, step one done. More to come", 4);
  slow.chunk_delay = 5ms;
  slow.stall_after_bytes = 600;  // part of the text, then nothing until the client leaves
  llm_.add_rule(at(0, slow));
  // Waits until some text has been shown, so the abort falls into the middle of the stream. The
  // deadline keeps a failing turn from hanging the test.
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (shown().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    abort_.abort();
  });
  auto out = turn();
  stopper.join();
  EXPECT_TRUE(out.is_aborted());
  const std::string part = shown();
  ASSERT_FALSE(part.empty());
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);
  // The stored text must be the shown text plus the remark; any piece received but not shown, or
  // shown but not stored, would break the equality.
  EXPECT_EQ(text_of(msgs[1]), part + "\n\n[stopped by the user]");
}

TEST_F(LoopTest, TodoBookkeepingWithTextEndsTheTurn) {
  make_core();
  fl::Response r = fl::tool_response("todo", R"({"op":"list"})");
  // Text together with a to-do call counts as the final answer. The call needs no follow-up, so
  // the model is not asked a second time.
  r.reply.text = "Ticked everything off.";
  llm_.add_rule(at(0, r));
  auto out = turn();
  ASSERT_TRUE(out.text());
  EXPECT_EQ(*out.text(), "Ticked everything off.");
  EXPECT_EQ(chat_requests().size(), 1u);
}

TEST_F(LoopTest, AskUserEndsTheTurnWithTheQuestion) {
  make_core();
  llm_.add_rule(at(0, fl::tool_response("ask_user", R"({"question":"Which file?"})")));
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  // The question becomes the turn's own text and the turn ends there; the user's reply would come
  // as the prompt of another turn.
  EXPECT_EQ(*out.text(), "Which file?");
  EXPECT_EQ(chat_requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::server::agent_loop

namespace tarnwick::server::agent_loop {
namespace {

// A TCP relay: forwards the first `connections` connections to `upstream`,
// each on a thread of its own, then closes its listener (or earlier, on
// `stop_accepting`), so later connections to its port are refused.
class CountedRelay {
 public:
  // Port 0 in the zeroed address makes the system choose one, and getsockname reads it back. This
  // is done before the thread starts, so port() needs no lock.
  CountedRelay(std::uint16_t upstream, std::size_t connections) : upstream_(upstream), connections_(connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~CountedRelay() {
    // The acceptor is joined before the relays because it adds to relays_; joining the others
    // first could miss a thread that was just started.
    stop_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Ends the accepting but leaves open connections alone, so a running stream goes quiet instead
  // of breaking off.
  void stop_accepting() { accepting_ = false; }

 private:
  void accept_all() {
    std::size_t accepted = 0;
    while (accepted < connections_ && !stop_ && accepting_) {
      pollfd pfd{listener_, POLLIN, 0};
      // The wait is limited to 20 ms so that both flags are looked at again soon, even when nobody
      // connects.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) break;
      ++accepted;
      relays_.emplace_back([this, client] { relay(client); });
    }
    ::close(listener_);
    // The closed listener is what makes later connections fail. The -1 keeps the destructor from
    // closing a number that may by then belong to something else.
    listener_ = -1;
  }
  // Copies bytes both ways between one client and its own connection to the upstream. If the
  // upstream cannot be reached, the client is simply closed.
  void relay(int client) {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        if (::poll(fds, 2, 20) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2; ++i) {
          // A hang-up or error is handled by the same recv, which then returns 0 or less and ends
          // the relay.
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          // 1 - i is the other side, so bytes from the client go up and bytes from the upstream go
          // down. One side closing, or a send that takes less than was read, ends both directions.
          // MSG_NOSIGNAL turns writing to a closed socket into an error instead of a SIGPIPE that
          // would kill the test program.
          if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
        }
        if (done) break;
      }
    }
    ::close(up);
    ::close(client);
  }
  std::uint16_t upstream_;
  std::size_t connections_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Set by the test's thread and read by the relay's threads, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepting_{true};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor only, until it is joined
};

// A one-connection relay: later connections to its port are refused.
class OneShotRelay : public CountedRelay {
 public:
  explicit OneShotRelay(std::uint16_t upstream) : CountedRelay(upstream, 1) {}
};

TEST_F(LoopTest, LostConnectionEndsTheTurnThroughTheWatch) {
  make_core();
  // The relay takes the model call's connection and then refuses new ones, so the stream stays
  // open while a probe of the same address fails. That is the case the watch has to notice, since
  // the stream alone gives no sign.
  OneShotRelay relay(static_cast<std::uint16_t>(llm_.port()));
  // Short times, so the loss is found long before the idle limit of the stream could end the call.
  core_->timings.netwatch_interval = 20ms;
  core_->timings.netwatch_probe_limit = 500ms;
  core_->provider->with([&](provider::Provider& p) { p.base_url = fmt::format("http://127.0.0.1:{}/v1", relay.port()); });
  fl::Response held = fl::text_response(std::string(400, 'p'), 8);
  held.stall_after_bytes = 300;  // the stream stays open with nothing more
  llm_.add_rule(at(0, held));
  auto out = turn();
  ASSERT_TRUE(out.error());
  EXPECT_EQ(out.error()->one_line(),
            fmt::format("the internet connection was lost (127.0.0.1:{} cannot be reached). The reply was stopped; "
                        "send your message again when you are back online.",
                        relay.port()));
  std::optional<ProviderStatus> status;
  {
    // The status is shared with other threads, so it is copied under its lock and checked
    // afterwards.
    std::lock_guard lk(core_->provider_status_mu);
    status = core_->provider_status;
  }
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->online);
}

// Every model call of a turn is watched, not only the first: the second
// call's stream stalls after the endpoint went away and the watch ends it.
TEST_F(LoopTest, LostConnectionEndsALaterCallOfTheTurnThroughTheWatch) {
  make_core();
  std::ofstream(dir_ / "ws" / "a.txt") << "a\n";
  // No limit by count: the tool step and the probes may connect as often as they need until
  // stop_accepting() is called.
  CountedRelay relay(static_cast<std::uint16_t>(llm_.port()), SIZE_MAX);
  core_->timings.netwatch_interval = 50ms;
  core_->timings.netwatch_probe_limit = 500ms;
  // The endpoint goes away once the second call is under way.
  std::thread closer([&] {
    // The second request has reached the server by now, so its connection is already through the
    // relay and just new ones are refused.
    llm_.wait_for_requests(2, 20s);
    relay.stop_accepting();
  });
  core_->provider->with([&](provider::Provider& p) {
    p.base_url = fmt::format("http://127.0.0.1:{}/v1", relay.port());
    p.stream_idle_limit = std::chrono::seconds(20);  // a call the watch missed ends with another error
  });
  llm_.add_rule(at(0, fl::tool_response("read", R"({"path":"a.txt"})")));
  fl::Response held = fl::text_response(std::string(400, 'p'), 8);
  held.stall_after_bytes = 300;
  llm_.add_rule(at(1, held));
  auto out = turn();
  closer.join();
  ASSERT_TRUE(out.error());
  EXPECT_EQ(out.error()->one_line(),
            fmt::format("the internet connection was lost (127.0.0.1:{} cannot be reached). The reply was stopped; "
                        "send your message again when you are back online.",
                        relay.port()));
  // Two requests: the lost connection ends the turn and is not answered with a repeat.
  EXPECT_EQ(llm_.requests_to(fl::Endpoint::chat_completions).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::server::agent_loop

namespace tarnwick::server::agent_loop {
namespace {

// Odd replies a real endpoint sends: each must end the turn cleanly or go on,
// never crash, and never lose what was stored.
fl::Response sse(std::vector<std::string> events) {
  // Wraps each string as one server-sent event, ended by a blank line, and closes the stream with
  // [DONE]. The strings are not checked, so a test can send any content it likes.
  std::vector<fl::RawChunk> chunks;
  for (auto& e : events) chunks.push_back({.bytes = "data: " + e + "\n\n"});
  chunks.push_back({.bytes = "data: [DONE]\n\n"});
  fl::Response r = fl::raw_response(std::move(chunks));
  r.content_type = "text/event-stream";
  return r;
}

TEST_F(LoopTest, NudgesAreStoredAndAThirdIsNeverSent) {
  make_core();
  // The apostrophe is the typographic one, so recognising the phrase must not depend on the plain
  // ASCII sign.
  llm_.add_rule(at(0, fl::text_response("I can\u2019t see your local files, please paste them")));
  llm_.add_rule(at(1, fl::text_response("Let me check the file.")));
  // This is an announcement like the one before it and would get a nudge too, but two have been
  // sent, so it is taken as the answer.
  llm_.add_rule(at(2, fl::text_response("Let me look again.")));
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "Let me look again.");  // the counter is spent
  auto msgs = messages();
  // The prompt, then three replies with a stored nudge after each of the first two: 1 + 3 + 2 = 6.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ(text_of(msgs[2]), files_reminder_text(dir_ / "ws"));
  EXPECT_EQ(text_of(msgs[2]), fmt::format("[app] You can see the files: you have tools (list, glob, grep, read) that "
                                          "work in the project folder {}. Do not ask the user to paste or upload "
                                          "anything. Use the tools now to do what was asked.",
                                          (dir_ / "ws").string()));
  EXPECT_EQ(text_of(msgs[4]), kGoAheadText);
  EXPECT_EQ(chat_requests().size(), 3u);

  // A new turn has its own counter: a cut-off answer asks to continue.
  fl::Response cut = fl::text_response("Half an ans");
  cut.reply.finish_reason = "length";
  // The indices go on from the first turn, which used 0 to 2.
  llm_.add_rule(at(3, cut));
  llm_.add_rule(at(4, fl::text_response("wer.")));
  out = turn({}, "more");
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "wer.");
  msgs = messages();
  // The six from before, then the new prompt, the cut-off part, the request to continue and its
  // answer.
  ASSERT_EQ(msgs.size(), 10u);
  // The first half is stored with a remark and stays a message of its own; the turn's text is just
  // the second half, "wer.".
  EXPECT_EQ(text_of(msgs[7]), "Half an ans\n\n[reply cut off: the model reached its output token limit]");
  EXPECT_EQ(text_of(msgs[8]), kContinueText);
  const auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(), "the reply hit its output limit mid-way — asking the model to continue"),
            n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "the model said it cannot see the files — reminding it that it has tools"),
            n.end());
}

TEST_F(LoopTest, OddRepliesNeverEndTheTurnOrLoseAMessage) {
  make_core();
  std::ofstream(dir_ / "ws" / "a.txt") << "alpha\n";
  const std::string done = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
  // The name member is put in as raw text so that it can be left out altogether. The arguments are
  // written as a JSON string holding JSON, as the protocol has it, so broken arguments still
  // travel in a sound event.
  auto call = [](std::string id, std::string name_member, std::string args) {
    return fmt::format(R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,"id":"{}","type":"function","function":{{{}"arguments":{}}}}}]}}}}]}})",
                       id, name_member, util::json::dump(json(args)));
  };
  llm_.add_rule(at(0, sse({call("c1", R"("name":"read",)", "[1,2]"), done})));           // not an object
  // The extra closing brace makes the arguments unreadable although the event around them is good.
  llm_.add_rule(at(1, sse({call("c2", R"("name":"read",)", R"({"path": "a.txt"}})"), done})));  // not JSON
  llm_.add_rule(at(2, sse({call("c3", "", "{}"), done})));                               // no name
  // An unknown finish reason counts as a normal end and the text is kept.
  llm_.add_rule(at(3, sse({R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"weird"}]})"})));
  auto out = turn();
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "ok");
  auto msgs = messages();
  std::vector<std::string> roles;
  for (const auto& m : msgs) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "assistant", "tool",
                                             "assistant"}));
  ASSERT_EQ(msgs.size(), 8u);
  // Results sit at 2, 4 and 6. Each bad call has an answer that says what was wrong, which keeps
  // call and result paired in the history and lets the model try again.
  for (std::size_t i : {2u, 4u, 6u}) {
    const auto* r = std::get_if<db::Part::ToolResult>(&msgs[i].parts.at(0).value);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error) << r->output;
    EXPECT_FALSE(r->output.empty());
  }
  // Index 4 answers the second reply, the one whose arguments were not JSON.
  EXPECT_TRUE(std::get<db::Part::ToolResult>(msgs[4].parts[0].value).output.starts_with("not run, nothing was saved"));
  EXPECT_EQ(chat_requests().size(), 4u);

  // A chunk without choices and then the end: an empty answer, nothing stored.
  llm_.add_rule(at(4, sse({R"({"choices":[]})"})));
  out = turn({}, "again");
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "");
  // Just the prompt "again" was added: 8 + 1 = 9. An assistant message without content is not
  // stored.
  EXPECT_EQ(messages().size(), msgs.size() + 1);
}

}  // namespace
}  // namespace tarnwick::server::agent_loop

namespace tarnwick::server::agent_loop {
namespace {

TEST_F(LoopTest, AbortDuringAToolEndsTheTurnAndStoresTheResult) {
  make_core();
  llm_.add_rule(at(0, fl::tool_response("bash", R"({"command":"sleep 30"})")));
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool started = false;
    // The abort must come after the tool has begun, or the turn would end before there is a call
    // to answer.
    while (!started && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : events()) started |= e.get<ev::ToolStarted>() != nullptr;
      if (!started) std::this_thread::sleep_for(5ms);
    }
    // Gives the shell a moment to be really asleep after the start was reported.
    std::this_thread::sleep_for(50ms);
    abort_.abort();
  });
  const auto t0 = std::chrono::steady_clock::now();
  TurnOptions opts;
  // The other thread waits for ToolStarted, one of the progress events this asks for.
  opts.progress_events = true;
  auto out = turn(opts);
  stopper.join();
  EXPECT_TRUE(out.is_aborted()) << (out.error() ? out.error()->one_line() : "");
  // The limit lies below the command's 30 seconds but above the 20 the other thread may wait, so
  // passing means that the running command was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);  // not the whole sleep
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 3u);  // user, the call, its result: every call keeps one answer
  EXPECT_EQ(msgs[2].role, "tool");
  EXPECT_EQ(chat_requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::server::agent_loop

namespace tarnwick::server::agent_loop {
namespace {

TEST_F(LoopTest, AbortDuringAutomaticCompactionIsNotAFailedCompaction) {
  make_core([](Config& c) { c.agent.context_tokens = 200; });
  seed_history(this, *core_, sid_);
  fl::Response slow = fl::text_response("the summary");
  // Not even the response head arrives, so the summary request is still waiting when the abort
  // comes.
  slow.head_delay = 30s;  // ends when the client leaves
  llm_.add_rule({.match = {.system = "context-compression"}, .response = slow});
  std::thread stopper([&] {
    (void)llm_.wait_for_requests(1, 20s);
    // The server has seen one request, and with this history that is the one for the summary, so
    // the abort hits the compaction itself.
    abort_.abort();
  });
  auto out = turn();
  stopper.join();
  EXPECT_TRUE(out.is_aborted()) << (out.error() ? out.error()->one_line() : "");
  // The note is meant for a summary that failed; one stopped by the user must not be told as such.
  for (const auto& n : notes()) EXPECT_EQ(n.find("automatic compaction skipped"), std::string::npos) << n;
  EXPECT_EQ(chat_requests().size(), 1u);  // only the summary was asked for
}

}  // namespace
}  // namespace tarnwick::server::agent_loop

namespace tarnwick::server::agent_loop {
namespace {

// A reply whose tool-call stream loses one line is asked again, so the call
// that runs is the one the model sent whole: without that, the pieces around
// the lost one ("{\"command\":\"ec" and "step 3\"}") parse into `ecstep 3`.
class LostCallLineTest : public LoopTest {
 protected:
  // `lines`: the first reply's data, one event each, the third one cut short.
  void check(ApiKind api, fl::Endpoint endpoint, const std::vector<std::string>& lines) {
    // The same check serves both protocols, so the tests choose the API kind here and give the
    // endpoint whose requests are counted.
    make_core([&](Config& cfg) { cfg.provider.api = api; });
    std::vector<fl::RawChunk> chunks;
    for (const auto& l : lines) chunks.push_back({.bytes = "data: " + l + "\n\n"});
    // The reply is sent as raw bytes because the ready-made replies produce whole events, and the
    // point here is one that is cut.
    fl::Response first = fl::raw_response(std::move(chunks));
    first.content_type = "text/event-stream";
    llm_.add_rule(at(0, std::move(first)));
    // The repeat sends the same command in one sound reply, its arguments again split into pieces.
    llm_.add_rule(at(1, fl::tool_response("bash", R"({"command":"echo step 3"})", 3)));
    llm_.add_rule(at(2, fl::text_response("Done.")));

    auto out = turn();
    ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
    EXPECT_EQ(*out.text(), "Done.");
    // The broken reply, its repeat, and the answer after the tool has run.
    EXPECT_EQ(llm_.requests_to(endpoint).size(), 3u);

    // The broken reply left nothing behind; the one call stored and run is
    // the whole one.
    std::vector<std::pair<std::string, std::string>> calls;  // id, command
    std::map<std::string, std::string> results;              // id, output
    for (const auto& m : messages()) {
      for (const auto& p : m.parts) {
        if (const auto* c = std::get_if<db::Part::ToolCall>(&p.value))
          calls.push_back({c->id, c->input.value("command", std::string("?"))});
        if (const auto* r = std::get_if<db::Part::ToolResult>(&p.value)) results[r->tool_id] = r->output;
      }
    }
    // If the broken reply had been stored too, there would be two calls here.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, "echo step 3");
    ASSERT_EQ(results.size(), 1u);
    // The result is looked up by the id of the stored call, so this also checks that the two
    // belong together.
    const std::string& output = results[calls[0].first];
    EXPECT_NE(output.find("step 3"), std::string::npos) << output;
    EXPECT_EQ(output.find("ecstep"), std::string::npos) << output;
    const auto n = notes();
    EXPECT_NE(std::find(n.begin(), n.end(),
                        "the model's reply broke off (provider stream broken: a data line of a reply that calls a "
                        "tool could not be read); asking again (1/3)"),
              n.end())
        << ::testing::PrintToString(n);
  }
};

TEST_F(LostCallLineTest, ChatCompletions) {
  // Wraps the members of one tool-call piece in a full chunk; the doubled braces are fmt's way of
  // writing single ones.
  auto piece = [](std::string_view members) {
    return fmt::format(R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,{}}}]}}}}]}})", members);
  };
  // The third event stops inside its JSON, which takes the "ho " out of "echo". The list ends with
  // its own [DONE] because check() adds nothing to the given lines.
  check(ApiKind::openai, fl::Endpoint::chat_completions,
        {piece(R"("id":"c1","type":"function","function":{"name":"bash","arguments":""})"),
         piece(R"("function":{"arguments":"{\"command\":\"ec"})"),
         R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ho )",
         piece(R"("function":{"arguments":"step 3\"}"})"),
         R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
}

TEST_F(LostCallLineTest, AnthropicMessages) {
  // partial_json is a string that holds a piece of JSON, so the piece is dumped to get its quotes
  // escaped.
  auto piece = [](std::string_view partial) {
    return fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"input_json_delta","partial_json":{}}}}})",
                       util::json::dump(json(partial)));
  };
  // The cut falls inside the delta's type name, so the event does not even say that it carried
  // arguments. The stream still ends properly with message_stop, so the loss cannot be told from
  // its end.
  check(ApiKind::anthropic, fl::Endpoint::messages,
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})",
         piece(R"({"command":"ec)"), R"({"type":"content_block_delta","index":0,"delta":{"type":"input_js)",
         piece(R"(step 3"})"), R"({"type":"content_block_stop","index":0})",
         R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
         R"({"type":"message_stop"})"});
}

// Every attempt loses a line after a piece that already parses on its own:
// once the retries are spent the text is kept and the call is never run.
TEST_F(LostCallLineTest, SpentRetriesKeepTheTextAndRunNoCall) {
  make_core([](Config& cfg) { cfg.provider.api = ApiKind::openai; });
  // The lost call's command would create this file, so its absence shows that the tool did not
  // run.
  const fs::path marker = dir_ / "ws" / "ran.txt";
  auto piece = [](std::string_view members) {
    return fmt::format(R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,{}}}]}}}}]}})", members);
  };
  // The arguments before the lost line already form {"command":"touch ran.txt"}, which is valid
  // JSON. That they parse is therefore no proof that the call is whole; the lost line would have
  // added more to the command.
  const std::vector<std::string> lines = {
      R"({"choices":[{"index":0,"delta":{"content":"Writing it."}}]})",
      piece(R"("id":"c1","type":"function","function":{"name":"bash","arguments":""})"),
      piece(R"("function":{"arguments":"{\"command\":\"touch ran.txt\"}"})"),
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":" && rm)",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"};
  // One first attempt and three repeats, all broken in the same way, use up the retries.
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<fl::RawChunk> chunks;
    for (const auto& l : lines) chunks.push_back({.bytes = "data: " + l + "\n\n"});
    fl::Response broken = fl::raw_response(std::move(chunks));
    broken.content_type = "text/event-stream";
    llm_.add_rule(at(i, std::move(broken)));
  }
  // Answers a further request, should the loop send one after keeping the text.
  llm_.add_rule(at(4, fl::text_response("Done.")));

  auto out = turn();
  // Whether the turn ends with text or with an error is left open; what is fixed is that no call
  // was run or stored and that the text stayed.
  ASSERT_TRUE(out.text() || out.error());
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& m : messages()) {
    for (const auto& p : m.parts) {
      EXPECT_FALSE(std::holds_alternative<db::Part::ToolCall>(p.value));
      EXPECT_FALSE(std::holds_alternative<db::Part::ToolResult>(p.value));
    }
  }
  bool kept = false;
  for (const auto& m : messages()) {
    for (const auto& p : m.parts) {
      // The text came in a sound event before the damage, so it is kept; starts_with leaves room
      // for a remark added behind it.
      if (const auto* t = std::get_if<db::Part::Text>(&p.value)) kept |= t->text.starts_with("Writing it.");
    }
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
