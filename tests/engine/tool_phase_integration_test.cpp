// The tool-call phase over a real store and real tools in a temp
// workspace: the loop guard, mode blocks, pins, approvals answered through
// the approvals API, spawn scheduling, the keep-best scope of the session
// chain and the after-tool texts and events.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/approvals.h"
#include "engine/frontend_calls.h"
#include "engine/pins.h"
#include "engine/tool_phase.h"
#include "platform/fs.h"
#include "tools/catalogue.h"
#include "tools/jobs.h"
#include "tools/keepbest.h"

namespace tarnwick::server::agent_loop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stored tool result cut down to the fields the tests compare.
struct Stored {
  std::string tool_id;
  std::string output;
  bool is_error = false;
};

// Each test gets its own workspace, store and session. `phase` runs a list of calls to the end on
// the test's thread; `phase_async` runs it on another thread so that the test can answer approvals
// meanwhile. Results are then read back from the store with `stored`, and events with `drain`.
class ToolPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the number goes on rising across fixture objects and no two tests in a process
    // share a folder.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-phase-{}-{}", ::getpid(), counter++);
    ws_ = dir_ / "ws";
    fs::create_directories(ws_);
    core_ = new_core_state(config::default_config());
    core_->data_dir = dir_ / "data";
    core_->workspace = ws_;
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    core_->permissions = permissions::compile_policy(core_->config.permissions);
    auto project = db::ensure_project(core_->db, ws_);
    ASSERT_TRUE(project);
    db::set_current_project(core_->db, project->id);
    auto s = db::create_session(core_->db, "t");
    ASSERT_TRUE(s);
    session_ = s->id;
    // Two subscriptions, each with its own queue: `next_needed` can take approval requests from
    // one during a phase, and `drain` still finds those events in the other afterwards.
    events_.emplace(core_->events.subscribe());
    approvals_.emplace(core_->events.subscribe());
    tools_ = tools::builtin_tool_specs();
    opts_.progress_events = true;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // In this mode calls run without an approval request. Tests that call `phase` directly with
  // writes or commands need it, since nobody would be there to answer.
  void turbo() { core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo); }
  // A failed ASSERT in here returns from `put` alone; the test goes on with its failure recorded.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((ws_ / rel).parent_path());
    ASSERT_TRUE(platform::write_file_atomic(ws_ / rel, text));
  }

  // Takes the arguments as JSON text and parses them. Without this overload a literal would
  // convert to a JSON string value, not to an object.
  static ReplyToolCall call(std::string id, std::string name, const char* input) {
    return ReplyToolCall{std::move(id), std::move(name), json::parse(input)};
  }
  static ReplyToolCall call(std::string id, std::string name, json input) {
    return ReplyToolCall{std::move(id), std::move(name), std::move(input)};
  }

  // An empty `session` stands for the fixture's own. The guard is a member, so its counts carry
  // over from one `phase` call to the next within a test.
  Result<ToolPhaseResult> phase(const std::vector<ReplyToolCall>& calls, bool build_mode = true,
                                const std::string& session = {}) {
    ToolPhaseInput in{tools_, build_mode, calls, "", guard_};
    return run_tool_phase(*core_, session.empty() ? session_ : session, opts_, abort_, in);
  }
  // The task holds `calls` by reference, so the caller must keep the vector alive until the future
  // is ready. The tests use a named vector for this; a temporary would be gone while the phase
  // still reads it.
  std::future<Result<ToolPhaseResult>> phase_async(const std::vector<ReplyToolCall>& calls) {
    return std::async(std::launch::async, [this, &calls] { return phase(calls); });
  }

  // Returns the whole history of the session, so after a second phase the new results follow the
  // earlier ones. It also checks that each message has the role `tool` and exactly one part.
  std::vector<Stored> stored(const std::string& session = {}) {
    auto msgs = db::load_messages(core_->db, session.empty() ? session_ : session);
    EXPECT_TRUE(msgs);
    std::vector<Stored> out;
    for (const auto& m : *msgs) {
      EXPECT_EQ(m.role, "tool");
      EXPECT_EQ(m.parts.size(), 1u);
      auto* r = std::get_if<db::Part::ToolResult>(&m.parts.front().value);
      EXPECT_TRUE(r);
      if (r) out.push_back({r->tool_id, r->output, r->is_error});
    }
    return out;
  }

  // Every event sent so far.
  std::vector<ServerEvent> drain() {
    std::vector<ServerEvent> out;
    while (true) {
      // A deadline of now means no waiting: the loop ends once the queue is empty. Events read
      // here are used up, so the next `drain` starts after them.
      auto r = events_->recv(std::chrono::steady_clock::now());
      if (!r.ok()) break;
      out.push_back(*r.item);
    }
    return out;
  }
  // Picks out the events of one type and keeps the order in which they were sent.
  template <class E>
  std::vector<E> only(const std::vector<ServerEvent>& evs) {
    std::vector<E> out;
    for (const auto& e : evs)
      if (auto* x = e.get<E>()) out.push_back(*x);
    return out;
  }
  std::vector<std::string> notes(const std::vector<ServerEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& n : only<ev::Note>(evs)) out.push_back(n.text);
    return out;
  }
  std::optional<ev::ApprovalNeeded> next_needed() {
    // The deadline is set once for the whole search, so other events that are skipped do not
    // extend it. When it passes, the caller gets an empty optional.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      auto r = approvals_->recv(deadline);
      if (!r.ok()) return std::nullopt;
      if (auto* a = r.item->get<ev::ApprovalNeeded>()) return *a;
    }
  }

  fs::path dir_, ws_;
  std::shared_ptr<CoreState> core_;
  // Optional because a receiver comes from the core's event channel, and the core does not exist
  // until SetUp.
  std::optional<util::BroadcastReceiver<ServerEvent>> events_, approvals_;
  std::string session_;
  std::vector<provider::ToolSpec> tools_;
  TurnOptions opts_;
  LoopGuard guard_;
  util::AbortFlag abort_;
};

