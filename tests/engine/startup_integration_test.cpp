// Start-up edge cases: the real program without a provider, and the checks
// of the configured MCP servers through open_core.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/startup.h"
#include "support/temp_dir.h"
#include "run_program.h"

namespace tarnwick {
namespace {

using testsupport::Outcome;
using testsupport::run_program;

constexpr std::string_view kNoProvider =
    "no provider configured — set provider.base_url + provider.model in ~/.config/tarnwick/config.toml or "
    "TARNWICK_BASE_URL / TARNWICK_MODEL";

TEST(Startup, NoBaseUrlIsFatalInEveryNonGuiModeAndServesNothing) {
  testsupport::TempDir tmp;
  const std::vector<std::string> env = {"HOME=" + (tmp.path() / "home").string(),
                                        "XDG_CONFIG_HOME=" + (tmp.path() / "cfg").string(),
                                        "XDG_DATA_HOME=" + (tmp.path() / "data").string(), "PATH=/usr/bin:/bin"};
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--headless", "hi"}}) {
    SCOPED_TRACE(args.empty() ? "terminal UI" : "headless");
    const auto o = run_program(args, env, tmp.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(kNoProvider), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[brain]"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data" / "tarnwick" / "api-token"));
  }
}

TEST(Startup, McpEntriesGetTheirNameChecksAndDuplicateLines) {
  testsupport::TempDir tmp;
  // open_core finds its data folder from the environment.
  const char* old = ::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  auto cfg = config::default_config();
  cfg.provider.base_url = "http://127.0.0.1:9/v1";
  cfg.provider.model = "m";
  auto server = [](std::string name, std::string command, std::optional<std::string> url = {}) {
    McpServerCfg s;
    s.name = std::move(name);
    s.command = std::move(command);
    s.url = std::move(url);
    return s;
  };
  cfg.mcp.servers = {
      server("files one", "true"),               // 0: "files_one"
      server("files/one", "true"),               // 1: sanitises to the same name
      server("", "true"),                        // 2: no name
      server("nothing", ""),                     // 3: neither command nor url
      server("web", "", std::string("http://127.0.0.1:9/mcp")),  // 4: a url is enough
  };
  ::testing::internal::CaptureStderr();
  auto core = server::open_core(cfg, tmp.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(core) << core.error().one_line();
  EXPECT_NE(err.find("[mcp] skipping `files/one`: another server already uses the name `files_one`\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[mcp] skipping mcp.servers[2]: needs a name and a command or url\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mcp] skipping mcp.servers[3]: needs a name and a command or url\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("mcp.servers[4]"), std::string::npos) << err;
  EXPECT_EQ(err.find("skipping `files one`"), std::string::npos) << err;
  // The usable entries are reported as not started, each once, and start-up goes on.
  EXPECT_NE(err.find("[mcp] failed to start `files_one`: "), std::string::npos) << err;
  EXPECT_NE(err.find("[mcp] failed to start `web`: "), std::string::npos) << err;
  const auto log = tmp.path() / "data" / "tarnwick" / "core.log";
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace tarnwick
