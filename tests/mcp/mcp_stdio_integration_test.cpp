// The stdio client against a small fixture server (tests/fixtures/mcp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tool_exec.h"
#include "mcp/mcp.h"
#include "mcp/mcp_stdio.h"
#include "mcp/mcp_tools.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "temp_dir.h"
#include "tools/process.h"
#include "util/json.h"

namespace tarnwick::mcp {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the stdio client against a scripted Python server whose flags and tools provoke one
// situation each: stray output, oversized or deep messages, hangs, exits and huge listings. Most
// tests go through StdioServer, which connects one server as `fx` and sends calls through the
// registry; the others call connect or connect_all directly to look at the client or the start-up
// lines. Env supplies short time limits and collects what the client logs. Limits must be changed
// before connecting, since the options are handed over at that point.
const std::string kFixture = std::string(TARNWICK_FIXTURES_DIR) + "/mcp/stdio_server.py";

// Both lists are guarded by mu, so the client may report from a thread other than the one that
// reads them.
struct Captured {
  std::mutex mu;
  std::vector<std::string> log, warn;
};

struct Env {
  // Shared with the two callbacks, which hold their own reference. The lists therefore stay valid
  // for as long as a copy of the options exists, even past the end of this Env.
  std::shared_ptr<Captured> seen = std::make_shared<Captured>();
  McpOptions options;
  Env() {
    // Short enough that a call left unanswered fails quickly. Tests in which the server
    // legitimately takes longer, or which must rule out a timeout, raise it.
    options.limits.call = std::chrono::milliseconds(400);
    options.limits.stderr_settle = std::chrono::milliseconds(50);
    auto s = seen;
    options.log = [s](std::string_view l) {
      std::lock_guard g(s->mu);
      s->log.emplace_back(l);
    };
    options.warn = [s](std::string_view l) {
      std::lock_guard g(s->mu);
      s->warn.emplace_back(l);
    };
  }
  // Returns a copy made under the lock, so a test can examine it while the callbacks go on adding
  // lines.
  std::vector<std::string> logs() {
    std::lock_guard g(seen->mu);
    return seen->log;
  }
  std::vector<std::string> warns() {
    std::lock_guard g(seen->mu);
    return seen->warn;
  }
};

McpServerCfg fixture(std::string name, std::vector<std::string> extra = {}) {
  McpServerCfg c;
  c.name = std::move(name);
  c.command = "python3";
  c.args = {kFixture};
  for (auto& a : extra) c.args.push_back(std::move(a));
  return c;
}

// Holds one connected server and an abort flag that the calls share, so a second thread in a test
// can end a call that is under way.
class StdioServer : public ::testing::Test {
 protected:
  void connect_fixture(std::vector<std::string> extra = {}) {
    auto c = connect("fx", fixture("fx", std::move(extra)), env.options);
    ASSERT_TRUE(c) << c.error().one_line();
    registry.insert(std::move(*c));
  }
  Result<std::string> call(std::string tool, json args = json::object()) {
    return run_mcp_tool(registry, "mcp__fx__" + tool, args, abort);
  }
  // Takes the slot without a deadline, so a test must not hold it when it calls this. The guard
  // goes on return.
  pid_t child_pid() {
    auto slot = registry.slot("fx");
    auto g = slot->lock(util::kNoDeadline, nullptr);
    return *g->transport().pid();
  }

  Env env;
  McpRegistry registry;
  util::AbortFlag abort;
};

TEST_F(StdioServer, ListsToolsAndCallsThem) {
  connect_fixture();
  const auto specs = registry.tool_specs();
  ASSERT_EQ(specs->size(), 11u);
  EXPECT_EQ(specs->front().function.name, "mcp__fx__bad_utf8");
  auto r = call("echo", {{"text", "héllo"}});
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "echo: héllo");
}

TEST_F(StdioServer, LogLinesOnStdoutAreIgnored) {
  connect_fixture({"--log-lines"});
  auto r = call("echo", {{"text", "a"}});
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "echo: a");
}