TEST_F(ToolPhaseTest, LoopGuardBlocksTheThirdIdenticalCallFirst) {
  put("a.txt", "alpha\n");
  const auto r = phase({call("c1", "read", R"({"path":"a.txt"})"), call("c2", "read", R"({"path":"a.txt"})"),
                        call("c3", "read", R"({"path":"a.txt"})")});
  ASSERT_TRUE(r) << r.error().one_line();
  // Two of three identical calls pass. The third is stopped, although all three arrive in one
  // step.
  EXPECT_EQ(r->passed.size(), 2u);
  EXPECT_FALSE(r->only_todo_bookkeeping);
  const auto s = stored();
  ASSERT_EQ(s.size(), 3u);
  // The blocked call is answered before the others run.
  EXPECT_EQ(s[0].tool_id, "c3");
  EXPECT_EQ(s[0].output, loop_guard_text("read", 3));
  EXPECT_TRUE(s[0].is_error);
  EXPECT_EQ(s[1].tool_id, "c1");
  EXPECT_NE(s[1].output.find("alpha"), std::string::npos);
  EXPECT_FALSE(s[1].is_error);
  EXPECT_EQ(s[2].tool_id, "c2");
  const auto evs = drain();
  EXPECT_EQ(notes(evs), std::vector<std::string>{"loop guard: stopped a repeated `read` call"});
  const auto started = only<ev::ToolStarted>(evs);
  // A blocked call is announced like one that runs, and its event comes first, matching the stored
  // order.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].call_id, "c3");
  EXPECT_EQ(started[0].detail, "a.txt");

  // The guard carries over to the next step; key order does not matter.
  const auto again = phase({call("c4", "read", R"({"path":"a.txt"})")});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->passed.empty());
  EXPECT_TRUE(again->only_todo_bookkeeping);  // nothing passed the guard
  // The blocked third call counted too, so this one is number four.
  EXPECT_EQ(stored().back().output, loop_guard_text("read", 4));
  // A different read in between ends the streak: `c6` passes although `a.txt` was already asked
  // for four times.
  const auto other = phase({call("c5", "read", R"({"path":"b.txt"})"), call("c6", "read", R"({"path":"a.txt"})")});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->passed.size(), 2u);
}

