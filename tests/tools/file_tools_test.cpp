/*
 * Runs the read, list, glob, grep and write tools on real files in a fresh temporary folder and
 * compares the text they return. Most calls go through `ok` or `err`, which hand the JSON
 * arguments to `run_file_tool` with `root_` as the workspace and turn the result into a plain
 * string. The tests for aborts, thread counts, skill folders and brace expansion call the
 * functions beneath directly, because they need arguments or results that those helpers do not
 * carry. Where a text ends in a system or regex library message, the test pins its beginning and
 * leaves the rest open.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/walk.h"

namespace tarnwick::tools {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Replaces a file that already exists, and makes its parent folders first. The write goes by size,
// so NUL bytes in `bytes` reach the disk; a literal holding one must come in as a std::string with
// an explicit length, or it ends at the NUL.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Numbers start at 1, so `line500` stands on the line that the read tool numbers 500. Each line
// ends in a line feed, so `lines_of(600)` is exactly 600 lines.
std::string lines_of(int n, const std::string& word = "line") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("{}{}\n", word, i);
  return s;
}

// The folder is made anew for each test, so files of one test cannot show up in the listings or
// searches of another.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tnwk-ft-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<std::string> run(std::string_view tool, const json& args, const PathRules& rules = {}) {
    return run_file_tool(tool, args, root_, rules);
  }
  // A failed call records the error text but does not stop the test; the empty string then goes to
  // the caller's comparison. A test that expects "" still fails on an error, because of the
  // EXPECT_TRUE.
  std::string ok(std::string_view tool, const json& args, const PathRules& rules = {}) {
    auto r = run(tool, args, rules);
    EXPECT_TRUE(r) << (r ? "" : r.error().one_line());
    return r ? *r : std::string();
  }
  // Mirror of `ok`: an unexpected success is recorded and gives "", which no expected error text
  // equals.
  std::string err(std::string_view tool, const json& args) {
    auto r = run(tool, args);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().one_line();
  }
  fs::path root_;
};

TEST_F(FileToolsTest, ReadFormatsLinesAndNotes) {
  put(root_ / "crlf.txt", "a\r\nb\r\n");
  // The carriage returns are dropped, the number is padded to six columns before a tab, and the
  // final line feed neither opens a third line nor appears in the output.
  EXPECT_EQ(ok("read", {{"path", "crlf.txt"}}), "     1\ta\n     2\tb");
  put(root_ / "empty.txt", "");
  EXPECT_EQ(ok("read", {{"path", "empty.txt"}}), "");
  // Without a limit, read stops after 500 lines: 600 - 500 leaves 100, and the next unread line is
  // 501.
  put(root_ / "600.txt", lines_of(600));
  const std::string six = ok("read", {{"path", "600.txt"}});
  EXPECT_NE(six.find("   500\tline500"), std::string::npos);
  EXPECT_EQ(six.find("line501"), std::string::npos);
  EXPECT_TRUE(six.ends_with("\n… [100 more lines; continue with offset 501]")) << six.substr(six.size() - 80);
  // An offset past the last line gives an empty result, not an error.
  EXPECT_EQ(ok("read", {{"path", "600.txt"}, {"offset", 700}}), "");
  EXPECT_EQ(ok("read", {{"path", "600.txt"}, {"offset", 599}}), "   599\tline599\n   600\tline600");
  // limit 0 reads one line; an offset given as text is ignored.
  EXPECT_EQ(ok("read", {{"path", "600.txt"}, {"limit", 0}, {"offset", "3"}}),
            "     1\tline1\n… [599 more lines; continue with offset 2]");
  EXPECT_EQ(ok("read", {{"path", "600.txt"}, {"limit", -4}, {"offset", 2.0}}),
            "     1\tline1\n… [599 more lines; continue with offset 2]");
}

TEST_F(FileToolsTest, ReadCutsLongLinesAndStopsAt40000Bytes) {
  // One line exactly at the 2000 character limit and one just over it: the first stays whole with
  // no note, the second loses its last character and gets the note.
  put(root_ / "long.txt", std::string(2000, 'a') + "\n" + std::string(2001, 'b') + "\n");
  const std::string out = ok("read", {{"path", "long.txt"}});
  EXPECT_EQ(out, "     1\t" + std::string(2000, 'a') + "\n     2\t" + std::string(2000, 'b') +
                     "… [line cut at 2000 characters]");
  // Each formatted line is 7 + 125 = 132 bytes: 300 of them and 299 line
  // feeds make 39899 bytes, and a 301st line would pass 40000.
  std::string text;
  for (int i = 0; i < 400; ++i) text += std::string(125, 'x') + "\n";
  put(root_ / "wide.txt", text);
  const std::string wide = ok("read", {{"path", "wide.txt"}});
  EXPECT_TRUE(wide.ends_with(
      "\n… [output cut at 40000 characters; continue with offset 301, or grep for what you need]"))
      << wide.substr(wide.size() - 100);
  EXPECT_NE(wide.find("   300\t"), std::string::npos);
  EXPECT_EQ(wide.find("   301\t"), std::string::npos);
}

TEST_F(FileToolsTest, ReadBinaryProbeAndInvalidUtf8) {
  // The probe for NUL covers the first 8192 bytes, indexes 0 to 8191. A NUL at 8191 makes the file
  // binary; one at 8192 is not seen, and the file is read as text.
  std::string at8191(9000, 'a'), at8192(9000, 'a');
  at8191[8191] = '\0';
  at8192[8192] = '\0';
  put(root_ / "b1", at8191);
  put(root_ / "b2", at8192);
  EXPECT_EQ(ok("read", {{"path", "b1"}}), "(binary file: b1, 9000 bytes)");
  EXPECT_TRUE(ok("read", {{"path", "b2"}}).starts_with("     1\taaaa"));
  put(root_ / "bad.txt", lines_of(501) + "\xff\xfe\n");
  const std::string bad = ok("read", {{"path", "bad.txt"}});
  EXPECT_TRUE(bad.ends_with("\n… [2 more lines; continue with offset 501]\n… [note: this file is not valid UTF-8; bad "
                            "bytes are shown as �. The edit tool cannot change it.]"))
      << bad.substr(bad.size() - 200);
}

TEST_F(FileToolsTest, ReadRefusals) {
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(err("read", {{"path", "dir"}}), "dir is a directory — use the list tool to see its contents");
  // An argument of the wrong type is reported just like one that is absent.
  EXPECT_EQ(err("read", {{"path", 3}}), "missing string arg `path`");
  EXPECT_EQ(err("read", json::object()), "missing string arg `path`");
  EXPECT_EQ(err("read", {{"path", "nope.txt"}}), "reading " + (root_ / "nope.txt").string() + ": No such file or directory");
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang here. The
  // refusal has to come from the file's type.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(err("read", {{"path", "fifo"}}), "reading " + (root_ / "fifo").string() + ": not a regular file");
  // Sparse files: exactly at the limit is read, one byte more is refused.
  put(root_ / "edge", "");
  // The added bytes read as zeros, so a file that passes the size check is then reported as
  // binary. That message shows that 20,000,000 bytes are still accepted.
  fs::resize_file(root_ / "edge", 20'000'000);
  EXPECT_EQ(ok("read", {{"path", "edge"}}), "(binary file: edge, 20000000 bytes)");
  fs::resize_file(root_ / "edge", 20'000'001);
  EXPECT_EQ(err("read", {{"path", "edge"}}),
            "edge is 20000001 bytes, too big for the read tool (limit 20000000). Use grep to find the part you need, "
            "or bash with head/tail.");
  // Asking for an outline of a kind of file that has none is not an error: the answer gives the
  // line count and points to the other ways to read.
  put(root_ / "o.rs", "fn a() {}\nfn b() {}\n");
  EXPECT_EQ(ok("read", {{"path", "o.rs"}, {"outline", true}}),
            "o.rs: 2 lines, no outline for this kind of file. Read it with offset/limit, or grep for what you need.");
  EXPECT_EQ(err("frobnicate", json::object()), "unknown tool: frobnicate");
}

TEST_F(FileToolsTest, ListSortsFoldersFirstAndCaps) {
  // With no path argument the workspace itself is listed.
  EXPECT_EQ(ok("list", json::object()), "(empty directory)");
  put(root_ / "b.txt", "12345");
  put(root_ / "a.txt", "");
  // The folders are created in reverse order of name, so the order of creation cannot pass for
  // sorting. In the result folders come first, then files, each group by name, with the link among
  // the files.
  fs::create_directories(root_ / "zdir");
  fs::create_directories(root_ / "adir");
  fs::create_symlink("b.txt", root_ / "link");
  EXPECT_EQ(ok("list", json::object()), "adir/\nzdir/\na.txt (0 B)\nb.txt (5 B)\nlink (5 B)");
  fs::create_directories(root_ / "many");
  // Zero padding makes name order equal number order: f0000 to f0999 fill the 1000 places, and
  // f1000 is the one left over.
  for (int i = 0; i < 1001; ++i) put(root_ / "many" / fmt::format("f{:04}", i), "");
  const std::string many = ok("list", {{"path", "many"}});
  EXPECT_TRUE(many.ends_with("f0999 (0 B)\n… and 1 more (use glob to narrow)"));
  const std::string bad = err("list", {{"path", "a.txt"}});
  EXPECT_TRUE(bad.starts_with("listing " + (root_ / "a.txt").string() + ": ")) << bad;
}

TEST_F(FileToolsTest, GlobPatternsIgnoreFilesAndRules) {
  put(root_ / "src" / "main.rs", "");
  put(root_ / "src" / "deep" / "lib.rs", "");
  put(root_ / "web" / "a.js", "");
  put(root_ / "web" / "b.ts", "");
  put(root_ / "web" / "c.css", "");
  put(root_ / ".env", "");
  put(root_ / ".git" / "config.rs", "");
  put(root_ / ".gitignore", "ignored.rs\n");
  put(root_ / "ignored.rs", "");
  // The pattern is matched from the folder in `path`, while the results are named from the
  // workspace root. That is why `*.rs` under `src` finds `src/main.rs` but does not reach into
  // `deep`.
  EXPECT_EQ(ok("glob", {{"pattern", "**/*.rs"}, {"path", "src"}}), "src/deep/lib.rs\nsrc/main.rs");
  EXPECT_EQ(ok("glob", {{"pattern", "*.rs"}, {"path", "src"}}), "src/main.rs");
  EXPECT_EQ(ok("glob", {{"pattern", "**/*.{js,ts}"}}), "web/a.js\nweb/b.ts");
  EXPECT_EQ(ok("glob", {{"pattern", "**/*.rs"}}), "src/deep/lib.rs\nsrc/main.rs");
  EXPECT_EQ(ok("glob", {{"pattern", ".env"}}), ".env");
  // The deny entry holds although `**` allows everything. The denied file looks like one that does
  // not exist: the answer is the ordinary no-match text, with no hint of a rule.
  PathRules deny{{{".env", PermAction::deny}, {"**", PermAction::allow}}, true};
  EXPECT_EQ(ok("glob", {{"pattern", ".env"}}, deny), "no files matched `.env`");
  EXPECT_EQ(ok("glob", {{"pattern", "*.nothing"}}), "no files matched `*.nothing`");
  EXPECT_TRUE(err("glob", {{"pattern", "*"}, {"path", "../"}}).find("is outside the workspace") != std::string::npos);
  std::string bomb;
  // Forty groups of two stand for 2^40 patterns, about a million million, so the limit must stop
  // the work long before the expansion is complete.
  for (int i = 0; i < 40; ++i) bomb += "{a,b}";
  EXPECT_EQ(err("glob", {{"pattern", bomb}}), "`" + bomb + "` stands for more than 10000 patterns; use fewer brace groups");
  for (int i = 0; i < 520; ++i) put(root_ / "many" / fmt::format("f{:04}.txt", i), "");
  const std::string many = ok("glob", {{"pattern", "**/*.txt"}});
  // 499 line feeds separate 500 lines: the output stops there although 520 files match.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 499);
}