TEST_F(StdioServer, ServerRequestsMidCallAreAnswered) {
  connect_fixture();
  auto r = call("ping_first");
  ASSERT_TRUE(r) << r.error().one_line();
  auto answers = util::json::parse(*r);
  ASSERT_TRUE(answers);
  // The tool returns the answers the client gave to the server's two requests. The first got an
  // empty result; the second was refused with -32601, the JSON-RPC code for an unknown method, so
  // the server is not left waiting.
  EXPECT_EQ((*answers)[0], (json{{"id", "srv-1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ((*answers)[1]["error"],
            (json{{"code", -32601}, {"message", "`sampling/createMessage` is not supported by this client"}}));
}

TEST_F(StdioServer, OversizedLineFailsThatCallOnly) {
  connect_fixture();
  // Written at once, the line is met whole with its line feed; written in
  // pieces, it passes the limit before its end has come.
  for (int pieces : {1, 3}) {
    SCOPED_TRACE(pieces);
    auto big = call("big", {{"pieces", pieces}});
    ASSERT_FALSE(big);
    // The limit is 8 MiB (8 * 1024 * 1024). The echo that follows shows that the rest of the long
    // line was discarded and reading resumed at the start of the next message.
    EXPECT_EQ(big.error().one_line(), "mcp server sent a message over 8388608 bytes; it was dropped");
    auto next = call("echo", {{"text", "after"}});
    ASSERT_TRUE(next) << next.error().one_line();
    EXPECT_EQ(*next, "echo: after");
  }
}

// A message nested deeper than the JSON reader takes is never made into a
// value; what can be read of its top level decides whether it was the call's
// answer. A call limit the test never reaches shows that nothing waits for it.
TEST_F(StdioServer, DeepMessagesFailTheCallAtOnceOrAreSkipped) {
  env.options.limits.call = std::chrono::seconds(60);
  connect_fixture();
  const std::string reason = "mcp server sent a message nested deeper than 512 levels; it was dropped";
  for (const char* tool : {"deep", "deep_no_id"}) {
    auto r = call(tool);
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().one_line(), reason) << tool;
  }
  // A deep notification and a deep answer to another id are skipped; a deep
  // request of the server's own gets an error answer.
  auto others = call("deep_others");
  ASSERT_TRUE(others) << others.error().one_line();
  // The tool returns the answer to its own deep request. The id `srv-deep` was still recovered
  // from the top level, so the server can match the error to its request; -32600 is the JSON-RPC
  // code for an invalid request.
  EXPECT_EQ(*util::json::parse(*others),
            (json{{"error", {{"code", -32600}, {"message", "request nested deeper than 512 levels"}}},
                  {"id", "srv-deep"},
                  {"jsonrpc", "2.0"}}));
  auto next = call("echo", {{"text", "after"}});
  ASSERT_TRUE(next) << next.error().one_line();
}

TEST_F(StdioServer, InvalidUtf8IsRepaired) {
  connect_fixture();
  auto r = call("bad_utf8");
  ASSERT_TRUE(r) << r.error().one_line();
  // Each EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The invalid bytes are
  // replaced and the text around them is kept, so the call still succeeds.
  EXPECT_EQ(*r, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(StdioServer, IsErrorBecomesTheError) {
  connect_fixture();
  auto r = call("fail");
  ASSERT_FALSE(r);
  // Two kinds of failure are told apart. A result marked as an error gives its own text as the
  // message, while a JSON-RPC error names the method and includes the error object.
  EXPECT_EQ(r.error().one_line(), "the tool broke");
  auto unknown = call("nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().one_line(), HasSubstr("mcp `tools/call` failed: {\"code\":-32602"));
}

TEST_F(StdioServer, UnansweredCallIsCancelledAndTheNextCallWorks) {
  connect_fixture();
  auto r = call("hang");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "mcp tools/call timed out");
  // initialize is id 0, tools/list id 1, the hanging call id 2.
  auto cancels = call("cancels");
  ASSERT_TRUE(cancels) << cancels.error().one_line();
  // The tool returns the cancellations the server has received. Its answer also shows that the
  // connection remained usable after the timeout.
  EXPECT_EQ(*util::json::parse(*cancels), (json::array({{{"reason", "timed out"}, {"requestId", 2}}})));
}

TEST_F(StdioServer, AbortEndsTheCallAndTheLateAnswerIsSkipped) {
  // The next call waits behind the server's late answer.
  env.options.limits.call = std::chrono::seconds(30);
  connect_fixture();
  // The abort comes once the server has the request: it writes to the pipe
  // before it sleeps.
  testsupport::TempDir dir("tarnwick-mcp");
  const std::string fifo = (dir / "started").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The reading end is opened before the call so that the server finds a reader when it opens the
  // pipe for writing. Without O_NONBLOCK this open would itself wait for a writer, which cannot
  // appear until the call is made.
  platform::UniqueFd started(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(started) << std::strerror(errno);
  std::thread stopper([&] {
    pollfd p{started.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20'000), 1) << "the server never started the call";
    // Aborts even when the poll ran out, so the call below ends and the join is not held up until
    // the call limit.
    abort.abort();
  });
  auto r = call("slow", {{"ms", 800}, {"fifo", fifo}});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "aborted");
  // A flag that has been set would end the next call too, so a new one is put in place. The thread
  // uses this member by reference, which is why it is joined first.
  abort = util::AbortFlag();
  // The server sleeps for 800 ms, twice the usual 400 ms limit, so this call needs the raised one.
  // The first answer to arrive belongs to the aborted request and must not be taken for this one.
  auto next = call("echo", {{"text", "b"}});
  ASSERT_TRUE(next) << next.error().one_line();
  EXPECT_EQ(*next, "echo: b");
}

TEST_F(StdioServer, AbortEndsTheWaitForABusyServer) {
  connect_fixture();
  auto slot = registry.slot("fx");
  auto held = slot->lock(util::kNoDeadline, nullptr);  // another call's request
  ASSERT_TRUE(held);
  // The test keeps the slot for the whole call, so the call cannot get as far as sending. Whether
  // the abort comes before the wait or during it, the result is the same.
  std::thread stopper([&] { abort.abort(); });
  auto r = call("echo", {{"text", "x"}});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "aborted");
}

TEST_F(StdioServer, KilledBetweenCallsIsStartedAgain) {
  connect_fixture();
  const pid_t first = child_pid();
  tools::process::kill_tree(first);
  auto r = call("echo", {{"text", "again"}});
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "echo: again");
  EXPECT_NE(child_pid(), first);
  EXPECT_THAT(env.logs(), ::testing::Contains("[mcp] fx had stopped; started it again"));
  // The restart replaces the old process behind the same entry: the list still has 11 tools, not
  // 22.
  EXPECT_EQ(registry.tool_specs()->size(), 11u);
}

TEST_F(StdioServer, DeathDuringCallRestartsAndSaysSo) {
  connect_fixture();
  const pid_t first = child_pid();
  auto r = call("die");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), HasSubstr("mcp server closed its stdout during `tools/call`"));
  // The cause comes first and the notice about the restart last, on a line of its own.
  EXPECT_THAT(r.error().one_line(), EndsWith("\n" + std::string(kCrashedText)));
  // The new process is already there before another call is made, so the restart took place within
  // the failing call.
  EXPECT_NE(child_pid(), first);
  auto next = call("echo", {{"text", "c"}});
  ASSERT_TRUE(next) << next.error().one_line();
}

