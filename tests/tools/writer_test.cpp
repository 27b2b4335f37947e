/*
 * Checks how write_file replaces files on a real disk: which modes and owners survive, when a
 * write is refused, and what remains when the rename step fails. A fixture gives each test its own
 * temporary folder and clears the rename override afterwards. Most tests write, then read back the
 * content, the mode and the number of stray temporary files. The last two cover the write log and
 * the round trip between temp_name and temp_name_pid.
 */
#include "tools/writer.h"
#include "platform/fs.h"
#include "test_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::tools::edit {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so a symlink would report its own mode and not its target's. The mask keeps the
// permission bits plus set-user-ID, set-group-ID and sticky. If lstat fails, the zeroed struct
// makes the result 0 and the failure is recorded.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tnwk-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The override outlives the test that set it, so it is cleared here; otherwise a later test
    // would inherit the failing rename.
    set_rename_for_tests({}, {});
    fs::remove_all(dir_);
  }
  std::size_t leftovers() const {
    std::size_t n = 0;
    // Adds a bool per entry, so n counts the names with the ending that temp_name gives. A write
    // that cleaned up after itself leaves 0.
    for (auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().ends_with(".tmp");
    return n;
  }
  fs::path dir_;
};

TEST_F(WriterTest, ReplacesKeepingModeAndExecutableBit) {
  const fs::path f = dir_ / "run.sh";
  std::ofstream(f) << "old";
  ::chmod(f.c_str(), 0750);
  ASSERT_TRUE(write_file(f, "#!/bin/sh\n"));
  EXPECT_EQ(platform::read_file(f).value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(f), 0750u);
  ::chmod(f.c_str(), 0604);
  ASSERT_TRUE(write_file(f, "x"));
  // 0604 is unlike the 0644 a new file gets under a 022 umask, so a default mode could not pass
  // for a kept one.
  EXPECT_EQ(mode_of(f), 0604u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(WriterTest, RootKeepsTheOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const fs::path f = dir_ / "theirs.txt";
  std::ofstream(f) << "x";
  // The chown comes before the chmod because changing the owner can clear the set-group-ID bit
  // that 02664 carries.
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  ::chmod(f.c_str(), 02664);
  ASSERT_TRUE(write_file(f, "y"));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 02664u);
}

TEST_F(WriterTest, NewFileGetsTheUsualMode) {
  // The umask belongs to the whole process, so it is fixed for this one write and put back at
  // once. With 022, the usual 0666 becomes 0644.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(write_file(dir_ / "new.txt", "n"));
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "new.txt"), 0644u);
  EXPECT_EQ(platform::read_file(dir_ / "new.txt").value_or(""), "n");
}

TEST_F(WriterTest, ReadOnlyRefusedEvenWhenTheFolderIsWritable) {
  const fs::path f = dir_ / "ro.txt";
  std::ofstream(f) << "keep";
  // None of these modes has a write bit. The test does not skip for root, so the refusal must come
  // from the mode itself, since the kernel would let root write.
  for (mode_t m : {0444, 0400, 0}) {
    ::chmod(f.c_str(), m);
    auto r = write_file(f, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "the file is read-only");
  }
  ::chmod(f.c_str(), 0644);
  // The mode is 0 after the last round, so the file had to be made readable again before an
  // ordinary user could check its content.
  EXPECT_EQ(platform::read_file(f).value_or(""), "keep");
  EXPECT_EQ(leftovers(), 0u);
}

// A rename needs only the folder's write access: a user who may write the
// folder but not the file must still be refused.
TEST_F(WriterTest, FileTheCallerMayNotWriteIsRefusedDespiteAWritableFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path f = dir_ / "owned.txt";
  std::ofstream(f) << "root's";
  ::chmod(f.c_str(), 0644);
  ::chmod(dir_.c_str(), 0777);
  // mkdtemp creates the folder with mode 0700, so it was opened to 0777 first; otherwise the child
  // could not even reach the file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid would no longer be allowed. Exit
    // status 2 tells a failed switch from a wrong answer, which is 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The child reports through its exit status and leaves with _exit, so it never runs the rest
    // of the test program or the fixture's TearDown, which would delete the parent's folder.
    auto r = write_file(f, "nobody's");
    ::_exit(!r && r.error().one_line() == "the file is read-only" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::read_file(f).value_or(""), "root's");
}

