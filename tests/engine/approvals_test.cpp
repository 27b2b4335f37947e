// The approval gate, answers and remembered approvals against a real store.
#include "engine/approvals.h"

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
#include "engine/frontend_calls.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests the gate by direct calls, without HTTP. A request that has to wait runs on a second thread
// through gate(); the test thread finds its id with wait_pending(), then answers, aborts or
// switches the mode, and collects the result from the future. Both threads share the core, whose
// pending list is read under approvals_mu, and the abort flag. drain() turns events into short
// texts so that their order and number can be compared; it does not wait, so it belongs after the
// gate has returned. Calls expected to be settled without an answer run directly on the test
// thread.
class ApprovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-apr-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_ / "ws");
    // A second folder, for checks that approvals do not cross from one workspace to another.
    fs::create_directories(dir_ / "other");
    core_ = new_core_state(config::default_config());
    core_->data_dir = dir_ / "data";
    core_->workspace = dir_ / "ws";
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    core_->permissions = permissions::compile_policy(core_->config.permissions);
    events_.emplace(core_->events.subscribe());
    session_ = new_session(dir_ / "ws");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Makes the folder the current project first, because create_session takes no folder. The folder
  // stays current afterwards, so the latest call decides the current project.
  std::string new_session(const fs::path& folder, std::optional<std::string> parent = std::nullopt) {
    auto project = db::ensure_project(core_->db, folder);
    EXPECT_TRUE(project);
    db::set_current_project(core_->db, project->id);
    auto s = db::create_session(core_->db, "t", parent);
    EXPECT_TRUE(s);
    return s->id;
  }
  // The approval events and notes seen so far, as short texts.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (true) {
      auto r = events_->try_recv();
      // An empty queue ends the loop. Events of other kinds are read and dropped.
      if (!r.ok()) break;
      const auto& v = r.item->value;
      if (auto* n = std::get_if<ev::Note>(&v)) out.push_back("note:" + n->text);
      if (auto* a = std::get_if<ev::ApprovalNeeded>(&v)) out.push_back("needed:" + a->tool + ":" + a->detail);
      if (auto* a = std::get_if<ev::ApprovalResolved>(&v))
        out.push_back(fmt::format("resolved:{}:{}", a->allowed ? "yes" : "no", a->reason));
    }
    return out;
  }
  // Waits until an approval is pending and gives its id.
  std::string wait_pending() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner block gives the lock back before the sleep, so the gate thread can get in to
        // add its entry. Only the front entry is looked at, which suits tests with one request
        // waiting at a time.
        std::lock_guard lk(core_->approvals_mu);
        if (!core_->pending_approvals.empty()) return core_->pending_approvals.front().first;
      }
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }
  std::future<bool> gate(std::string session, std::string tool, std::string detail, std::string preview = {}) {
    // The texts are captured by value because the thread may still be running after the caller's
    // arguments are gone.
    return std::async(std::launch::async, [this, session, tool, detail, preview] {
      return server::tool_exec::request_approval(*core_, session, tool, detail, preview, abort_);
    });
  }
  std::size_t pending_count() {
    std::lock_guard lk(core_->approvals_mu);
    return core_->pending_approvals.size();
  }

  fs::path dir_;
  std::shared_ptr<CoreState> core_;
  std::optional<util::BroadcastReceiver<ServerEvent>> events_;
  std::string session_;
  util::AbortFlag abort_;
};

TEST_F(ApprovalsTest, AllowAndDenyAreSilent) {
  core_->permissions.rules.push_back({"bash", "rm *", "deny"});
  EXPECT_TRUE(server::tool_exec::request_approval(*core_, session_, "read", "a.txt", "", abort_));
  EXPECT_FALSE(server::tool_exec::request_approval(*core_, session_, "bash", "rm -rf x", "", abort_));
  // Neither an allowed nor a denied call publishes an approval event or a note.
  EXPECT_TRUE(drain().empty());
}

