// The client against the public reference servers pinned in
// tests/fixtures/package.json (installed by scripts/setup). Skipped when
// node or the installed servers are missing.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tool_exec.h"
#include "mcp/mcp.h"
#include "mcp/mcp_tools.h"
#include "platform/process.h"
#include "temp_dir.h"
#include "tools/process.h"

namespace tarnwick::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the client end to end against real Node servers. A test builds a McpServerCfg, hands it to
// connect, moves the resulting client into a McpRegistry and then reaches tools by names of the
// form `mcp__server__tool` through run_mcp_tool. The stdio tests share a fixture that does the
// connecting, and two of them kill the server process to see the registry bring it back. The HTTP
// test spawns and ends its server itself, because the client is given just a URL there.
const fs::path kModules = fs::path(TARNWICK_FIXTURES_DIR) / "node_modules" / "@modelcontextprotocol";
const fs::path kEverything = kModules / "server-everything" / "dist" / "index.js";
const fs::path kFilesystem = kModules / "server-filesystem" / "dist" / "index.js";

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and the test would go on.
#define SKIP_WITHOUT_NODE(script)                                                          \
  do {                                                                                     \
    if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";         \
    if (!fs::exists(script)) GTEST_SKIP() << "run scripts/setup to install " << (script); \
  } while (0)

// The extra arguments follow the script path, so node passes them to the script instead of reading
// them as its own options.
McpServerCfg node_server(std::string name, const fs::path& script, std::vector<std::string> args) {
  McpServerCfg c;
  c.name = std::move(name);
  c.command = "node";
  c.args = {script.string()};
  for (auto& a : args) c.args.push_back(std::move(a));
  return c;
}

// Bytes the process has read so far (from /proc); -1 when unreadable.
long long bytes_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  // The file holds pairs such as `rchar: 5120`. Extraction splits at white space, so the colon
  // stays part of the key. The count includes reads from pipes, which is how a request on standard
  // input shows up.
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

class EverythingStdio : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can rely on a
  // connected server in the registry.
  void SetUp() override {
    SKIP_WITHOUT_NODE(kEverything);
    auto c = connect("everything", node_server("everything", kEverything, {"stdio"}), options);
    ASSERT_TRUE(c) << c.error().one_line();
    registry.insert(std::move(*c));
  }
  pid_t child_pid() {
    // The guard is released on return, leaving the slot free for the next call. The pid is read
    // afresh each time, so a restart shows as a different value.
    auto g = registry.slot("everything")->lock(util::kNoDeadline, nullptr);
    return *g->transport().pid();
  }
  Result<std::string> echo(const std::string& text) {
    return run_mcp_tool(registry, "mcp__everything__echo", {{"message", text}}, util::AbortFlag());
  }

  McpOptions options;
  McpRegistry registry;
};

TEST_F(EverythingStdio, ListsAndCalls) {
  const auto specs = registry.tool_specs();
  EXPECT_GT(specs->size(), 12u);
  EXPECT_TRUE(std::any_of(specs->begin(), specs->end(),
                          [](const auto& s) { return s.function.name == "mcp__everything__get-sum"; }));
  auto r = echo("round trip ✓");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "Echo: round trip ✓");
  auto sum = run_mcp_tool(registry, "mcp__everything__get-sum", {{"a", 2}, {"b", 3}}, util::AbortFlag());
  ASSERT_TRUE(sum) << sum.error().one_line();
  EXPECT_THAT(*sum, HasSubstr("5"));
}

TEST_F(EverythingStdio, KilledBetweenCallsRestartsWithoutAFailure) {
  const pid_t first = child_pid();
  // The server dies while no request is open, so nothing is lost: the next call starts a new
  // process and still succeeds, and the changed pid proves it.
  tools::process::kill_tree(first);
  auto r = echo("after the kill");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "Echo: after the kill");
  EXPECT_NE(child_pid(), first);
}