TEST_F(WriterTest, FailedRenameFallsBackToADirectWriteThatNeverFollowsLinks) {
  // EBUSY is what rename reports for a mount point, where the file can't be swapped but can still
  // be written in place.
  set_rename_for_tests({}, [](const char*, const char*) {
    errno = EBUSY;
    return -1;
  });
  const fs::path f = dir_ / "mounted.txt";
  std::ofstream(f) << "old";
  ASSERT_TRUE(write_file(f, "through the fallback"));
  EXPECT_EQ(platform::read_file(f).value_or(""), "through the fallback");
  EXPECT_EQ(leftovers(), 0u);

  const fs::path target = dir_ / "target.txt";
  std::ofstream(target) << "untouched";
  fs::create_symlink(target, dir_ / "link.txt");
  EXPECT_FALSE(write_file(dir_ / "link.txt", "evil"));
  EXPECT_EQ(platform::read_file(target).value_or(""), "untouched");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(WriterTest, TempFileNameAndLogTrimming) {
  EXPECT_EQ(temp_name("a.rs", 42, 7), ".a.rs.tnwk-42-7.tmp");
  const fs::path f = dir_ / "ro.txt";
  std::ofstream(f) << "x";
  ::chmod(f.c_str(), 0444);
  clear_write_log();
  // Refused writes are logged too, and they leave the disk alone, so they
  // fill the log quickly.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(write_file(f, "y"));
  EXPECT_EQ(write_log().size(), 2000u);
  ASSERT_FALSE(write_file(f, "y"));
  // The 2001st entry triggers the trim: 1000 entries go and 1001 stay.
  EXPECT_EQ(write_log().size(), 1001u);
  const auto since = std::chrono::system_clock::now();
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(write_file(dir_ / "a", "1"));
  ASSERT_TRUE(write_file(f, "2"));
  ASSERT_TRUE(write_file(dir_ / "a", "3"));
  using V = std::vector<std::string>;
  // "a" was written twice after since but is listed once, and the refused writes to f came before
  // since.
  EXPECT_EQ(files_written_since(dir_, since), (V{(dir_ / "a").string(), f.string()}));
  EXPECT_EQ(files_written_since(dir_ / "sub", since), V{});
}

TEST(TempNamePid, ReadsOnlyTheNamesTheWriterMakes) {
  // The inner ".tnwk-5-6" shows that the last pid group counts, giving 8 and not 5. An empty file
  // name still yields two leading dots, which is why ".tnwk-20170-0.tmp" with one is rejected.
  // Leading zeros, pid 0 and 2147483648, one above the largest 32-bit signed value, are refused
  // too, while the counter may reach the 64-bit maximum.
  const std::vector<std::pair<std::string, std::optional<long>>> cases = {
      {temp_name("big.txt", 20170, 0), 20170},
      {temp_name("", 7, 12), 7},
      {temp_name("x.tnwk-5-6.tmp", 8, 1), 8},
      {temp_name("big.txt", 4194304, 18446744073709551615ull), 4194304},
      {"big.txt.tnwk-20170-0.tmp", std::nullopt},
      {".tnwk-20170-0.tmp", std::nullopt},
      {".big.txt.tnwk-020170-0.tmp", std::nullopt},
      {".big.txt.tnwk-20170-00.tmp", std::nullopt},
      {".big.txt.tnwk-0-0.tmp", std::nullopt},
      {".big.txt.tnwk-2147483648-0.tmp", std::nullopt},
      {".big.txt.tnwk--1-0.tmp", std::nullopt},
      {".big.txt.tnwk-20170-0.tmp~", std::nullopt},
      {".big.txt.tnwk-20170-0-1.tmp", std::nullopt},
      {".big.txt.tnwk-20170.tmp", std::nullopt},
      {".big.txt.tnwk-20170-.tmp", std::nullopt},
      {".big.txt.tnwk-20170-0.TMP", std::nullopt},
      {".big.txt.tnwk-2 170-0.tmp", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(temp_name_pid(name), pid) << name;
}

}  // namespace
}  // namespace tarnwick::tools::edit
