// The run pipeline over a real store, real tools and the fake model server:
// whole runs from start_run to run_finished, and single stages driven alone.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/todo.h"
#include "engine/http_api.h"
#include "engine/pins.h"
#include "engine/pipeline.h"
#include "engine/run.h"
#include "platform/fs.h"
#include "provider/provider.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/repomap.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "test_core.h"

namespace tarnwick::server::run {
namespace {

using namespace std::chrono_literals;
using fake_llm::Endpoint;

// The last message of a chat request is a tool result.
bool answers_a_tool(const fake_llm::RequestRecord& r) {
  // A body that did not parse as JSON, or one without "messages", counts as no tool answer, so a
  // responder can ask this about whatever request comes in.
  if (!r.body_json || !r.body_json->contains("messages")) return false;
  const auto& ms = (*r.body_json)["messages"];
  // The place at the end is what matters, not that a tool result exists: user, assistant, tool
  // gives true, while user, assistant, tool, assistant, user gives false. A later round of the
  // same session carries old tool results in its history and must still count as a new question.
  return !ms.empty() && ms.back().value("role", "") == "tool";
}

// Shared ground for the whole-run tests and, through StageTest, for the single stages. Events form
// one stream that is read forward: what one wait has taken out is kept in events_ but is not
// matched by a later wait, so waits must come in the order the events are sent.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts first because its address goes into the core's settings below.
    ASSERT_TRUE(llm_.start());
    auto cfg = config::default_config();
    // No test here answers a permission question, so a run that had to ask before a write or an
    // edit would not get on.
    cfg.permissions.defaults["write"] = "allow";
    cfg.permissions.defaults["edit"] = "allow";
    // No decision is made by the runs themselves; the stage tests that need one put it into the
    // state by hand or give it through a hook.
    cfg.decision.enabled = false;
    auto made = ::testsupport::make_core(cfg, tmp_.path() / "data", tmp_.path() / "ws", llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    core_->timings.reply_retry_pause = 10ms;
    // Subscribed before any run can start, so the first note or finish of a run cannot slip by
    // unseen.
    rx_ = core_->events.subscribe();
  }
  void TearDown() override {
    // Let follow-up rounds and runs end before the state goes.
    for (const auto& id : sessions_) (void)core_->runs.wait_gone(id, std::chrono::steady_clock::now() + 20s);
    // The model server goes last: a follow-up round still being waited for above may need its
    // reply to end.
    llm_.stop();
  }

  // Tests that loop over cases call this again on the same core. The hooks often capture a test's
  // locals by reference, so a run must not call one after those locals have gone.
  void install(PipelineHooks hooks = {}) { install_pipeline(core_, std::move(hooks)); }

  // Every session a test makes through here is remembered, and TearDown waits for its runs. With a
  // parent given it is a child session.
  std::string new_session(std::optional<std::string> parent = std::nullopt) {
    auto s = db::create_session(core_->db, "t", parent);
    EXPECT_TRUE(s);
    sessions_.push_back(s->id);
    return s->id;
  }

