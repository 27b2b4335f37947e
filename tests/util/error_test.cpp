/*
 * Checks how an error gathers context as it passes up through failing calls, and how the resulting
 * chain is printed on one line or as a report. The two helpers fail through a real propagation
 * path, so the first test reads a chain built by returning, not by hand.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwick {
namespace {

Result<int> parse_port(std::string_view s) {
  if (s.empty()) return fail("empty port");
  return 42;
}

Result<int> load() {
  // The context is added before TRY returns the error from load, so callers already see "reading
  // port" in front of "empty port".
  int p = TRY(parse_port("").map_error(add_context("reading port")));
  return p;
}

TEST(Error, OneLineJoinsChainOutermostFirst) {
  auto r = load();
  ASSERT_FALSE(r);
  Error e = r.error();
  e.context("loading config");
  EXPECT_EQ(e.one_line(), "loading config: reading port: empty port");
  EXPECT_EQ(e.message(), "loading config");
  EXPECT_EQ(e.root(), "empty port");
  EXPECT_TRUE(e.mentions("port"));
  EXPECT_FALSE(e.mentions("socket"));
}

TEST(Error, ReportForms) {
  EXPECT_EQ(Error("boom").report(), "Error: boom");
  EXPECT_EQ(Error("root").context("outer").report(), "Error: outer\n\nCaused by:\n    root");
  // Causes are numbered from 0 only when there are several; a single cause is printed bare.
  EXPECT_EQ(Error("root").context("middle").context("outer").report(),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(Error, ExceptionsBecomeErrors) {
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    EXPECT_EQ(util::from_current_exception().one_line(), "disk full");
  }
  try {
    throw 7;
  } catch (...) {
    EXPECT_EQ(util::from_current_exception().one_line(), "unknown exception");
  }
}

}  // namespace
}  // namespace tarnwick
