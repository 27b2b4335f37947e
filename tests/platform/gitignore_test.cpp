/*
 * Tests ignore rules from the bottom up: one glob against one text, a file parsed into patterns,
 * the last matching pattern deciding, and the user-wide ignore file being found through git's
 * configuration. The first layers run on strings in memory, mostly as tables; the path lookup
 * writes config files into a TempDir. Matching takes both the relative path and its last name,
 * because a pattern without an anchoring slash is compared with the name alone. Config values are
 * read raw, and "~" or a relative path is resolved afterwards by the path lookup.
 */
#include "platform/gitignore.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "temp_dir.h"

namespace tarnwick::platform {
namespace {
namespace fs = std::filesystem;

// With pathname set, "*", "?" and classes stop at a slash, so "*" matches "a/b" only when it is
// false.
struct WildCase {
  const char* pattern;
  std::string text;
  bool pathname;
  bool match;
};

TEST(Wildmatch, FollowsGitRules) {
  // Patterns are C++ literals, so each doubled backslash is a single one in the glob: "[a\\-z]"
  // reaches the matcher as [a\-z], where the dash is an ordinary character and "b" doesn't match.
  const WildCase cases[] = {
      {"foo", "foo", true, true},
      {"foo", "fo", true, false},
      {"foo", "foox", true, false},
      {"*", "foo", true, true},
      {"*", "", true, true},
      {"*", "a/b", true, false},
      {"*", "a/b", false, true},
      {"f*o", "fo", true, true},
      {"f*o", "fx/o", true, false},
      {"*foo*", "xfoox", true, true},
      {"a*b*c", "aXbYc", true, true},
      {"*a*", "bb", true, false},
      {"?", "a", true, true},
      {"?", "", true, false},
      {"?", "/", true, false},
      {"?", "/", false, true},
      {"a?c", "abc", true, true},
      // "**" at the ends or between slashes crosses folders.
      {"**", "a/b/c", true, true},
      {"**/foo", "foo", true, true},
      {"**/foo", "a/b/foo", true, true},
      {"**/foo", "afoo", true, false},
      {"**/foo", "a/foo/b", true, false},
      {"a/**", "a/b/c", true, true},
      {"a/**", "a/", true, true},
      {"a/**", "a", true, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/xb", true, false},
      {"a/**/b", "x/a/b", true, false},
      // Elsewhere "**" is a plain star.
      {"a**b", "axxb", true, true},
      {"a**b", "a/b", true, false},
      {"**a", "x/a", true, false},
      {"*/x.c", "dir/x.c", true, true},
      {"*/x.c", "a/b/x.c", true, false},
      {"*.c", "dir/x.c", true, false},
      {"a/*/c", "a/b/c", true, true},
      {"a/*/c", "a/b/d/c", true, false},
      // Classes.
      {"[a-c]x", "bx", true, true},
      {"[a-c]x", "dx", true, false},
      {"[!a-c]x", "dx", true, true},
      {"[!a-c]x", "ax", true, false},
      {"[^a]", "b", true, true},
      {"[]]", "]", true, true},
      {"[!]]", "a", true, true},
      {"[!]]", "]", true, false},
      {"[a-]", "-", true, true},
      {"[[:digit:]]x", "5x", true, true},
      {"[[:alpha:]]", "5", true, false},
      {"[[:upper:][:digit:]]", "Q", true, true},
      {"[[:bogus:]]", "a", true, false},
      {"[[:alpha]", "[", true, true},
      {"[a", "a", true, false},
      {"[/]", "/", true, false},
      {"[\\]]", "]", true, true},
      {"[a\\-z]", "-", true, true},
      {"[a\\-z]", "b", true, false},
      // Escapes.
      {"\\*", "*", true, true},
      {"\\*", "a", true, false},
      {"\\[a]", "[a]", true, true},
      {"a\\", "a\\", true, false},
      // Bytes above 0x7f compare as unsigned bytes.
      {"\xff*", "\xff\xfe", true, true},
      {"[\x80-\xff]", "\xc3", true, true},
      {"[a-z]", "\xc3", true, false},
      // Case matters.
      {"*.TXT", "a.txt", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match)
        << "pattern '" << c.pattern << "' text '" << c.text << "' pathname " << c.pathname;
  }
}

TEST(IgnoreFileParse, HandlesCommentsEscapesAndTrailingBlanks) {
  // Fifteen lines go in and ten patterns come out. The comment, the empty line, the line of
  // blanks, and the lone "!" and "/" are dropped. The byte order mark must go before the "#" test,
  // or the first line would be kept as a pattern.
  auto f = IgnoreFile::parse(
      "\xEF\xBB\xBF# comment\n"
      "\n"
      "*.o\r\n"
      "!keep.o\n"
      "\\#hash\n"
      "\\!bang\n"
      "trail\\ \n"
      "sp   \n"
      " lead\n"
      "dir/\n"
      "/anchored\n"
      "a/b/\n"
      "!\n"
      "/\n"
      "   \n");
  const auto& p = f.patterns();
  ASSERT_EQ(p.size(), 10u);
  // The carriage return of a CRLF line isn't part of the glob; left in, "*.o" would match no
  // object file.
  EXPECT_EQ(p[0].glob, "*.o");
  EXPECT_TRUE(p[0].basename);
  EXPECT_FALSE(p[0].literal);
  EXPECT_EQ(p[1].glob, "keep.o");
  EXPECT_TRUE(p[1].negated);
  // The backslash stays in the glob and is resolved during matching. It also hides the first
  // character from the parser, so the "!" of the next pattern doesn't negate.
  EXPECT_EQ(p[2].glob, "\\#hash");
  EXPECT_FALSE(p[2].negated);
  EXPECT_EQ(p[3].glob, "\\!bang");
  EXPECT_FALSE(p[3].negated);
  // An escaped trailing blank survives, while the three plain ones after "sp" are cut.
  EXPECT_EQ(p[4].glob, "trail\\ ");
  EXPECT_EQ(p[5].glob, "sp");
  EXPECT_TRUE(p[5].literal);
  EXPECT_EQ(p[6].glob, " lead");
  EXPECT_EQ(p[7].glob, "dir");
  // The final slash becomes a flag and doesn't anchor, so "dir" still matches by name at any
  // depth.
  EXPECT_TRUE(p[7].dir_only);
  EXPECT_TRUE(p[7].basename);
  // The leading slash is removed from the glob but still ties the pattern to the top folder, which
  // is why basename is false. An inner slash, as in "a/b", does the same.
  EXPECT_EQ(p[8].glob, "anchored");
  EXPECT_FALSE(p[8].basename);
  EXPECT_EQ(p[9].glob, "a/b");
  EXPECT_TRUE(p[9].dir_only);
  EXPECT_FALSE(p[9].basename);

  EXPECT_EQ(f.match("#hash", "#hash", false), IgnoreMatch::ignored);
  EXPECT_EQ(f.match("!bang", "!bang", false), IgnoreMatch::ignored);
  EXPECT_EQ(f.match("x/trail ", "trail ", false), IgnoreMatch::ignored);
  EXPECT_EQ(f.match("trail", "trail", false), IgnoreMatch::none);
  EXPECT_EQ(f.match("# comment", "# comment", false), IgnoreMatch::none);
}

TEST(IgnoreFileMatch, LastMatchingPatternDecides) {
  // The order of these patterns matters: "keep.log" is ignored, included, ignored and finally
  // included again as the four log patterns apply in turn.
  auto f = IgnoreFile::parse("*.log\n!keep.log\nkeep.log\n!*.log\nbuild/\n/root-only\nsub/*.c\n");
  struct Case {
    const char* rel;
    bool is_dir;
    IgnoreMatch want;
  } cases[] = {
      {"a.log", false, IgnoreMatch::included},  // the final "!*.log" wins over everything before it
      {"keep.log", false, IgnoreMatch::included},
      {"build", true, IgnoreMatch::ignored},
      {"build", false, IgnoreMatch::none},  // folders only
      {"x/build", true, IgnoreMatch::ignored},
      {"root-only", false, IgnoreMatch::ignored},
      {"x/root-only", false, IgnoreMatch::none},
      {"sub/a.c", false, IgnoreMatch::ignored},
      {"sub/deeper/a.c", false, IgnoreMatch::none},
      {"x/sub/a.c", false, IgnoreMatch::none},
      {"other", false, IgnoreMatch::none},
  };
  for (const auto& c : cases) {
    std::string_view rel = c.rel;
    // The name is what follows the last slash: "sub/deeper/a.c" gives "a.c", and a path without a
    // slash is its own name.
    auto slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    EXPECT_EQ(f.match(rel, name, c.is_dir), c.want) << c.rel << " dir=" << c.is_dir;
  }

  // A literal name earlier than a wildcard pattern loses to it, and the
  // other way round.
  auto g = IgnoreFile::parse("name\n!na*\n");
  // A lookup that stopped at the exact name would answer ignored here; the later wildcard has to
  // be considered too.
  EXPECT_EQ(g.match("name", "name", false), IgnoreMatch::included);
  auto h = IgnoreFile::parse("!na*\nname\n");
  EXPECT_EQ(h.match("name", "name", false), IgnoreMatch::ignored);
  // A folder called "name" matches all three patterns, including the folders-only one, and the
  // last of them includes it again.
  auto d = IgnoreFile::parse("name\nname/\n!name\n");
  EXPECT_EQ(d.match("name", "name", true), IgnoreMatch::included);
}

// A later value replaces an earlier one, even from a repeated section. A broken section header
// ends the reading but keeps what was found before it, and an unterminated quote gives no value.
// Outside quotes, "#" and ";" start a comment, inner blanks stay and trailing ones go.
TEST(GitConfigValue, ReadsGitSyntax) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"[core]\n\texcludesFile = ~/x\n", "~/x"},
      {"[Core]\nExcludesFile=\"/a b\"  # c\n", "/a b"},
      {"[core] excludesfile = /same-line", "/same-line"},
      {"[core]\nexcludesfile = /a ; trailing comment\n", "/a"},
      {"[core]\nexcludesfile = /a\\\nb\n", "/ab"},
      {"[core]\nexcludesfile = \"/q\\\"uote\\\\\"\n", "/q\"uote\\"},
      {"[core]\nexcludesfile = a  b\t\n", "a  b"},
      {"[core]\nexcludesfile = /first\n[user]\nname = x\n[core]\nexcludesfile = /second\n", "/second"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[core.sub]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n", std::nullopt},
      {"; comment\n# comment\n[core]\n  bare\nexcludesfile=/yes\r\n", "/yes"},
      {"[core]\nexcludesfile = /a\n[[broken\nexcludesfile = /b\n", "/a"},
      {"[core]\nexcludesfile = \"unterminated\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The key is asked for in mixed case while most texts spell it in lower case, so section and
    // key names must compare without regard to case.
    EXPECT_EQ(git_config_value(c.text, "core", "excludesFile"), c.want) << c.text;
  }
}

using testsupport::TempDir;

// Creates missing parent folders first. The stream is a temporary, so the file is flushed and
// closed before the function returns, and an existing config is overwritten whole.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(GlobalExcludesPath, FollowsGitsLookupOrder) {
  TempDir t;
  // The environment is passed in as a value, so the real home folder and variables of whoever runs
  // the test play no part.
  IgnoreEnv env;
  env.home = (t / "home").string();
  env.xdg_config_home = (t / "xdg").string();