TEST_F(ToolPhaseTest, PlanModeAndAllowedListBlockWithoutAsking) {
  // `phase` runs on this thread with approvals in force, so a write that asked first would have
  // nobody to answer it. The mode check has to refuse it earlier, while the glob goes through.
  const auto r = phase({call("w1", "write", R"({"path":"new.txt","content":"x"})"),
                        call("g1", "glob", R"({"pattern":"*.txt"})")},
                       /*build_mode=*/false);
  ASSERT_TRUE(r);
  auto s = stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].output, "tool blocked: not allowed in this mode/role");
  EXPECT_TRUE(s[0].is_error);
  EXPECT_FALSE(s[1].is_error) << s[1].output;
  EXPECT_FALSE(fs::exists(ws_ / "new.txt"));

  // The list narrows the tools even in build mode, and the refusal names them in the order given
  // here.
  opts_.allowed_tools = std::vector<std::string>{"read", "glob"};
  ASSERT_TRUE(phase({call("b1", "bash", R"({"command":"touch made"})")}));
  EXPECT_EQ(stored().back().output, "tool blocked: this run can only call these tools: read, glob");
  EXPECT_FALSE(fs::exists(ws_ / "made"));
  // This drain covers both phases, so neither kind of block led to an approval request.
  EXPECT_TRUE(only<ev::ApprovalNeeded>(drain()).empty());
}

TEST_F(ToolPhaseTest, AliasesOnlyForNamesThatAreNotOffered) {
  put("a.txt", "alpha\n");
  const auto r = phase({call("c1", "Read_File", R"({"file_path":"a.txt"})"),
                        call("c2", "todo_write", R"({"op":"list"})")});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->passed.size(), 2u);
  EXPECT_EQ(r->passed[0].name, "read");
  // `passed` holds the calls after renaming: the argument key `file_path` has become `path` along
  // with the tool name.
  EXPECT_EQ(r->passed[0].input, json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(r->passed[1].name, "todo");
  EXPECT_TRUE(r->only_todo_bookkeeping == false);  // the read is not bookkeeping
  EXPECT_NE(stored()[0].output.find("alpha"), std::string::npos);

  const auto t = phase({call("t1", "todo", R"({"op":"list"})"), call("t2", "ask_user", R"({"question":"Which?"})")});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->only_todo_bookkeeping);
  EXPECT_TRUE(t->asked_user);
  EXPECT_EQ(t->question, "Which?");
}

TEST_F(ToolPhaseTest, PinsBlockWritesAndCommands) {
  // Turbo removes the approvals, so the refusals below come from the pins alone.
  turbo();
  pins::set_session_pins(*core_, session_, {pins::Pin::not_touch("src/")});
  // Paths are compared after normalising: backslashes count as slashes, case is ignored, and `./`
  // and `lib/..` are resolved. So the first three calls all fall under `src/`, and `docs/a.md`
  // does not.
  ASSERT_TRUE(phase({call("e1", "edit", R"({"path":"SRC\\Main.rs","old_str":"a","new_str":"b"})"),
                     call("w1", "write", R"({"path":"./src/a.rs","content":"x"})"),
                     call("w2", "write", R"({"path":"lib/../src/a.rs","content":"y"})"),
                     call("w3", "write", R"({"path":"docs/a.md","content":"z"})")}));
  const std::string blocked =
      "blocked by a pin: the user said not to change src/ in this task. Leave it as it is and do the work "
      "elsewhere, or say why it cannot be done without it.";
  auto s = stored();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].output, blocked);
  EXPECT_EQ(s[1].output, blocked);
  EXPECT_EQ(s[2].output, blocked);
  EXPECT_FALSE(s[3].is_error) << s[3].output;
  EXPECT_FALSE(fs::exists(ws_ / "src" / "a.rs"));
  EXPECT_TRUE(fs::exists(ws_ / "docs" / "a.md"));
  const auto n = notes(drain());
  // At least three, because the write that went through may add notes of its own.
  ASSERT_GE(n.size(), 3u);
  // The note keeps the path as the model spelled it here, but in the next one the leading `./` is
  // gone.
  EXPECT_EQ(n[0], "edit SRC\\Main.rs: " + blocked);
  EXPECT_EQ(n[1], "write src/a.rs: " + blocked);

  // This replaces the earlier pins rather than adding to them; otherwise `src/a.rs` would still be
  // blocked by the `src/` pin.
  pins::set_session_pins(*core_, session_, {pins::Pin::only_change({"src/a.rs"}), pins::Pin::no_new_deps()});
  ASSERT_TRUE(phase({call("w4", "write", R"({"path":"Src/A.rs","content":"x"})"),
                     call("w5", "write", R"({"path":"src/b.rs","content":"x"})"),
                     call("b1", "bash", R"({"command":"npm install left-pad"})")}));
  s = stored();
  ASSERT_EQ(s.size(), 7u);
  // `Src/A.rs` matches the pinned `src/a.rs`, since case is ignored for this kind of pin too.
  EXPECT_FALSE(s[4].is_error) << s[4].output;
  EXPECT_EQ(s[5].output, "blocked by a pin: the user said to change only src/a.rs in this task, not src/b.rs.");
  EXPECT_EQ(s[6].output,
            "blocked by a pin: the user said no new dependencies for this task. Do it with what the project already "
            "has.");
}

