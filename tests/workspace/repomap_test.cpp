// The project map: scans of real folders, the cache file, outlines and
// rendering.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tools/writer.h"
#include "util/json.h"
#include "workspace/repomap.h"
#include "temp_dir.h"
#include "test_access.h"

namespace tarnwick::repomap {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

using testsupport::TempDir;

// Parent folders are made first because an ofstream won't create them. The stream is a temporary,
// so it is flushed and closed when the statement ends, and a scan that follows sees the final size
// and time.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Keeps the order of the list it is given, so an ElementsAre check on the result also tests the
// order in which scan returns its entries.
std::vector<std::string> rels(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel);
  return out;
}

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// An absent path gives nullptr; tests that dereference it directly do so after a check of the path
// list has shown that the name is there.
const FileEntry* find(const std::vector<FileEntry>& files, const std::string& rel) {
  for (const auto& f : files)
    if (f.rel == rel) return &f;
  return nullptr;
}

// --- scan ---------------------------------------------------------------------

class ScanTest : public testing::Test {
 protected:
  // The project and the state folder are siblings, so the cache files that a scan writes never
  // turn up in the tree being walked. Neither folder is created here; a test's first write makes
  // the project.
  fs::path project() const { return dir_.path() / "project"; }
  fs::path state() const { return dir_.path() / "state"; }
  TempDir dir_;
};