// The walk's order: depth first, each folder's entries in byte order.
std::vector<std::string> glob_lines(const std::string& out) {
  std::vector<std::string> lines;
  // The no-match text becomes an empty list, so it compares equal to an empty expectation.
  if (out.starts_with("no files matched")) return lines;
  std::size_t start = 0;
  while (start <= out.size()) {
    const auto nl = out.find('\n', start);
    // The last line has no line feed after it. npos then takes the rest of the text, and the loop
    // ends there.
    lines.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Thirteen brace groups stand for 8,192 patterns; over 2,000 files they
// still match in one pass per file, with the matches each pattern gives.
TEST_F(FileToolsTest, GlobWithThirteenBraceGroupsOverTwoThousandFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    // Names of 12 binary digits match; a '2' among them does not.
    std::string bits;
    // Highest bit first: i = 5 gives 000000000101. 2000 is below 2^11, so the leading digit is 0
    // unless a '2' replaces it.
    for (int b = 11; b >= 0; --b) bits.push_back(static_cast<char>('0' + ((i >> b) & 1)));
    // Every seventh file gets a '2' at a varying place, so a matcher that checks some of the
    // groups loosely would let one through. For i = 7, index 7 changes and the digits become
    // 000000020111.
    if (i % 7 == 0) bits[static_cast<std::size_t>(i % 12)] = '2';
    const std::string rel = fmt::format("d{}/{}{}.txt", i % 10, "abcdefgh"[i % 8], bits);
    files.push_back(rel);
    put(root_ / rel, "");
  }
  std::string pattern = "**/{a,b}";
  // One group of letters and twelve of digits make 2^13 = 8192 patterns, close under the 10000
  // that glob accepts.
  for (int g = 0; g < 12; ++g) pattern += "{0,1}";
  pattern += ".txt";
  ASSERT_EQ(search::expand_braces(pattern).size(), 8192u);
  // Every path has the form of `d5/f000000000101.txt`, with the same length in each part, so
  // sorting whole paths gives the order in which the walk meets them.
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  for (const auto& f : files) {
    // Cuts off the three characters of `d5/` and the four of `.txt`, leaving the letter and its
    // twelve digits.
    const std::string name = f.substr(3, f.size() - 3 - 4);
    if ((name[0] == 'a' || name[0] == 'b') && name.find_first_not_of("01", 1) == std::string::npos) want.push_back(f);
  }
  // These bounds keep the comparison meaningful: enough matches to exercise the groups, and fewer
  // than the result cap, which would otherwise shorten the output. 500 files start with a or b,
  // and 71 of them carry a '2', leaving 429.
  ASSERT_GT(want.size(), 300u);
  ASSERT_LT(want.size(), FileToolLimits::kGlobResults);
  EXPECT_EQ(glob_lines(ok("glob", {{"pattern", pattern}})), want);
}

// On a small tree, the merged matcher finds what the expansions find one
// by one, for groups that hold wildcards and meet stars at their edges.
TEST_F(FileToolsTest, GlobMatchesWhatEachExpansionMatches) {
  const char* names[] = {"a.ts", "a.tsx", "b.js", "lib/x.ts", "lib/deep/y.ts", "lib/deep/z.min.js", "src/q.rs",
                         "src/sub/r.rs", "src/sub/r.rsx", ".env", "web/index.html", "web/a.b.c"};
  for (const char* n : names) put(root_ / n, "");
  const char* patterns[] = {"**/*.{ts,tsx}", "{src,lib}/**", "*{.ts,*}", "**{/,}*.{rs,js}", "{lib/**/,}*.{min.js,ts}",
                            "{*,**/}{a,r}.*", "{,.}e{n,x}v", "web/{*.*.*,index.htm?}", "{a,b}{,x}.{ts,js}"};
  for (const char* pattern : patterns) {
    std::vector<std::string> want;
    auto walked = platform::walk_collect(root_, {});
    ASSERT_TRUE(walked);
    for (const auto& e : walked->entries) {
      if (!e.is_file()) continue;
      // Stops at the first expansion that fits, so a file is listed once even when several do:
      // `a.ts` fits both `*.ts` and `**`, the two readings of `*{.ts,*}`.
      for (const auto& p : search::expand_braces(pattern)) {
        if (permissions::glob_match(p, e.rel, true)) {
          want.push_back(e.rel);
          break;
        }
      }
    }
    EXPECT_EQ(glob_lines(ok("glob", {{"pattern", pattern}})), want) << pattern;
  }
}

TEST_F(FileToolsTest, AnAbortStopsGlobAndGrepWalks) {
  for (int i = 0; i < 50; ++i) put(root_ / fmt::format("d{}/f.txt", i), "needle\n");
  util::AbortFlag abort;
  // Raised before the search starts, so the outcome does not depend on how fast the walk runs.
  abort.abort();
  for (const char* tool : {"glob", "grep"}) {
    // The std::string makes this a comparison of text; two `const char*` would be compared by
    // address.
    auto r = run_file_tool(tool, {{"pattern", tool == std::string("glob") ? "**/*.txt" : "needle"}}, root_, {}, &abort);
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().one_line(), kSearchAbortedText) << tool;
  }
  util::AbortFlag running;
  // Passing a flag that nobody raised must not disturb the search.
  EXPECT_TRUE(run_file_tool("glob", {{"pattern", "**/*.txt"}}, root_, {}, &running));
}