  // Collects events until `done` holds for one of them; false at the deadline.
  bool wait_event(const std::function<bool(const ServerEvent&)>& done, std::chrono::milliseconds limit = 30s) {
    // One deadline for the whole wait, not one for each event: a steady flow of events that do not
    // match cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = rx_.recv(deadline);
      if (!r.ok()) return false;
      // Stored before it is tested, so the event that ends the wait is itself found by notes() and
      // finishes() right afterwards.
      events_.push_back(*r.item);
      if (done(*r.item)) return true;
    }
  }
  // The finish of another session is collected but does not end the wait. Two runs of one session
  // are not told apart: the first finish with this id ends it.
  bool wait_finished(const std::string& id, std::chrono::milliseconds limit = 30s) {
    return wait_event(
        [&](const ServerEvent& e) {
          auto f = e.get<ev::RunFinished>();
          return f && f->session_id == id;
        },
        limit);
  }
  // Texts in the order they arrived, from all sessions, as far as events have been collected.
  // front() and back() therefore mean the first and the last note seen so far in the test, not
  // those of one run.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (auto n = e.get<ev::Note>()) out.push_back(n->text);
    return out;
  }
  // Counts what has been collected, so to show that no second run finished, a test has to call
  // settle first; after wait_finished alone the list ends at the finish waited for.
  std::vector<ev::RunFinished> finishes() const {
    std::vector<ev::RunFinished> out;
    for (const auto& e : events_)
      if (auto f = e.get<ev::RunFinished>()) out.push_back(*f);
    return out;
  }
  // A failed load marks the test as failed and gives an empty list, so the caller's own size
  // checks fail too instead of reading through an error.
  std::vector<db::Message> messages(const std::string& id) {
    auto m = db::load_messages(core_->db, id);
    EXPECT_TRUE(m);
    return m ? *m : std::vector<db::Message>{};
  }
  // Looks at the first part of each user message and skips one that is not text. The turbo
  // follow-ups are stored as user messages as well, so a request with one follow-up gives two
  // texts.
  std::vector<std::string> user_texts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : messages(id))
      if (m.role == "user" && !m.parts.empty())
        if (auto t = std::get_if<db::Part::Text>(&m.parts[0].value)) out.push_back(t->text);
    return out;
  }
  void add_todo(const std::string& id, const std::string& text) {
    auto r = todo::apply_op(core_->todos, id, todo::TodoOp::add(text));
    ASSERT_EQ(r.kind, todo::TodoResult::Kind::added);
  }
  // Settles: no run of the session left (follow-ups included), and every
  // event sent so far collected.
  void settle(const std::string& id) {
    // The order matters: once no run is left, what remains is events already on their way, and a
    // short wait is enough to gather them.
    EXPECT_TRUE(core_->runs.wait_gone(id, std::chrono::steady_clock::now() + 20s));
    // The predicate matches nothing, so the call collects whatever arrives within 300 ms and then
    // gives false, which ends the loop.
    while (wait_event([](const ServerEvent&) { return false; }, 300ms)) {
    }
  }

  // Runs "change a.txt" (a.txt holds "before") with a snapshot hook that
  // holds the snapshot until the model has had `requests` requests, and then
  // for up to `hold` more until one more request comes, then reads a.txt; the
  // model's rules are added by the caller first. Gives whether the requests
  // came while the snapshot waited, and what it read.
  std::pair<bool, std::string> run_with_snapshot_waiting_for(std::size_t requests,
                                                             std::chrono::milliseconds hold = 0ms) {
    // The stream is a temporary, so the file is closed and its text written out at the end of this
    // statement, before the run starts.
    std::ofstream(core_->workspace / "a.txt") << "before\n";
    // Filled by the hook through references and read after run_finished, when the snapshot's part
    // of the run is over.
    bool seen = false;
    std::string read;
    PipelineHooks hooks;
    hooks.take_snapshot = [&](const std::filesystem::path& root, const std::filesystem::path&,
                              gitsnap::PendingSnapshot*) -> Result<void> {
      // The wait has a limit so that a pipeline which held its request back until the snapshot was
      // done would not hang here: both would wait for each other, and after 10 s `seen` becomes
      // false and the test fails with a clear reason.
      seen = llm_.wait_for_requests(requests, 10s);
      // One request more than expected can come only if the model already got a further result.
      // When the writes wait as they must, this lasts the full `hold`.
      if (hold > 0ms) (void)llm_.wait_for_requests(requests + 1, hold);
      // Read at the very end of the hook, so that a write which slipped in during either wait
      // shows up as "after" instead of "before".
      read = platform::read_file(root / "a.txt").value_or("");
      return {};
    };
    install(std::move(hooks));
    const std::string id = new_session();
    // Counting starts from nothing for this run; the rules the caller added stay in place.
    llm_.clear_requests();
    start_run(core_, id, "change a.txt");
    EXPECT_TRUE(wait_finished(id));
    // The write that was held back has still been carried out: waiting delays a call, it does not
    // drop it.
    EXPECT_EQ(platform::read_file(core_->workspace / "a.txt").value_or(""), "after\n");
    EXPECT_EQ(finishes().size(), 1u);
    if (!finishes().empty()) {
      EXPECT_TRUE(finishes()[0].ok);
    }
    return {seen, read};
  }

  // Declared first and so destroyed last: the data folder and the workspace lie in it, and core_
  // has to let go of them before the folder is removed.
  testsupport::TempDir tmp_;
  fake_llm::Script script_;  // named, so the server is built from a complete value
  fake_llm::FakeLlm llm_{script_};
  // Made in SetUp rather than in the constructor, as it needs the address of the running model
  // server and must be able to fail with an ASSERT.
  std::shared_ptr<CoreState> core_;
  util::BroadcastReceiver<ServerEvent> rx_;
  // Grows for the whole test and is not cleared between the cases of a loop, so a count taken in a
  // later case includes the events of the earlier ones.
  std::vector<ServerEvent> events_;
  // The sessions TearDown has to wait for.
  std::vector<std::string> sessions_;
};

// The one test here that comes in over HTTP; the others call start_run or a stage directly. It
// follows a prompt through the API, the run, the events and the store.
TEST_F(PipelineTest, PromptOverTheApiRunsThroughThePipelineToRunFinished) {
  install();
  llm_.add_rule({.response = fake_llm::text_response("Hello from the pipeline.", 3)});
  server::http::ApiOptions opts;
  // Has to be the same token as in the Authorization header below, or the request would not reach
  // the pipeline.
  opts.env_token = "tok";
  // Port 0 lets the system pick a free one, so tests can run side by side; the real port is read
  // from `api->port`.
  auto api = server::http::start_api(core_, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();
  const std::string id = new_session();
  namespace ct = fake_llm::curl_test;
  ct::CurlClient c;
  ct::FetchOptions o;
  o.method = "POST";
  o.body = R"({"content":"say hello"})";
  o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  const auto r = c.request(fmt::format("http://127.0.0.1:{}/api/sessions/{}/prompt", api->port, id), o);
  // 202 says the prompt was accepted, not that it was answered: the run goes on after the reply,
  // which is why the test then waits for the event.
  EXPECT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(wait_finished(id));
  api->server->stop();
  // The answer comes in pieces; joined in order of arrival they must give the full text with
  // nothing lost or doubled.
  std::string text;
  for (const auto& e : events_)
    if (auto d = e.get<ev::AssistantDelta>(); d && d->session_id == id) text += d->text;
  EXPECT_EQ(text, "Hello from the pipeline.");
  ASSERT_EQ(finishes().size(), 1u);
  EXPECT_TRUE(finishes()[0].ok);
  // A run that went well carries no message, unlike a stopped one, which says "Stopped.".
  EXPECT_EQ(finishes()[0].message, std::nullopt);
  const auto ms = messages(id);
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[0].role, "user");
  EXPECT_EQ(ms.back().role, "assistant");
  // The scratch folder was made for the run and went with it, `.tarnwick` too.
  EXPECT_FALSE(std::filesystem::exists(core_->workspace / ".tarnwick"));
  // The folder being gone is not enough: a holder left in the count would make a later run in this
  // workspace believe it is still in use.
  EXPECT_EQ(scratch_holders(core_->workspace), 0u);
}