TEST_F(ScanTest, KeepsSourceAndDataFilesAndLeavesOutTheRest) {
  write(project() / "src/main.rs", "fn main() {}\n");
  write(project() / "src/lib.rs", "pub struct Store;\n");
  write(project() / "config.toml", "[a]\n");
  write(project() / "styles.css", "body {}\n");
  write(project() / "notes.txt", "hello\n");
  write(project() / "package-lock.json", "{}\n");
  write(project() / "yarn.lock", "x\n");
  write(project() / "Cargo.lock", "x\n");
  write(project() / "node_modules/pkg/index.js", "function f() {}\n");
  write(project() / "dist/app.js", "function f() {}\n");
  write(project() / ".venv/lib/site.py", "def f(): pass\n");
  // The skipped folder sits one level down here, which shows that build folders are left out below
  // the root as well as in it.
  write(project() / "web/build/out.js", "function f() {}\n");
  write(project() / ".eslintrc.js", "module.exports = {}\n");
  // No .git folder is created, so this rule has to work from the .gitignore file alone.
  write(project() / ".gitignore", "generated.js\n");
  write(project() / "generated.js", "function gen() {}\n");
  // One byte over the outline limit. The file must still be listed with its true size, but with no
  // parts.
  write(project() / "big.rs", std::string(400'001, 'x'));
  write(project() / "edge.rs", std::string(400'000 - 13, ' ') + "\nfn edge() {}");
  // The link leads to a real source file with a source extension, so its absence from the expected
  // list shows that links are left out rather than followed.
  fs::create_symlink(project() / "src/main.rs", project() / "link.rs");

  auto files = scan(project(), state());
  EXPECT_THAT(rels(files), ElementsAre("big.rs", "config.toml", "edge.rs", "src/lib.rs", "src/main.rs", "styles.css"));

  const FileEntry* big = find(files, "big.rs");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, 400'001u);
  EXPECT_TRUE(big->parts.empty());
  EXPECT_EQ(find(files, "edge.rs")->parts, (std::vector<Part>{{2, "fn", "edge", true}}));
  EXPECT_TRUE(find(files, "config.toml")->parts.empty());
  EXPECT_TRUE(find(files, "styles.css")->parts.empty());
  EXPECT_EQ(find(files, "src/main.rs")->parts, (std::vector<Part>{{1, "fn", "main", true}}));

  struct stat st{};
  ASSERT_EQ(::stat((project() / "src/lib.rs").c_str(), &st), 0);
  // Entries hold the time in whole milliseconds, with the rest cut off and not rounded: 5 s and
  // 7,900,000 ns give 5007.
  std::uint64_t want_ms =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  EXPECT_EQ(find(files, "src/lib.rs")->mtime, want_ms);
  EXPECT_EQ(find(files, "src/lib.rs")->size, 18u);
}

TEST_F(ScanTest, WritesTheCacheAndReusesPartsWhileSizeAndTimeStay) {
  // This text is 22 bytes: 12 for the first line, 8 for the indented pass and two newlines. The
  // check of the raw cache text below relies on that size.
  write(project() / "a.py", "def alpha():\n    pass\n");
  write(project() / "b.py", "def beta():\n    pass\n");
  auto first = scan(project(), state());
  ASSERT_EQ(first.size(), 2u);

  fs::path cache = cache_path(project(), state());
  EXPECT_EQ(cache.parent_path(), state() / "repomap");
  // The file name is 16 lower-case hex digits and carries nothing readable of the project's path.
  EXPECT_THAT(cache.filename().string(), testing::MatchesRegex("[0-9a-f]{16}\\.json"));
  auto text = platform::read_file(cache);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_cache(*text), first);
  // The raw text is checked as well as the parsed form, because a round trip alone would still
  // pass if writer and reader changed their key names together.
  EXPECT_THAT(*text, HasSubstr(R"({"rel":"a.py","size":22,"mtime":)"));
  EXPECT_THAT(*text, HasSubstr(R"("parts":[{"line":1,"kind":"def","name":"alpha","top":true}]})"));

  // Cached parts win while size and time match, even when the outline rules
  // would now say otherwise.
  auto doctored = first;
  // No outline of these files could yield this part, so finding it in a later result proves that
  // it came from the cache.
  doctored[0].parts = {{7, "class", "FromCache", true}};
  doctored[1].parts = {{7, "class", "FromCache", true}};
  ASSERT_TRUE(platform::write_file_atomic(cache, cache_json(doctored)));

  // b.py gets a new time with the same size: it is outlined again.
  auto later = fs::last_write_time(project() / "b.py") + std::chrono::seconds(5);
  // The time is set by hand because a rewrite straight after the first scan could land on the same
  // millisecond. Size and content stay as they were, so time is the one thing that differs.
  fs::last_write_time(project() / "b.py", later);
  auto second = scan(project(), state());
  ASSERT_EQ(second.size(), 2u);
  // a.py still matches its cached size and time and keeps the planted part, while b.py goes back
  // to its real outline. Reuse is decided file by file within one cache.
  EXPECT_EQ(second[0].parts, doctored[0].parts);
  EXPECT_EQ(second[1].parts, first[1].parts);
  EXPECT_NE(second[1].mtime, first[1].mtime);

  // A deleted file leaves the cache with the next scan.
  fs::remove(project() / "a.py");
  auto third = scan(project(), state());
  EXPECT_THAT(rels(third), ElementsAre("b.py"));
  EXPECT_THAT(rels(*parse_cache(*platform::read_file(cache))), ElementsAre("b.py"));
}

TEST_F(ScanTest, ACorruptCacheCountsAsEmptyAndIsReplaced) {
  write(project() / "main.go", "package main\nfunc main() {}\n");
  // This first scan supplies the true size and time. Without them the planted entries would be
  // turned down as stale, and the test would pass without touching the damage check.
  auto real = scan(project(), state());
  ASSERT_EQ(real.size(), 1u);
  ASSERT_EQ(real[0].parts, (std::vector<Part>{{2, "fn", "main", true}}));
  // Each cache names the file with its true size and time but fake parts, so
  // any use of a damaged cache would show.
  const std::string sz = std::to_string(real[0].size), mt = std::to_string(real[0].mtime);
  const std::string fake = R"([{"line":1,"kind":"fn","name":"fake","top":true}])";
  // In turn: broken JSON, no text, an object where the list belongs, a size given as a string, a
  // part without its top key, a stray number after a good entry, and a list that is never closed.
  // The last two hold a complete entry, so one fault must discard the whole cache and not just the
  // bad piece.
  const std::vector<std::string> corrupt = {
      "{not json",
      "",
      R"({"rel":"main.go"})",
      "[{\"rel\":\"main.go\",\"size\":\"" + sz + "\",\"mtime\":" + mt + ",\"parts\":" + fake + "}]",
      "[{\"rel\":\"main.go\",\"size\":" + sz + ",\"mtime\":" + mt +
          ",\"parts\":[{\"line\":1,\"kind\":\"fn\",\"name\":\"fake\"}]}]",
      "[{\"rel\":\"main.go\",\"size\":" + sz + ",\"mtime\":" + mt + ",\"parts\":" + fake + "},7]",
      "[{\"rel\":\"main.go\",\"size\":" + sz + ",\"mtime\":" + mt + ",\"parts\":" + fake + "}",
  };
  fs::path cache = cache_path(project(), state());
  for (const auto& bad : corrupt) {
    SCOPED_TRACE(bad);
    write(cache, bad);
    auto files = scan(project(), state());
    EXPECT_EQ(files, real);
    auto text = platform::read_file(cache);
    ASSERT_TRUE(text);
    // The project hasn't changed between the rounds, so this also shows that a damaged cache is
    // rewritten even when the resulting map is the same as before.
    EXPECT_EQ(parse_cache(*text), real);
  }
  // The same cache, undamaged, is used.
  write(cache, "[{\"rel\":\"main.go\",\"size\":" + sz + ",\"mtime\":" + mt + ",\"parts\":" + fake + "}]");
  EXPECT_EQ(scan(project(), state())[0].parts, (std::vector<Part>{{1, "fn", "fake", true}}));
}

// Each cache names its folder; a scan that writes its cache removes the
// caches of folders that are gone (a removed worktree's), and
// `remove_cache` takes one away with its record.
TEST_F(ScanTest, ACacheWriteSweepsTheCachesOfFoldersThatAreGone) {
  const fs::path gone = dir_.path() / "gone";
  const fs::path other = dir_.path() / "other";
  // Three projects share one state folder. One will be deleted, one stays untouched, and the third
  // is scanned again to set off the sweep.
  for (const auto& p : {project(), gone, other}) write(p / "a.rs", "fn a() {}\n");
  for (const auto& p : {project(), gone, other}) (void)scan(p, state());
  const fs::path gone_cache = cache_path(gone, state());
  // The path is taken by value because replace_extension changes the object it is called on. The
  // record has the cache's name with .folder in place of .json.
  const auto record = [](fs::path cache) { return cache.replace_extension(".folder"); };
  // This has to run before the folder is removed, since fs::canonical throws on a path that
  // doesn't exist.
  EXPECT_EQ(platform::read_file(record(gone_cache)).value_or(""), fs::canonical(gone).string());
  fs::remove_all(gone);

  // An unchanged map writes nothing and sweeps nothing.
  (void)scan(project(), state());
  EXPECT_TRUE(fs::exists(gone_cache));
  // A new source file changes the map, which makes the next scan write its cache and so run the
  // sweep.
  write(project() / "b.rs", "fn b() {}\n");
  (void)scan(project(), state());
  EXPECT_FALSE(fs::exists(gone_cache));
  EXPECT_FALSE(fs::exists(record(gone_cache)));
  for (const auto& p : {project(), other}) {
    EXPECT_TRUE(fs::exists(cache_path(p, state()))) << p;
    EXPECT_TRUE(fs::exists(record(cache_path(p, state())))) << p;
  }

  remove_cache(other, state());
  EXPECT_FALSE(fs::exists(cache_path(other, state())));
  EXPECT_FALSE(fs::exists(record(cache_path(other, state()))));
  // Counts all regular files in the cache folder, so a stray temporary file from a cache write
  // would also make the number wrong.
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(state() / "repomap")) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 2u);  // the project's cache and its record
}

TEST(CacheFormat, TheReaderTakesKeysInAnyOrderAndPassesOverUnknownOnes) {
  auto parsed = parse_cache(
      R"([{"parts":[{"top":false,"x":{"a":[1,{"b":null}]},"name":"n","kind":"fn","line":3,"y":null}],)"
      R"("mtime":170000000000000,"size":9,"rel":"x.rs","v":[[],{}],"w":-1.5}])");
  ASSERT_TRUE(parsed);
  // The time is far above the 32-bit range and must come through whole. The unknown keys x, y, v
  // and w hold nested lists, objects, null and a negative fraction, and the reader has to step
  // over each without losing its place.
  EXPECT_EQ(*parsed, (std::vector<FileEntry>{{"x.rs", 9, 170000000000000u, {{3, "fn", "n", false}}}}));
  // An empty list is a valid cache with no entries, which differs from the nullopt that a refused
  // text gives.
  EXPECT_EQ(parse_cache("[]"), std::vector<FileEntry>{});
}

TEST(CacheFormat, RefusesAnythingButTheDescribedShape) {
  // Besides wrong types and missing keys, these probe number limits: a negative size, a whole
  // number written as 1.0, a time of 2^128 - 1 and a line of 2^32, one past the largest 32-bit
  // value. Such numbers must be refused, not wrapped or cut. Text after the closing bracket is
  // refused too.
  const char* bad[] = {
      R"({})",
      R"("x")",
      R"([1])",
      R"([[]])",
      R"([{"rel":"a","size":1,"mtime":2}])",
      R"([{"rel":"a","size":1,"mtime":2,"parts":{}}])",
      R"([{"rel":"a","size":-1,"mtime":2,"parts":[]}])",
      R"([{"rel":"a","size":1.0,"mtime":2,"parts":[]}])",
      R"([{"rel":"a","size":1,"mtime":340282366920938463463374607431768211455,"parts":[]}])",
      R"([{"rel":null,"size":1,"mtime":2,"parts":[]}])",
      R"([{"rel":"a","size":1,"mtime":2,"parts":[5]}])",
      R"([{"rel":"a","size":1,"mtime":2,"parts":[{"line":4294967296,"kind":"fn","name":"x","top":true}]}])",
      R"([{"rel":"a","size":1,"mtime":2,"parts":[{"line":1,"kind":"fn","name":"x","top":1}]}])",
      R"([{"rel":"a","size":1,"mtime":2,"parts":[]}] trailing)",
      R"([{"rel":"a","size":1,"mtime":2,"parts":[]})",
  };
  for (const char* text : bad) EXPECT_EQ(parse_cache(text), std::nullopt) << text;
}

TEST(CacheFormat, NamesThatNeedEscapingSurviveTheRoundTrip) {
  // The path holds a quote, a backslash, a newline and a control byte, and the part name holds
  // UTF-8 letters. That literal is split before its last letter because e is a hex digit and would
  // otherwise be read as part of the \x9F escape.
  std::vector<FileEntry> files = {
      {"we\"ird\\name\n\x01.rs", 1, 2, {{1, "fn", "gr\xC3\xBC\xC3\x9F" "e", true}}},
      {"plain.rs", 0, 0, {}},
  };
  std::string text = cache_json(files);
  // A second parser checks that the output is proper JSON, so writer and cache reader can't simply
  // agree on a private form.
  EXPECT_TRUE(util::json::parse(text).has_value());
  EXPECT_EQ(parse_cache(text), files);
}

TEST_F(ScanTest, AStateFolderThatCannotBeWrittenStillGivesTheFullResult) {
  write(project() / "one.rb", "class One\nend\n");
  // A regular file now holds the state folder's path, so no folder can be made beneath it. This
  // blocks the cache even for a root user, whom permission bits wouldn't stop.
  write(state(), "a file where the state folder should be");
  auto files = scan(project(), state());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parts, (std::vector<Part>{{1, "class", "One", true}}));
}

