// The effort prefix and the review level's names.
#include <gtest/gtest.h>

#include "core/effort.h"

namespace tarnwick {
namespace {

// A known level word is cut off and the rest trimmed. With an unknown or empty word the level is
// high and the whole trimmed text stays, prefix included: "effort=ultra do it" loses nothing. The
// prefix is matched by exact case, the level word is not, so "effort=MAX" works and "Effort=max"
// doesn't.
TEST(Effort, SplitsThePrefix) {
  const std::tuple<const char*, EffortLevel, const char*> cases[] = {
      {"effort=MAX build the site", EffortLevel::max, "build the site"},
      {"  effort=xl", EffortLevel::xhigh, ""},
      {"effort=x-high  go \n", EffortLevel::xhigh, "go"},
      {"effort=med\tplan", EffortLevel::medium, "plan"},
      {"effort=low a b", EffortLevel::low, "a b"},
      {"effort=ultra do it", EffortLevel::high, "effort=ultra do it"},
      {"Effort=max do it", EffortLevel::high, "Effort=max do it"},
      {"  just a goal  ", EffortLevel::high, "just a goal"},
      {"effort=", EffortLevel::high, "effort="},
  };
  for (const auto& [text, level, rest] : cases) {
    auto [l, r] = effort::split_model_effort(text);
    EXPECT_EQ(l, level) << text;
    EXPECT_EQ(r, rest) << text;
  }
}

// Unlike the effort words above, case counts here: "Ultra" names no level. "max" is an effort
// level only.
TEST(Effort, ReviewLevelsAreReadFromTheirExactNames) {
  EXPECT_EQ(brivane_level_named("off"), BrivaneLevel::off);
  EXPECT_EQ(brivane_level_named("lite"), BrivaneLevel::lite);
  EXPECT_EQ(brivane_level_named("full"), BrivaneLevel::full);
  EXPECT_EQ(brivane_level_named("ultra"), BrivaneLevel::ultra);
  EXPECT_EQ(brivane_level_named("Ultra"), std::nullopt);
  EXPECT_EQ(brivane_level_named("max"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
