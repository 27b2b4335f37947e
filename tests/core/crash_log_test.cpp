// The crash log: records, file mode, and the panic and fatal-signal paths
// in real child processes.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <stdexcept>

#include "core/config_test_support.h"
#include "core/crash_log.h"
#include "util/task.h"

namespace tarnwick::main {
namespace {

using cfgtest::TempDir;

// Checks the crash log from the plain write to the death of a process. The first tests append
// records to files directly and format signal records into buffers; the later ones install the
// hooks, cause a panic, a signal or a terminate call, and read the file back. A record is
// `[seconds] text` and a newline, with times before 1970 stamped 0. Folders that do not exist are
// made with mode 0700 and the file with 0600.
TEST(CrashLog, AppendsRecordsIntoANewPrivateFolder) {
  TempDir tmp;
  const auto file = tmp / "a" / "b" / "crash.log";
  append_crash_log_to(file, "fatal: one", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  append_crash_log_to(file, "panic: two\nlines", std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  EXPECT_EQ(cfgtest::read_file(file), "[1700000000] fatal: one\n[0] panic: two\nlines\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every entry under `root`: its kind and, for files and links, what they hold.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    // Does not follow links, so a link is recorded as a link and not as its target. Contents are
    // read from regular files only, since opening a fifo to read would wait for a writer.
    const auto st = e.symlink_status();
    if (fs::is_symlink(st)) out[rel] = "link to " + fs::read_symlink(e.path()).string();
    else if (fs::is_regular_file(st)) out[rel] = "file: " + cfgtest::read_file(e.path());
    else if (fs::is_directory(st)) out[rel] = "folder";
    else if (fs::is_fifo(st)) out[rel] = "fifo";
    else out[rel] = "other";
  }
  return out;
}

TEST(CrashLog, AnUnwritableLogIsIgnored) {
  // Each place where the log cannot be written: the record is dropped, and
  // nothing is created, replaced or written to.
  struct Case {
    const char* name;
    const char* log;  // relative to the temp folder
    std::function<void(const std::filesystem::path&)> plant;
  };
  // Writing through the link would change `target`, and an ordinary open of the fifo for writing
  // would block with no reader, so the writer has to refuse both. Below a regular file no folder
  // can be made.
  const Case cases[] = {
      {"below a regular file", "file/crash.log", [](const auto& d) { cfgtest::write_file(d / "file", "x"); }},
      {"a folder in its place", "crash.log", [](const auto& d) { std::filesystem::create_directory(d / "crash.log"); }},
      {"a link in its place", "crash.log",
       [](const auto& d) {
         cfgtest::write_file(d / "target", "keep");
         std::filesystem::create_symlink(d / "target", d / "crash.log");
       }},
      {"a fifo in its place", "crash.log", [](const auto& d) { ASSERT_EQ(::mkfifo((d / "crash.log").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.plant(tmp.path());
    const auto before = tree_of(tmp.path());
    append_crash_log_to(tmp / c.log, "fatal: nowhere", std::chrono::system_clock::now());
    EXPECT_EQ(tree_of(tmp.path()), before);
  }
}

TEST(CrashLog, SignalRecordsAreFormattedWithoutAllocating) {
  char buf[256];
  format_signal_record(buf, sizeof buf, 42, SIGSEGV, nullptr);
  EXPECT_STREQ(buf, "[42] panic: fatal signal 11 (SIGSEGV)\n");
  // Signal 0 with a message selects the wording for an uncaught exception.
  format_signal_record(buf, sizeof buf, 7, 0, "boom");
  EXPECT_STREQ(buf, "[7] panic: terminate called after an uncaught exception: boom\n");
  char small[8];
  // Eight bytes hold 7 characters and the terminator. The result is the length written, 7, and not
  // the length the full record would need.
  EXPECT_EQ(format_signal_record(small, sizeof small, 123456, SIGABRT, nullptr), 7u);
  EXPECT_STREQ(small, "[123456");
}

TEST(CrashLog, APanicInATaskIsRecordedAndEndsOnlyThatTask) {
  TempDir tmp;
  const auto file = tmp / "crash.log";
  install_panic_hook(file);
  auto task = util::spawn_task("doomed", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(30)));
  // The handler outlives this test unless cleared; left in place, a later panic would still be
  // sent to a log in this test's folder.
  util::set_panic_handler({});
  const std::string log = cfgtest::read_file(file);
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d+\] panic: task 'doomed' panicked: boom\n)"))) << log;
}

class CrashLogDeath : public ::testing::Test {
 protected:
  void SetUp() override { // Forked, so the child writes to the folder the parent reads.
    GTEST_FLAG_SET(death_test_style, "fast"); }
  // Made before the fork and owned by the parent. A child killed by a signal runs no destructors,
  // so the folder is still there when the parent reads the log.
  TempDir tmp;
};

TEST_F(CrashLogDeath, AFatalSignalLeavesAPanicRecord) {
  const auto file = tmp / "data" / "crash.log";
  // The child must die of SIGSEGV itself: a handler that logged and then exited normally would
  // fail this check.
  EXPECT_EXIT(
      {
        install_crash_handling(file);
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string log = cfgtest::read_file(file);
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d+\] panic: fatal signal 11 \(SIGSEGV\)\n)"))) << log;
}

TEST_F(CrashLogDeath, AnUncaughtExceptionLeavesAPanicRecord) {
  const auto file = tmp / "crash.log";
  EXPECT_EXIT(
      {
        install_crash_handling(file);
        try {
          throw std::logic_error("nobody caught me");
        } catch (...) {
          // Called inside the catch block so that the exception is still current and its text can
          // be found. Letting it escape would not do, as the death test itself catches exceptions
          // from its statement.
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string log = cfgtest::read_file(file);
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\[\d+\] panic: terminate called after an uncaught exception: nobody caught me\n)")))
      << log;
}

}  // namespace
}  // namespace tarnwick::main