  // Nothing configured: the XDG default, then the home default.
  EXPECT_EQ(global_excludes_path(env, "/base"), t / "xdg/git/ignore");
  // Works on a copy, because the steps below still need the XDG folder in env.
  IgnoreEnv no_xdg = env;
  no_xdg.xdg_config_home.clear();
  EXPECT_EQ(global_excludes_path(no_xdg, "/base"), t / "home/.config/git/ignore");
  // With neither a home nor an XDG folder there is no place to look, and the answer is empty, not
  // a path made from the base.
  EXPECT_EQ(global_excludes_path(IgnoreEnv{}, "/base"), std::nullopt);

  // ~/.gitconfig is read after the XDG config, so it wins.
  spit(t / "xdg/git/config", "[core]\nexcludesFile = /from-xdg\n");
  EXPECT_EQ(global_excludes_path(env, "/base"), fs::path("/from-xdg"));
  spit(t / "home/.gitconfig", "[core]\nexcludesFile = ~/ignores\n");
  EXPECT_EQ(global_excludes_path(env, "/base"), t / "home/ignores");
  spit(t / "home/.gitconfig", "[core]\nexcludesFile = rel/ignores\n");
  // A relative value is joined to the base folder passed by the caller. The resulting file needn't
  // exist.
  EXPECT_EQ(global_excludes_path(env, "/base"), fs::path("/base/rel/ignores"));

  // GIT_CONFIG_GLOBAL replaces both files.
  env.git_config_global = (t / "only.cfg").string();
  // only.cfg doesn't exist yet, while both other configs still name a file. Getting the XDG
  // default shows that neither of them was read.
  EXPECT_EQ(global_excludes_path(env, "/base"), t / "xdg/git/ignore");
  spit(t / "only.cfg", "[core]\n\texcludesfile = ~\n");
  EXPECT_EQ(global_excludes_path(env, "/base"), t / "home");
  spit(t / "only.cfg", "[core]\n\texcludesfile = \"~/with space\"\n");
  // Quotes are removed before "~" is expanded, so a quoted value still resolves against the home
  // folder.
  EXPECT_EQ(global_excludes_path(env, "/base"), t / "home/with space");
}

}  // namespace
}  // namespace tarnwick::platform
