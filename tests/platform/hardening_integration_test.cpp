// Hiding secret values from /proc/<pid>/environ and making the process
// non-dumpable. The block that /proc shows is the one the process was
// started with, so the real check runs in a child copy of this test binary
// started with the secret in its environment.
#include "platform/hardening.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace tarnwick::platform {
namespace {

using namespace std::string_literals;

constexpr const char* kHarnessVar = "TARNWICK_HARDENING_HARNESS";
constexpr const char* kSecretVar = "TARNWICK_HARDENING_SECRET";
constexpr const char* kSecretValue = "s3cret-value-81f2";

TEST(EnvRange, ReadsFieldsFiftyAndFiftyOne) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uintptr_t, std::uintptr_t>> want;
  };
  const std::string tail =
      " R 12474 12474 25083 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0 98591 3133440 365 18446744073709551615 "
      "94201715609600 94201715629481 140722528984944 0 0 0 0 0 0 0 0 0 17 7 0 0 0 0 0 94201715645488 "
      "94201715647104 94202519908352 140722528991481 140722528991501 140722528991501 140722528993259 0\n";
  const Case cases[] = {
      {"12476 (cat)" + tail, std::pair<std::uintptr_t, std::uintptr_t>{140722528991501u, 140722528993259u}},
      // A command name with blanks and a closing parenthesis of its own.
      {"12476 (a) b (c))" + tail, std::pair<std::uintptr_t, std::uintptr_t>{140722528991501u, 140722528993259u}},
      // Cut before env_end.
      {"12476 (cat) R 1 2 3", std::nullopt},
      {"12476 cat" + tail, std::nullopt},
      // The fields of a process whose memory is not readable read as 0.
      {"12476 (cat)" + tail.substr(0, tail.find(" 140722528991481")) + " 0 0 0 0 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_env_range(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->begin, c.want->first) << c.text;
      EXPECT_EQ(got->end, c.want->second) << c.text;
    }
  }
}

TEST(EnvBlock, WipesEveryValueOfTheNameAndNothingElse) {
  std::string block("A=1\0KEY=secret\0KEYS=other\0KEY=again\0KEY\0B=KEY=x\0"s);
  const std::size_t changed = wipe_env_block_values(block.data(), block.data() + block.size(), "KEY");
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(block, "A=1\0KEY=\0\0\0\0\0\0\0KEYS=other\0KEY=\0\0\0\0\0\0KEY\0B=KEY=x\0"s);
}

// The child side: runs only when the parent test sets the variable.
TEST(HideEnvHarness, Run) {
  if (std::getenv(kHarnessVar) == nullptr) GTEST_SKIP() << "runs as a child of HideEnv.ValueLeavesProcEnviron";
  const std::string needle = kSecretVar + "="s + kSecretValue;
  auto before = read_file("/proc/self/environ");
  ASSERT_TRUE(before) << before.error().one_line();
  ASSERT_NE(before->find(needle), std::string::npos) << "the secret is not in the start-up block";

  const std::string_view names[] = {kSecretVar, "TARNWICK_HARDENING_UNSET"};
  auto hidden = hide_env_values(names);
  ASSERT_TRUE(hidden) << hidden.error().one_line();
  auto after = read_file("/proc/self/environ");
  ASSERT_TRUE(after) << after.error().one_line();
  EXPECT_EQ(after->find(kSecretValue), std::string::npos);
  EXPECT_NE(after->find("\0"s + kSecretVar + "=\0"s), std::string::npos);
  EXPECT_NE(after->find(kHarnessVar), std::string::npos);  // the other variables stay
  // The program still reads the value.
  const char* value = std::getenv(kSecretVar);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, kSecretValue);

  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  auto forbidden = forbid_inspection();
  ASSERT_TRUE(forbidden) << forbidden.error().one_line();
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST(HideEnv, ValueLeavesProcEnviron) {
  SpawnOptions o;
  o.program = std::filesystem::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_filter=HideEnvHarness.Run"};
  o.env_set = {{kHarnessVar, "1"}, {kSecretVar, kSecretValue}};
  auto r = run_to_end(o);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace tarnwick::platform
