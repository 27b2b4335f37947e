// The walker and path_is_ignored checked against git itself on small
// generated trees: `git ls-files -co --exclude-standard` for what a walk
// reports, `git check-ignore --no-index` for single paths. Each case runs
// inside a repository and, with an empty bare repository as the git folder,
// as a tree outside any repository.
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gitignore.h"
#include "platform/walk.h"
#include "temp_dir.h"

namespace tarnwick::platform {
namespace {
namespace fs = std::filesystem;

using testsupport::TempDir;

// Missing parent folders are made first, so a nested path such as "sub/deeper/.gitignore" can be
// written in one call. An existing file is truncated, and binary mode keeps CRLF and odd bytes as
// given. The temporary stream closes at the end of its statement, so the content is written out
// before git is started.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Single quotes make the shell take every character literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command, gives its standard output.
std::string run(const std::string& cmd, int* status = nullptr) {
  // popen hands the command to sh, which is what lets callers use cd, && and redirections.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose waits for the shell and returns a wait status, not an exit code, so it has to be
  // unpacked. A shell ended by a signal gives -1.
  int st = ::pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A name ends at its NUL, so "a\0b\0" gives {a, b}, and bytes after the last NUL are dropped.
// Returning a set makes the comparisons independent of the order in which git and the walker list
// names.
std::set<std::string> split_nul(const std::string& s) {
  std::set<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0) {
      out.insert(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Newlines inside a name are printed as \n, so a name such as "new\nline.o" doesn't break the
// failure message in two.
std::string show(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) {
    for (char c : x) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    out += "  ";
  }
  return out;
}

// Decides where global_text is written. config_tilde has the git config name a file under ~/,
// which tests the tilde expansion; xdg_default leaves the config empty, so the file is found only
// by its default place.
enum class Global { none, config_tilde, xdg_default };

// Holds input only, with no expected result, because git's own answer is the expectation. The
// defaults let most cases end after the file list.
struct OracleCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> ignore_files;  // path -> content
  std::vector<std::string> files;                                // "x/" makes a folder
  // A case with text here runs only in the in-repository variant.
  std::string exclude = {};  // .git/info/exclude (in a repository)
  Global global = Global::none;
  std::string global_text = {};
};

std::vector<OracleCase> cases() {
  return {
      {"extension and plain names",
       {{".gitignore", "*.o\nnotes\n"}},
       {"a.o", "src/b.o", "src/c.c", "notes", "doc/notes", "notes.md"}},
      {"negation",
       {{".gitignore", "*.log\n!keep.log\n"}},
       {"x.log", "keep.log", "d/keep.log", "d/y.log"}},
      {"no re-include under an excluded folder",
       {{".gitignore", "build/\n!build/keep.txt\n"}},
       {"build/keep.txt", "build/x", "other/build/y", "notbuild"}},
      {"re-include through an excluded folder's contents pattern",
       {{".gitignore", "out/*\n!out/keep\n"}},
       {"out/keep", "out/drop", "out/sub/x"}},
      {"directory-only versus a file of the same name",
       {{".gitignore", "logs/\n"}},
       {"logs", "a/logs/x", "b/logs.txt"}},
      {"anchored by a leading or middle slash",
       {{".gitignore", "/top.txt\nmid/dir/file\ndoc/*.txt\n"}},
       {"top.txt", "sub/top.txt", "mid/dir/file", "x/mid/dir/file", "doc/a.txt", "doc/sub/b.txt", "x/doc/c.txt"}},
      {"double star leading, trailing and middle",
       {{".gitignore", "**/gen\ncache/**\na/**/z\n"}},
       {"gen", "p/gen/x", "p/q/gen", "cache/a", "cache/b/c", "x/cache/d", "a/z", "a/b/z", "a/b/c/z", "b/a/z",
        "a/zz"}},
      {"character classes and question marks",
       {{".gitignore", "[a-c]*.tmp\n[!x]y\nfile[0-9]\n[[:digit:]]*\n?.c\n"}},
       {"a1.tmp", "d1.tmp", "ay", "xy", "file5", "filex", "9lives", "q.c", "qq.c", "d/x.c"}},
      {"escapes, comments and trailing blanks",
       {{".gitignore", "# a comment\n\\#hash\n\\!bang\ntrail\\ \nsp   \n\n  \n"}},
       {"#hash", "!bang", "trail ", "trail", "sp", "# a comment"}},
      {"CRLF lines and a byte order mark",
       {{".gitignore", "\xEF\xBB\xBF*.o\r\n!keep.o\r\n"}},
       {"a.o", "keep.o", "b.c"}},
      {"nested files override their parents",
       {{".gitignore", "*.txt\n"}, {"sub/.gitignore", "!important.txt\n"}, {"sub/deeper/.gitignore", "*.md\n"}},
       {"a.txt", "sub/important.txt", "sub/other.txt", "sub/deeper/important.txt", "sub/deeper/r.md", "r.md"}},
      {"nested anchored pattern is relative to its own folder",
       {{"sub/.gitignore", "/local\nx/y\n"}},
       {"local", "sub/local", "sub/z/local", "sub/x/y", "x/y"}},
      {"hidden files are ordinary entries",
       {{".gitignore", ".env\n.cache/\n"}},
       {".env", ".envrc", ".cache/x", ".config/y"}},
      {"odd names",
       {{".gitignore", "*.o\n\xff*\n"}},
       {std::string("new\nline.o"), std::string("new\nline.c"), std::string("\xff\xfe"), std::string("\xc3\xa9.c"),
        "sp ace.c"}},
      {"info/exclude under the folders' files",
       {{".gitignore", "!secret-ok\n"}},
       {"secret.txt", "dir/secret2", "secret-ok", "plain"},
       "secret*\n"},
      {"global file through core.excludesFile with ~/",
       {{".gitignore", "!keep.bak\n"}},
       {"a.bak", "keep.bak", "d/b.bak", "c"},
       "",
       Global::config_tilde,
       "*.bak\n"},
      {"global file at the XDG default",
       {},
       {"x.swp", "y"},
       "",
       Global::xdg_default,
       "*.swp\n"},
      {"everything but folders and C files",
       {{".gitignore", "*\n!*/\n!*.c\n"}},
       {"a.c", "a.h", "d/b.c", "d/e/f.h"}},
      {"folder patterns with wildcards",
       {{".gitignore", "build*/\n*.d/\n"}},
       {"build1/x", "buildx", "y.d/z", "y.d2", "q/buildz/w"}},
      {"contents pattern then a re-include in a nested file",
       {{"sub/.gitignore", "gen/**\n!gen/keep\n"}},
       {"sub/gen/a", "sub/gen/keep", "sub/gen/d/x", "gen/a"}},
      {"escaped star, double star inside a name, blanks inside",
       {{".gitignore", "a\\*b\na**z\nmy file\n"}},
       {"a*b", "axb", "abcz", "d/az", "my file", "my"}},
      {"excluded then re-included folder",
       {{".gitignore", "logs/\n!logs/\n"}},
       {"logs/x", "y/logs/z"}},
      {"everything but one folder",
       {{".gitignore", "/*\n!/keep/\n"}},
       {"a", "b/c", "keep/d", "keep/e/f"}},
  };
}

class GitOracle : public ::testing::TestWithParam<bool> {};  // param: inside a repository

// For each case the same tree is judged twice by both sides: first the set of files a walk
// reports, then the verdict on every single path, folders included.
TEST_P(GitOracle, WalkAndCheckIgnoreAgreeWithGit) {
  const bool in_repo = GetParam();
  // The version text is thrown away, so the echoed exit code is the only output; a missing git
  // gives 127 and skips the test.
  if (run("git --version >/dev/null 2>&1; echo $?") != "0\n") GTEST_SKIP() << "git is not installed";

  for (const auto& c : cases()) {
    if (!in_repo && !c.exclude.empty()) continue;  // no info/exclude outside a repository
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path tree = t / "tree";
    // These sit beside the tree, not in it, so neither git nor the walker lists them as entries.
    fs::path home = t / "home", xdg = t / "xdg", gitconfig = t / "gitconfig";
    fs::create_directories(tree);
    fs::create_directories(home);
    spit(gitconfig, "");
    if (c.global == Global::config_tilde) {
      spit(gitconfig, "[core]\n\texcludesFile = ~/my-ignores\n");
      spit(home / "my-ignores", c.global_text);
    } else if (c.global == Global::xdg_default) {
      spit(xdg / "git/ignore", c.global_text);
    }

    // The -u options drop variables that would point git at another repository, as happens when
    // tests run from a git hook. The rest keeps the machine's own git settings out. The string
    // ends in "git", so callers append the subcommand.
    std::string env = "env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE HOME=" + quote(home) +
                      " XDG_CONFIG_HOME=" + quote(xdg) + " GIT_CONFIG_GLOBAL=" + quote(gitconfig) +
                      " GIT_CONFIG_NOSYSTEM=1 git";
    std::string git;
    if (in_repo) {
      int st = 0;
      run("cd " + quote(tree) + " && " + env + " init -q 2>&1", &st);
      ASSERT_EQ(st, 0);
      // Every run starts a new shell, so the cd has to be part of each command.
      git = "cd " + quote(tree) + " && " + env;
      // Comes after init, so that this text replaces any exclude file init put there.
      if (!c.exclude.empty()) spit(tree / ".git/info/exclude", c.exclude);
    } else {
      fs::path bare = t / "empty.git";
      int st = 0;
      // The tree gets no .git of its own, so the walker sees a plain folder, while git borrows
      // this empty repository through --git-dir.
      run(env + " init -q --bare " + quote(bare) + " 2>&1", &st);
      ASSERT_EQ(st, 0);
      git = "cd " + quote(tree) + " && " + env + " --git-dir=" + quote(bare) + " --work-tree=" + quote(tree);
    }

    std::set<std::string> all_paths;  // files and every folder above them
    for (const auto& f : c.files) {
      if (f.back() == '/') {
        fs::create_directories(tree / f);
      } else {
        spit(tree / f, "x");
      }
      std::string p = f.back() == '/' ? f.substr(0, f.size() - 1) : f;
      all_paths.insert(p);
      // Adds each parent folder: "a/b/z" also yields "a" and "a/b", so folder verdicts are
      // compared too.
      for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) all_paths.insert(p.substr(0, s));
    }
    for (const auto& [p, text] : c.ignore_files) {
      spit(tree / p, text);
      all_paths.insert(p);
    }

    // What the walk reports against git ls-files.
    int st = 0;
    // Nothing was added to the index, so -c contributes no names and the list is the untracked
    // files that aren't ignored. -z keeps odd names raw instead of quoted.
    auto expected = split_nul(run(git + " ls-files -co --exclude-standard -z", &st));
    ASSERT_EQ(st, 0);
    WalkOptions o;
    // Must name the same three places as the env prefix above, or the two sides would read
    // different global files.
    o.ignore_env = IgnoreEnv{home.string(), xdg.string(), gitconfig.string()};
    auto r = walk_collect(tree, o);
    ASSERT_TRUE(r) << r.error().one_line();
    // git lists files but no folders, so the walker's folder entries are left out.
    std::set<std::string> got;
    for (const auto& e : r->entries)
      if (e.is_file()) got.insert(e.rel);
    EXPECT_EQ(got, expected) << "walker: " << show(got) << "\ngit:    " << show(expected);

    // Single paths against git check-ignore.
    std::string list;
    for (const auto& p : all_paths) list += p + '\0';
    spit(t / "paths", list);
    // popen opens only the output side, so the paths are passed through a file. --no-index makes
    // git judge by patterns alone.
    auto git_ignored = split_nul(run(git + " check-ignore --no-index -z --stdin < " + quote(t / "paths"), &st));
    ASSERT_LE(st, 1);  // 1: nothing ignored
    std::set<std::string> ours;
    for (const auto& p : all_paths) {
      // Patterns ending in a slash match folders only, so the kind has to be passed along: with
      // "logs/" the file "logs" stays and the folder "a/logs" goes.
      bool is_dir = fs::is_directory(fs::symlink_status(tree / p));
      auto ig = path_is_ignored(tree, p, is_dir, *o.ignore_env);
      ASSERT_TRUE(ig) << ig.error().one_line();
      if (*ig) ours.insert(p);
    }
    EXPECT_EQ(ours, git_ignored) << "ours: " << show(ours) << "\ngit:  " << show(git_ignored);
  }
}

// The generator supplies readable suffixes, giving names such as
// Walk/GitOracle.WalkAndCheckIgnoreAgreeWithGit/InsideARepository for test filters.
INSTANTIATE_TEST_SUITE_P(Walk, GitOracle, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InsideARepository" : "OutsideARepository"; });

}  // namespace
}  // namespace tarnwick::platform