TEST_F(FileToolsTest, ReadablePathReachesNamedSkillFolders) {
  // The skill folder lies beside the workspace, not in it, so the successes below come from `dirs`
  // and not from the workspace check.
  const fs::path skills = root_ / "global-skills";
  put(skills / "foo" / "SKILL.md", "skill");
  put(skills / "pack" / "bar" / "SKILL.md", "bar");
  fs::create_directories(root_ / "ws");
  const fs::path ws = root_ / "ws";
  const std::vector<fs::path> dirs{skills};
  auto direct = resolve_readable_path(ws, ".tarnwick/skills/foo/SKILL.md", dirs);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, fs::canonical(skills / "foo" / "SKILL.md"));
  // The path names `bar` directly although it is stored one level down, under `pack`. The leading
  // `./` does not prevent the lookup.
  auto nested = resolve_readable_path(ws, "./.tarnwick/skills/bar/SKILL.md", dirs);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, fs::canonical(skills / "pack" / "bar" / "SKILL.md"));
  auto absolute = resolve_readable_path(ws, (skills / "foo" / "SKILL.md").string(), dirs);
  ASSERT_TRUE(absolute);
  // Without skill folders, and for an escaping rest, the workspace path stands.
  EXPECT_EQ(*resolve_readable_path(ws, ".tarnwick/skills/foo/SKILL.md"), ws / ".tarnwick/skills/foo/SKILL.md");
  // The two `..` cancel `.tarnwick/skills`, so the path means plain `x` in the workspace and must
  // not be looked up among the skills.
  EXPECT_EQ(*resolve_readable_path(ws, ".tarnwick/skills/../../x", dirs), ws / "x");
  EXPECT_FALSE(resolve_readable_path(ws, (root_ / "elsewhere").string(), dirs));
}