TEST_F(ScanTest, ScansAtTheSameTimeEachGiveTheWholeList) {
  for (int i = 0; i < 50; ++i) write(project() / fmt::format("m{:02}.ts", i), fmt::format("export class C{} {{}}\n", i));
  std::vector<std::vector<FileEntry>> results(4);
  std::vector<std::thread> threads;
  // Each thread fills its own element. The vector gets its four elements before the threads start
  // and is never resized, so the captured references stay valid until the joins.
  for (auto& r : results) threads.emplace_back([&r, this] { r = scan(project(), state()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(r, results[0]);
  }
  // Whichever scan wrote last, the file must hold one complete list; mixed or half-written output
  // would fail to parse or to compare equal.
  auto text = platform::read_file(cache_path(project(), state()));
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_cache(*text), results[0]);
}

TEST_F(ScanTest, AMissingProjectGivesAnEmptyMap) {
  EXPECT_TRUE(scan(project() / "nowhere", state()).empty());
}

TEST_F(ScanTest, SixThousandFilesGiveAtMostFiveThousandSortedEntries) {
  for (int d = 0; d < 6; ++d) {
    fs::create_directories(project() / fmt::format("d{}", d));
    // The stream is opened and dropped at once, which leaves an empty file. The shared write
    // helper isn't used, so the folder is made once per thousand files and not once per file.
    for (int i = 0; i < 1000; ++i) std::ofstream(project() / fmt::format("d{}/f{:04}.py", d, i));
  }
  auto files = scan(project(), state());
  // A thousand files go beyond the default limit and are dropped. The cut mustn't disturb the
  // order, and the first path has to survive it.
  ASSERT_EQ(files.size(), 5000u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; }));
  EXPECT_EQ(files.front().rel, "d0/f0000.py");
}