// The pre-run snapshot runs beside the round's first model request, and no
// tool call runs before it is done: it sees the tree as the run found it.
TEST_F(PipelineTest, FirstRequestGoesOutBesideTheSnapshotAndToolsWaitForIt) {
  // The replies are given in the order they were added: the first request gets the write call, the
  // one carrying its result gets the closing text.
  llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"a.txt","content":"after\n"})")});
  llm_.add_rule({.response = fake_llm::text_response("Changed it.")});
  // The snapshot is let go by the first request, the very one answered with the write, so the
  // write call comes in while the snapshot may still be reading the tree.
  const auto [request_seen, seen_by_snapshot] = run_with_snapshot_waiting_for(1);
  EXPECT_TRUE(request_seen);
  EXPECT_EQ(seen_by_snapshot, "before\n");
}

// A read-only call runs beside the pre-run snapshot (the snapshot here ends
// only after the model has the read's result); the first call that may
// change the tree still waits for it.
TEST_F(PipelineTest, ReadOnlyCallsRunBesideTheSnapshotAndAWriteWaitsForIt) {
  // Request 1 is answered with the read, request 2 carries the file's text and is answered with
  // the write, request 3 carries the write's result and is answered with the closing text.
  llm_.add_rule({.response = fake_llm::tool_response("read", R"({"path":"a.txt"})")});
  llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"a.txt","content":"after\n"})")});
  llm_.add_rule({.response = fake_llm::text_response("Changed it.")});
  const auto [read_answered, seen_by_snapshot] = run_with_snapshot_waiting_for(2);  // the second carries the read
  EXPECT_TRUE(read_answered);
  EXPECT_EQ(seen_by_snapshot, "before\n");
  const auto sent = llm_.requests_to(Endpoint::chat_completions);
  ASSERT_GE(sent.size(), 2u);
  ASSERT_TRUE(answers_a_tool(sent[1]));
  EXPECT_NE(sent[1].body_json->dump().find("before"), std::string::npos);  // the read saw the tree as found
}

// A write waits for the pre-run snapshot however long it takes: here the
// snapshot is held for 500 ms past the read's result (or until the model is
// asked again), time enough for a write that did not wait to run and for its
// result to reach the model. The snapshot still finds the tree as the run
// found it.
TEST_F(PipelineTest, AWriteWaitsForASlowPreRunSnapshot) {
  llm_.add_rule({.response = fake_llm::tool_response("read", R"({"path":"a.txt"})")});
  llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"a.txt","content":"after\n"})")});
  llm_.add_rule({.response = fake_llm::text_response("Changed it.")});
  // With 2 and 500 ms the snapshot waits for the read's result and then for a third request. A
  // third request needs the write's result, so had the write not waited, the file would hold
  // "after" by the time it is read.
  const auto [read_answered, seen_by_snapshot] = run_with_snapshot_waiting_for(2, 500ms);
  EXPECT_TRUE(read_answered);
  EXPECT_EQ(seen_by_snapshot, "before\n");
}

// The project map of the first prompt favours the files git reports as
// changed, asked for when the run starts: the prompt holds the same map as
// one rendered from the tree afterwards.
TEST_F(PipelineTest, ProjectMapFavoursTheChangedFilesOfTheTreeTheRunFound) {
  const auto ws = core_->workspace;
  std::filesystem::create_directories(ws / "lib");
  std::filesystem::create_directories(ws / "zz" / "deep");
  // Forty names that match the words of the request compete for a small map, so the one deep file
  // would not get in on its own merit.
  for (int i = 0; i < 40; ++i) std::ofstream(ws / "lib" / fmt::format("module_{:02}.c", i)) << "int f(void);\n";
  std::ofstream(ws / "zz" / "deep" / "other.c") << "int g(void);\n";
  // Everything is committed, so git reports no change until the next edit. Name and mail are
  // passed on the command line because the machine running the test may have no git identity, and
  // the commit would fail without one.
  ASSERT_EQ(std::system(("cd '" + ws.string() + "' && git init -q && git add -A && "
                         "git -c user.name=t -c user.email=t@t commit -qm init")
                            .c_str()),
            0);
  // Now this is the one tracked file that differs from the commit.
  std::ofstream(ws / "zz" / "deep" / "other.c") << "int g(int);\n";
  // Set before the run starts. The same 150 is passed to render below; with another number there
  // the two maps could not be compared.
  core_->config.agent.repo_map_tokens = 150;
  install();
  llm_.add_rule({.response = fake_llm::text_response("Looked.")});
  const std::string id = new_session();
  llm_.clear_requests();
  // Kept in a variable because the map depends on the words of the request: the run and the
  // expected map must use the same text.
  const std::string request = "look at the module files";
  start_run(core_, id, request);
  ASSERT_TRUE(wait_finished(id));
  const auto sent = llm_.requests_to(Endpoint::chat_completions);
  ASSERT_FALSE(sent.empty());
  ASSERT_TRUE(sent[0].body_json);
  const std::string prompt = (*sent[0].body_json)["messages"][0].value("content", "");
  // Scanning after the run is fair here, since the model answered with text alone and no tool
  // changed the tree.
  const auto files = repomap::scan(ws, core_->data_dir);
  const std::string expected = repomap::render(files, request, changes::changed_paths_for_map(ws), 150);
  ASSERT_NE(expected, repomap::render(files, request, {}, 150));  // the favoured file makes a difference
  // Trailing white space is cut off, so the comparison does not depend on how the prompt joins the
  // map to what follows it.
  EXPECT_NE(prompt.find(util::utf8::trim_right(expected)), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("zz/deep/other.c"), std::string::npos);
}