// The server ends mid-call while a process it started keeps its standard
// output open, so no end of stream comes: its own exit ends the wait.
TEST_F(StdioServer, ExitMidCallWhileAnOrphanHoldsTheOutputRestartsAtOnce) {
  env.options.limits.call = std::chrono::seconds(60);
  connect_fixture();
  const pid_t first = child_pid();
  auto r = call("die_orphan");
  ASSERT_FALSE(r);
  // With the limit at 60 seconds, this text can only come from noticing the exit itself. It names
  // the exit code, which a closed stream alone would not give.
  EXPECT_EQ(r.error().one_line(),
            "mcp server exited during `tools/call` (exit code 3; it is started again on the next call)\n" +
                std::string(kCrashedText));
  EXPECT_NE(child_pid(), first);
  // The restart ended the old tree, the process that held the output too.
  EXPECT_THAT(platform::tree_members(first), ::testing::IsEmpty());
  auto next = call("echo", {{"text", "d"}});
  ASSERT_TRUE(next) << next.error().one_line();
}

TEST(StdioRestart, AServerThatStaysDownFailsWithTheRestartError) {
  Env env;
  testsupport::TempDir dir("tarnwick-mcp");
  const std::string script = (dir / "server.py").string();
  // The server runs from a private copy, so the script can be deleted to make a restart fail
  // without touching the shared fixture.
  std::filesystem::copy_file(kFixture, script);
  McpServerCfg cfg = fixture("fx");
  cfg.args = {script};
  auto c = connect("fx", cfg, env.options);
  ASSERT_TRUE(c) << c.error().one_line();
  McpRegistry reg;
  reg.insert(std::move(*c));
  std::filesystem::remove(script);
  {
    // The inner scope releases the slot before the calls below, which need it themselves.
    auto g = reg.slot("fx")->lock(util::kNoDeadline, nullptr);
    tools::process::kill_tree(*g->transport().pid());
  }
  // The second round shows that a failed restart is not a final state: the next call meets the
  // same error instead of hanging or failing in another way.
  for (int i = 0; i < 2; ++i) {
    auto r = run_mcp_tool(reg, "mcp__fx__echo", {{"text", "x"}}, util::AbortFlag());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().one_line(), ::testing::StartsWith("mcp server `fx` stopped and could not be started again: "));
  }
}