TEST_F(ToolPhaseTest, ApprovalsAllowDeny) {
  const std::vector<ReplyToolCall> calls = {call("w1", "write", R"({"path":"a.txt","content":"one\ntwo\n"})"),
                                            call("w2", "write", R"({"path":"b.txt","content":"x"})")};
  auto fut = phase_async(calls);
  auto first = next_needed();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tool, "write");
  EXPECT_EQ(first->detail, "a.txt");
  // The preview counts lines and bytes of the new content: `one` and `two` with their newlines
  // make 2 lines and 4 + 4 = 8 bytes.
  EXPECT_EQ(first->preview, "write a.txt — 2 line(s), 8 byte(s)\n+ one\n+ two\n");
  // The phase is blocked on its own thread until this answer arrives; the requests come in call
  // order.
  EXPECT_TRUE(frontend::answer_approval(*core_, first->approval_id, true, false));
  auto second = next_needed();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->detail, "b.txt");
  EXPECT_TRUE(frontend::answer_approval(*core_, second->approval_id, false, false));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  // A denial does not fail the phase. It is stored as an error result for that call, and the phase
  // still returns a value.
  ASSERT_TRUE(fut.get());
  const auto s = stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].is_error) << s[0].output;
  EXPECT_EQ(s[1].output, "permission denied by user");
  EXPECT_TRUE(s[1].is_error);
  EXPECT_TRUE(fs::exists(ws_ / "a.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "b.txt"));
}

// A name that is neither built in, nor of the MCP form, nor offered can only
// fail: the user is never asked about it, whatever its arguments claim.
TEST_F(ToolPhaseTest, UnknownNamesFailBeforeAnyApproval) {
  // The test says nothing in a mode that never asks, so the default mode is checked first.
  ASSERT_EQ(core_->permission_mode, static_cast<std::uint8_t>(PermissionMode::default_mode));
  core_->config.permissions.approval_timeout_secs = 1;  // an asked approval would end the phase, not hang it
  const auto r = phase({call("u1", "delete_everything", R"({"path":"/"})"), call("u2", "", R"({"path":"/"})"),
                        call("u3", "browser_wipe", R"({})"), call("u4", "Read_File", R"({"file_path":"a.txt"})")});
  ASSERT_TRUE(r) << r.error().one_line();
  const auto s = stored();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].output, "error: unknown tool: delete_everything");
  EXPECT_TRUE(s[0].is_error);
  // The empty name gets the same text, with nothing after the colon and the space.
  EXPECT_EQ(s[1].output, "error: unknown tool: ");
  EXPECT_EQ(s[2].output, "error: no preview panel is open — run the desktop app (--gui) and open Preview");
  // An alias resolves first and reaches the real tool.
  EXPECT_EQ(s[3].output, "error: reading " + (ws_ / "a.txt").string() + ": No such file or directory");
  EXPECT_TRUE(only<ev::ApprovalNeeded>(drain()).empty());

  // An offered name goes through approval like any other call.
  tools_.push_back(provider::ToolSpec{});
  // A spec with nothing but a name is enough to make the tool count as offered.
  tools_.back().function.name = "custom_tool";
  const std::vector<ReplyToolCall> offered = {call("o1", "custom_tool", R"({"x":1})")};
  auto fut = phase_async(offered);
  auto needed = next_needed();
  ASSERT_TRUE(needed);
  EXPECT_EQ(needed->tool, "custom_tool");
  EXPECT_TRUE(frontend::answer_approval(*core_, needed->approval_id, true, false));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(fut.get());
  // Approval does not make the tool exist: the call gets past the user and then fails in the
  // dispatcher.
  EXPECT_EQ(stored().back().output, "error: unknown tool: custom_tool");
}