TEST(BraceExpansion, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(search::expand_braces("src/**/*.{ts,tsx}"), (V{"src/**/*.ts", "src/**/*.tsx"}));
  EXPECT_EQ(search::expand_braces("{a,b}/{c,d}"), (V{"a/c", "a/d", "b/c", "b/d"}));
  // Groups do not nest: the first `{` pairs with the first `}`. That gives the alternatives `a`,
  // `{b` and `c`, each followed by the leftover `}`; `{b}` is then a group of one and becomes `b`.
  EXPECT_EQ(search::expand_braces("{a,{b,c}}"), (V{"a}", "b", "c}"}));
  EXPECT_EQ(search::expand_braces("plain{"), (V{"plain{"}));
  // An empty group has one alternative, the empty string, so the pattern survives as `x`.
  EXPECT_EQ(search::expand_braces("x{}"), (V{"x"}));
  // The limit keeps the first patterns in the usual order and drops the rest, here `bd`.
  EXPECT_EQ(search::expand_braces("{a,b}{c,d}", 3), (V{"ac", "ad", "bc"}));
}

TEST_F(FileToolsTest, GrepFindsCutsAndNotes) {
  put(root_ / "a.txt", "alpha\nbeta  \t\nAlphabet\r\n");
  // The explicit length keeps the NUL, which makes this file binary. It is then counted in the
  // note and its `alpha` is never reported.
  put(root_ / "bin.dat", std::string("alpha\0", 6));
  put(root_ / "secrets" / "key.txt", "alpha\n");
  put(root_ / "long.txt", std::string(400, 'q') + "\n");
  // The pattern needs the blanks after `beta`, so matching sees the whole line; they are trimmed
  // only from the printed text.
  EXPECT_EQ(ok("grep", {{"pattern", "^beta\\s"}}), "a.txt:2:beta\n… [1 file(s) not searched: larger than 2 MB, binary, or not UTF-8]");
  // A denied file yields no match and is not counted in the note either, so the count stays at 1
  // for `bin.dat`.
  PathRules deny{{{"secrets/*", PermAction::deny}}, true};
  EXPECT_EQ(ok("grep", {{"pattern", "alpha"}, {"case_insensitive", true}}, deny),
            "a.txt:1:alpha\na.txt:3:Alphabet\n… [1 file(s) not searched: larger than 2 MB, binary, or not UTF-8]");
  // `$` matches right after `bet` although the line ends in a carriage return. No note follows,
  // because `path` keeps `bin.dat` out of this search.
  EXPECT_EQ(ok("grep", {{"pattern", "bet$"}, {"path", "a.txt"}}), "a.txt:3:Alphabet");
  EXPECT_EQ(ok("grep", {{"pattern", "q+"}, {"path", "long.txt"}}),
            "long.txt:1:" + std::string(300, 'q') + "\n… [truncated 100 bytes]");
  EXPECT_EQ(ok("grep", {{"pattern", "zzz"}, {"path", "secrets"}}), "no matches for `zzz`");
  const std::string bad = err("grep", {{"pattern", "a("}});
  EXPECT_TRUE(bad.starts_with("invalid regex `a(`: ")) << bad;
  // One byte over the size limit, so the count rises to 2 together with `bin.dat`.
  put(root_ / "huge.txt", std::string(2'000'001, 'a'));
  EXPECT_EQ(ok("grep", {{"pattern", "zzz"}}),
            "no matches for `zzz`\n… [2 file(s) not searched: larger than 2 MB, binary, or not UTF-8]");
  put(root_ / "many.txt", lines_of(300, "hit"));
  const std::string many = ok("grep", {{"pattern", "hit"}, {"path", "many.txt"}});
  EXPECT_TRUE(many.ends_with("many.txt:200:hit200\n… [match limit 200 reached]"));
}

