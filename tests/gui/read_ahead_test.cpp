// The pure pieces of read-ahead: which drafts are read ahead, the preview a
// result gives, and the entry map's rules for storing and taking.
#include "gui/read_ahead.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::read_ahead {
namespace {

using namespace std::chrono_literals;

TEST(ReadAhead, EligibleDrafts) {
  struct Case {
    const char* draft;
    bool want;
  };
  const Case cases[] = {
      {"fix it", false},                 // two words, six characters
      {"fix the login box", true},
      {"  refactor   everything  ", true},
      {"refactoring", false},            // one word
      {"/review the whole thing", false},
      {"[mission] build the site", false},
      {"$ ls -la the folder", false},
      {"TURBO-CONTINUE: go on please", false},
      {"ab cd ef", true},                // eight characters
      {"ab cd e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_eligible(c.draft), c.want) << c.draft;
}

TEST(ReadAhead, ThePreviewShowsThePickedKindOverTheDecision) {
  GhostEntry e;
  e.text = "fix the login box";
  e.files = {"src/login.js"};
  e.ms = 42;
  Preview p = build_preview(e);
  EXPECT_EQ(p.kind, std::nullopt);
  EXPECT_FALSE(p.plan);
  EXPECT_EQ(p.skill, std::nullopt);
  Decision d;
  d.kind = Kind::fix;
  d.skill = "web_page";
  e.decision = d;
  p = build_preview(e);
  EXPECT_EQ(p.kind, "fix");
  EXPECT_TRUE(p.plan);
  EXPECT_EQ(p.skill, "web_page");
  EXPECT_EQ(p.files, e.files);
  EXPECT_EQ(p.ms, 42u);
  EXPECT_FALSE(p.chosen);
  e.chosen = Kind::question;
  p = build_preview(e);
  EXPECT_EQ(p.kind, "question");
  EXPECT_FALSE(p.plan);
  EXPECT_TRUE(p.chosen);
}

TEST(ReadAhead, TheMapKeepsTheNewerStartAndTakesByText) {
  EntryMap map;
  const auto t0 = std::chrono::steady_clock::now();
  GhostEntry newer;
  newer.text = "newer text";
  newer.started = t0 + 1s;
  GhostEntry older;
  older.text = "older text";
  older.started = t0;
  EXPECT_TRUE(map.store("ses_a", newer));
  EXPECT_FALSE(map.store("ses_a", older)) << "an older read-ahead that finished late is dropped";
  EXPECT_EQ(map.find("ses_a")->text, "newer text");
  EXPECT_EQ(map.choose("ses_a", Kind::run)->chosen, Kind::run);
  EXPECT_EQ(map.choose("ses_b", Kind::run), std::nullopt);

  // Another text: the session's entry goes all the same.
  EXPECT_EQ(map.take("ses_a", "other text"), std::nullopt);
  EXPECT_EQ(map.find("ses_a"), std::nullopt);

  // The entry kept before the window had a chat serves a chat's first run,
  // only for its own text.
  GhostEntry early;
  early.text = "first words here";
  early.files = {"a.py"};
  ASSERT_TRUE(map.store("", early));
  EXPECT_EQ(map.take("ses_c", "something else"), std::nullopt);
  auto taken = map.take("ses_c", "first words here");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->draft, "first words here");
  EXPECT_EQ(taken->files, std::vector<std::string>{"a.py"});
  EXPECT_EQ(map.find(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::gui::read_ahead