TEST_F(ToolPhaseTest, AbortWhileWaitingRefusesAndSkipsTheRest) {
  put("r.txt", "r\n");
  const std::vector<ReplyToolCall> calls = {call("w1", "write", R"({"path":"c.txt","content":"x"})"),
                                            call("r1", "read", R"({"path":"r.txt"})")};
  auto fut = phase_async(calls);
  // Waiting for the request makes sure that the abort arrives while the phase is blocked on the
  // write, not before it has started.
  ASSERT_TRUE(next_needed());
  abort_.abort();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(fut.get());
  const auto s = stored();
  ASSERT_EQ(s.size(), 2u);
  // The abort ends the wait as a refusal. The read needs no approval and never started, so it gets
  // the other text.
  EXPECT_EQ(s[0].output, "permission denied by user");
  EXPECT_EQ(s[1].output, "not run: the run was aborted");
  EXPECT_FALSE(fs::exists(ws_ / "c.txt"));
}

TEST_F(ToolPhaseTest, JobReadsSkipTheApprovalOnlyForJobIds) {
  const std::vector<ReplyToolCall> calls = {call("j1", "bash", R"({"job":"job3"})"),
                                            call("j2", "bash", R"({"job":"x"})")};
  auto fut = phase_async(calls);
  auto needed = next_needed();
  ASSERT_TRUE(needed);
  // The first request to arrive is for the second call. `job3` has the form of a job id and passes
  // without asking; `x` does not and is treated like any other command.
  EXPECT_EQ(needed->detail, "read job x");  // the first call never asked
  EXPECT_TRUE(frontend::answer_approval(*core_, needed->approval_id, false, false));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(fut.get());
  const auto s = stored();
  ASSERT_EQ(s.size(), 2u);
  // What `job3` answers is left open; it matters here that the user did not refuse it.
  EXPECT_NE(s[0].output, "permission denied by user");
  EXPECT_EQ(s[1].output, "permission denied by user");
  // `next_needed` took the request from the other subscription, so this queue still holds it and
  // shows that there was no second one.
  EXPECT_EQ(only<ev::ApprovalNeeded>(drain()).size(), 1u);
}

TEST_F(ToolPhaseTest, SpawnCallsRunAfterTheOthersInCallOrder) {
  turbo();
  opts_.subagent_tools = true;
  put("a.txt", "alpha\n");
  // The spawn calls are held back until the read is done: `s1, r1, s2, s3` is stored as `r1, s1,
  // s2, s3`.
  ASSERT_TRUE(phase({call("s1", "spawn", R"({"task":"one"})"), call("r1", "read", R"({"path":"a.txt"})"),
                     call("s2", "spawn", R"({"task":"two"})"), call("s3", "spawn", R"({"task":"three"})")}));
  const auto s = stored();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].tool_id, "r1");
  EXPECT_EQ(s[1].tool_id, "s1");
  EXPECT_EQ(s[2].tool_id, "s2");
  EXPECT_EQ(s[3].tool_id, "s3");
  // The core has no sub-agent link in this fixture, so a spawn that reaches its turn fails with
  // this text.
  EXPECT_EQ(s[1].output, "error: sub-agents are not available in this build");
  EXPECT_TRUE(s[1].is_error);

  // Without the sub-agent tools a spawn is blocked in its turn.
  opts_.subagent_tools = false;
  // The blocked spawn is answered in place and not held back, so it comes before `r2`. The read of
  // the absent `b.txt` is stored as well, which gives 4 + 2 = 6 results.
  ASSERT_TRUE(phase({call("s4", "spawn", R"({"task":"four"})"), call("r2", "read", R"({"path":"b.txt"})")}));
  const auto t = stored();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[4].tool_id, "s4");
  EXPECT_EQ(t[4].output, "tool blocked: not allowed in this mode/role");
}

