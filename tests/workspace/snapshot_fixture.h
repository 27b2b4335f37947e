// Real git repositories for the snapshot and undo tests, and the tree
// oracle they are compared by: every entry of the work tree (type, mode and
// content hash, or a link's target), `git ls-files -s` and `git status -z`.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/hash.h"
#include "workspace/gitsnap.h"

namespace tarnwick::gitsnap::testing_support {

namespace fs = std::filesystem;

// git must not read the machine's configuration: a home of our own, set
// before any thread starts.
inline const bool g_isolated_git = [] {
  static testsupport::TempDir home("snap-home");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Repo {
 public:
  Repo() : dir_(tmp_.path() / "ws"), data_(tmp_.path() / "data") { fs::create_directories(dir_); }
  const fs::path& dir() const { return dir_; }
  const fs::path& data() const { return data_; }
  const fs::path& tmp() const { return tmp_.path(); }

  std::string git(const std::vector<std::string>& args) {
    auto r = gitsnap::git(dir_, args);
    EXPECT_TRUE(r) << r.error().one_line();
    return r ? *r : std::string();
  }
  void init() {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.com"});
    git({"config", "commit.gpgsign", "false"});
  }
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories((dir_ / rel).parent_path());
    std::error_code ec;
    if (fs::is_symlink(dir_ / rel, ec)) fs::remove(dir_ / rel, ec);
    std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << text;
    ::chmod((dir_ / rel).c_str(), mode);
  }
  void link(const std::string& rel, const std::string& target) {
    fs::create_directories((dir_ / rel).parent_path());
    std::error_code ec;
    fs::remove(dir_ / rel, ec);
    fs::create_symlink(target, dir_ / rel);
  }
  void remove(const std::string& rel) { fs::remove_all(dir_ / rel); }
  void commit(const std::string& message = "c") {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  std::string head() {
    auto h = gitsnap::head_sha(dir_);
    return h.value_or("");
  }

 private:
  testsupport::TempDir tmp_{"snap"};
  fs::path dir_, data_;
};

// The whole observable state of a work tree.
struct Tree {
  std::map<std::string, std::string> entries;  // rel -> "file 0755 <hash>", "link <target>", "repository"
  std::string ls_files, status;
  bool operator==(const Tree&) const = default;
};

inline void PrintTo(const Tree& t, std::ostream* os) {
  for (const auto& [k, v] : t.entries) *os << "\n  " << k << " : " << v;
  *os << "\n  ls-files:\n" << t.ls_files << "\n  status: " << t.status;
}

// `skip` names paths (and everything below them) left out, such as ignored
// output that undo rightly keeps.
inline Tree tree_of(Repo& repo, const std::set<std::string>& skip = {}) {
  Tree t;
  const fs::path root = repo.dir();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".git" || skip.contains(rel)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      t.entries[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      // git sees no empty folders and undo leaves them; a nested repository
      // is one entry.
      if (fs::exists(it->path() / ".git")) {
        t.entries[rel] = "repository";
        it.disable_recursion_pending();
      }
    } else {
      t.entries[rel] = fmt::format("file {:04o} {:016x}", st.st_mode & 0777, util::hash::fnv1a64(slurp(it->path())));
    }
  }
  t.ls_files = repo.git({"ls-files", "-s", "-z"});
  t.status = repo.git({"status", "--porcelain=v1", "-z", "-uall"});
  return t;
}

}  // namespace tarnwick::gitsnap::testing_support
