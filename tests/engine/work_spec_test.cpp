// The work-spec parser, renderer, skill list and the word rule that tells
// chat and questions from tasks.
#include <gtest/gtest.h>

#include "engine/work_spec.h"

namespace tarnwick::spec {
namespace {

// The closing `**` comes after the colon, so it lands at the front of the value and has to be
// stripped there. The one below `DONE WHEN` has no value on its own line; its content is the
// bullets that follow.
TEST(WorkSpecParse, BoldLabelsWithTheColonInsideTheMarkers) {
  const auto s = parse(
      "**KIND:** task\n"
      "**GOAL:** A landing page for the bakery\n"
      "**OUTPUT:** index.html in the project root\n"
      "**DONE WHEN:**\n"
      "- check_page shows no problems\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->goal, "A landing page for the bakery");
  EXPECT_EQ(s->output, "index.html in the project root");
  EXPECT_EQ(s->done_when, std::vector<std::string>{"check_page shows no problems"});
}

TEST(WorkSpecParse, WhenThereIsNoSpec) {
  struct Case {
    const char* name;
    const char* reply;
    bool spec;
  };
  // A spec needs a goal and at least one done-when item; a `KIND` line may be missing, but
  // question or chat rules the spec out. In the last row `OUTPUT` closes the list, so "- lost"
  // belongs to no list and the spec has no done-when item left.
  const Case cases[] = {
      {"kind question", "KIND: question\nGOAL: explain it\nDONE WHEN:\n- x", false},
      {"kind chat", "KIND: chat\nGOAL: hi\nDONE WHEN:\n- x", false},
      {"no done-when item", "KIND: task\nGOAL: build it\nDONE WHEN:\n", false},
      {"empty goal", "KIND: task\nGOAL:\nDONE WHEN:\n- x", false},
      {"no kind line", "GOAL: build it\nDONE WHEN:\n- it runs", true},
      {"kind with more words", "KIND: Task (build)\nGOAL: build it\nDONE WHEN:\n- it runs", true},
      {"items before any list", "GOAL: build it\n- it runs", false},
      {"empty reply", "", false},
      {"a list label ends with a later label", "GOAL: g\nDONE WHEN:\nOUTPUT: o\n- lost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.reply).has_value(), c.spec) << c.name;
}

TEST(WorkSpecParse, ListLimitsPlaceholdersAndBullets) {
  const auto s = parse(
      "GOAL: g\n"
      "DONE WHEN:\n"
      "- one\n* two\n  - three\n- four\n- five\n- six\n- seven\n- eight\n"
      "-\n"
      "ASSUMING:\n"
      "- <an assumption>\n- a1\n- a2\n- a3\n- a4\n- a5\n");
  ASSERT_TRUE(s);
  // The list is cut after six items, so "seven" and "eight" are dropped.
  EXPECT_EQ(s->done_when, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
  // Three assumptions are kept, and the `<...>` placeholder is dropped before counting. If it used
  // up a place, only a1 and a2 would remain.
  EXPECT_EQ(s->assumptions, (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST(WorkSpecParse, BulletsInsideAListAreItemsEvenWhenTheyReadLikeLabels) {
  // The asterisk has two roles here. In `*OUTPUT:*` it is emphasis around a label, while "* Output
  // file exists" inside a list is a bullet whose text merely starts with a label word. `DONE WHEN`
  // is also accepted without a colon.
  const auto s = parse(
      "## GOAL: write out.txt\n"
      "*OUTPUT:* out.txt\n"
      "## DONE WHEN\n"
      "* Output file exists\n"
      "- Goal text is in it\n"
      "`ASSUMING`:\n"
      "* Design is not needed\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->goal, "write out.txt");
  EXPECT_EQ(s->output, "out.txt");
  EXPECT_EQ(s->done_when, (std::vector<std::string>{"Output file exists", "Goal text is in it"}));
  EXPECT_EQ(s->assumptions, std::vector<std::string>{"Design is not needed"});
  // "* Design is not needed" was stored as an assumption, so it must not have set the design too.
  EXPECT_FALSE(s->design);
}

TEST(WorkSpecParse, SkillsAndDesign) {
  struct Case {
    const char* lines;
    std::vector<std::string> skills;
    std::optional<std::string> design;
  };
  // At most two skills are kept, after blanks, "none" and placeholders are removed and quotes,
  // backticks and the final dot are stripped. A repeated label replaces the earlier value even
  // when the new one is a placeholder: "bold" followed by one leaves no design.
  const Case cases[] = {
      {"SKILLS: alpha, beta, gamma", {"alpha", "beta"}, std::nullopt},
      {"SKILLS: none", {}, std::nullopt},
      {"SKILLS: `frontend-design`, \"pdf\".", {"frontend-design", "pdf"}, std::nullopt},
      {"SKILLS: <skill names>, None, , real", {"real"}, std::nullopt},
      {"SKILLS: a, b\nSKILLS: c", {"c"}, std::nullopt},
      {"DESIGN: <visual direction>", {}, std::nullopt},
      {"DESIGN:", {}, std::nullopt},
      {"DESIGN: warm paper tones", {}, "warm paper tones"},
      {"DESIGN: bold\nDESIGN: <later placeholder>", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The row's lines are wrapped in a goal and a done-when item, so that parsing succeeds and
    // only the skills and design vary.
    const auto s = parse(fmt::format("GOAL: g\n{}\nDONE WHEN:\n- d", c.lines));
    ASSERT_TRUE(s) << c.lines;
    EXPECT_EQ(s->skills, c.skills) << c.lines;
    EXPECT_EQ(s->design, c.design) << c.lines;
  }
}

TEST(WorkSpecParse, LaterLabelReplacesAndValuesLoseMarkers) {
  // Labels match in any case, and the later goal replaces "first". Markers are removed only at the
  // front of this value, so the closing `**` stays. The carriage returns must not end up in the
  // values.
  const auto s = parse("GOAL: first\r\ngoal:** second **\r\nDONE WHEN:\r\n- d\r\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->goal, "second **");
  EXPECT_EQ(s->done_when, std::vector<std::string>{"d"});
}

TEST(WorkSpecRender, WholeSpecAndBodyParts) {
  Spec s;
  s.goal = "A bakery page";
  s.output = "index.html";
  s.design = "warm";
  s.done_when = {"page loads", "menu works"};
  s.skills = {"frontend"};
  // `render` opens with the goal, while `render_body` leaves it out. Parts that are unset or empty
  // get no line at all, as the missing `Assuming` shows.
  EXPECT_EQ(render(s),
            "**Spec** — A bakery page\nOutput: index.html\nDesign: warm\nDone when:\n- page loads\n- menu works\n"
            "Skills: frontend");
  s.design.reset();
  s.skills.clear();
  s.assumptions = {"no backend", "English only"};
  EXPECT_EQ(render_body(s),
            "Output: index.html\nDone when:\n- page loads\n- menu works\nAssuming:\n- no backend\n- English only");
  s.skills = {"a", "b"};
  // Skills come last, after the assumptions, and are joined on one line instead of being listed as
  // bullets.
  EXPECT_TRUE(render_body(s).ends_with("\n- English only\nSkills: a, b"));
}

TEST(WorkSpecSkills, ListTextAndLookup) {
  std::vector<Skill> skills(2);
  skills[0].name = "pdf";
  // Newlines, tabs and runs of spaces each shrink to one space, so that every skill stays on a
  // single line of the list.
  skills[0].description = "Read and\n  write   PDF files.\n\tAlso forms.";
  skills[1].name = "Long";
  // The 300 characters are cut to 220, with no mark to show the cut.
  skills[1].description = std::string(300, 'x');
  EXPECT_EQ(skill_list_text(skills), "- pdf: Read and write PDF files. Also forms.\n- Long: " + std::string(220, 'x'));
  EXPECT_EQ(skill_list_text({}), "");
  // Lookup ignores case but compares the whole name, so "PDF" finds "pdf" while the prefix "pd"
  // finds nothing.
  ASSERT_TRUE(find_skill(skills, "PDF"));
  EXPECT_EQ(find_skill(skills, "PDF")->name, "pdf");
  EXPECT_EQ(find_skill(skills, "long")->name, "Long");
  EXPECT_FALSE(find_skill(skills, "pd"));
}

TEST(WorkSpecWords, LowercaseWords) {
  // Hyphens and dots split words, digits belong to them, and lowercasing reaches beyond ASCII:
  // "ÄPFEL" becomes "äpfel".
  EXPECT_EQ(lowercase_words("  Fix the BUG-in main.rs, ÄPFEL 3x! "),
            (std::vector<std::string>{"fix", "the", "bug", "in", "main", "rs", "äpfel", "3x"}));
  // The vowel signs and the joining mark in these words are combining characters, not letters.
  // They must count as part of a word, or "क्या" would fall apart.
  EXPECT_EQ(lowercase_words("क्या है?"), (std::vector<std::string>{"क्या", "है"}));
  EXPECT_TRUE(lowercase_words(" ... ?! ").empty());
  // Text without spaces is not segmented, so the whole run counts as one word.
  EXPECT_EQ(lowercase_words("日本語テキスト"), std::vector<std::string>{"日本語テキスト"});
}

TEST(WorkSpecWords, LooksLikeQuestion) {
  struct Case {
    const char* text;
    bool question;
  };
  // The rows fix which sign wins. An action verb beats a greeting or polite opener, but loses to a
  // question phrase such as "tell me how". A wh-word counts only near the start: "what" is third
  // in "the layout, what went wrong", while "why" is sixth in "run the tests, then see why". A
  // question mark counts at the end, even before a quote or "!", but not inside a URL or path.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"...", false},
      {"hi", true},
      {"Thanks!", true},
      {"hey, fix the login bug", false},           // greeting with an action verb
      {"can you build me a landing page", false},  // polite opener with an action verb
      {"could you look at this", true},            // polite opener without one
      {"please", true},
      {"please add dark mode", false},
      {"tell me how to add a route", true},  // question phrase beats the action verb
      {"Explain the build script", true},
      {"help me understand the cache", true},
      {"do you know the answer", true},
      {"do it now", false},  // "do" without a pronoun, no other sign
      {"do", false},
      {"what is this", true},
      {"Is the server up", true},
      {"kaise chalta hai", true},
      {"Fix the header?", false},  // action verb first, question mark at the end
      {"the header is broken?", true},
      {"\"really?\"", true},
      {"the header is broken?!", true},
      {"open http://localhost:3000/page?id=1 and look", false},  // the "?" is inside a URL
      {"the api at /x?y=1 returns 500", false},
      {"the layout, what went wrong", true},  // a wh-word among the first three
      {"run the tests, then see why", false},
      {"update the readme", false},
      {"ok", true},
      {"ok update the readme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_question(c.text), c.question) << c.text;
}

}  // namespace
}  // namespace tarnwick::spec
