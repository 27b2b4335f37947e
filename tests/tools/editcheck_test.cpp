/*
 * Tests the report given after a file has been edited: nothing when no problem is found, else one
 * message with file, line and cause. The fixture writes a file to a temporary directory and passes
 * the matching tool call to check_edited_files. JSON and TOML files are tested for syntax errors,
 * Python and JavaScript go through an interpreter, and the bracket scan takes over when node gives
 * no answer. Options replace the interpreters with shell scripts or shorten the time limit. The
 * tests that keep the default interpreters need a working Python and node.
 */
#include "tools/editcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::editcheck {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class EditCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tnwk-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& name, std::string_view bytes) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream f(root_ / name, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Writes the file first and then describes that same write as a tool call, so the disk and the
  // arguments agree. An empty result means there is nothing to report.
  std::optional<std::string> check(const std::string& name, std::string_view bytes, const CheckOptions& o = {}) {
    put(name, bytes);
    return check_edited_files(root_, "write", {{"path", name}, {"content", std::string(bytes)}}, o);
  }
  // A fake interpreter that prints `output` or sleeps.
  std::string fake(const std::string& name, const std::string& body) {
    // The scripts live under the temporary directory and go with it in TearDown.
    const fs::path p = root_ / "bin" / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the script is complete before it
    // is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  fs::path root_;
};