// The after-run record read beside the change detection is the one written
// unless a check ran after it (a check may change the tree): then the end
// of the run records afresh.
TEST_F(PipelineTest, AfterRunReadAheadIsWrittenOnlyWhenNoCheckRanSince) {
  // `expected` is the full list of hook calls in order, so a call too many fails a case just as a
  // missing one does.
  struct Case {
    std::string name;
    bool write_a_file;  // files changed, so the verify hook runs
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"an answer", false, {"read", "written ahead"}},
      {"a change that is checked", true, {"read", "check", "recorded afresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hooks may be called from different threads of the run, as the reading happens beside
    // other work.
    std::mutex mu;
    std::vector<std::string> seen;
    const auto note = [&](std::string what) {
      std::lock_guard lk(mu);
      seen.push_back(std::move(what));
    };
    PipelineHooks hooks;
    // Two steps in one hook: the call itself takes the reading, and the function it returns writes
    // it later, if the run still wants it. That function holds references to this pass of the
    // loop, so it must not be called after the pass ends.
    hooks.read_after_run = [&](const std::filesystem::path&, const std::filesystem::path&,
                               const std::optional<gitsnap::TreeReading>&) -> std::function<Result<void>()> {
      note("read");
      return [&]() -> Result<void> {
        note("written ahead");
        return {};
      };
    };
    hooks.record_after_run = [&](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> {
      note("recorded afresh");
      return {};
    };
    // In the second case the check comes between reading and writing, so the function returned
    // above is dropped: "read", "check", "recorded afresh", with no "written ahead".
    hooks.check_and_fix = [&](CoreState&, const CheckInputs&) { note("check"); };
    install(std::move(hooks));
    if (c.write_a_file)
      llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"new.txt","content":"x"})")});
    llm_.add_rule({.response = fake_llm::text_response("Done.")});
    const std::string id = new_session();
    start_run(core_, id, "go on");
    ASSERT_TRUE(wait_finished(id));
    // Needed before `seen` and `mu` go out of scope and before the next case installs its own
    // hooks.
    settle(id);
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, c.expected);
  }
}

// The end of the run removes the scratch folder beside the writing of a
// reading taken ahead (the writer here sees it go), and before a record that
// reads the tree afresh; it has gone when the run has finished.
TEST_F(PipelineTest, ScratchFolderGoesBesideAnEarlyRecordAndBeforeAFreshOne) {
  // Looks at the folder at least once, even with a limit of zero, and gives true as soon as it has
  // gone.
  const auto scratch_gone_within = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(core_->workspace / ".tarnwick")) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "recorded afresh after a check" : "written ahead");
    // Set by the hooks while the run works and read here, hence atomic. All start as false, so a
    // hook that was not called cannot pass for one that saw the folder go.
    std::atomic<bool> gone_for_early{false}, gone_for_fresh{false}, fresh_ran{false};
    PipelineHooks hooks;
    hooks.read_after_run = [&](const std::filesystem::path&, const std::filesystem::path&,
                               const std::optional<gitsnap::TreeReading>&) -> std::function<Result<void>()> {
      return [&]() -> Result<void> {
        // The writer refuses to return until the folder has gone. If the removal waited for the
        // writer, this would run out after 10 s and give false, so a true shows that the two go on
        // side by side.
        gone_for_early = scratch_gone_within(10s);
        return {};
      };
    };
    hooks.record_after_run = [&](const std::filesystem::path& root, const std::filesystem::path&) -> Result<void> {
      fresh_ran = true;
      // No waiting here: a record that reads the tree afresh would take in the scratch folder if
      // it were still there, so it must have gone before the call.
      gone_for_fresh = !std::filesystem::exists(root / ".tarnwick");
      return {};
    };
    // Does nothing, but having run it is enough to make the early reading count as outdated.
    hooks.check_and_fix = [](CoreState&, const CheckInputs&) {};
    install(std::move(hooks));
    if (checked) llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"new.txt","content":"x"})")});
    llm_.add_rule({.response = fake_llm::text_response("Done.")});
    const std::string id = new_session();
    start_run(core_, id, "go on");
    ASSERT_TRUE(wait_finished(id));
    settle(id);
    EXPECT_FALSE(std::filesystem::exists(core_->workspace / ".tarnwick"));
    // The fresh record is made after a check and in no other case, so an early reading is not
    // followed by a second record.
    EXPECT_EQ(fresh_ran.load(), checked);
    if (checked) {
      EXPECT_TRUE(gone_for_fresh);
    } else {
      EXPECT_TRUE(gone_for_early);
    }
  }
}

// Once the turn has stored its answer, the store's write-ahead log is
// copied into the database file beside the end of the run: when the run
// has finished the log is empty, so closing the store at exit has nothing
// left to copy or sync.
TEST_F(PipelineTest, TheStoresLogIsEmptiedBeforeTheRunEnds) {
  install();
  llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"new.txt","content":"x"})")});
  llm_.add_rule({.response = fake_llm::text_response("Done.")});
  const std::string id = new_session();
  start_run(core_, id, "write a file");
  ASSERT_TRUE(wait_finished(id));
  // The log is looked at only when the run is gone, so that nothing the run still had to store can
  // land in it in between.
  ASSERT_TRUE(core_->runs.wait_gone(id, std::chrono::steady_clock::now() + 20s));
  const auto wal = core_->data_dir / "tarnwick.db-wal";
  std::error_code ec;
  // Checked first because file_size of a missing file gives the largest possible number along with
  // an error code, which would read as a full log instead of a missing one.
  ASSERT_TRUE(std::filesystem::exists(wal, ec)) << "the store is open, in WAL mode";
  EXPECT_EQ(std::filesystem::file_size(wal, ec), 0u);
}

