// The built program, run as a child process: exact output bytes, exit
// statuses and crash-log records.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "core/config_test_support.h"
#include "run_program.h"

namespace tarnwick {
namespace {

using cfgtest::TempDir;

using testsupport::Outcome;
using testsupport::run_program;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TARNWICK_BINARY_DIR "/tarnwick"))
        << "build the tarnwick target before these tests";
  }
  std::vector<std::string> env() const {
    return {"HOME=" + (tmp / "home").string(), "XDG_CONFIG_HOME=" + (tmp / "cfg").string(),
            "XDG_DATA_HOME=" + (tmp / "data").string(), "PATH=/usr/bin:/bin"};
  }
  std::filesystem::path crash_log() const { return tmp / "data" / "tarnwick" / "crash.log"; }
  TempDir tmp;
};

TEST_F(Program, VersionAndHelpPrintExactBytes) {
  auto v = run_program({"--version"}, env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tarnwick 0.2.5\n");
  EXPECT_EQ(v.err, "");
  auto h = run_program({"--help"}, env());
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, cfgtest::read_file(TARNWICK_FIXTURES_DIR "/help.txt"));
  EXPECT_FALSE(std::filesystem::exists(crash_log()));
}

TEST_F(Program, UsageErrorsExitTwoWithoutACrashRecord) {
  auto p = run_program({"--port", "70000"}, env());
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "invalid value for --port: 70000\nRun `tarnwick --help` for the list of options.\n");
  auto u = run_program({"\xff\xfe"}, env());
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(u.err, "argument 1 is not valid UTF-8: \xef\xbf\xbd\xef\xbf\xbd\nRun `tarnwick --help` for the list of "
                   "options.\n");
  EXPECT_FALSE(std::filesystem::exists(crash_log()));
}

TEST_F(Program, ABrokenConfigIsFatalWithACrashRecord) {
  const auto cfg = tmp / "cfg" / "tarnwick" / "config.toml";
  cfgtest::write_file(cfg, "[provider]\nmax_tokens = \"lots\"\n");
  auto r = run_program({"hello"}, env());
  EXPECT_EQ(r.status, 1);
  const std::string cause = fmt::format(
      "parsing {}: invalid type: string \"lots\", expected u32 for key `provider.max_tokens` at line 2 column 14",
      cfg.string());
  EXPECT_EQ(r.err, fmt::format("Error: parsing {}\n\nCaused by:\n    invalid type: string \"lots\", expected u32 for "
                               "key `provider.max_tokens` at line 2 column 14\n",
                               cfg.string()));
  const std::string log = cfgtest::read_file(crash_log());
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d+\] fatal: )" + std::regex_replace(cause, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
      << log;
  struct stat st {};
  ASSERT_EQ(::stat(crash_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Program, UnknownKeysOnlyWarn) {
  cfgtest::write_file(tmp / "cfg" / "tarnwick" / "config.toml", "[provider]\nmodle = \"x\"\n");
  auto r = run_program({"--headless", "hi"}, env());
  // The load succeeds; the start-up body then stops at the missing provider.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown key `provider.modle` (ignored)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: no provider configured"), std::string::npos) << r.err;
}

// Every shared library costs the loader time at each start. A build that puts
// its libraries into the program (the HTTP server, fmt, toml++, the C++
// runtime, SQLite, RE2, utf8proc, zlib) maps only the C libraries at exec;
// libcurl and libcrypto, with their many libraries, are opened on first use,
// and so is the desktop window's GTK layer. A build with that layer keeps the
// shared C++ runtime (one runtime for the program and the layer).
TEST_F(Program, MapsOnlyTheCLibrariesAtExec) {
#if !TARNWICK_START_C_LIBRARIES_ONLY
  GTEST_SKIP() << "this build links some of its libraries as shared libraries";
#endif
  // The loader lists what it maps and stops before the program runs.
  auto env_with_trace = env();
  env_with_trace.push_back("LD_TRACE_LOADED_OBJECTS=1");
  auto r = run_program({"--version"}, env_with_trace);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> allowed = {"linux-vdso.so", "ld-linux", "libc.so", "libm.so"};
  if (TARNWICK_SHARED_CXX_RUNTIME) allowed.insert(allowed.end(), {"libstdc++.so", "libgcc_s.so"});
  std::vector<std::string> mapped, unexpected;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    const std::string name = std::filesystem::path(first).filename().string();
    mapped.push_back(name);
    if (std::none_of(allowed.begin(), allowed.end(),
                     [&](const std::string& prefix) { return name.starts_with(prefix); })) {
      unexpected.push_back(name);
    }
  }
  EXPECT_EQ(unexpected, std::vector<std::string>{}) << r.out;
  EXPECT_NE(std::find(mapped.begin(), mapped.end(), "libc.so.6"), mapped.end()) << r.out;
}

}  // namespace
}  // namespace tarnwick