TEST_F(EverythingStdio, KilledDuringACallSaysItWasStartedAgain) {
  const pid_t first = child_pid();
  // The baseline is taken before the request is sent, so a higher count later means the server has
  // started reading it.
  const long long before = bytes_read(first);
  ASSERT_GE(before, 0);
  std::thread killer([&] {
    // Once the server has read the request, end it.
    while (bytes_read(first) <= before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tools::process::kill_tree(first);
  });
  // The long duration keeps the request unanswered while the other thread notices the read and
  // kills the server.
  auto r = run_mcp_tool(registry, "mcp__everything__trigger-long-running-operation", {{"duration", 30}, {"steps", 3}},
                        util::AbortFlag());
  // Join before the assertions: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), ::testing::EndsWith(std::string(kCrashedText)));
  auto next = echo("alive");
  ASSERT_TRUE(next) << next.error().one_line();
}

// A free port on 127.0.0.1 (closed again before the server takes it).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
  // getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(EverythingHttp, ListsAndCallsOverStreamableHttp) {
  SKIP_WITHOUT_NODE(kEverything);
  const int port = free_port();
  auto cmd = tools::process::new_command("node");
  cmd.args = {kEverything.string(), "streamableHttp"};
  cmd.env_set = {{"PORT", std::to_string(port)}};
  cmd.out = platform::StdioMode::null;
  // Standard error is piped because the wait below looks there for the sign that the server is
  // ready.
  cmd.err = platform::StdioMode::pipe;
  auto child = platform::spawn(cmd);
  ASSERT_TRUE(child) << child.error().one_line();
  // Wait for the server's "listening" line.
  std::string said;
  while (said.find("listening") == std::string::npos) {
    pollfd p{child->stderr_fd(), POLLIN, 0};
    // Each wait is limited to 20 seconds. A read of 0 bytes means the server closed the stream
    // before it was ready, and the text so far goes into the failure message.
    ASSERT_GT(::poll(&p, 1, 20'000), 0) << said;
    char buf[512];
    const ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << said;
    said.append(buf, static_cast<std::size_t>(n));
  }
  McpServerCfg c;
  c.name = "everything";
  c.url = fmt::format("http://127.0.0.1:{}/mcp", port);
  McpOptions options;
  McpRegistry registry;
  auto client = connect("everything", c, options);
  // The server has to be ended before the assertion, which would return from the test and leave it
  // running.
  if (!client) tools::process::kill_tree(child->pid());
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_GT(client->tools.size(), 12u);
  registry.insert(std::move(*client));
  auto r = run_mcp_tool(registry, "mcp__everything__echo", {{"message", "over http"}}, util::AbortFlag());
  tools::process::kill_tree(child->pid());
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "Echo: over http");
}

TEST(Filesystem, ManyToolsFoldIntoSearchAndCall) {
  SKIP_WITHOUT_NODE(kFilesystem);
  testsupport::TempDir dir("tarnwick-mcp-fs");
  { std::ofstream(dir / "note.txt") << "hello from the file\n"; }
  McpOptions options;
  McpRegistry registry;
  auto c = connect("fs", node_server("fs", kFilesystem, {dir.path().string()}), options);
  ASSERT_TRUE(c) << c.error().one_line();
  registry.insert(std::move(*c));
  // The folding below depends on a long list. With more than 12 tools the model is offered a
  // search tool and a call tool in their place.
  ASSERT_GT(registry.tool_specs()->size(), 12u);
  auto offered = model_tools(registry);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].function.name, "mcp_search");
  EXPECT_EQ(offered[1].function.name, "mcp_call");

  const std::string found = server::tool_exec::mcp_search_text(*tool_specs(registry), {{"query", "read text file"}});
  EXPECT_THAT(found, HasSubstr("mcp__fs__read_text_file — [mcp:fs] "));
  // A tool can still be called by its full name although the model's list no longer shows it.
  auto r = run_mcp_tool(registry, "mcp__fs__read_text_file", {{"path", (dir / "note.txt").string()}}, util::AbortFlag());
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_THAT(*r, HasSubstr("hello from the file"));
}

}  // namespace
}  // namespace tarnwick::mcp