TEST_F(ToolPhaseTest, KeepBestRecordsTheStateBeforeAWorseEditForTheWholeChain) {
  turbo();
  // Three sessions in a line: the fixture's session, a child and a grandchild. The edits run in
  // the last, two links below the session that opens the records.
  auto child = db::create_session(core_->db, "child", session_);
  ASSERT_TRUE(child);
  auto grandchild = db::create_session(core_->db, "grandchild", child->id);
  ASSERT_TRUE(grandchild);
  put("f.txt", "good\n");
  put("sub/g.txt", "fine\n");
  // The parent's fix round records the workspace; an unrelated scope records
  // a folder inside it.
  keepbest::open_records(ws_, session_);
  // This folder contains `sub/g.txt`, which the write changes, but its session is not among the
  // caller's ancestors. A match on the folder alone would wrongly record the file here.
  keepbest::open_records(ws_ / "sub", "ses_unrelated");
  ASSERT_TRUE(phase({call("e1", "edit", R"({"path":"f.txt","old_str":"good","new_str":"worse"})"),
                     call("w1", "write", R"({"path":"sub/g.txt","content":"broken\n"})")},
                    true, grandchild->id));
  const auto s = stored(grandchild->id);
  // Both calls must be stored under the grandchild, whose results are read here instead of the
  // fixture session's.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].is_error) << s[0].output;
  EXPECT_EQ(platform::read_file(ws_ / "f.txt").value_or(""), "worse\n");
  auto records = keepbest::take_records(ws_);
  auto unrelated = keepbest::take_records(ws_ / "sub");
  ASSERT_TRUE(records);
  ASSERT_TRUE(unrelated);
  ASSERT_EQ(records->files.size(), 2u);
  // The records hold the bytes from before each change, while the file on disk already has the new
  // text.
  EXPECT_EQ(records->files.at(ws_ / "f.txt").bytes, "good\n");
  EXPECT_EQ(records->files.at(ws_ / "sub" / "g.txt").bytes, "fine\n");
  EXPECT_TRUE(unrelated->files.empty());
  // The chain was loaded into the parent-link cache.
  EXPECT_EQ(keepbest_chain(*core_, grandchild->id),
            (std::vector<std::string>{grandchild->id, child->id, session_}));
}

TEST_F(ToolPhaseTest, AfterToolEventsAndStats) {
  turbo();
  // The first write leaves the workspace and fails even in turbo mode. The other three each cause
  // a different follow-up: a server address in the output, a new file, and an edit of that file.
  ASSERT_TRUE(phase({call("w1", "write", R"({"path":"../outside.txt","content":"x\ny\n"})"),
                     call("b1", "bash", R"({"command":"echo 'Local: http://localhost:5173/'"})"),
                     call("w2", "write", R"({"path":"notes/a.txt","content":"1\n2\n3\n"})"),
                     call("e1", "edit", R"({"path":"notes/a.txt","old_str":"1\n2","new_str":"one"})")}));
  const auto s = stored();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_TRUE(s[0].is_error) << s[0].output;
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(s[i].is_error) << s[i].output;
  const auto evs = drain();
  const auto written = only<ev::FileWritten>(evs);
  // One event for the write and one for the edit of `notes/a.txt`; the failed write sends none.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].path, "notes/a.txt");
  EXPECT_EQ(written[0].abs, (ws_ / "notes" / "a.txt").string());
  // The address is reported without the trailing slash that the command printed.
  EXPECT_EQ(only<ev::DevServer>(evs), (std::vector<ev::DevServer>{{session_, "http://localhost:5173"}}));
  const auto stats = only<ev::Stats>(evs);
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats[0], (ev::Stats{session_, 0, 0, 0}));  // the failed write counts nothing
  // The write adds 3 lines, and the edit puts 1 line in place of 2, so the running totals are 3 +
  // 1 = 4 added and 2 removed.
  EXPECT_EQ(stats[3], (ev::Stats{session_, 4, 2, 0}));
  const auto finished = only<ev::ToolFinished>(evs);
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[0], (ev::ToolFinished{session_, "w1", "write", false}));
  EXPECT_EQ(session_stats(*core_, session_), (SessionStats{4, 2, 1, 1, 1, 0}));
}

