// The MCP client wired into start-up and the engine: `open_core` with the
// client's start-up seam, the model's tool list and tool calls in process,
// and a headless run of the real program whose model uses an MCP tool.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/agent_loop.h"
#include "engine/extensions.h"
#include "engine/startup.h"
#include "engine/tool_exec.h"
#include "mcp/mcp_startup.h"
#include "platform/process.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixture = std::string(TARNWICK_FIXTURES_DIR) + "/mcp/stdio_server.py";
const fs::path kEverything =
    fs::path(TARNWICK_FIXTURES_DIR) / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" /
    "index.js";

McpServerCfg server(std::string name, std::string command, std::optional<std::string> url = {},
                    std::vector<std::string> args = {}) {
  McpServerCfg s;
  s.name = std::move(name);
  s.command = std::move(command);
  s.url = std::move(url);
  s.args = std::move(args);
  return s;
}

Config config_with(std::vector<McpServerCfg> servers) {
  auto cfg = config::default_config();
  cfg.provider.base_url = "http://127.0.0.1:9/v1";
  cfg.provider.model = "m";
  cfg.mcp.servers = std::move(servers);
  return cfg;
}

// `open_core` in a temporary data folder (found from the environment), with
// or without the MCP client's seam; standard error is captured.
struct Opened {
  Result<std::shared_ptr<CoreState>> core;
  std::string err;
};
Opened open_core_in(const fs::path& dir, const Config& cfg, bool with_mcp) {
  const char* old = ::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  server::Extensions extensions;
  if (with_mcp) extensions.startup_seams.push_back(mcp::startup_seam());
  ::testing::internal::CaptureStderr();
  auto core = server::open_core(cfg, dir, extensions);
  std::string err = ::testing::internal::GetCapturedStderr();
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  return {std::move(core), std::move(err)};
}

std::vector<std::string> tool_names(CoreState& core) {
  server::agent_loop::TurnOptions opts;
  std::vector<std::string> names;
  for (const auto& t : server::agent_loop::turn_tools(core, "ses-x", opts, true)) names.push_back(t.function.name);
  return names;
}

server::tool_exec::ToolOutcome call(CoreState& core, std::string_view name, const json& args) {
  const util::AbortFlag abort;
  return server::tool_exec::run_tool_call(core, "ses-x", {}, name, args, abort);
}