// Follows a pin from the sentence in the request to its note, its place in the session and the
// write it stops, then to its end with the next request.
TEST_F(PipelineTest, PinsAreAnnouncedStoredAndEnforced) {
  install();
  std::ofstream(core_->workspace / "config.json") << "{\"a\":1}\n";
  std::ofstream(core_->workspace / "app.js") << "let a = 1;\n";
  // Writes are allowed in the settings, so the pin alone stands between this call and the file.
  llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"config.json","content":"{}"})")});
  llm_.add_rule({.response = fake_llm::text_response("Left the config alone.")});
  const std::string id = new_session();
  start_run(core_, id, "fix app.js but don't touch config.json");
  ASSERT_TRUE(wait_finished(id));
  // The pin is the first thing the user hears of, before any tool has run.
  EXPECT_EQ(notes().front(), "Pinned for this task (checked before every write): no changes to config.json.");
  auto pins = pins::session_pins(*core_, id);
  ASSERT_TRUE(pins);
  // One pin, though the request names two files: app.js is what the work is about and stays open
  // to changes.
  EXPECT_EQ(pins->size(), 1u);
  // The model's "{}" did not get through; the file holds its first text.
  EXPECT_EQ(platform::read_file(core_->workspace / "config.json").value_or(""), "{\"a\":1}\n");

  // The next plain request without pins clears them.
  llm_.add_rule({.response = fake_llm::text_response("ok")});
  start_run(core_, id, "what does app.js do?");
  ASSERT_TRUE(wait_finished(id));
  // Nothing at all is given back when a session has no pins, rather than an empty list.
  EXPECT_FALSE(pins::session_pins(*core_, id));
}

TEST_F(PipelineTest, AbortedRunFinishesStopped) {
  install();
  auto slow = fake_llm::text_response("late");
  // Longer than the 10 s allowed for the finish below, so a finish in time can only come from the
  // abort and not from the late answer.
  slow.head_delay = 20s;
  llm_.add_rule({.response = slow});
  const std::string id = new_session();
  start_run(core_, id, "take your time");
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  // The probe may come first; wait for the chat call itself.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The abort should hit a run that is waiting for the model's answer to the chat call, so it is
  // held back until that call has been seen.
  while (llm_.requests_to(Endpoint::chat_completions).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(abort_run(*core_, id));
  ASSERT_TRUE(wait_finished(id, 10s));
  ASSERT_EQ(finishes().size(), 1u);
  EXPECT_FALSE(finishes()[0].ok);
  // An abort still ends with one run_finished, not ok but with a message, so a client waiting for
  // the end of the run is not left hanging.
  EXPECT_EQ(finishes()[0].message, "Stopped.");
}

TEST_F(PipelineTest, WorkSpecGoesToTheTurnAndAnAnswerSkipsTheFinalCheck) {
  int final_checks = 0, fixes = 0;
  PipelineHooks hooks;
  // Stands in for the model that would write the spec; giving a value is what makes the run add
  // the system message checked below.
  hooks.write_work_spec = [](CoreState&, const std::string&, const std::string&, const std::optional<Decision>&,
                             const util::AbortFlag&) {
    Spec s;
    s.goal = "explain the build";
    s.done_when = {"the answer names the build tool"};
    return std::optional<Spec>(s);
  };
  hooks.final_check = [&](CoreState&, const CheckInputs&) { ++final_checks; };
  hooks.check_and_fix = [&](CoreState&, const CheckInputs&) { ++fixes; };
  install(hooks);
  llm_.add_rule({.response = fake_llm::text_response("It uses CMake.")});
  const std::string id = new_session();
  start_run(core_, id, "how is this built");
  ASSERT_TRUE(wait_finished(id));
  // The spec has a condition for being done, but the run changed no files, so there is nothing to
  // check and a note says so instead.
  EXPECT_EQ(final_checks, 0);
  EXPECT_EQ(fixes, 0);
  const auto ns = notes();
  EXPECT_NE(std::find(ns.begin(), ns.end(), std::string(kFinalCheckSkipped)), ns.end());
  const auto ms = messages(id);
  // User request, spec, answer: the spec is stored between the two and so stays part of the
  // session's history.
  ASSERT_GE(ms.size(), 3u);
  EXPECT_EQ(ms[0].role, "user");
  EXPECT_EQ(ms[1].role, "system");
  const auto* extra = std::get_if<db::Part::Text>(&ms[1].parts.at(0).value);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->text.rfind("Work spec for this request (a guess at what it asks for, made before work "
                              "started):\nGoal: explain the build\n",
                              0),
            0u)
      << extra->text;
  // The model saw the spec.
  EXPECT_NE(llm_.requests_to(Endpoint::chat_completions).back().body.find("Goal: explain the build"),
            std::string::npos);
}

TEST_F(PipelineTest, TurboContinuesWhileTodosAreOpenAndStopsWhenTheModelSaysDone) {
  install();
  core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
  llm_.set_default_reply({.steps = 0, .text = "All done here."});
  const std::string id = new_session();
  add_todo(id, "write the tests");
  start_run(core_, id, "finish the job");
  ASSERT_TRUE(wait_finished(id));
  settle(id);
  const auto ns = notes();
  ASSERT_EQ(std::count(ns.begin(), ns.end(), std::string(kTurboContinueNote)), 1) << ::testing::PrintToString(ns);
  EXPECT_EQ(ns.back(), kTurboDoneNote);
  // The follow-up belongs to the same piece of work: the whole chain publishes one finish, at its
  // end.
  ASSERT_EQ(finishes().size(), 1u);
  EXPECT_TRUE(finishes()[0].ok);
  const auto users = user_texts(id);
  ASSERT_EQ(users.size(), 2u);
  // The prefix is how a follow-up can be told from what a user typed when the history is read
  // later.
  EXPECT_EQ(users[1].rfind("TURBO-CONTINUE: you have full access.", 0), 0u);
  EXPECT_NE(users[1].find("Open todos: write the tests (todo_"), std::string::npos) << users[1];
}