TEST_F(ScanTest, TheEntryAndTimeLimitsStopTheWalk) {
  for (int i = 0; i < 20; ++i) write(project() / fmt::format("f{:02}.js", i), "");

  ScanLimits few_entries;
  few_entries.max_entries = 5;
  EXPECT_EQ(scan(project(), state(), few_entries).size(), 5u);

  // A clock that moves a second per look: the walk gives up after six,
  // the files of the limit's six seconds.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  ScanLimits slow;
  slow.clock = [t] { return *t += std::chrono::seconds(1); };
  // The expected list below is counted from this default, so a changed limit fails here with a
  // clear cause instead of as a puzzling list.
  ASSERT_EQ(slow.max_time, std::chrono::seconds(6));
  EXPECT_THAT(rels(scan(project(), state(), slow)),
              ElementsAre("f00.js", "f01.js", "f02.js", "f03.js", "f04.js", "f05.js"));

  ScanLimits few_files;
  few_files.max_files = 3;
  EXPECT_THAT(rels(scan(project(), state(), few_files)), ElementsAre("f00.js", "f01.js", "f02.js"));
}

TEST_F(ScanTest, TheCacheFolderIsPrivateWhateverTheUmask) {
  write(project() / "a.rs", "fn a() {}\n");
  // With a umask of 0 nothing is masked off, so a private mode must come from the code itself. The
  // umask belongs to the whole process and is put back right after the scan.
  const mode_t old = ::umask(0);
  scan(project(), state());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat((state() / "repomap").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A folder left open by an earlier run is tightened.
  ASSERT_EQ(::chmod((state() / "repomap").c_str(), 0777), 0);
  // The extra file is needed because an unchanged map writes no cache, and then nothing would
  // touch the folder's mode.
  write(project() / "b.rs", "fn b() {}\n");
  scan(project(), state());
  ASSERT_EQ(::lstat((state() / "repomap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// --- the file writer's leftover temporary files ------------------------------------

// A child process the test started; killed and reaped when it goes.
class Child {
 public:
  // Runs `body` in a forked child, which then waits for its end.
  static Child fork_running(const std::function<void()>& body) {
    // The child must never return from here, or it would carry on running the tests as a second
    // copy. pause returns after a handled signal, hence the endless loop around it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      for (;;) ::pause();
    }
    return Child(pid);
  }
  // Executes `program` (as named, so its command name is the name's last
  // part) with `args`.
  static Child exec(const std::string& program, const std::vector<std::string>& args) {
    // The argument list is built before the fork, so the child has nothing left to do but exec.
    // The casts are needed because execv takes non-const pointers; the strings belong to the
    // caller and outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // If the exec fails, the child leaves through _exit, which skips the exit handlers and stream
    // buffers it inherited from the test process.
    if (pid == 0) {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return Child(pid);
  }
  // A pid that was a process a moment ago and is now gone (reaped).
  static pid_t gone_pid() {
    // Waiting for the child releases its pid. The value stands for a dead process as long as the
    // system doesn't hand the number out again during the test.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
  // The source is left with -1, so its destructor does nothing and one object alone kills and
  // reaps the child.
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ~Child() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    // This guard matters: kill with -1 signals all processes the user may signal, and with 0 the
    // caller's own group. It also makes a second call harmless and covers a failed fork, which
    // stores -1.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// The kernel ends the name with a newline, which is taken off so that the result can serve as a
// file name. An unreadable file gives an empty string, which the caller checks for.
std::string own_comm() {
  auto text = platform::read_file("/proc/self/comm");
  std::string comm = text ? *text : "";
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Waits until the child's command name is `comm` (an exec or a rename has
// taken effect), reading /proc.
void wait_for_comm(pid_t pid, const std::string& comm) {
  // There is no time limit, so the name must be one the child will really take. The kernel cuts
  // command names to 15 characters, and a longer one would never match.
  for (;;) {
    auto text = platform::read_file(fmt::format("/proc/{}/comm", pid));
    if (text && *text == comm + "\n") return;
    std::this_thread::yield();
  }
}

// The last part of either path is sleep, so the command name to wait for is the same wherever the
// program lies.
std::string sleep_program() { return fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep"; }

TEST_F(ScanTest, AKilledWritersTempFileIsRemovedWhileALiveWritersStays) {
  write(project() / "a.rs", "fn a() {}\n");
  const fs::path target = project() / "src/big.txt";
  fs::create_directories(target.parent_path());
  const std::string content(1 << 20, 'x');

  // A real write that stops before its rename, in a process of ours.
  int ready[2];
  // The pipe tells this process when the child has reached its rename. Without it the scan could
  // run before the temporary file is there or complete.
  ASSERT_EQ(::pipe(ready), 0);
  Child writer = Child::fork_running([&] {
    tools::edit::set_rename_for_tests({}, [&](const char*, const char*) {
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
      return 0;
    });
    (void)tools::edit::write_file(target, content);
  });
  char byte = 0;
  // Blocks until the child sends its byte.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // The child's counter goes on from this process's own writes, so its
  // temporary file is found by the pid alone.
  fs::path temp;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (tools::edit::temp_name_pid(e.path().filename().string()) == writer.pid()) temp = e.path();
  // If the loop found no match, temp is still empty and the test stops here. The name is built
  // from a dot, the target's name, a marker and the writer's pid, followed by a counter.
  ASSERT_THAT(temp.filename().string(), testing::StartsWith(fmt::format(".big.txt.tnwk-{}-", writer.pid())));
  ASSERT_EQ(fs::file_size(temp), content.size());

  auto files = scan(project(), state());
  EXPECT_TRUE(fs::exists(temp)) << "the live writer's file was taken";
  EXPECT_THAT(rels(files), ElementsAre("a.rs"));

  // The kill is followed by a wait, so the pid is fully gone before the next scan looks at it.
  writer.end();  // kill -9 between the write and the rename
  files = scan(project(), state());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_THAT(rels(files), ElementsAre("a.rs"));
}

TEST_F(ScanTest, ATempFileStaysOnlyWhileItsPidMayBeAWriterOfOurs) {
  const std::string comm = own_comm();
  ASSERT_FALSE(comm.empty());
  // The same program under another command name.
  Child renamed = Child::fork_running([] { ::prctl(PR_SET_NAME, "renamed-copy"); });
  // The new name must be in force before the scan. Until then the child shares both program and
  // command name with this process, and the case would prove nothing.
  wait_for_comm(renamed.pid(), "renamed-copy");
  // Another program under this program's command name.
  fs::create_directories(dir_.path() / "bin");
  const fs::path same_name = dir_.path() / "bin" / comm;
  // Running sleep through this link gives the process our command name while its program file
  // stays a different one.
  fs::create_symlink(sleep_program(), same_name);
  Child namesake = Child::exec(same_name.string(), {"1000"});
  wait_for_comm(namesake.pid(), comm);
  // An unrelated live process, as a reused pid would be.
  Child unrelated = Child::exec(sleep_program(), {"1000"});
  wait_for_comm(unrelated.pid(), "sleep");
  // A writer that ended but was never reaped.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its pid still exists as a zombie
  // during the scan. It isn't held in a Child because it has to stay in that state until the end.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const pid_t gone = Child::gone_pid();

  struct Case {
    std::string name;
    bool kept;
  };
  const auto temp = [](pid_t pid, const std::string& name = "f.rs") {
    return tools::edit::temp_name(name, pid, 3);
  };
  // A live process counts as a possible writer if it shares either our program file or our command
  // name, so the renamed copy and the namesake both protect their files. The look-alikes each
  // break the name pattern in one place, such as a missing leading dot, a leading zero, an empty
  // counter, a plus sign, pid 0 or a pid too large for 32 bits. They stay even though their
  // process is gone.
  const std::vector<Case> cases = {
      {temp(::getpid()), true},
      {temp(renamed.pid()), true},
      {temp(namesake.pid()), true},
      {temp(unrelated.pid()), false},
      {temp(zombie), false},
      {temp(gone), false},
      {temp(gone, ""), false},                  // the writer's name for a target that is not UTF-8
      {temp(gone, "a.tnwk-1-2.tmp"), false},    // a target that looks like a temp file itself
      // Names that only look like the writer's.
      {fmt::format("f.rs.tnwk-{}-3.tmp", gone), true},
      {fmt::format(".tnwk-{}-3.tmp", gone), true},
      {fmt::format(".f.rs.tnwk-0{}-3.tmp", gone), true},
      {fmt::format(".f.rs.tnwk-{}-03.tmp", gone), true},
      {fmt::format(".f.rs.tnwk-{}-.tmp", gone), true},
      {fmt::format(".f.rs.tnwk-{}.tmp", gone), true},
      {fmt::format(".f.rs.tnwk-{}-3.tmp.bak", gone), true},
      {fmt::format(".f.rs.tnwk-{}-3x.tmp", gone), true},
      {fmt::format(".f.rs.tnwk-+{}-3.tmp", gone), true},
      {".f.rs.tnwk-0-3.tmp", true},
      {".f.rs.tnwk-99999999999-3.tmp", true},
  };
  // In the root, in a folder and behind an ignore rule for them.
  write(project() / ".gitignore", "*.tmp\n");
  // Both folders get the full set, so cleaning is tested below the root too, and on files that the
  // ignore rule hides from the map.
  for (const auto& folder : {project(), project() / "src"}) {
    for (const auto& c : cases) write(folder / c.name, "partial");
  }
  // A link or a folder with a leftover's name is not a leftover.
  fs::create_symlink("a.rs", project() / temp(gone, "link.rs"));
  fs::create_directories(project() / temp(gone, "dir.rs"));
  write(project() / "a.rs", "fn a() {}\n");

  auto files = scan(project(), state());
  EXPECT_THAT(rels(files), ElementsAre("a.rs"));
  for (const auto& folder : {project(), project() / "src"}) {
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.kept) << (folder / c.name);
  }
  // is_symlink looks at the link itself, whereas exists would follow it to a.rs and so test the
  // wrong thing.
  EXPECT_TRUE(fs::is_symlink(project() / temp(gone, "link.rs")));
  EXPECT_TRUE(fs::is_directory(project() / temp(gone, "dir.rs")));
  ::waitpid(zombie, nullptr, 0);
}

// --- outline --------------------------------------------------------------------

TEST(Outline, LanguagesByExtension) {
  // Extensions are compared without regard to case.
  EXPECT_EQ(language_of("src/a.RS"), Language::rust);
  EXPECT_EQ(language_of("x.pyi"), Language::python);
  EXPECT_EQ(language_of("App.svelte"), Language::script);
  EXPECT_EQ(language_of("a.hpp"), Language::c_family);
  EXPECT_EQ(language_of("README.markdown"), Language::markdown);
  EXPECT_EQ(language_of("index.HTM"), Language::html);
  EXPECT_EQ(language_of("notes.txt"), std::nullopt);
  EXPECT_EQ(language_of("Makefile"), std::nullopt);
  // The dot belongs to a folder name, so the file has no extension and no language.
  EXPECT_EQ(language_of("dir.rs/file"), std::nullopt);
}

struct OutlineCase {
  const char* path;
  const char* text;
  std::vector<Part> want;
};

class OutlineTable : public testing::TestWithParam<OutlineCase> {};

TEST_P(OutlineTable, GivesTheDeclaringLines) {
  const auto& c = GetParam();
  EXPECT_EQ(outline(c.path, c.text), c.want) << c.path;
}

// Lines count from 1, and the last field of a part is false for an indented declaration. Several
// inputs are there for what they must not yield: the Rust function after the cfg(test) line,
// Python and Ruby definitions nested too deep, the if and return lines in the script that resemble
// methods, and a fourth-level heading. The Python text has CRLF line ends, which mustn't get into
// the names.
INSTANTIATE_TEST_SUITE_P(
    PerLanguage, OutlineTable,
    testing::Values(
        OutlineCase{"lib.rs",
                    "pub(crate) async fn load() {}\n"
                    "    pub struct Inner;\n"
                    "impl Foo for Bar {\n"
                    "impl<T: Clone> Store<T> where T: Send {\n"
                    "let x = 1;\n"
                    "#[cfg(test)]\n"
                    "fn hidden_test() {}\n",
                    {{1, "fn", "load", true},
                     {2, "struct", "Inner", false},
                     {3, "impl", "Foo for Bar", true},
                     {4, "impl", "Store<T>", true}}},
        OutlineCase{"app.py",
                    "class Shop:\r\n"
                    "    def buy(self):\r\n"
                    "        def inner():\r\n"
                    "async def main():\r\n",
                    {{1, "class", "Shop", true}, {2, "def", "buy", false}, {4, "def", "main", true}}},
        OutlineCase{"ui.tsx",
                    "export default async function main() {\n"
                    "  if (x) {\n"
                    "export abstract class Widget {\n"
                    "const add = (a, b) => a + b;\n"
                    "export interface Props {\n"
                    "  render() {\n"
                    "    return (x) {\n"
                    "  static async get value() {\n",
                    {{1, "fn", "main", true},
                     {3, "class", "Widget", true},
                     {4, "fn", "add", true},
                     {5, "interface", "Props", true},
                     {6, "method", "render", false},
                     {8, "method", "value", false}}},
        OutlineCase{"server.go",
                    "func (s *Server) Start() error {\n"
                    "type Server struct {\n"
                    "type Handler interface {\n",
                    {{1, "fn", "Start", true}, {2, "struct", "Server", true}, {3, "interface", "Handler", true}}},
        OutlineCase{"Main.java",
                    "public final class Main {\n"
                    "  private static record Point(int x) {}\n"
                    "typedef struct node {\n",
                    {{1, "class", "Main", true}, {2, "record", "Point", false}, {3, "struct", "node", true}}},
        OutlineCase{"shop.rb",
                    "module Shop\n"
                    "  def ready?\n"
                    "      def too_deep\n",
                    {{1, "module", "Shop", true}, {2, "def", "ready?", false}}},
        OutlineCase{"base.php",
                    "abstract class Base {\n"
                    "    public static function make() {\n",
                    {{1, "class", "Base", true}, {2, "function", "make", false}}},
        OutlineCase{"README.md",
                    "# Shop\n"
                    "## Setup ##\n"
                    "### Details  \n"
                    "#### Too deep\n"
                    "#hashtag\n",
                    {{1, "#", "Shop", true}, {2, "##", "Setup", true}, {3, "###", "Details", true}}},
        OutlineCase{"index.html",
                    R"(<TITLE> Shop </TITLE><section class="a" id="hero"></section><nav id="menu">)"
                    "\n"
                    R"(  <form id="signup">)",
                    {{1, "title", "Shop", true},
                     {1, "section", "#hero", true},
                     {1, "nav", "#menu", true},
                     {2, "form", "#signup", false}}},
        OutlineCase{"notes.txt", "fn main() {}\n", {}}));

TEST(Outline, LongLinesArePassedOver) {
  std::string text = "fn " + std::string(398, 'a') + "\n" + "fn ok() {}\n";
  auto parts = outline("x.rs", text);
  EXPECT_EQ(parts, (std::vector<Part>{{2, "fn", "ok", true}}));
}

// --- ranking --------------------------------------------------------------------

TEST(QueryWords, TokensTrimmedLowerCasedAndAtLeastThreeCharacters) {
  // Trimming comes before the length check: --x-- shrinks to one letter and is dropped, as is ok
  // with two. Inner dots, slashes, hyphens and underscores stay, and lower-casing covers letters
  // beyond ASCII.
  EXPECT_THAT(query_words("Fix ./src/Main.rs, please! ok a-b --x-- ÜBER_Größe"),
              ElementsAre("fix", "src/main.rs", "please", "a-b", "über_größe"));
  EXPECT_TRUE(query_words("").empty());
}

TEST(NameMatches, WholeNameOrLongPieces) {
  struct Case {
    const char* name;
    const char* word;
    bool want;
  };
  // A whole name matches whatever its case, but a piece needs enough length: api and key fail with
  // three letters where http passes with four. A run of capitals isn't cut before its last letter,
  // so HTTPServer has no piece server.
  const Case cases[] = {
      {"getApiKey", "getapikey", true},  {"getApiKey", "api", false},       {"getApiKey", "key", false},
      {"parseHttpRequest", "parsehttprequest", true}, {"parseHttpRequest", "parse", true},
      {"parseHttpRequest", "http", true}, {"parseHttpRequest", "request", true},
      {"HTTPServer", "httpserver", true}, {"HTTPServer", "server", false},
      {"load_config", "config", true},   {"v2Parser", "parser", true},      {"Store<T>", "store", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_matches(c.name, {c.word}), c.want) << c.name << " " << c.word;
  EXPECT_FALSE(name_matches("main", {}));
}

TEST(ScoreFile, PointsAsTheRequestAndPathsSay) {
  auto words = query_words("fix main");
  // Each path level costs 3 points, so main.rs loses 3, docs/readme.md loses 6 and a/b/c.go loses
  // 9. The sums are written out term by term to keep the separate rules visible.
  EXPECT_EQ(score_file({"main.rs", 1, 1, {}}, words, {}), 60 + 15 - 3);
  EXPECT_EQ(score_file({"README.md", 1, 1, {}}, {}, {}), 10 - 3);
  EXPECT_EQ(score_file({"docs/readme.md", 1, 1, {}}, {}, {}), -8 - 6);
  // Both the folder and the file name mark this as a test, yet the 6 points for that are taken off
  // once; the other 6 are for depth.
  EXPECT_EQ(score_file({"tests/util_test.py", 1, 1, {}}, {}, {}), -6 - 6);
  // A favoured path matches without regard to case and adds 40, which leaves 34 after the depth
  // cost.
  EXPECT_EQ(score_file({"src/Util.PY", 1, 1, {}}, {}, {"src/util.py"}), 40 - 6);
  EXPECT_EQ(score_file({"a/b/c.go", 1, 1, {}}, query_words("see b/c.go"), {}), 60 - 9);
  std::vector<Part> many(30, Part{1, "fn", "f", true});
  many[3].name = "getKey";
  // The words get and key are too short to count as pieces of getKey, so the score is 3. Written
  // as one word in the next check, they match the whole name and add 35, for a score of 38.
  EXPECT_EQ(score_file({"x.go", 1, 1, many}, query_words("get the key"), {}), 6 - 3);
  EXPECT_EQ(score_file({"x.go", 1, 1, many}, query_words("getkey"), {}), 35 + 6 - 3);
}

// --- render ---------------------------------------------------------------------

constexpr std::string_view kHeader =
    "\n\n## Project map\n\nFiles and their main parts, most relevant first (paths from the project folder). "
    "`read` with `outline: true` lists a file's parts with line numbers.\n";

TEST(Render, EmptyListGivesEmptyText) { EXPECT_EQ(render({}, "anything", {}, 2000), ""); }

TEST(Render, RanksNamedFilesFirstAndShowsTheirParts) {
  // The budget sums in the tests below use 167 as a plain number, so a reworded header should fail
  // here first.
  ASSERT_EQ(kHeader.size(), 167u);
  std::vector<FileEntry> files = {
      {"a.rs", 1, 1, {{1, "fn", "helper", true}}},
      {"src/main.rs", 1, 1,
       {{1, "impl", "Foo for Bar", true}, {2, "fn", "run", false}, {3, "struct", "Config", true},
        {4, "fn", "start", true}, {5, "fn", "main", true}}},
      {"docs/guide.md", 1, 1,
       {{1, "#", "Guide", true}, {2, "###", "Tiny", true}, {3, "##", "One", true}, {4, "##", "Two", true},
        {5, "##", "Three", true}, {6, "##", "Four", true}, {7, "##", "Five", true}}},
      {"b.rs", 1, 1, {}},
  };
  std::string text = render(files, "fix main", {}, 2000);
  // Within a file the part named in the request leads, then types, then top-level functions, then
  // nested ones; the impl block is left out. The guide drops its third-level heading and stops
  // after five, with no count for the sixth.
  EXPECT_EQ(text, std::string(kHeader) +
                      "- src/main.rs: main(), Config, start(), run()\n"
                      "- a.rs: helper()\n"
                      "- b.rs\n"
                      "- docs/guide.md: \"Guide\", \"One\", \"Two\", \"Three\", \"Four\"\n");
  // A favoured path climbs above equal files.
  std::string favoured = render(files, "", {"B.rs"}, 2000);
  // The favoured path is given as B.rs and still matches b.rs. With an empty request, nothing else
  // would lift it above a.rs.
  EXPECT_THAT(favoured, testing::StartsWith(std::string(kHeader) + "- b.rs\n"));
}

TEST(Render, ThirteenFunctionsShowTwelveAndTheCountOfTheRest) {
  FileEntry f{"lib.py", 1, 1, {}};
  for (unsigned i = 1; i <= 13; ++i) f.parts.push_back({i, "def", fmt::format("f{}", i), true});
  std::string text = render({f}, "", {}, 2000);
  EXPECT_THAT(text, HasSubstr("f11(), f12() (+1 more)\n"));
  EXPECT_THAT(text, testing::Not(HasSubstr("f13")));
}

TEST(Render, StaysWithinTheBudgetAndSumsUpTheRest) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 400; ++i) files.push_back({fmt::format("src/file{:03}.rs", i), 1, 1, {{1, "fn", "work", true}}});
  for (int i = 0; i < 50; ++i) files.push_back({fmt::format("lib/l{:02}.rs", i), 1, 1, {}});
  for (int i = 0; i < 5; ++i) files.push_back({fmt::format("top{}.rs", i), 1, 1, {}});
  // At 3.5 characters per token the budget is 7000 characters, of which 150 are kept for the
  // closing line, leaving 6850. The list ends at 6842, and one more line of 25 would reach 6867,
  // so 239 of the 400 files in src/ fit and 161 are summed up.
  std::string text = render(files, "", {}, 2000);
  // The ellipsis takes three bytes in UTF-8, but the position found is where the closing line
  // starts, so it measures just the header and the file lines.
  auto overflow = text.rfind("- \u2026 ");
  ASSERT_NE(overflow, std::string::npos);
  EXPECT_LE(overflow, 6850u);
  // Header (167), five top files (50) and lib/ (650) first, then 239 lines of src/ (25 each).
  EXPECT_EQ(overflow, 167u + 50 + 650 + 239 * 25);
  EXPECT_THAT(text.substr(0, overflow), testing::EndsWith("- src/file238.rs: work()\n"));
  EXPECT_EQ(text.substr(overflow), "- \u2026 161 more files: 161 in src/\n");
}

TEST(Render, OverflowGroupsLargestFirstAtMostSix) {
  std::vector<FileEntry> files = {{"first.rs", 1, 1, {}}};
  const char* folders[] = {"b", "a", "c", "d", "e", "f", "g"};
  int counts[] = {3, 3, 1, 1, 1, 1, 1};
  for (int g = 0; g < 7; ++g)
    for (int i = 0; i < counts[g]; ++i) files.push_back({fmt::format("{}/x{}.rs", folders[g], i), 1, 1, {}});
  files.push_back({"second.rs", 1, 1, {}});
  files.push_back({"third.rs", 1, 1, {}});
  // Room for the header and one line only.
  std::size_t tokens = (167 + 12 + 150) * 2 / 7 + 1;
  // The token count works out to 95, or 332 characters. Less 150 and the header, 15 remain: the
  // first line takes 11, and the next would need 12 more.
  std::string text = render(files, "", {}, tokens);
  // Equal counts are ordered by folder name, and files in the root form a group of their own. f/
  // and g/ fall outside the six groups but still count in the total, so the listed numbers add up
  // to 11 and not 13.
  EXPECT_EQ(text, std::string(kHeader) + "- first.rs\n" +
                      "- \u2026 13 more files: 3 in a/, 3 in b/, 2 at the top, 1 in c/, 1 in d/, 1 in e/\n");
}

TEST(Render, AFirstLineThatDoesNotFitIsCut) {
  FileEntry f{"main.rs", 1, 1, {}};
  for (unsigned i = 1; i <= 12; ++i) f.parts.push_back({i, "fn", fmt::format("function_number_{}", i), true});
  std::vector<FileEntry> files = {f, {"z/other.rs", 1, 1, {}}};
  // budget 350 characters: limit 200, room for 350 - 167 - 150 = 33 characters of the line.
  std::string text = render(files, "", {}, 100);
  // The cut falls after exactly 33 characters, in the middle of the second name. The shortened
  // file counts as shown, so the closing line speaks of one more file and not two.
  EXPECT_EQ(text, std::string(kHeader) + "- main.rs: function_number_1(), f\n" + "- \u2026 1 more files: 1 in z/\n");
  // A budget below the header leaves no room at all.
  EXPECT_EQ(render(files, "", {}, 10), std::string(kHeader) + "\n" + "- \u2026 1 more files: 1 in z/\n");
}

}  // namespace
}  // namespace tarnwick::repomap