TEST(StdioConnect, ExitDuringInitializeCarriesTheRedactedStderrTail) {
  Env env;
  auto c = connect("fx", fixture("fx", {"--exit-during-init"}), env.options);
  ASSERT_FALSE(c);
  const std::string text = c.error().one_line();
  EXPECT_THAT(text, HasSubstr("mcp server closed its stdout during `initialize`"));
  // The end of the server's standard error explains the failure, but it may carry credentials. The
  // token's value is replaced, and the checks below make sure that neither it nor the password in
  // the URL remains.
  EXPECT_THAT(text, HasSubstr("\n--- server stderr (last lines) ---\nfatal: cannot open the database at "
                              "https://db.example/x token=[redacted]"));
  EXPECT_THAT(text, Not(HasSubstr("abc123")));
  EXPECT_THAT(text, Not(HasSubstr("pw@")));
}

TEST(StdioConnect, EndlessCursorTakesTwentyPages) {
  Env env;
  // The server goes on offering a further page, so the client's own page limit has to end the
  // listing. Reaching it is no error: the tools read so far are kept.
  auto c = connect("fx", fixture("fx", {"--endless-cursor"}), env.options);
  ASSERT_TRUE(c) << c.error().one_line();
  EXPECT_EQ(c->tools.size(), 21u);  // t1..t20 and `pages` on the first page
  EXPECT_EQ(c->tools.back().name, "t20");
  McpRegistry reg;
  reg.insert(std::move(*c));
  auto pages = run_mcp_tool(reg, "mcp__fx__pages", json::object(), util::AbortFlag());
  ASSERT_TRUE(pages) << pages.error().one_line();
  EXPECT_EQ(*pages, "21");
}

TEST(StdioConnect, OddToolEntriesAreSkippedWithAWarning) {
  Env env;
  auto c = connect("fx", fixture("fx", {"--odd-tools"}), env.options);
  ASSERT_TRUE(c) << c.error().one_line();
  // The usual 11 tools and `arr.tool`, which is described by an array, make 12. The integer entry
  // and the second `echo` are left out, each with its own warning, and the rest of the listing is
  // unaffected.
  EXPECT_EQ(c->tools.size(), 12u);
  EXPECT_EQ(c->tools.back().name, "arr.tool");
  EXPECT_EQ(c->tools.back().description, "from an array");
  EXPECT_THAT(env.warns(), ::testing::ElementsAre(
                               "[mcp] skipping a tool entry in an unexpected shape: a tool must be an object or an "
                               "array, not integer",
                               "[mcp] fx: skipping tool `echo` (its name collides with another tool)"));
}

TEST(StdioConnect, DeepToolListFailsAtOnceWithTheReason) {
  Env env;
  // Far longer than the test should take, so a client that dropped the message and went on waiting
  // would stand out.
  env.options.limits.list_page = std::chrono::seconds(60);
  auto c = connect("fx", fixture("fx", {"--deep-list"}), env.options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().one_line(), "mcp server sent a message nested deeper than 512 levels; it was dropped");
}

