// A real git repository for tests, driven through the system's own git
// runner: made in a given folder or in a fresh temporary one, initialised with
// or without a git identity, and filled, committed and asked about by a test.
// Every git command that fails fails the test with git's own reason.
//
// Thread-safety: a TestRepo belongs to the test thread that made it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "workspace/gitsnap.h"

namespace tarnwick::testsupport {

// git must not read the machine's configuration: a home of the tests' own
// and no system file, set before any thread starts.
inline const bool g_git_isolated = [] {
  static TempDir home("git-home");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

class TestRepo {
 public:
  // A repository in `dir`, which is made if it is missing.
  explicit TestRepo(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  // A repository in the folder "ws" of a fresh temporary folder named after
  // `prefix`; the rest of that folder (tmp()) is the test's own. All of it is
  // removed with the object.
  explicit TestRepo(const char* prefix = "test-repo") : tmp_(std::in_place, prefix), dir_(tmp_->path() / "ws") {
    std::filesystem::create_directories(dir_);
  }
  TestRepo(const TestRepo&) = delete;
  TestRepo& operator=(const TestRepo&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The temporary folder around the repository: the folder holding it when
  // it was given one.
  std::filesystem::path tmp() const { return tmp_ ? tmp_->path() : dir_.parent_path(); }

  // git's output; a failure fails the test and gives "".
  std::string git(const std::vector<std::string>& args) const {
    auto r = gitsnap::git(dir_, args);
    EXPECT_TRUE(r) << r.error().one_line();
    return r ? *r : std::string();
  }

  // With `identity`, the repository's config names the user. Without, git is
  // told never to guess one, and commit() passes it on the command line only.
  void init(bool identity = true) {
    identity_ = identity;
    git({"init", "-q", "-b", "main"});
    git({"config", "commit.gpgsign", "false"});
    if (identity) {
      git({"config", "user.name", "Test User"});
      git({"config", "user.email", "test@example.com"});
    } else {
      git({"config", "user.useConfigOnly", "true"});
    }
  }

  // Writes a file, making its folders; a link in its place is replaced.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    namespace fs = std::filesystem;
    fs::create_directories((dir_ / rel).parent_path());
    std::error_code ec;
    if (fs::is_symlink(dir_ / rel, ec)) fs::remove(dir_ / rel, ec);
    std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << text;
    ::chmod((dir_ / rel).c_str(), mode);
  }
  // A symbolic link to `target`, replacing whatever stands at `rel`.
  void link(const std::string& rel, const std::string& target) const {
    namespace fs = std::filesystem;
    fs::create_directories((dir_ / rel).parent_path());
    std::error_code ec;
    fs::remove(dir_ / rel, ec);
    fs::create_symlink(target, dir_ / rel);
  }
  void remove(const std::string& rel) const { std::filesystem::remove_all(dir_ / rel); }

  // Commits everything in the work tree.
  void commit(const std::string& message = "c") const {
    git({"add", "-A"});
    std::vector<std::string> args;
    if (!identity_) args = {"-c", "user.name=Fixture", "-c", "user.email=fixture@example.com"};
    args.insert(args.end(), {"commit", "-q", "-m", message});
    git(args);
  }
  // HEAD's commit id, or "" before the first commit.
  std::string head() const { return gitsnap::head_sha(dir_).value_or(""); }

 private:
  std::optional<TempDir> tmp_;
  std::filesystem::path dir_;
  bool identity_ = true;
};

}  // namespace tarnwick::testsupport