TEST_F(ToolPhaseTest, ReuseHintThenEditCheckAreAppended) {
  turbo();
  put("src/config.rs", "pub fn parse_config(path: &str) {}\n");
  // One write sets off both checks: its content defines a function name that already exists in
  // `src/config.rs`, and it is not valid JSON although the file is named `.json`.
  ASSERT_TRUE(phase({call("w1", "write", R"({"path":"settings.json","content":"def parse_config(x):\n"})")}));
  const auto s = stored();
  ASSERT_EQ(s.size(), 1u);
  const std::string hint =
      "brivane reuse hint: `parse_config` already exists in src/config.rs — use the existing code instead of "
      "rewriting it";
  // The search string joins both blocks, so it matches just when the hint comes first and the
  // check follows directly on the next line.
  const auto at = s[0].output.find("\n[" + hint + "]\n[check: ");
  ASSERT_NE(at, std::string::npos) << s[0].output;
  EXPECT_EQ(s[0].output.back(), ']');
  // The reuse hint and the check result count as one hint each.
  EXPECT_EQ(session_stats(*core_, session_).hints, 2u);
  const auto n = notes(drain());
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], hint);
  EXPECT_EQ(n[1].rfind("check: ", 0), 0u);

  // With both switches off the result is the tool's own.
  core_->config.agent.reuse_gate = false;
  // The same kind of content is written again, so a bracketed block in the output could come from
  // a check that is still on.
  core_->config.agent.edit_check = false;
  ASSERT_TRUE(phase({call("w2", "write", R"({"path":"other.json","content":"def parse_config(x):\n"})")}));
  EXPECT_EQ(stored().back().output.find('['), std::string::npos);
}

TEST_F(ToolPhaseTest, SubAgentTurnsReportStatusInsteadOfToolEvents) {
  turbo();
  // With an identity set, the turn reports under the child's and parent's ids given here instead
  // of the fixture's session.
  opts_.agent = SubagentIdentity{"ses_child", "ses_parent", "helper", "look"};
  put("a.txt", "alpha\n");
  ASSERT_TRUE(phase({call("r1", "read", R"({"path":"a.txt"})")}));
  const auto evs = drain();
  EXPECT_TRUE(only<ev::ToolStarted>(evs).empty());
  EXPECT_TRUE(only<ev::ToolFinished>(evs).empty());
  const auto st = only<ev::AgentStatus>(evs);
  // Two reports for one call: the first names the tool with its argument, the second gives the
  // outcome.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], (ev::AgentStatus{"ses_child", "ses_parent", "helper", "look", "working", "read(a.txt)"}));
  EXPECT_EQ(st[1].detail, "read — ok");
}

TEST_F(ToolPhaseTest, AFailedStoreEndsThePhase) {
  turbo();
  put("a.txt", "alpha\n");
  // A session the store does not know: the append fails.
  const auto r = phase({call("r1", "read", R"({"path":"a.txt"})"), call("w1", "write", R"({"path":"z.txt","content":"x"})")},
                       true, "ses_missing");
  // The read itself could succeed, but its result cannot be stored, so the phase returns an error.
  // The write behind it is never started, and turbo mode rules out a missing approval as the
  // reason.
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(ws_ / "z.txt"));
}

TEST_F(ToolPhaseTest, BackgroundJobsBelongToTheCallingChat) {
  turbo();
  // The command sleeps well past the end of the call, so the job is still running when it is
  // looked up below.
  ASSERT_TRUE(phase({call("b1", "bash", R"({"command":"sleep 30","background":true})")}));
  const auto s = stored();
  ASSERT_EQ(s.size(), 1u);
  const auto start = s[0].output.find("started ");
  ASSERT_NE(start, std::string::npos) << s[0].output;
  // The id is the word after `started `, which is 8 characters long, up to the next space.
  const std::string id = s[0].output.substr(start + 8, s[0].output.find(' ', start + 8) - start - 8);
  auto job = tools::jobs::describe_job(id, 0);
  ASSERT_TRUE(job) << id;
  // The owner is the session that made the call, although the command itself never mentions it.
  EXPECT_EQ(job->owner, session_);
  EXPECT_FALSE(job->terminal);
  (void)tools::jobs::stop_job(id);
  EXPECT_EQ(util::current_context().job_owner, "") << "the owner is set only around the call";
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
