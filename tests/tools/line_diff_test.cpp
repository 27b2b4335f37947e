#include "tools/line_diff.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::sessions {
namespace {

using Lines = std::vector<std::string>;

struct DiffCase {
  const char* name;
  Lines old_lines;
  Lines new_lines;
  Lines expected;
};

TEST(LineDiff, Table) {
  const std::vector<DiffCase> cases = {
      {"both empty", {}, {}, {}},
      {"equal", {"a", "b"}, {"a", "b"}, {" a", " b"}},
      {"all added", {}, {"x", "y"}, {"+ x", "+ y"}},
      {"all removed", {"x", "y"}, {}, {"- x", "- y"}},
      {"one line changed in the middle", {"a", "b", "c"}, {"a", "B", "c"}, {" a", "- b", "+ B", " c"}},
      {"insert keeps prefix and suffix", {"a", "c"}, {"a", "b", "c"}, {" a", "+ b", " c"}},
      // The suffix never reaches into the prefix: "a" is matched once.
      {"repeated line", {"a"}, {"a", "a"}, {" a", "+ a"}},
      // Ties in the table go to deletion first.
      {"swap", {"x", "y"}, {"y", "x"}, {"- x", " y", "+ x"}},
      {"lcs in the middle", {"s", "a", "b", "c", "e"}, {"s", "b", "x", "c", "e"},
       {" s", "- a", " b", "+ x", " c", " e"}},
      {"empty lines are lines", {""}, {"", ""}, {" ", "+ "}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_diff(c.old_lines, c.new_lines), c.expected) << c.name;
}

// Past a million cells the middle is shown as removed then added, without
// the table: 1001 x 1000 lines that share nothing at the ends.
TEST(LineDiff, LargeMiddleFallsBackToRemoveThenAdd) {
  Lines a, b;
  for (int i = 0; i < 1001; ++i) a.push_back(fmt::format("a{}", i));
  for (int i = 0; i < 1000; ++i) b.push_back(i == 500 ? std::string("a500") : fmt::format("b{}", i));
  const auto out = line_diff(a, b);
  ASSERT_EQ(out.size(), 2001u);
  EXPECT_EQ(out[500], "- a500");  // a table walk would have kept it as shared
  EXPECT_EQ(out[1001], "+ b0");
  EXPECT_EQ(out.back(), "+ b999");

  // At exactly 1,000,000 cells the table is used.
  a.pop_back();
  const auto small = line_diff(a, b);
  EXPECT_NE(std::find(small.begin(), small.end(), " a500"), small.end());
}

}  // namespace
}  // namespace tarnwick::sessions
