// The core log: line form, rotation at the exact limit, whole lines from
// many threads, and recovery when the file or its folder disappears.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/config_test_support.h"
#include "core/core_log.h"

namespace tarnwick::corelog {
namespace {

using cfgtest::read_file;
using cfgtest::TempDir;
using cfgtest::write_file;

// Checks the log writer on real files in temp folders. Most tests call write_rotating directly,
// with a WriterState carried from call to call and the limit given each time; the last one goes
// through append, which finds its file by the path source set beforehand. The length is compared
// with the limit before a line is written, so a file may end above the limit but a line is not
// split.
std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

TEST(CoreLog, LinesCarryUnixSeconds) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(1700000000))), 1700000000);
  // A time before 1970 gives 0 and not a negative stamp.
  EXPECT_EQ(unix_seconds(system_clock::time_point(-seconds(10))), 0);
  EXPECT_EQ(format_line(0, "[core] hello"), "[0] [core] hello");
}

TEST(CoreLog, AppendsToAnExistingFileAndCountsItsLength) {
  TempDir tmp;
  const auto path = tmp / "data" / "core.log";
  write_file(path, "old\n");
  WriterState s;
  write_rotating(s, path, 10, "12345");  // 4 existing + 6: reaches the limit
  EXPECT_EQ(read_file(path), "old\n12345\n");
  // The file now holds 4 + 6 = 10 bytes, which equals the limit, so this call moves it to
  // core.log.1 before writing.
  write_rotating(s, path, 10, "next");
  EXPECT_EQ(read_file(path), "next\n");
  EXPECT_EQ(read_file(tmp / "data" / "core.log.1"), "old\n12345\n");
}

TEST(CoreLog, RotatesAtExactlyTheRealLimit) {
  TempDir tmp;
  const auto path = tmp / "core.log";
  write_file(path, std::string(kRotateBytes - 1, 'a'));
  {
    WriterState s;
    write_rotating(s, path, kRotateBytes, "one more");  // 2,097,151 bytes: one more line first
    // The 8 characters and the newline take the file to 2,097,160 bytes, past the limit, with no
    // rotation during this call.
    EXPECT_EQ(size_of(path), kRotateBytes - 1 + 9);
    EXPECT_FALSE(std::filesystem::exists(tmp / "core.log.1"));
  }
  write_file(path, std::string(kRotateBytes, 'b'));
  WriterState s;
  write_rotating(s, path, kRotateBytes, "fresh");  // exactly 2,097,152 bytes: rotated before the line
  EXPECT_EQ(read_file(path), "fresh\n");
  EXPECT_EQ(size_of(tmp / "core.log.1"), kRotateBytes);
}

TEST(CoreLog, KeepsOneOlderGeneration) {
  TempDir tmp;
  const auto path = tmp / "core.log";
  WriterState s;
  // Each line takes 6 bytes and the limit is 4, so the second and third calls both rotate. The
  // third moves line1 over line0, which is lost.
  for (int i = 0; i < 3; ++i) write_rotating(s, path, 4, fmt::format("line{}", i));
  EXPECT_EQ(read_file(path), "line2\n");
  EXPECT_EQ(read_file(tmp / "core.log.1"), "line1\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "core.log.2"));
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST(CoreLog, IsPrivateAndRecoversWhenTheFolderIsDeleted) {
  TempDir tmp;
  const auto dir = tmp / "data" / "tarnwick";
  const auto path = dir / "core.log";
  WriterState s;
  write_rotating(s, path, kRotateBytes, "before");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::remove_all(tmp / "data");
  // The state was last used with the deleted file. On a POSIX system an open file accepts writes
  // even after its deletion, so the writer must look at the path again or the line could vanish.
  write_rotating(s, path, kRotateBytes, "after");
  EXPECT_EQ(read_file(path), "after\n");

  // Rotated away by someone else: the next line starts a new file at the path.
  std::filesystem::rename(path, tmp / "moved.log");
  write_rotating(s, path, kRotateBytes, "again");
  EXPECT_EQ(read_file(path), "again\n");
  EXPECT_EQ(read_file(tmp / "moved.log"), "after\n");
}

TEST(CoreLog, EightThreadsWriteWholeLines) {
  TempDir tmp;
  const auto path = tmp / "core.log";
  set_path_source([&] { return path; });
  constexpr int kThreads = 8, kLines = 300;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) append(fmt::format("[core] thread {} line {} {}", t, i, std::string(40, 'x')));
      });
    for (auto& th : threads) th.join();
  }
  // Must come after the joins and before the test ends, as the source refers to the local `path`.
  set_path_source({});
  const std::string text = read_file(path);
  std::vector<int> next(kThreads, 0);
  std::size_t count = 0, start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(start, nl - start);
    int secs = 0, t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[%d] [core] thread %d line %d", &secs, &t, &i), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    // A line cut short or mixed with another would lose part of its 40-character tail.
    EXPECT_EQ(line.substr(line.size() - 40), std::string(40, 'x'));
    ++count;
    start = nl + 1;
  }
  // 8 times 300 makes 2400 lines. At roughly 80 bytes each they come to about 190 KB, well below
  // kRotateBytes, so all of them belong in one file.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarnwick::corelog
