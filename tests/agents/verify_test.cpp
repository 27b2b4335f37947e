// The pure pieces of the verification chain: reading check output and
// replies, choosing commands and pages, the lessons file, the spec gates and
// templates, and the fixed texts.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/review.h"
#include "agents/spec_writer.h"
#include "agents/verify.h"
#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace tarnwick::server::verify {
namespace {
namespace fs = std::filesystem;

// The expected value holds the number of passed lines first, then the texts of the failed ones in
// reply order. The word counts only where it opens a line, once list marks, numbers, stars and
// backticks are taken off; hence "It should pass later" gives nothing. In the three-line case one
// PASS gives 1, "3. FAIL: c — wrong" gives "c — wrong", and "FAIL:d" shows that the space after
// the colon is optional.
TEST(PassFail, LinesAreReadAfterMarkersNumbersAndStars) {
  struct Case {
    const char* reply;
    PassFail want;
  };
  const Case cases[] = {
      {"PASS: a — seen", {1, {}}},
      {"- 2. **PASS**: b — seen", {1, {}}},
      {"* `PASS` a", {1, {}}},
      {"pass: lower case counts", {1, {}}},
      {"PASSING counts too", {1, {}}},
      {"It should pass later", {0, {}}},
      {"FAIL: **b — missing", {0, {"b — missing"}}},
      {"PASS: a\n3. FAIL: c — wrong\nFAIL:d", {1, {"c — wrong", "d"}}},
      {"", {0, {}}},
      {"   \n\n", {0, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pass_fail(c.reply), c.want) << c.reply;
}

// This tells a check that could not run from a check that ran and failed. Exit code 127 is enough
// without any output. Otherwise the text decides, and a bare "not found" is too little: the 404
// line and "error: not found" stay real failures, while the shell's own "sh: 1: pytest: not found"
// counts as a missing tool.
TEST(CheckOutput, MissingToolsAreNotAvailable) {
  struct Case {
    const char* output;
    std::optional<int> code;
    bool want;
  };
  const Case cases[] = {
      {"bash: pytest: command not found", 1, true},
      {"sh: 1: pytest: not found\n", 2, true},
      {"/bin/sh: 1: cargo: not found", 2, true},
      {"", 127, true},
      {"/usr/bin/python3: No module named pytest", 1, true},
      {"npm ERR! Missing script: test", 1, true},
      {"'make' is not recognized as an internal or external command", 1, true},
      {"GET /api: 404: Not Found", 1, false},
      {"FAILED test_a.py::test_x - AssertionError", 1, false},
      {"error: not found", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(says_not_available(c.output, c.code), c.want) << c.output;
  // Only the first 600 characters are read.
  EXPECT_FALSE(says_not_available(std::string(600, 'x') + "command not found", 1));
}

TEST(CheckOutput, FailureLinesAreCountedBetweenOneAndNinetyNine) {
  // Output without a failure word still counts as 1, so a failed check never reports zero
  // failures.
  EXPECT_EQ(count_failure_lines("all quiet"), 1u);
  // Case doesn't matter, but the word has to stand on its own: "unfailing" adds nothing, which
  // leaves three.
  EXPECT_EQ(count_failure_lines("ERROR one\nfailed two\nFAIL: three\nfine\nunfailing"), 3u);
  std::string many;
  for (int i = 0; i < 150; ++i) many += "error\n";
  // 150 matching lines stop at the upper bound of 99.
  EXPECT_EQ(count_failure_lines(many), 99u);
  std::string none;
  for (int i = 0; i < 150; ++i) none += "ok\n";
  EXPECT_EQ(count_failure_lines(none), 1u);
}

TEST(ExpectedTexts, QuotedPiecesWithLettersUpToFive) {
  // Straight and curly quotes both work. The single letter, the assignment and the path are left
  // out, since they are not wording a reader would look for on a page.
  EXPECT_EQ(expected_texts("a page with \"Book a table\" and \u201cOpen daily\u201d and \"a\" and \"x=1\" and \"/path\""),
            (std::vector<std::string>{"Book a table", "Open daily"}));
  // The limit of five cuts off "Six", and the repeated "One" isn't listed again.
  EXPECT_EQ(expected_texts("\"One\" \"Two\" \"Three\" \"Four\" \"Five\" \"Six\" \"One\""),
            (std::vector<std::string>{"One", "Two", "Three", "Four", "Five"}));
  // A piece of 61 characters is too long and "12" has no letter. The last piece is trimmed before
  // it's taken, and its accented letter survives.
  EXPECT_EQ(expected_texts("\"" + std::string(61, 'a') + "\" \"12\" \"  Café  \""), (std::vector<std::string>{"Café"}));
}

TEST(Lessons, ProblemLineAndMerge) {
  // The heading with the problem count is passed over, and the "1." is cut from the first real
  // problem. Where there is no such heading, as in the next case, the first line that isn't blank
  // is taken.
  EXPECT_EQ(lesson_problem("index.html: 2 problem(s)\n  1. the menu overflows at 375px\n2. x"),
            "the menu overflows at 375px");
  EXPECT_EQ(lesson_problem("\n  `make` failed (exit 2). Output:\n"), "`make` failed (exit 2). Output:");
  // Without a problem there is nothing to record, so the caller gets no new file text.
  EXPECT_EQ(merged_lessons("", "", "x"), std::nullopt);

  // The old "# notes" line doesn't survive the merge; the result holds lesson lines only.
  std::string file = *merged_lessons("# notes\n", "short problem", "fixed it");
  EXPECT_EQ(file, "- short problem → fixed by: fixed it\n");
  // The same short problem replaces its line; another one is appended.
  file = *merged_lessons(file, "short problem", "");
  EXPECT_EQ(file, "- short problem (fixed)\n");
  const std::string long_problem(100, 'p');
  file = *merged_lessons(file, long_problem, "a");
  file = *merged_lessons(file, long_problem, "b");
  // A problem over 90 characters keeps its earlier line (its key ends in "…").
  EXPECT_EQ(file, "- short problem (fixed)\n- " + long_problem + " → fixed by: a\n- " + long_problem + " → fixed by: b\n");
  // Three lines are in the file before the loop and ten are added, yet eight remain, with the
  // newest at the end.
  for (int i = 0; i < 10; ++i) file = *merged_lessons(file, fmt::format("p{}", i), "");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 8);
  EXPECT_TRUE(file.ends_with("- p9 (fixed)\n"));
  // White space is collapsed first, giving "a b c"; the cut then keeps three characters and adds
  // the "…" on top of the limit.
  EXPECT_EQ(collapse_and_cut("a  b\n c", 3), "a b…");
}

TEST(Lessons, WriteCreatesAPrivateFileAndFolder) {
  testsupport::TempDir tmp;
  // The "lessons" folder doesn't exist yet, so the first write has to create it along with the
  // file.
  const fs::path file = tmp.path() / "lessons" / "0123456789abcdef.md";
  ASSERT_TRUE(write_lesson(file, "problem one", "fix one"));
  // The second write has to read the file back and keep its first line. The empty fix turns into
  // "(fixed)".
  ASSERT_TRUE(write_lesson(file, "problem two", ""));
  EXPECT_EQ(platform::read_file(file).value_or(""), "- problem one → fixed by: fix one\n- problem two (fixed)\n");
  // The mask leaves just the permission bits to compare: 0600 for the file and, below, 0700 for
  // its folder.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CheckCommand, DetectionTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> want;
  };
  // The expected command follows the machine the test runs on: `python` where that program is
  // found, `python3` elsewhere.
  const std::string pytest = platform::find_program("python") ? "python -m pytest -q" : "python3 -m pytest -q";
  // The order of the checks shows in the rows: Cargo.toml wins over go.mod, and a package.json
  // that doesn't parse lets the search go on to Python tests. The "no test specified" script that
  // npm puts in by default is no check. Python files count as `test_*.py` or `*_test.py` in
  // exactly that case, so "Test_app.py" and "test_app.txt" find nothing.
  const Case cases[] = {
      {{{"Cargo.toml", ""}, {"go.mod", ""}}, "cargo check --quiet"},
      {{{"go.mod", ""}}, "go test ./..."},
      {{{"package.json", R"({"scripts":{"test":"jest"}})"}}, "npm test --silent"},
      {{{"package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1"}})"}}, std::nullopt},
      {{{"package.json", "not json"}, {"tests/test_app.py", ""}}, pytest},
      {{{"app_test.py", ""}}, pytest},
      {{{"Test_app.py", ""}, {"test_app.txt", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row gets a folder of its own, or the files of an earlier row would decide the later
    // ones.
    testsupport::TempDir tmp;
    for (const auto& [name, text] : c.files) {
      fs::create_directories((tmp.path() / name).parent_path());
      std::ofstream(tmp.path() / name) << text;
    }
    EXPECT_EQ(detect_check_command(tmp.path()), c.want) << (c.files.empty() ? "" : c.files[0].first);
  }
}

TEST(PageTargets, PagesAssetsAndTheScan) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.path();
  // The start lies one second back, so that the files written below count as changed after it.
  const auto since = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // Writing through the real tool puts the file into the journal that `plan_page_targets` reads;
  // the plain streams further down bypass it. The assert leaves only this lambda when it fails, so
  // the test would carry on.
  auto write = [&](const std::string& path, const std::string& text) {
    ASSERT_TRUE(tools::run_file_tool("write", {{"path", path}, {"content", text}}, root, {}));
  };
  write("site/index.html", "<p>x</p>");
  write("site/style.css", "p{}");
  write("other/app.js", "1");  // no index.html beside it
  write("notes.md", "x");
  // The file tools' journal: newest first; the style sheet names the page already listed.
  EXPECT_EQ(plan_page_targets(root, since, false, true), (std::vector<std::string>{"site/index.html"}));
  // Only the last flag differs from the call above, and without it even the journal's page is not
  // planned.
  EXPECT_TRUE(plan_page_targets(root, since, false, false).empty());

  // Written by a shell command: only the time scan finds it, not below 3 levels or in skipped folders.
  for (const auto* p : {"b.html", "a/b/c.html", "a/b/c/d.html", "a/b/c/d/e.html", "node_modules/x.html",
                        ".hidden/y.html"}) {
    fs::create_directories((root / p).parent_path());
    std::ofstream(root / p) << "<p>y</p>";
  }
  auto scanned = plan_page_targets(root, since, true, true);
  // Four pages are within reach, counting site/index.html, but three come back. The journal's page
  // leads; the order of the other two isn't checked.
  ASSERT_EQ(scanned.size(), 3u);
  EXPECT_EQ(scanned[0], "site/index.html");
  auto found = files_changed_since(root, since);
  auto has = [&](const char* p) { return std::find(found.begin(), found.end(), root / p) != found.end(); };
  EXPECT_TRUE(has("b.html"));
  EXPECT_TRUE(has("a/b/c/d.html"));  // read in a folder 3 levels down
  EXPECT_FALSE(has("a/b/c/d/e.html"));
  EXPECT_FALSE(has("node_modules/x.html"));
  EXPECT_FALSE(has(".hidden/y.html"));
  // notes.md was written after `since` as well, so it's missing because of its type and not its
  // time.
  EXPECT_FALSE(has("notes.md"));
}

TEST(RequestText, TheNewestRealUserMessage) {
  auto msg = [](std::string role, std::string text) {
    db::Message m;
    m.role = std::move(role);
    m.parts.push_back(db::Part::text(std::move(text)));
    return m;
  };
  // The program stores its own prompts under the user role too. Going back from the newest, the
  // review request, "[final check]", "[verify]" and the assistant's reply are passed over, and the
  // "Menu" message is found before "old".
  std::vector<db::Message> messages = {msg("user", "old"), msg("user", "build the \"Menu\" page"),
                                       msg("assistant", "ok"), msg("user", "[verify] x"),
                                       msg("user", "[final check] y"), msg("user", review_request(std::nullopt))};
  EXPECT_EQ(request_text_of(messages), "build the \"Menu\" page");
  EXPECT_EQ(request_text_of({}), std::nullopt);
}

TEST(SpecGates, WordsCommandsAndQuestions) {
  struct Case {
    const char* text;
    bool want;
  };
  // Some rows are long enough for a spec and fail for another reason: the leading slash, the
  // leading "[" of a program message, or the question.
  const Case cases[] = {
      {"build a landing page for my bakery", true},
      {"run the test suite", false},                       // a short command
      {"run the whole test suite and fix failures", true},  // seven words
      {"/review the change now", false},
      {"[app] something the program said", false},
      {"fix the bug", false},  // three words
      {"what does this function do here?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_wanted_text(c.text), c.want) << c.text;
  // The two sizes are pinned so that an unintended change to the word list or the form shows up
  // here.
  EXPECT_EQ(short_command_words().size(), 23u);
  EXPECT_EQ(spec_form_text().size(), 1203u);
}

TEST(SpecTemplates, BuiltInSpecsFromTheDecision) {
  Decision d;
  d.kind = Kind::build;
  d.output = "tests";
  d.skill = "tdd";
  auto s = builtin_spec("write tests for the parser module", d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->goal, "write tests for the parser module");
  EXPECT_EQ(s->output, "tests in the project's test setup");
  EXPECT_EQ(s->done_when.size(), 2u);
  EXPECT_EQ(s->skills, std::vector<std::string>{"tdd"});
  // The tests template leaves the design empty, as there is nothing to look at; the web page
  // template below fills it.
  EXPECT_EQ(s->design, std::nullopt);

  d.output = "web_page";
  d.skill.reset();
  // The goal is cut to 300 characters plus the mark, so the end of this request is lost from it.
  const std::string long_request = std::string(340, 'w') + "  page";
  s = builtin_spec(long_request, d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->goal, std::string(300, 'w') + "…");
  EXPECT_EQ(s->design, std::string(kWebPageDesign));
  // The mark already appears at exactly 300 characters.
  s = builtin_spec(std::string(300, 'x'), d);
  EXPECT_EQ(s->goal, std::string(300, 'x') + "…");
  d.output = "unknown_kind";
  // An output kind without a template gives no spec, which leaves the request to the model.
  EXPECT_EQ(builtin_spec("x", d), std::nullopt);

  Config cfg;
  cfg.agent.spec_timeout_secs = 2;
  // The configured 2 seconds are raised to the floor of 5.
  EXPECT_EQ(spec_time_limit(cfg), std::chrono::seconds(5));
  // Without a folder listing the line reads "empty", and without skills their whole section is
  // left out instead of standing there with no entries.
  EXPECT_EQ(spec_user_message(std::nullopt, {}, "req", std::nullopt),
            "Project folder: empty\n\nThe user's request:\nreq\n\n" + std::string(spec_form_text()));
}

TEST(ReviewTexts, SkillAndRequests) {
  const auto skill = review_skill_text();
  EXPECT_TRUE(skill.starts_with("---\nname: brivane-review\ndescription: "));
  for (const char* section : {"1. Understand first", "2. Look for", "3. Check before you report", "4. Output"})
    EXPECT_NE(skill.find(section), std::string_view::npos) << section;
  // The size is held to a range, so small changes of wording pass while a lost or doubled section
  // would not.
  EXPECT_GT(skill.size(), 4800u);
  EXPECT_LT(skill.size(), 5600u);
  // Without a diff the reviewer is told to find the changes itself. With one, the diff comes last,
  // after all the instructions.
  EXPECT_TRUE(review_request(std::nullopt).ends_with("review that. If the workspace really is empty, say so in one line."));
  EXPECT_TRUE(review_request(std::string("DIFF")).ends_with("check callers outside the diff. The changes:\n\nDIFF"));
}

TEST(DesignTexts, MarksAndPrompt) {
  const auto marks = design_marks();
  // Six line breaks and none at the end make seven lines.
  EXPECT_EQ(std::count(marks.begin(), marks.end(), '\n'), 6);
  EXPECT_FALSE(marks.ends_with("\n"));
  const auto prompt = design_review_prompt("goal", "brief", {"/a/x-desktop.png", "/a/x-phone.png"});
  EXPECT_TRUE(prompt.starts_with("[design review] Here are screenshots of what you built (desktop 1440px, phone "
                                 "390px).\nGoal: goal\nDesign brief: brief\n\n"));
  // Each screenshot becomes an `[image: …]` line of its own at the very end, in the order the
  // paths were passed.
  EXPECT_TRUE(prompt.ends_with("`SEEN` or `CLEAR`.\n[image: /a/x-desktop.png]\n[image: /a/x-phone.png]"));
}

}  // namespace
}  // namespace tarnwick::server::verify
