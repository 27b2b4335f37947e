/*
 * Checks a JavaScript file against a `node` script that sleeps for 60 seconds, with the time limit
 * left at its default, and measures how long the call takes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tools/editcheck.h"

namespace tarnwick::editcheck {
namespace {
namespace fs = std::filesystem;

// The real five-second limit: a node that never answers is killed and the
// bracket scan decides.
TEST(EditCheckSlow, HungInterpreterIsKilledAtFiveSeconds) {
  char tmpl[] = "/tmp/tnwk-check-slow-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path node = root / "node";
  std::ofstream(node) << "#!/bin/sh\nsleep 60\n";
  ::chmod(node.c_str(), 0755);
  std::ofstream(root / "a.js") << "f(\n";
  CheckOptions options;
  options.node = node.string();
  const auto start = std::chrono::steady_clock::now();
  auto problem = check_edited_files(root, "write", {{"path", "a.js"}, {"content", "f(\n"}}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(problem);
  // The lower bound leaves 100 ms for timer inaccuracy. The upper one is half the script's sleep,
  // so waiting for the script to finish would fail.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::editcheck