TEST_F(EditCheckTest, Json) {
  // Comments and trailing commas are accepted, and the `//` inside a string is not taken for a
  // comment.
  EXPECT_EQ(check("a.json", "{\n  // note\n  \"a\": [1, 2,],\n  /* x\n */ \"b\": \"//\",\n}\n"), std::nullopt);
  auto bad = check("b.json", "{\n  \"a\": 1\n  \"b\": 2\n}\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("check: b.json line 3: not valid JSON: ")) << *bad;
  EXPECT_TRUE(bad->ends_with(". Fix this before going on.")) << *bad;
  // 100000 nested arrays must neither exhaust the stack nor be reported.
  EXPECT_EQ(check("deep.json", std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
}

TEST_F(EditCheckTest, Toml) {
  EXPECT_EQ(check("ok.toml", "[a]\nb = 1\n"), std::nullopt);
  // The upper-case extension is still recognised as TOML, and the message keeps the name as it was
  // given.
  auto bad = check("Cfg.TOML", "[a]\nb = 1\nc = = 2\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("check: Cfg.TOML line 3: not valid TOML: ")) << *bad;
}

TEST_F(EditCheckTest, PythonThroughTheInterpreter) {
  EXPECT_EQ(check("ok.py", "def f():\n    return 1\n"), std::nullopt);
  auto bad = check("bad.py", "x = 1\nprint((x\ny = 2\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("check: bad.py line 2: Python syntax error: ")) << *bad;
  CheckOptions none;
  // With no interpreter to run, broken Python gives no report: the bracket scan is not used for
  // it.
  none.python = {"/nonexistent/python", "/nonexistent/python3"};
  EXPECT_EQ(check("bad2.py", "print((\n", none), std::nullopt);
  // A stub that prints nothing useful falls through to the next name.
  CheckOptions stub;
  stub.python = {fake("python", "echo 'not me'"), "python3"};
  EXPECT_TRUE(check("bad3.py", "print((\n", stub));
  CheckOptions err_line;
  err_line.python = {fake("python", "echo 'VESK-ERR 7 bad thing'")};
  EXPECT_EQ(check("x.py", "", err_line), "check: x.py line 7: Python syntax error: bad thing. Fix this before going on.");
}

TEST_F(EditCheckTest, JavaScriptThroughNodeWithBracketFallback) {
  EXPECT_EQ(check("ok.js", "const x = [1, 2];\nconsole.log(x.replace(/[)]/g, ''));\n"), std::nullopt);
  auto bad = check("bad.mjs", "const a = 1;\nconst b = ;\n");
  ASSERT_TRUE(bad);
  // The wording after the line number is node's own, so this comparison depends on the installed
  // node.
  EXPECT_EQ(*bad, "check: bad.mjs line 2: SyntaxError: Unexpected token ';'. Fix this before going on.");
  CheckOptions missing;
  missing.node = "/nonexistent/node";
  EXPECT_EQ(check("b.js", "function f() {\n  return (1;\n}\n", missing),
            "check: b.js line 3: `}` here closes the `(` opened at line 2. Fix this before going on.");
  EXPECT_EQ(check("c.js", "function f() {\n  return 1;\n", missing),
            "check: c.js line 1: `{` opened here is never closed (the file may be cut short, or a closing bracket "
            "was dropped). Fix this before going on.");
}

TEST_F(EditCheckTest, TimedOutInterpreterIsKilledAndFallsBack) {
  CheckOptions slow;
  // A short limit keeps the test quick. Both scripts would sleep for 30 seconds, so the 20-second
  // bound at the end shows that neither was waited for.
  slow.limit = std::chrono::milliseconds(300);
  slow.node = fake("node", "sleep 30");
  slow.python = {fake("python", "sleep 30")};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check("c.js", "f(\n", slow),
            "check: c.js line 1: `(` opened here is never closed (the file may be cut short, or a closing bracket was "
            "dropped). Fix this before going on.");
  // The same text as the JavaScript case gives no report here, because a Python timeout has no
  // bracket scan behind it.
  EXPECT_EQ(check("c.py", "f(\n", slow), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(EditCheckTest, RunWithLimitCapturesAndKillsTheGroup) {
  // The two output streams are kept apart, and a non-zero exit still counts as a result with its
  // code. The empty result is for a program that cannot be started or that runs out of time.
  auto r = run_with_limit("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, root_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->code, 3);
  EXPECT_FALSE(run_with_limit("/nonexistent", {}, root_));
  // A grandchild holding the pipes is ended with the group.
  const fs::path marker = root_ / "alive";
  auto t = run_with_limit("/bin/sh", {"-c", "(sleep 30; touch " + marker.string() + ") & sleep 30"}, root_,
                          std::chrono::milliseconds(200));
  EXPECT_FALSE(t);
  // A program that leaves a helper holding its pipes still returns when it
  // ends: the helper goes with the group.
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe, so reading until end of file would take 30
  // seconds if the helper were left running.
  auto left = run_with_limit("/bin/sh", {"-c", "sleep 30 & echo done"}, root_);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// `problem` is the scanner's bare text, without the file name in front or the closing advice that
// check_edited_files adds.
struct BracketCase {
  const char* name;
  Kind kind;
  std::string text;
  std::optional<std::string> problem;
};

TEST(BracketScan, Table) {
  const BracketCase cases[] = {
      {"js regex with bracket", Kind::script, "x.replace(/[)]/g, \"\");\n", std::nullopt},
      {"js division after number", Kind::script, "a = 4 / (2) / 1;\n", std::nullopt},
      {"js division scanned as code", Kind::script, "a = (4) /[)]/ 2;\n", "line 1: `)` here closes the `[` opened at line 1"},
      {"js template with code", Kind::script, "s = `a ${ {b: 1}.b } ) c`;\nf(s);\n", std::nullopt},
      {"js template unbalanced code", Kind::script, "s = `${ f( }`;\n", "line 1: `(` opened here is never closed (the file may be cut short, or a closing bracket was dropped)"},
      {"js single-quote string", Kind::script, "f(')');\n", std::nullopt},
      {"js regex after return", Kind::script, "function f() {\n  return /[}]/;\n}\n", std::nullopt},
      {"js unclosed string ends at line end", Kind::script, "f(\"abc\n);\n", std::nullopt},
      {"rust lifetime", Kind::rust, "fn f<'a>(x: &'a str) -> &'a str { x }\n", std::nullopt},
      {"rust raw string", Kind::rust, "let s = r#\"{\"#;\nlet b = br\"(\";\n", std::nullopt},
      {"rust char literals", Kind::rust, "let c = '{'; let d = '\\u{7d}';\n", std::nullopt},
      {"rust nested comments", Kind::rust, "/* a /* { */ ( */\nfn main() {}\n", std::nullopt},
      {"rust multi-line string", Kind::rust, "let s = \"{\n(\";\n", std::nullopt},
      {"c closes curly with paren", Kind::c_family, "int f() {\n  if (x) {\n    g();\n  )\n}\n",
       "line 4: `)` here closes the `{` opened at line 2"},
      {"c char literal", Kind::c_family, "char c = '}'; char d = '\\'';\n", std::nullopt},
      {"c apostrophe far from a quote", Kind::c_family, "int x = 1'000'000'000; f(\n", "line 1: `(` opened here is never closed (the file may be cut short, or a closing bracket was dropped)"},
      {"csharp verbatim", Kind::c_family, "var s = @\"a \"\" { \n ( \";\n", std::nullopt},
      {"java text block", Kind::c_family, "String s = \"\"\"\n { (\n\"\"\";\n", std::nullopt},
      {"c nothing open", Kind::c_family, "}\n", "line 1: `}` here has nothing open to close"},
      {"rust unbalanced", Kind::rust, "fn main() {\n    let v = vec![1, 2;\n}\n",
       "line 3: `}` here closes the `[` opened at line 2"},
      {"go unbalanced", Kind::go, "func f() {\n\tg(]\n}\n", "line 2: `]` here closes the `(` opened at line 2"},
      {"ts unbalanced", Kind::script, "const a = [1, 2;\n", "line 1: `[` opened here is never closed (the file may be cut short, or a closing bracket was dropped)"},
      {"go raw string", Kind::go, "s := `{\n(`\n", std::nullopt},
      {"go rune", Kind::go, "r := '('\n", std::nullopt},
      {"css paren ignored", Kind::style, "a { width: calc(1px; }\n", std::nullopt},
      {"css brace", Kind::style, "a { b: c;\n", "line 1: `{` opened here is never closed (the file may be cut short, or a closing bracket was dropped)"},
      {"css url with slashes", Kind::style, "a { background: url(//x/y); }\n", std::nullopt},
      {"first problem kept, outermost unclosed", Kind::c_family, "{\n(\n", "line 1: `{` opened here is never closed (the file may be cut short, or a closing bracket was dropped)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_brackets(c.text, c.kind), c.problem) << c.name;
  }
}

// An edit is scanned only when its old and new strings differ in bracket balance, so a file that
// was already broken is not reported after an unrelated change.
TEST_F(EditCheckTest, EditThatKeepsTheBalanceSkipsTheScan) {
  put("a.ts", "function f( {\n");  // already broken
  json same = {{"path", "a.ts"}, {"old_str", "foo(a)"}, {"new_str", "bar(a)"}};
  EXPECT_EQ(check_edited_files(root_, "edit", same), std::nullopt);
  // Dropping the `)` changes the balance by one, so the file is scanned and its existing fault
  // comes up.
  json broke = {{"path", "a.ts"}, {"old_str", "foo(a)"}, {"new_str", "foo(a"}};
  EXPECT_TRUE(check_edited_files(root_, "edit", broke));
  // Each edit adds one unclosed parenthesis: the first goes from 1 to 2, the second from -1 to 0.
  json multi = {{"path", "a.ts"}, {"edits", json::array({{{"old_str", "("}, {"new_str", "(("}}, {{"old_str", ")"}, {"new_str", ""}}})}};
  EXPECT_TRUE(check_edited_files(root_, "edit", multi));
  // A tool that does not edit gives no report, even for a broken file, and neither does a path
  // that leads out of the root.
  EXPECT_EQ(check_edited_files(root_, "read", same), std::nullopt);
  EXPECT_EQ(check_edited_files(root_, "edit", {{"path", "../x.ts"}}), std::nullopt);
  // The parenthesis inside the string is not counted, so the round brackets cancel to 0, while one
  // square and one curly bracket stay open.
  EXPECT_EQ(check_brackets("f(\"(\") [ {", Kind::c_family), (Balance{0, 1, 1}));
}

}  // namespace
}  // namespace tarnwick::editcheck