// The largest resident size of this process, in KiB, counted from the reset
// (when the kernel offers one).
long peak_rss_kib(bool reset = false) {
  // Writing 5 to clear_refs makes the kernel reset the peak to the current resident size. If the
  // file cannot be written, the peak since the process started is reported.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  // `VmHWM:` is 6 characters long, so substr(6) leaves the padded number and its unit; stol skips
  // the leading spaces and stops at the unit.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Each schema of a large listing is held once, and searching or calling
// reads the registry's list without copying it.
TEST(StdioListing, AFifteenMegabyteListingIsHeldOnce) {
  Env env;
  // The reset comes before connecting, so memory used by earlier tests in this process is not
  // counted while the listing's own reading and parsing is.
  peak_rss_kib(true);
  // 15,000,000 bytes stay below the 16,777,216 allowed for a listing, so no tools are cut off.
  auto c = connect("fx", fixture("fx", {"--big-list", "15000000", "2"}), env.options);
  ASSERT_TRUE(c) << c.error().one_line();
  const std::size_t listed = c->tools.size();
  EXPECT_GT(listed, 9000u);
  McpRegistry reg;
  reg.insert(std::move(*c));
  for (int i = 0; i < 3; ++i) {
    const std::string found = server::tool_exec::mcp_search_text(*tool_specs(reg), {{"query", "big17"}});
    EXPECT_THAT(found, HasSubstr("mcp__fx__big17 — [mcp:fx] A tool of a large listing, number 17."));
    EXPECT_EQ(model_tools(reg).size(), 2u);
    auto r = run_mcp_tool(reg, "mcp__fx__big17", json::object(), util::AbortFlag());
    // The call is expected to fail; it is made for the lookup of one tool among thousands, which
    // must not copy the list.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().one_line(), HasSubstr("no tool big17"));
  }
  EXPECT_EQ(tool_specs(reg)->size(), listed);
  // About 120 MB this way; a copy per holder and per search took 300 MB and more.
  const long peak = peak_rss_kib();
  EXPECT_GT(peak, 0);
  // The bound of 184,320 KiB lies between the two figures above, with room on both sides for
  // differences between machines.
  EXPECT_LT(peak, 180 * 1024) << "peak resident size " << peak << " KiB";
}

// Past 16 MiB over all pages the listing stops: the tools of the pages read
// so far are kept, and the log says so.
TEST(StdioListing, AListingOverSixteenMebibytesKeepsTheToolsReadSoFar) {
  Env env;
  auto c = connect("fx", fixture("fx", {"--big-list", "36000000", "6"}), env.options);
  ASSERT_TRUE(c) << c.error().one_line();
  // 36,000,000 bytes over 6 pages are about 6,000,000 a page. Two pages come to 12,000,000, and a
  // third would reach 18,000,000 and pass the limit, so two are kept.
  const std::size_t per_page = c->tools.size() / 2;
  EXPECT_GT(per_page, 3000u);
  // The tools are numbered from 0 across pages: with 4000 on a page, the last one kept would be
  // big7999.
  EXPECT_EQ(c->tools.back().name, fmt::format("big{}", 2 * per_page - 1));
  EXPECT_THAT(env.logs(), ::testing::ElementsAre(fmt::format(
                              "[mcp] fx: the tool listing passed 16777216 bytes; kept the {} tool(s) of its first 2 "
                              "page(s)",
                              c->tools.size())));
}

TEST(StdioConnect, MissingProgramGetsTheHint) {
  Env env;
  McpServerCfg c;
  c.name = "x";
  c.command = "tarnwick-no-such-server";
  auto r = connect("x", c, env.options);
  ASSERT_FALSE(r);
  // The error quotes the configured command and shows how to run it through a shell, so the user
  // can correct the entry from the message alone.
  EXPECT_EQ(r.error().one_line(),
            "`tarnwick-no-such-server` was not found on PATH; on Linux start it through sh: command = \"sh\", args "
            "= [\"-c\", \"tarnwick-no-such-server ...\"]");
}

// --- start-up -------------------------------------------------------------------

TEST(ConnectAll, ChecksNamesAndKeepsConfigurationOrder) {
  Env env;
  McpServerCfg blank;
  blank.name = "blank";
  // A URL of spaces alone counts as missing, and with no command either the entry is unusable.
  blank.url = "   ";
  std::vector<McpServerCfg> entries = {
      fixture("files one"),
      blank,
      fixture("files_one"),
      fixture("broken", {"--exit-during-init"}),
      fixture("files-one"),
      fixture("abcdefghijklmnopqrstuvwxyzabcd"),
  };
  McpRegistry reg;
  // One line comes back per entry, in the order of the entries, so lines[i] speaks of entries[i]
  // whether it connected, was skipped or failed.
  auto lines = connect_all(entries, reg, env.options);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[mcp] files-one connected (11 tool(s))");
  EXPECT_EQ(lines[1], "[mcp] skipping mcp.servers[1]: needs a name and a command or url");
  // Names are compared after clean-up: `files one` has already become `files-one`, and `files_one`
  // turns into the same. The first entry keeps the name, and the message quotes the later one as
  // it was configured.
  EXPECT_EQ(lines[2], "[mcp] skipping `files_one`: another server already uses the name `files-one`");
  EXPECT_THAT(lines[3], ::testing::StartsWith("[mcp] failed to start `broken`: mcp server closed its stdout"));
  EXPECT_THAT(lines[3], HasSubstr("--- server stderr (last lines) ---"));
  EXPECT_EQ(lines[4], "[mcp] skipping `files-one`: another server already uses the name `files-one`");
  // The configured name has 30 letters and is cut to its first 24.
  EXPECT_EQ(lines[5], "[mcp] abcdefghijklmnopqrstuvwx connected (11 tool(s))");
  // Two entries are left, listed by name and not in configuration order; with 11 tools each they
  // give the 22 below.
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"abcdefghijklmnopqrstuvwx", "files-one"}));
  EXPECT_EQ(reg.tool_specs()->size(), 22u);
  auto r = run_mcp_tool(reg, "mcp__files-one__echo", {{"text", "x"}}, util::AbortFlag());
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "echo: x");
}

}  // namespace
}  // namespace tarnwick::mcp
