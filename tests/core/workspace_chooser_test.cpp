// The workspace chooser on real folders.
#include <gtest/gtest.h>

#include "core/config_test_support.h"
#include "core/workspace_chooser.h"

namespace tarnwick::workspace {
namespace {

using cfgtest::TempDir;
namespace fs = std::filesystem;

// Checks which folder a chat works in for a given start folder: the start itself, or "Vesk
// Projects" under the home folder. The fixture builds a small tree in a temp folder and points the
// home, temp and exe fields of env into it, so the results don't depend on the real home. The
// fixture tests pass that env to choose_workspace, is_project_folder or projects_folder, and gtest
// builds a new fixture for each one, so a test may change env freely. The last test calls the path
// rules directly and needs no env.
class Chooser : public ::testing::Test {
 protected:
  Chooser() {
    for (const char* d : {"home/proj", "tmpdir/proj", "bin", "home/usr", "home/src-copy"}) fs::create_directories(tmp / d);
    env.home_var = tmp / "home";
    env.temp_dir = tmp / "tmpdir";
    env.exe_dir = tmp / "bin";
  }
  fs::path projects() const { return tmp / "home" / "Vesk Projects"; }
  TempDir tmp;
  ChooserEnv env;
};

TEST_F(Chooser, NonProjectFoldersSendChatsToTheProjectsFolder) {
  cfgtest::write_file(tmp / "own" / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(tarnwick VERSION 1)\n");
  // The link has another path than the home folder, so comparing the two as plain text would let
  // it through as a project.
  fs::create_symlink(tmp / "home", tmp / "home-link");
  const fs::path cases[] = {
      tmp / "home", tmp / "home-link", "/", "/usr/lib/x", "/usr", "/etc/nginx", "/var", "/opt", "/proc/self",
      tmp / "bin", tmp / "own", TARNWICK_SOURCE_DIR,
  };
  for (const auto& start : cases) {
    EXPECT_EQ(choose_workspace(start, env), projects()) << start;
    EXPECT_FALSE(is_project_folder(start, env)) << start;
  }
}

TEST_F(Chooser, ProjectsStayTheWorkspace) {
  cfgtest::write_file(tmp / "home" / "src-copy" / "CMakeLists.txt", "project(tarnwick_fork)\n");
  cfgtest::write_file(tmp / "home" / "proj" / "CMakeLists.txt", "project(other)\n");
  // "/opt/app" counts as a project although "/opt" is refused above, and a folder named usr under
  // the home folder is not the system's.
  const fs::path cases[] = {tmp / "home" / "proj", tmp / "home" / "usr", "/var/www/site", "/opt/app", "/srv/data/x",
                            "/home/someone/work"};
  for (const auto& start : cases) {
    EXPECT_EQ(choose_workspace(start, env), start) << start;
    EXPECT_TRUE(is_project_folder(start, env)) << start;
  }
  // Our own marker is a plain substring test: a fork that keeps the name is ours too.
  EXPECT_EQ(choose_workspace(tmp / "home" / "src-copy", env), projects());
}

TEST_F(Chooser, AProjectInTheTemporaryFolderIsNotRegistered) {
  const auto start = tmp / "tmpdir" / "proj";
  EXPECT_EQ(choose_workspace(start, env), start);
  // The two answers differ on purpose here: the folder stays the workspace but does not count as a
  // project.
  EXPECT_FALSE(is_project_folder(start, env));
  // ... unless the home folder itself lies there.
  env.home_var = tmp / "tmpdir" / "home";
  fs::create_directories(*env.home_var);
  EXPECT_TRUE(is_project_folder(start, env));
}

TEST_F(Chooser, WithoutAHomeVariableTheHomeIsTheTemporaryFolder) {
  env.home_var.reset();
  EXPECT_EQ(projects_folder(env), tmp / "tmpdir" / "Vesk Projects");
  // With no home variable, tmp/home is an ordinary folder and stays the workspace.
  EXPECT_EQ(choose_workspace(tmp / "home", env), tmp / "home");
}

// "/usr" covers what lies below it, while "/mnt" matches just itself; "/usrx" shows that a whole
// path component is compared, not a prefix.
TEST(ChooserRules, SystemFoldersAreTopLevelOrExact) {
  EXPECT_TRUE(is_system_folder("/usr/local/src/app"));
  EXPECT_TRUE(is_system_folder("/mnt"));
  EXPECT_TRUE(is_system_folder("/lib64"));
  EXPECT_FALSE(is_system_folder("/mnt/disk/project"));
  EXPECT_FALSE(is_system_folder("/media/usb/code"));
  EXPECT_FALSE(is_system_folder("/usrx"));
  EXPECT_FALSE(is_system_folder("/USR"));  // Linux paths are case-sensitive
  EXPECT_FALSE(is_system_folder("usr/lib"));
  EXPECT_TRUE(is_own_source_tree(TARNWICK_SOURCE_DIR));
}

}  // namespace
}  // namespace tarnwick::workspace
