// The effort prefix and the per-session review levels.
#include <gtest/gtest.h>

#include "core/effort.h"

namespace tarnwick {
namespace {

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

TEST(Effort, ReviewLevelsArePerSession) {
  app_context::BrivaneLevels levels;
  app_context::set_brivane_level(levels, "a", BrivaneLevel::lite);
  app_context::set_brivane_level(levels, "a", BrivaneLevel::ultra);
  EXPECT_EQ(levels.get("a"), BrivaneLevel::ultra);
  EXPECT_FALSE(levels.get("b"));
  levels.forget("a");
  EXPECT_FALSE(levels.get("a"));
}

}  // namespace
}  // namespace tarnwick
