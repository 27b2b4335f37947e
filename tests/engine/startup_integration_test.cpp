// Start-up edge cases: the real program without a provider.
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

// Runs the built program twice with no provider settings, once with no arguments and once
// headless, and expects both to exit with status 1 and this text on stderr. The environment points
// the home, config and data folders into a temporary directory, so a developer's own config cannot
// supply a provider.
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
    // A missing token file shows that the program gave up before setting up access to its API.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data" / "tarnwick" / "api-token"));
  }
}

}  // namespace
}  // namespace tarnwick