// The parallel search gives the walk's order and the same cut as the walking
// thread alone: 600 files of three matching lines each, so the 200th match
// is the second line of the 67th file; binary, ignored and denied files are
// spread among them.
TEST_F(FileToolsTest, GrepInParallelKeepsWalkOrderAndTheLimit) {
  put(root_ / ".gitignore", "*.skip\n");
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 30; ++f) {
      const fs::path dir = root_ / fmt::format("d{:02}", d);
      const int n = d * 30 + f;
      put(dir / fmt::format("f{:02}.txt", f),
          fmt::format("head\nhit {0} a\nplain\nhit {0} b\nhit {0} c{1}\n", n, n % 7 == 0 ? "\r" : ""));
      // f = 0, 9, 18 and 27 give four binary files in each of the 20 folders, the 80 counted in
      // the note further down. The `.skip` files are ignored and not counted.
      if (f % 9 == 0) put(dir / fmt::format("g{:02}.bin", f), std::string("hit\0", 4));
      if (f % 11 == 0) put(dir / fmt::format("h{:02}.skip", f), "hit skipped\n");
    }
  }
  put(root_ / "d05" / "deny" / "x.txt", "hit denied\n");
  const PathRules deny{{{"d05/deny/*", PermAction::deny}}, true};
  const std::vector<json> searches = {
      {{"pattern", "hit"}},
      {{"pattern", "hit 1[0-9]*5 [bc]$"}},
      {{"pattern", "HIT 3"}, {"case_insensitive", true}},
      {{"pattern", "never there"}},
      {{"pattern", "hit"}, {"path", "d13"}},
  };
  for (const auto& args : searches) {
    // Zero extra threads gives the reference result that every other thread count must reproduce
    // to the byte.
    auto alone = grep_tool(root_, args, deny, nullptr, 0);
    ASSERT_TRUE(alone) << alone.error().one_line();
    for (std::size_t threads : {1u, 3u, 16u}) {
      auto spread = grep_tool(root_, args, deny, nullptr, threads);
      ASSERT_TRUE(spread) << spread.error().one_line();
      EXPECT_EQ(*spread, *alone) << args.dump() << " threads " << threads;
    }
  }
  const std::string all = *grep_tool(root_, searches[0], deny, nullptr, 16);
  EXPECT_TRUE(all.starts_with("d00/f00.txt:2:hit 0 a\nd00/f00.txt:4:hit 0 b\nd00/f00.txt:5:hit 0 c\nd00/f01.txt:2:"))
      << all.substr(0, 200);
  EXPECT_TRUE(all.ends_with("\nd02/f05.txt:5:hit 65 c\nd02/f06.txt:2:hit 66 a\n"
                            "d02/f06.txt:4:hit 66 b\n… [match limit 200 reached]"))
      << all.substr(all.size() - 200);
  // Fits 15 and 105 to 195 in steps of ten, two lines each, so 22 matches. That is below the
  // limit, so the search reaches the end and the note can give the full count of 80.
  const std::string few = *grep_tool(root_, searches[1], deny, nullptr, 16);
  EXPECT_TRUE(few.starts_with("d00/f15.txt:4:hit 15 b\nd00/f15.txt:5:hit 15 c\nd03/f15.txt:4:hit 105 b\n")) << few;
  EXPECT_TRUE(few.ends_with("\n… [80 file(s) not searched: larger than 2 MB, binary, or not UTF-8]")) << few;
}