TEST_F(PipelineTest, TurboStopsAfterTwoRoundsWithoutProgress) {
  install();
  core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
  std::ofstream(core_->workspace / "a.txt") << "a\n";
  // A reply chosen by the shape of the request rather than by order, since the number of requests
  // depends on how many rounds turbo takes. An empty result leaves the request to the server's
  // other replies.
  llm_.set_responder([](const fake_llm::RequestRecord& r) -> std::optional<fake_llm::Response> {
    if (r.role_probe || r.endpoint != Endpoint::chat_completions) return std::nullopt;
    if (answers_a_tool(r)) return fake_llm::text_response("Looked at it.");
    return fake_llm::tool_response("read", R"({"path":"a.txt"})");
  });
  const std::string id = new_session();
  add_todo(id, "make it work");
  start_run(core_, id, "make it work");
  ASSERT_TRUE(wait_finished(id));
  settle(id);
  const auto ns = notes();
  // The first round and two follow-ups: after each of the first two rounds turbo goes on, after
  // the third it stops. That makes two notes here and three user messages below.
  EXPECT_EQ(std::count(ns.begin(), ns.end(), std::string(kTurboContinueNote)), 2) << ::testing::PrintToString(ns);
  EXPECT_EQ(ns.back().rfind("turbo: stopping — the last 2 rounds changed no files and finished no todo", 0), 0u)
      << ns.back();
  EXPECT_NE(ns.back().find("Still open: make it work (todo_"), std::string::npos);
  EXPECT_EQ(finishes().size(), 1u);
  EXPECT_EQ(user_texts(id).size(), 3u);
}

TEST_F(PipelineTest, NewerMessageDuringTheChecksIsNotOverriddenByTurbo) {
  std::atomic<int> checks{0};
  std::string id;
  PipelineHooks hooks;
  // Called from within the older run, so the newer message arrives at a known moment. The counter
  // keeps a later check from starting yet another run.
  hooks.check_and_fix = [&](CoreState&, const CheckInputs& in) {
    // The user sends a newer message while the older run is in its checks.
    if (checks++ == 0) start_run(core_, in.session_id, "newer message");
  };
  install(hooks);
  core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
  llm_.add_rule({.response = fake_llm::tool_response("write", R"({"path":"out.txt","content":"x"})")});
  llm_.add_rule({.response = fake_llm::text_response("Wrote it.")});
  llm_.set_default_reply({.steps = 0, .text = "Newer answer."});
  id = new_session();
  add_todo(id, "more work");
  start_run(core_, id, "write out.txt");
  // Both runs have the same session id, so this takes the first finish of either; the count after
  // settle shows there was just one.
  ASSERT_TRUE(wait_finished(id));
  settle(id);
  // Only the newer run finished; the older one neither published nor continued.
  ASSERT_EQ(finishes().size(), 1u);
  const auto users = user_texts(id);
  ASSERT_GE(users.size(), 2u);
  // Had the older run continued, its follow-up text would come before it.
  EXPECT_EQ(users[1], "newer message");
}

// ---- single stages ----

class StageTest : public PipelineTest {
 protected:
  // The states registered by hand have no run behind them that would end, so they are taken out
  // first; otherwise the base class would wait its full 20 s for each such session.
  void TearDown() override {
    for (const auto& [id, flag] : registered_) core_->runs.unregister_run(id, flag);
    PipelineTest::TearDown();
  }
  // The session alone does not name a run: the flag handed out at registration goes with it, so
  // that the right entry is removed.
  std::vector<std::pair<std::string, util::AbortFlag>> registered_;
  // Builds what a stage expects to find without starting a run, so a test can call one stage and
  // look at the state it leaves. Turn results, budget and decision are left for the test to set.
  PipelineState state(const std::string& id, std::string text, PipelineHooks hooks = {}) {
    auto env = std::make_shared<PipelineEnv>();
    env->core = core_;
    env->hooks = std::move(hooks);
    PipelineState st;
    st.env = env;
    st.session_id = id;
    st.text = std::move(text);
    // Taken from `st.text`, as `text` has been moved from by now.
    st.plain = is_plain_request(st.text);
    st.root = core_->workspace;
    // Registered like a real run, so stages that ask whether this run is still the session's
    // current one get a yes.
    st.abort = core_->runs.register_run(id);
    registered_.emplace_back(id, st.abort);
    return st;
  }
};

TEST_F(StageTest, TurboStopsSilentlyAfterEightRoundsAndOnAnEmptyBudget) {
  const std::string id = new_session();
  add_todo(id, "open");
  core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
  ASSERT_TRUE(db::append_message(core_->db, id, "user", {db::Part::text("go")}));
  // Turbo counts its rounds from the stored history, so eight finished follow-ups are written into
  // it. Each has a tool call, so the rounds do not look like mere talk.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(db::append_message(core_->db, id, "user", {db::Part::text("TURBO-CONTINUE: round")}));
    ASSERT_TRUE(db::append_message(core_->db, id, "assistant",
                                   {db::Part::tool_call("c", "todo", ordered_json::object())}));
  }
  auto st = state(id, "TURBO-CONTINUE: round");
  st.turn_ok = true;
  st.budget = new_extra_pass_budget();
  EXPECT_FALSE(stage_turbo(*core_, st));
  // The round limit is looked at before a pass is taken, so stopping there costs nothing from the
  // budget.
  EXPECT_EQ(st.budget->remaining.load(), kExtraPassLimit);  // no pass taken
  EXPECT_FALSE(wait_event([](const ServerEvent& e) { return e.get<ev::Note>() != nullptr; }, 200ms));

  const std::string other = new_session();
  add_todo(other, "open");
  ASSERT_TRUE(db::append_message(core_->db, other, "user", {db::Part::text("go")}));
  auto spent = state(other, "go");
  spent.turn_ok = true;
  // No pass left from the start. Unlike the round limit, this stop is announced with a note.
  spent.budget = std::make_shared<ExtraPassBudget>(0);
  EXPECT_FALSE(stage_turbo(*core_, spent));
  ASSERT_TRUE(wait_event([](const ServerEvent& e) { return e.get<ev::Note>() != nullptr; }, 5s));
  EXPECT_EQ(notes().back(), extra_pass_note("another turbo round"));
  // The session still has the flag of this state, so no follow-up run was put in its place.
  EXPECT_EQ(core_->runs.lookup(other), spent.abort);  // nothing registered
}

