// Real git repositories for the snapshot and undo tests, and the tree
// oracle they are compared by: every entry of the work tree (type, mode and
// content hash, or a link's target), `git ls-files -s` and `git status -z`.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_repo.h"
#include "util/hash.h"

namespace tarnwick::gitsnap::testing_support {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The repository is the folder "ws" of a temporary folder; the snapshot
// store's data folder stands beside it.
class Repo : public testsupport::TestRepo {
 public:
  Repo() : TestRepo("snap") {}
  fs::path data() const { return tmp() / "data"; }
};

// The whole observable state of a work tree.
struct Tree {
  std::map<std::string, std::string> entries;  // rel -> "file 02755 <hash>", "link <target>", "repository"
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
      t.entries[rel] =
          fmt::format("file {:04o} {:016x}", st.st_mode & 07777, util::hash::fnv1a64(slurp(it->path())));
    }
  }
  t.ls_files = repo.git({"ls-files", "-s", "-z"});
  t.status = repo.git({"status", "--porcelain=v1", "-z", "-uall"});
  return t;
}

}  // namespace tarnwick::gitsnap::testing_support
