// The end of a tool call is reported only after its result is stored: in
// process, against the real store's commits, and through the real program
// killed the moment it prints a call as finished.
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/after_tool.h"
#include "support/fake_llm.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_core.h"

namespace tarnwick::server::agent_loop {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Checks the order "store first, report after" in two ways. In process, a hook on the store's
// connection puts this note on the event bus at each commit, so draining the bus gives commits and
// events in one sequence to compare. From outside, the real program runs against a fake model and
// is killed once its finished line appears, and the store it left on disk is then opened to look
// for the result.
constexpr const char* kCommitted = "store: committed";

// Sends a note on the core's bus from inside every commit of the store's
// connection, so the bus shows where each commit stands among the events.
int note_commit(void* ctx, sqlite3*, const char*, int) {
  auto* core = static_cast<CoreState*>(ctx);
  emit_note(*core, "", kCommitted);
  // SQLite hands a hook's error code back to the statement that committed, so anything but
  // SQLITE_OK would make a good write look failed.
  return SQLITE_OK;
}

// The events on the bus so far, as short words.
std::vector<std::string> drain(util::BroadcastReceiver<ServerEvent>& rx) {
  // Stops at the first receive that is not ok. Events without a case of their own are kept by type
  // name, such as "stats", so an unexpected event breaks the comparison instead of being lost.
  std::vector<std::string> out;
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) {
    const ServerEvent& e = *r.item;
    if (const auto* n = e.get<ev::Note>()) {
      out.push_back(n->text);
    } else if (const auto* f = e.get<ev::ToolFinished>()) {
      out.push_back(fmt::format("tool_finished {} {}", f->tool, f->ok ? "ok" : "failed"));
    } else if (const auto* a = e.get<ev::AgentStatus>()) {
      out.push_back(fmt::format("agent_status {}", a->detail));
    } else {
      out.push_back(std::string(e.type()));
    }
  }
  return out;
}

class AfterToolStore : public testing::Test {
 protected:
  void SetUp() override {
    auto core = ::testsupport::make_core(config::default_config(), dir_.path() / "data", dir_.path() / "ws",
                                       "http://127.0.0.1:9/v1");
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    auto session = db::create_session(core_->db, "t");
    ASSERT_TRUE(session);
    session_ = session->id;
    {
      auto conn = db::lock_connection(core_->db);
      // The hook gets a raw pointer to the core and runs after a commit in WAL mode. The session
      // above is created first, so its commit is not noted.
      sqlite3_wal_hook(conn->getHandle(), note_commit, core_.get());
    }
  }
  void TearDown() override {
    // The hook is taken off while core_ is still alive, because it holds a pointer that does not
    // keep the core alive.
    auto conn = db::lock_connection(core_->db);
    sqlite3_wal_hook(conn->getHandle(), nullptr, nullptr);
  }

  TempDir dir_;
  std::shared_ptr<CoreState> core_;
  std::string session_;
};

// When storing fails, a call that itself went well (ok is true) is still reported as failed, and
// no commit note comes before it. For a subagent the end is told through agent_status instead of
// tool_finished.
TEST_F(AfterToolStore, TheEndOfACallFollowsTheCommitOfItsResult) {
  SubagentIdentity agent{"agt_1", session_, "helper", "look"};
  struct Case {
    const char* what;
    bool ok;
    bool known_session;  // a result for an unknown session cannot be stored
    bool for_agent;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"stored", true, true, false, {kCommitted, "stats", "tool_finished read ok"}},
      {"stored failure", false, true, false, {kCommitted, "stats", "tool_finished read failed"}},
      {"not stored", true, false, false, {"stats", "tool_finished read failed"}},
      {"stored for an agent", true, true, true, {kCommitted, "stats", "agent_status read — ok"}},
      {"not stored for an agent", true, false, true, {"stats", "agent_status read — failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnOptions opts;
    opts.progress_events = true;
    if (c.for_agent) opts.agent = agent;
    const std::string session = c.known_session ? session_ : "ses_unknown";
    // A new receiver for each case sees just the events sent from here on, so the cases don't mix.
    auto rx = core_->events.subscribe();
    auto done = process_tool_result(*core_, opts, session, "call_1", "read", json::object(), "the text", c.ok);
    EXPECT_EQ(done.has_value(), c.known_session);
    EXPECT_EQ(drain(rx), c.want);
  }
  auto messages = db::load_messages(core_->db, session_);
  ASSERT_TRUE(messages);
  // Three of the five cases use the known session, the subagent's among them, so three results are
  // stored.
  ASSERT_EQ(messages->size(), 3u);
  // The last argument is is_error, the opposite of the case's ok: false for "stored", true for
  // "stored failure".
  EXPECT_EQ((*messages)[0].parts, std::vector<db::Part>{db::Part::tool_result("call_1", "the text", false)});
  EXPECT_EQ((*messages)[1].parts, std::vector<db::Part>{db::Part::tool_result("call_1", "the text", true)});
}

// --- the real program, killed on its ✓ line ----------------------------------

TEST(AfterToolKilled, AResultShownAsFinishedIsInTheStoreAfterKillMinus9) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / "notes.md") << "the stored line\n";

  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  ASSERT_TRUE(llm.start());
  fake_llm::Rule read;
  read.match = fake_llm::Match{.endpoint = fake_llm::Endpoint::chat_completions};
  read.response = fake_llm::tool_response("read", R"({"path":"notes.md"})");
  llm.add_rule(read);
  // The next call never ends: the program is still working when it is killed.
  fake_llm::Rule stall = read;
  stall.response = fake_llm::text_response("never finished", 1);
  stall.response.stall_after_bytes = 1;
  llm.add_rule(stall);

  const std::vector<std::string> env = testsupport::program_env(tmp.path(), llm.base_url());
  testsupport::RunningProgram program({"--port", "0", "--headless", "--yes", "read the notes"}, env, project);
  const bool seen = program.wait_for_out("  ✓ read\n");
  // SIGKILL cannot be caught, so the program gets no chance to write anything late; what is found
  // below was stored before the line was printed or in the short moment until the kill.
  program.kill_now();
  const testsupport::Outcome k = program.finish();
  llm.stop();
  // Checked after finish(), so that a failure can print the collected output.
  ASSERT_TRUE(seen) << k.out << "\n--- stderr ---\n" << k.err;
  // finish() gives a death by signal as the negative signal number, here -9.
  EXPECT_EQ(k.status, -SIGKILL);

  auto store = db::open_store(tmp.path() / "data" / "tarnwick");
  ASSERT_TRUE(store) << store.error().one_line();
  auto sessions = db::list_sessions(*store);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto messages = db::load_messages(*store, sessions->front().id);
  ASSERT_TRUE(messages);
  bool stored = false;
  for (const auto& m : *messages) {
    if (m.role != "tool") continue;
    for (const auto& p : m.parts) {
      const auto* r = std::get_if<db::Part::ToolResult>(&p.value);
      // A result counts when it is no error and holds the file's text, so a stored failure of the
      // read would not pass.
      stored = stored || (r && !r->is_error && r->output.find("the stored line") != std::string::npos);
    }
  }
  EXPECT_TRUE(stored) << k.out;
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