TEST_F(FileToolsTest, GrepHonoursIgnoreFilesInsideAndOutsideGit) {
  put(root_ / ".gitignore", "build/\n");
  put(root_ / "build" / "out.txt", "needle\n");
  put(root_ / "src" / "in.txt", "needle\n");
  // There is no repository yet, and `.gitignore` applies all the same.
  EXPECT_EQ(ok("grep", {{"pattern", "needle"}}), "src/in.txt:1:needle");
  ASSERT_EQ(std::system(("git init -q " + root_.string()).c_str()), 0);
  // Replaces whatever exclude file `git init` left. From here on `src/` is hidden by this file and
  // `build/` still by `.gitignore`, so just the new top-level file is found.
  put(root_ / ".git" / "info" / "exclude", "src/\n");
  put(root_ / "top.txt", "needle\n");
  EXPECT_EQ(ok("grep", {{"pattern", "needle"}}), "top.txt:1:needle");
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndReportsDelta) {
  EXPECT_EQ(ok("write", {{"path", "a/b/c.txt"}, {"content", "hello"}}), "created a/b/c.txt (5 bytes)");
  // Rewriting the same content still counts as a write and reports a difference of zero. The next
  // call shrinks the file from 5 bytes to 2, hence -3.
  EXPECT_EQ(ok("write", {{"path", "a/b/c.txt"}, {"content", "hello"}}), "wrote a/b/c.txt (5 bytes, +0 bytes vs previous)");
  EXPECT_EQ(ok("write", {{"path", "a/b/c.txt"}, {"content", "hi"}}), "wrote a/b/c.txt (2 bytes, -3 bytes vs previous)");
  std::ifstream f(root_ / "a/b/c.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "hi");
  EXPECT_EQ(err("write", {{"path", "x.txt"}}), "missing string arg `content`");
  EXPECT_TRUE(err("write", {{"path", "../x.txt"}, {"content", ""}}).find("outside the workspace") != std::string::npos);
  // A regular file stands where a folder is needed. The error names that parent, not the file to
  // be written.
  put(root_ / "file", "");
  const std::string under_file = err("write", {{"path", "file/x.txt"}, {"content", ""}});
  EXPECT_TRUE(under_file.starts_with("creating " + (root_ / "file").string() + ": ")) << under_file;
}

}  // namespace
}  // namespace tarnwick::tools