TEST_F(ApprovalsTest, AnswerFromAnotherThreadThenSecondAnswerFails) {
  auto f = gate(session_, "write", "/w/a.txt", "hello\n\n");
  const std::string id = wait_pending();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.substr(0, 4), "apr_");
  EXPECT_TRUE(server::frontend::answer_approval(*core_, id, true, false));
  // The first answer used up the entry, so this one fails even if the gate thread has not returned
  // yet.
  EXPECT_FALSE(server::frontend::answer_approval(*core_, id, true, false));
  EXPECT_TRUE(f.get());
  // The note carries the preview without its trailing line breaks, and comes before the request
  // itself.
  EXPECT_EQ(drain(), (std::vector<std::string>{"note:approval needed — hello", "needed:write:/w/a.txt",
                                               "resolved:yes:user"}));
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(ApprovalsTest, BashAskShowsNoNoteAndRefusalWithAlwaysStoresNothing) {
  auto f = gate(session_, "bash", "git status && npm test");
  const std::string id = wait_pending();
  // A refusal that also says "always": the call is refused, and no row may be left behind.
  ASSERT_TRUE(server::frontend::answer_approval(*core_, id, false, true));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(drain(), (std::vector<std::string>{"needed:bash:git status && npm test", "resolved:no:user"}));
  auto rows = db::approval_rows(core_->db, db::root_key(dir_ / "ws"));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(ApprovalsTest, TimeLimits) {
  // With a limit of 0 the call can run on this thread: it gives up without an answer, yet still
  // publishes both the request and its end.
  core_->config.permissions.approval_timeout_secs = 0;
  EXPECT_FALSE(server::tool_exec::request_approval(*core_, session_, "bash", "make", "", abort_));
  EXPECT_EQ(drain(), (std::vector<std::string>{"needed:bash:make", "resolved:no:timeout"}));
  EXPECT_EQ(pending_count(), 0u);

  // One second is long enough for wait_pending, which polls every 2 ms, to catch the id before it
  // expires.
  core_->config.permissions.approval_timeout_secs = 1;
  std::string seen_id;
  auto f = gate(session_, "bash", "make");
  seen_id = wait_pending();
  EXPECT_FALSE(f.get());  // nobody answers within the second
  EXPECT_FALSE(server::frontend::answer_approval(*core_, seen_id, true, false));
  EXPECT_EQ(drain(), (std::vector<std::string>{"needed:bash:make", "resolved:no:timeout"}));
}

// An answer racing the time limit: the answerer is told "delivered" exactly
// when the gate ran the call.
TEST_F(ApprovalsTest, AnswerRacingTheLimitAgreesWithTheGate) {
  // No time to wait makes each round a close race between the limit and the answerer, which polls
  // without sleeping.
  core_->config.permissions.approval_timeout_secs = 0;
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread answerer([&] {
      while (!stop) {
        std::string id;
        {
          std::lock_guard lk(core_->approvals_mu);
          // The id is copied under the lock and answered after it is released. The gate may time
          // out in between, and that gap is part of what is tested.
          if (!core_->pending_approvals.empty()) id = core_->pending_approvals.front().first;
        }
        if (!id.empty() && server::frontend::answer_approval(*core_, id, true, false)) ++delivered;
        std::this_thread::yield();
      }
    });
    const bool ran = server::tool_exec::request_approval(*core_, session_, "bash", "make", "", abort_);
    stop = true;
    // Joined before delivered is read, so an answer still under way is counted.
    answerer.join();
    // Either side may win, but both must agree: true with 1 delivered or false with 0. A call that
    // ran with 0 or 2 delivered fails here, and so does a refused call whose answerer was told it
    // got through.
    ASSERT_EQ(ran, delivered == 1) << "round " << round;
    // An entry left over would be picked up by the next round's answerer in place of the new one.
    ASSERT_EQ(pending_count(), 0u);
  }
}

TEST_F(ApprovalsTest, AbortEndsTheWaitAndClearsTheEntry) {
  auto f = gate(session_, "bash", "make");
  // Makes sure the abort meets a gate that is already waiting, not one that has yet to start.
  ASSERT_FALSE(wait_pending().empty());
  abort_.abort();
  EXPECT_FALSE(f.get());
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(drain(), (std::vector<std::string>{"needed:bash:make", "resolved:no:abort"}));
}