TEST_F(StageTest, ReadAheadEntryIsUsedOnlyWhileFreshAndForTheSameReply) {
  const std::string id = new_session();
  struct Case {
    std::string name;
    std::chrono::seconds age;
    std::string last_reply;
    std::optional<Kind> chosen;
    std::optional<Kind> want;  // the decision's kind afterwards
    bool entry_kept;
  };
  // The limit lies between 599 s and 601 s. Age drops the whole entry; a different last reply
  // drops just the decision and keeps the entry, and a kind picked by the user outlasts even that.
  const std::vector<Case> cases = {
      {"fresh, same reply", 599s, "", std::nullopt, Kind::fix, true},
      {"too old", 601s, "", std::nullopt, std::nullopt, false},
      {"decided against another reply", 10s, "an older reply", std::nullopt, std::nullopt, true},
      {"another reply, kind picked by the user", 10s, "an older reply", Kind::question, Kind::question, true},
      {"same reply, kind picked by the user", 10s, "", Kind::run, Kind::run, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked_collapsed;
    PipelineHooks hooks;
    hooks.take_read_ahead = [&](const std::string&, const std::string& collapsed) {
      asked_collapsed = collapsed;
      ReadAheadEntry e;
      e.draft = collapsed;
      Decision d;
      d.kind = Kind::fix;
      e.decision = d;
      e.last_reply = c.last_reply;
      // Dated back from now, so no case has to wait; the second on either side of the limit leaves
      // room for a slow test machine.
      e.made = std::chrono::system_clock::now() - c.age;
      e.chosen_kind = c.chosen;
      e.files = {"a.txt"};
      return std::optional<ReadAheadEntry>(e);
    };
    auto st = state(id, "  fix   the\tbug ", hooks);
    stage_read_ahead(*core_, st);
    // The stage trims the ends and turns each run of spaces or tabs into one space before it asks,
    // so a draft typed with other spacing is still found.
    EXPECT_EQ(asked_collapsed, "fix the bug");
    EXPECT_EQ(st.decision ? std::optional<Kind>(st.decision->kind) : std::nullopt, c.want);
    EXPECT_EQ(st.read_ahead.has_value(), c.entry_kept);
    // Holds for the fourth case alone: the old decision no longer applies, so a new one is made
    // from the picked kind. Its confidence is empty because no model gave it.
    if (c.chosen && c.want && c.last_reply != "") {
      EXPECT_EQ(st.decision->model, "chosen by you");
      EXPECT_FALSE(st.decision->kind_confidence);
    }
  }
}

TEST_F(StageTest, CompanyHandOffOnlyForALargeBuildOfARootSessionInBuildMode) {
  const std::string root = new_session();
  const std::string child = new_session(root);
  Decision big;
  big.kind = Kind::build;
  big.kind_confidence = 0.9;
  big.size = Size::large;
  big.size_confidence = 0.95;
  struct Case {
    std::string name;
    std::string session;
    std::string text;
    Decision d;
    bool fresh = true;
    bool plan = false;
    bool hands_off;
    bool auto_company = true;
  };
  // Just under what is needed for the size: 0.89 is refused while 0.95 passes.
  Decision unsure = big;
  unsure.size_confidence = 0.89;
  Decision medium = big;
  medium.size = Size::medium;
  // A decision without confidences is taken at its word, unlike one with a low number.
  Decision no_conf = big;
  no_conf.kind_confidence.reset();
  no_conf.size_confidence.reset();
  // Each refused case changes one condition of the hand-off, so dropping any of those conditions
  // from the stage makes a case fail.
  const std::vector<Case> cases = {
      {"large build", root, "build me a shop with accounts and payments", big, true, false, true},
      {"no confidences", root, "build me a shop with accounts and payments", no_conf, true, false, true},
      {"size not sure enough", root, "build me a shop", unsure, true, false, false},
      {"medium", root, "build me a shop", medium, true, false, false},
      {"child session", child, "build me a shop", big, true, false, false},
      {"turbo follow-up", root, "build me a shop", big, false, false, false},
      {"plan mode", root, "build me a shop", big, true, true, false},
      {"a question", root, "what is a shop?", big, true, false, false},
      {"auto_company off", root, "build me a shop with accounts and payments", big, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    PipelineHooks hooks;
    hooks.run_company = [&](CoreState&, const std::string&, const std::string&, const util::AbortFlag&) {
      ++runs;
      return CompanyOutcome{CompanyOutcome::Kind::finished, std::nullopt, std::nullopt};
    };
    // The argument turns build mode on, so plan mode is its opposite. The mode is kept with the
    // session, not in the state, which is why it is put back at the end of each pass.
    set_session_mode(*core_, c.session, !c.plan);
    core_->config.agent.auto_company = c.auto_company;
    auto st = state(c.session, c.text, hooks);
    st.fresh = c.fresh;
    st.decision = c.d;
    stage_company(*core_, st);
    EXPECT_EQ(runs, c.hands_off ? 1 : 0);
    // Tells the rest of the pipeline that the work has been done and the usual turn is not needed.
    EXPECT_EQ(st.company_done, c.hands_off);
    set_session_mode(*core_, c.session, true);
    core_->config.agent.auto_company = true;
  }
  // The stages send their notes while the loop runs, but nothing collects them until here; the
  // first one belongs to the first case. Its 95% is the size confidence of 0.95, not the 0.9 of
  // the kind.
  ASSERT_TRUE(wait_event([](const ServerEvent& e) { return e.get<ev::Note>() != nullptr; }, 5s));
  EXPECT_EQ(notes().front(),
            "This looks like a big project (95% sure): running it as a company (a CEO, directors and workers). Turn "
            "this off with `agent.auto_company = false`.");

  // An own system prompt turns it off too.
  core_->system_prompt_override = "You are a pirate.";
  int runs = 0;
  PipelineHooks hooks;
  hooks.run_company = [&](CoreState&, const std::string&, const std::string&, const util::AbortFlag&) {
    ++runs;
    return CompanyOutcome{};
  };
  auto st = state(root, "build me a shop", hooks);
  st.decision = big;
  stage_company(*core_, st);
  EXPECT_EQ(runs, 0);
}

TEST_F(StageTest, SkillHintQuestionInstructionAndGapFollowTheDecision) {
  const std::string id = new_session();
  const auto skill_dir = core_->workspace / ".tarnwick" / "skills" / "deploy";
  std::filesystem::create_directories(skill_dir);
  // The folder and the front matter both say "deploy", the name the decision gives below.
  std::ofstream(skill_dir / "SKILL.md") << "---\nname: deploy\ndescription: ship it\n---\nSteps.\n";
  Decision work;
  work.kind = Kind::build;
  work.kind_confidence = 0.9;

  Decision with_skill = work;
  with_skill.skill = "deploy";
  auto hinted = state(id, "deploy the site to the server", {});
  hinted.decision = with_skill;
  // Both stages add to the same text. The question stage must leave a build request alone, so the
  // hint is all there is in the end.
  stage_skill_hint(*core_, hinted);
  stage_question(*core_, hinted);
  ASSERT_TRUE(hinted.extra);
  EXPECT_EQ(*hinted.extra, skill_hint_text("deploy", skill_dir / "SKILL.md"));

  Decision unknown_skill = work;
  // A decision can name a skill that does not exist here; then no hint is given rather than one
  // pointing to a missing file.
  unknown_skill.skill = "juggling";
  auto none = state(id, "deploy the site to the server");
  none.decision = unknown_skill;
  stage_skill_hint(*core_, none);
  EXPECT_FALSE(none.extra);

  Decision question;
  question.kind = Kind::question;
  auto asked = state(id, "how does the login work?");
  asked.decision = question;
  // Text left by an earlier stage is kept, and the instruction follows after an empty line.
  asked.extra = "earlier text";
  stage_question(*core_, asked);
  EXPECT_EQ(*asked.extra, "earlier text\n\n" + std::string(kGroundedInstruction));

  // Work without a skill leaves one gap record; a question or a skill none.
  for (const auto& d : {question, with_skill, work}) {
    auto st = state(id, "make the build faster");
    st.decision = d;
    stage_gap(*core_, st);
  }
  const std::string gaps = platform::read_file(core_->data_dir / "gaps.jsonl").value_or("");
  // Each record is one line, so the line breaks count the records: three states went in, and just
  // the work without a skill left one.
  EXPECT_EQ(std::count(gaps.begin(), gaps.end(), '\n'), 1) << gaps;
  EXPECT_NE(gaps.find("make the build faster"), std::string::npos);
}

TEST_F(StageTest, ChangeDetectionComparesWorkingTreeFingerprintsInARepository) {
  const auto ws = core_->workspace.string();
  std::ofstream(core_->workspace / "a.txt") << "int g(void);\n";
  ASSERT_EQ(std::system(("cd '" + ws + "' && git init -q && git -c user.name=t -c user.email=t@t add a.txt && "
                         "git -c user.name=t -c user.email=t@t commit -qm init")
                            .c_str()),
            0);
  const std::string id = new_session();
  auto st = state(id, "go");
  // The stages that note how things stood must run before the one that compares, in the order a
  // run has them; with nothing touched in between, the result is no change.
  stage_stats_before(*core_, st);
  stage_fingerprint_before(*core_, st);
  ASSERT_TRUE(st.fingerprint_before);
  stage_start_time(*core_, st);
  stage_change_detection(*core_, st);
  EXPECT_FALSE(st.files_changed);
  std::ofstream(core_->workspace / "a.txt") << "int g(int);\n";  // what a shell command would do
  // Run again on the same state: it compares with the same starting point and now finds the edit,
  // though no tool call was made that could have reported it.
  stage_change_detection(*core_, st);
  EXPECT_TRUE(st.files_changed);
}

TEST_F(StageTest, ChangeDetectionSeesWritesOnDiskWithoutGit) {
  const std::string id = new_session();
  auto st = state(id, "go");
  stage_stats_before(*core_, st);
  stage_fingerprint_before(*core_, st);  // no repository: no fingerprint, so file times decide
  EXPECT_FALSE(st.fingerprint_before);
  stage_start_time(*core_, st);
  stage_change_detection(*core_, st);
  EXPECT_FALSE(st.files_changed);
  // Without git the stage also has to tell whether commands ran; none did here.
  EXPECT_FALSE(st.commands_ran);
  // Written after the start time was noted, so its file time marks it as new.
  std::ofstream(core_->workspace / "new.txt") << "x";
  stage_change_detection(*core_, st);
  EXPECT_TRUE(st.files_changed);
}

}  // namespace
}  // namespace tarnwick::server::run