TEST(McpStartup, EntriesGetTheirChecksAndLinesInConfigurationOrder) {
  testsupport::TempDir tmp;
  const auto cfg = config_with({
      server("files one", "true"),                               // 0: "files-one"
      server("files/one", "true"),                               // 1: sanitises to the same name
      server("", "true"),                                        // 2: no name
      server("nothing", ""),                                     // 3: neither command nor url
      server("web", "", std::string("http://127.0.0.1:9/mcp")),  // 4: a url is enough
      server("blank", "", std::string("  ")),                    // 5: a blank url does not count
  });
  auto [core, err] = open_core_in(tmp.path(), cfg, true);
  ASSERT_TRUE(core) << core.error().one_line();
  EXPECT_NE(err.find("[mcp] skipping `files/one`: another server already uses the name `files-one`\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[mcp] skipping mcp.servers[2]: needs a name and a command or url\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mcp] skipping mcp.servers[3]: needs a name and a command or url\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mcp] skipping mcp.servers[5]: needs a name and a command or url\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("mcp.servers[4]"), std::string::npos) << err;
  EXPECT_EQ(err.find("skipping `files one`"), std::string::npos) << err;
  // The usable entries fail to start (a command that exits at once, a port
  // nobody listens on), each named as configured and in configuration
  // order, and start-up goes on without MCP.
  const auto first = err.find("[mcp] failed to start `files one`: ");
  const auto web = err.find("[mcp] failed to start `web`: ");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(web, std::string::npos) << err;
  EXPECT_LT(first, err.find("[mcp] skipping `files/one`")) << err;
  EXPECT_LT(err.find("[mcp] skipping mcp.servers[3]"), web) << err;
  EXPECT_EQ((*core)->mcp, nullptr);
  std::ifstream log(tmp.path() / "data" / "tarnwick" / "core.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(logged, HasSubstr("[mcp] failed to start `web`: "));
}

TEST(McpStartup, WithoutServersTheToolListIsThatOfACoreWithoutTheClient) {
  testsupport::TempDir tmp;
  auto with = open_core_in(tmp.path() / "a", config_with({}), true);
  auto without = open_core_in(tmp.path() / "b", config_with({}), false);
  ASSERT_TRUE(with.core) << with.core.error().one_line();
  ASSERT_TRUE(without.core) << without.core.error().one_line();
  EXPECT_EQ((*with.core)->mcp, nullptr);
  EXPECT_THAT(with.err, Not(HasSubstr("[mcp]")));
  EXPECT_EQ(tool_names(**with.core), tool_names(**without.core));
  // An MCP-form name then fails as not connected, before any approval.
  EXPECT_FALSE(server::tool_exec::is_known_tool(**with.core, "mcp__files__read"));
  const auto o = call(**with.core, "mcp__files__read", json::object());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "error: mcp server `files` is not connected");
}

// A connected server next to one that fails during its handshake: the
// first is offered and called, the second is logged with its standard
// error's tail.
TEST(McpStartup, ConnectedServerIsOfferedAndCalledBesideABrokenOne) {
  if (!platform::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  testsupport::TempDir tmp;
  const auto cfg = config_with({
      server("own fixture", "python3", {}, {kFixture}),
      server("broken", "python3", {}, {kFixture, "--exit-during-init"}),
  });
  auto [core, err] = open_core_in(tmp.path(), cfg, true);
  ASSERT_TRUE(core) << core.error().one_line();
  EXPECT_THAT(err, HasSubstr("[mcp] own-fixture connected (11 tool(s))\n"));
  EXPECT_THAT(err, HasSubstr("[mcp] failed to start `broken`: "));
  EXPECT_THAT(err, HasSubstr("fatal: cannot open the database"));
  EXPECT_THAT(err, Not(HasSubstr("abc123")));  // the tail is redacted
  ASSERT_NE((*core)->mcp, nullptr);

  const auto names = tool_names(**core);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__own-fixture__echo"), names.end());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("mcp__", 0) == 0; }),
            11);

  auto echoed = call(**core, "mcp__own-fixture__echo", {{"text", "hi"}});
  EXPECT_TRUE(echoed.ok) << echoed.text;
  EXPECT_EQ(echoed.text, "echo: hi");
  // The server's own failure reaches the model with its reason.
  auto failing = call(**core, "mcp__own-fixture__fail", json::object());
  EXPECT_FALSE(failing.ok);
  EXPECT_EQ(failing.text.rfind("error: ", 0), 0u) << failing.text;
  // The broken server is not connected; known names go to approval.
  EXPECT_EQ(call(**core, "mcp__broken__echo", json::object()).text, "error: mcp server `broken` is not connected");
  EXPECT_TRUE(server::tool_exec::is_known_tool(**core, "mcp__own-fixture__echo"));
  EXPECT_FALSE(server::tool_exec::is_known_tool(**core, "mcp__own-fixture__no_such_tool"));
  EXPECT_FALSE(server::tool_exec::is_known_tool(**core, "mcp__broken__echo"));
  EXPECT_EQ(server::tool_exec::unknown_tool(**core, "mcp__broken__echo").text,
            "error: mcp server `broken` is not connected");
  EXPECT_EQ(server::tool_exec::unknown_tool(**core, "mcp__own-fixture__no_such_tool").text,
            "error: unknown tool: mcp__own-fixture__no_such_tool");
  // mcp_search finds the connected tools.
  auto found = call(**core, "mcp_search", {{"query", "echo"}});
  EXPECT_THAT(found.text, HasSubstr("mcp__own-fixture__echo — [mcp:own-fixture] Echo back the text"));
  // The estimate counts the same tools without waiting.
  server::agent_loop::TurnOptions opts;
  EXPECT_EQ(server::agent_loop::estimated_turn_tools(**core, "ses-x", opts, true).size(),
            server::agent_loop::turn_tools(**core, "ses-x", opts, true).size());
}

TEST(McpStartup, EverythingServerAnswersTheEchoToolOverStdio) {
  if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(kEverything)) GTEST_SKIP() << "run scripts/setup to install " << kEverything;
  testsupport::TempDir tmp;
  auto [core, err] =
      open_core_in(tmp.path(), config_with({server("everything", "node", {}, {kEverything.string(), "stdio"})}), true);
  ASSERT_TRUE(core) << core.error().one_line();
  EXPECT_THAT(err, HasSubstr("[mcp] everything connected ("));
  auto echoed = call(**core, "mcp__everything__echo", {{"message", "round trip"}});
  EXPECT_TRUE(echoed.ok) << echoed.text;
  EXPECT_THAT(echoed.text, HasSubstr("round trip"));
}

// The whole program: a headless run whose model calls a configured
// server's tool while a second entry fails to start.
TEST(McpStartup, HeadlessRunUsesAConfiguredServersToolBesideABrokenEntry) {
  if (!platform::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  testsupport::TempDir tmp;
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project);
  fs::create_directories(tmp.path() / "cfg" / "tarnwick");
  std::ofstream(tmp.path() / "cfg" / "tarnwick" / "config.toml")
      << "[[mcp.servers]]\nname = \"own\"\ncommand = \"python3\"\nargs = [\"" << kFixture << "\"]\n\n"
      << "[[mcp.servers]]\nname = \"broken\"\ncommand = \"python3\"\nargs = [\"" << kFixture
      << "\", \"--exit-during-init\"]\n";

  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  const auto once = fake_llm::chat_once;
  llm.add_rule(once(fake_llm::tool_response("mcp__own__echo", R"({"text":"from the model"})")));
  llm.add_rule(once(fake_llm::text_response("The server echoed it.")));
  ASSERT_TRUE(llm.start());
  const std::vector<std::string> env = testsupport::program_env(tmp.path(), llm.base_url());
  const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", "echo", "it"}, env, project);
  llm.stop();
  EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_THAT(o.err, HasSubstr("[mcp] own connected (11 tool(s))\n"));
  EXPECT_THAT(o.err, HasSubstr("[mcp] failed to start `broken`: "));
  EXPECT_THAT(o.err, HasSubstr("fatal: cannot open the database"));
  EXPECT_THAT(o.out, HasSubstr("The server echoed it."));

  auto calls = llm.requests_to(fake_llm::Endpoint::chat_completions);
  std::erase_if(calls, [](const fake_llm::RequestRecord& r) { return r.role_probe; });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls.front().body, HasSubstr("\"mcp__own__echo\""));
  EXPECT_THAT(calls.front().body, Not(HasSubstr("mcp__broken__")));
  EXPECT_THAT(calls.back().body, HasSubstr("echo: from the model"));
}

}  // namespace
}  // namespace tarnwick