TEST_F(ApprovalsTest, TurboReleasesPendingApprovalsAndThenAllows) {
  auto f = gate(session_, "bash", "make");
  const std::string id = wait_pending();
  // The switch settles the waiting requests itself and returns their ids.
  auto released = server::frontend::set_permission_mode(*core_, PermissionMode::turbo);
  EXPECT_EQ(released, std::vector<std::string>{id});
  EXPECT_TRUE(f.get());
  EXPECT_EQ(drain(), (std::vector<std::string>{"needed:bash:make", "resolved:yes:turbo"}));
  EXPECT_TRUE(server::tool_exec::request_approval(*core_, session_, "bash", "make", "", abort_));
  // Turbo replaces the asking, not the rules: a deny rule still holds.
  core_->permissions.rules.push_back({"bash", "rm *", "deny"});
  EXPECT_FALSE(server::tool_exec::request_approval(*core_, session_, "bash", "rm -rf x", "", abort_));
}

TEST_F(ApprovalsTest, TurboSessionCoversItsChildren) {
  const std::string child = new_session(dir_ / "ws", session_);
  // The mark is set on the parent after the child exists, so the child cannot have received it at
  // creation.
  server::add_turbo_mark(*core_, session_);
  EXPECT_EQ(permissions::check_call_task(*core_, child, "bash", "make"), PermAction::allow);
  // No parent links this session to the marked one, so it still asks: the mark is not a switch for
  // the whole core.
  const std::string stranger = new_session(dir_ / "other");
  EXPECT_EQ(permissions::check_call_task(*core_, stranger, "bash", "make"), PermAction::ask);
}

TEST_F(ApprovalsTest, AlwaysIsRememberedPerWorkspace) {
  auto f = gate(session_, "bash", "npm test");
  std::string id = wait_pending();
  ASSERT_TRUE(server::frontend::answer_approval(*core_, id, true, true));
  EXPECT_TRUE(f.get());
  // Only the last event matters here: how the request ended.
  EXPECT_EQ(drain().back(), "resolved:yes:always");

  // Another session of the same folder: allowed without asking, in manual mode too.
  const std::string second = new_session(dir_ / "ws");
  EXPECT_EQ(permissions::check_call_task(*core_, second, "bash", "npm test"), PermAction::allow);
  // The saved text must match in full; a longer command that begins with it asks again.
  EXPECT_EQ(permissions::check_call_task(*core_, second, "bash", "npm test -- --watch"), PermAction::ask);
  core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::manual);
  EXPECT_EQ(permissions::check_call_task(*core_, second, "bash", "npm test"), PermAction::allow);
  // Leaves manual mode, so the checks below do not run under it.
  core_->permission_mode = 0;
  // The same folder reached through a symbolic link shares it.
  fs::create_directory_symlink(dir_ / "ws", dir_ / "link");
  const std::string linked = new_session(dir_ / "link");
  EXPECT_EQ(permissions::check_call_task(*core_, linked, "bash", "npm test"), PermAction::allow);
  // Another folder does not share it.
  const std::string elsewhere = new_session(dir_ / "other");
  EXPECT_EQ(permissions::check_call_task(*core_, elsewhere, "bash", "npm test"), PermAction::ask);

  // Answering "always" again for the same pair keeps one row.
  auto g = gate(second, "bash", "npm test -- --watch");
  // The other folder is the current project by now, yet the row is expected under ws, the folder
  // of the session that asked.
  id = wait_pending();
  ASSERT_TRUE(server::frontend::answer_approval(*core_, id, true, true));
  EXPECT_TRUE(g.get());
  // Saving a pair that is already there must succeed, not report an error.
  ASSERT_TRUE(db::insert_approval(core_->db, db::root_key(dir_ / "ws"), "bash", "npm test"));
  auto rows = db::approval_rows(core_->db, db::root_key(dir_ / "ws"));
  ASSERT_TRUE(rows);
  // Two rows from three saves: the repeated `npm test` added none.
  EXPECT_EQ(*rows, (std::vector<db::ApprovalRow>{{"bash", "npm test"}, {"bash", "npm test -- --watch"}}));
}

TEST_F(ApprovalsTest, UnsplittableCommandNeedsTheWholeTextRemembered) {
  core_->permissions.rules.push_back({"bash", "*", "allow"});
  // Even a rule that allows every bash command does not cover this one: with $(...) inside it
  // cannot be split into parts to check, so it asks.
  EXPECT_EQ(permissions::check_call_task(*core_, session_, "bash", "echo $(id)"), PermAction::ask);
  // The saved text is compared with the whole command, so no splitting is needed for a match.
  ASSERT_TRUE(db::insert_approval(core_->db, db::root_key(dir_ / "ws"), "bash", "echo $(id)"));
  EXPECT_EQ(permissions::check_call_task(*core_, session_, "bash", "echo $(id)"), PermAction::allow);
}

TEST_F(ApprovalsTest, PermissionsCommand) {
  auto run = [&](std::string_view args) { return permissions::run_permissions_command(*core_, session_, args); };
  // The store is searched by the root key, while replies show the folder's path; the two are kept
  // apart because they need not be the same text.
  const std::string ws = db::root_key(dir_ / "ws");
  const std::string shown = (dir_ / "ws").string();
  EXPECT_EQ(run(""), fmt::format("No \"always allow\" answers are saved for {}.", shown));
  EXPECT_EQ(run("clear"), "There were no \"always allow\" answers to take back.");
  ASSERT_TRUE(db::insert_approval(core_->db, ws, "bash", "npm test"));
  // The pauses keep the saves apart in time. The listing below expects them in the order of
  // saving, not grouped by tool: the write row stands between the two bash rows.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(db::insert_approval(core_->db, ws, "write", "/x/a.txt"));
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(db::insert_approval(core_->db, ws, "bash", "make"));
  // Blanks alone count as no argument and give the list.
  EXPECT_EQ(run("  "), fmt::format("\"Always allow\" answers for {}:\n"
                                   "  1. bash  npm test\n"
                                   "  2. write  /x/a.txt\n"
                                   "  3. bash  make\n"
                                   "Take one back with /permissions revoke <n>, or all with /permissions clear.",
                                   shown));
  const std::string usage = "Usage: /permissions — list · /permissions revoke <n> · /permissions clear";
  // An unknown word, a missing number or anything extra gets the usage text and changes nothing,
  // as the three rows are still there for the numbers below.
  for (std::string_view bad : {"list", "clear now", "revoke", "drop 1", "revoke 1 2"}) EXPECT_EQ(run(bad), usage) << bad;
  // With three rows, 0 and 4 lie just outside the valid 1 to 3. "1x" must not be read as 1, and
  // the reply repeats the argument as typed.
  for (std::string_view n : {"0", "4", "x", "-1", "1x"})
    EXPECT_EQ(run(fmt::format("revoke {}", n)), fmt::format("There is no approval number {} (see /permissions).", n));
  EXPECT_EQ(run("revoke 1"), "Took back \"always allow\" for bash `npm test`: it asks again.");
  // Numbers shift: the former second row is now the first.
  EXPECT_EQ(run("remove 1"), "Took back \"always allow\" for write `/x/a.txt`: it asks again.");
  // Two of the three rows are gone, leaving `make`; with `ls` added, clear has 2 to take back. The
  // same command saved for the other folder must not be counted.
  ASSERT_TRUE(db::insert_approval(core_->db, ws, "bash", "ls"));
  ASSERT_TRUE(db::insert_approval(core_->db, db::root_key(dir_ / "other"), "bash", "ls"));
  EXPECT_EQ(run("clear"), "Took back 2 \"always allow\" answer(s): those calls ask again.");
  auto rows = db::approval_rows(core_->db, db::root_key(dir_ / "other"));
  ASSERT_TRUE(rows);
  // Clearing one workspace left the other one's row in place.
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(ApprovalsTest, PermissionsCommandReportsStoreErrors) {
  {
    // The block releases the connection before the command below needs the store.
    auto conn = db::lock_connection(core_->db);
    conn->exec("DROP TABLE approvals");
  }
  const std::string reply = permissions::run_permissions_command(*core_, session_, "");
  // Compares only the start of the reply, since the store's own error text follows it.
  EXPECT_EQ(reply.rfind("Could not read the saved approvals: ", 0), 0u) << reply;
  // A failed load counts as nothing remembered: the call asks.
  EXPECT_EQ(permissions::check_call_task(*core_, session_, "bash", "make"), PermAction::ask);
}

}  // namespace
}  // namespace tarnwick
