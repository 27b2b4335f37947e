// The store against a second process: busy handling while opening,
// concurrent appends from threads and a process, and a writer killed with
// SIGKILL. The second process is this test binary re-executed with
// TARNWICK_STORE_CHILD set; it runs one child mode and exits before main.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "db_test_support.h"

extern char** environ;

namespace tarnwick {
namespace {

// ---- the child side ------------------------------------------------------

std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void write_line(const std::string& s) {
  std::string line = s + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) _exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Holds a write lock (BEGIN IMMEDIATE) until stdin gives a byte or closes.
int child_hold() {
  sqlite3* h = nullptr;
  if (sqlite3_open(env_or("TARNWICK_STORE_FILE").c_str(), &h) != SQLITE_OK) return 2;
  sqlite3_busy_timeout(h, 5000);
  if (env_or("TARNWICK_STORE_WAL") == "1" && sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return 2;
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
  write_line("locked");
  char c;
  (void)!::read(0, &c, 1);
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  return 0;
}

// Appends messages "p-<i>" to a session, reporting each committed index.
// A count of 0 means: until killed.
int child_append() {
  auto store = db::open_store(env_or("TARNWICK_STORE_DIR"));
  if (!store) return 2;
  const std::string session = env_or("TARNWICK_STORE_SESSION");
  const long count = std::atol(env_or("TARNWICK_STORE_COUNT", "0").c_str());
  for (long i = 0; count == 0 || i < count; ++i) {
    auto m = db::append_message(*store, session, "user", {db::Part::text("p-" + std::to_string(i))});
    if (!m) return 4;
    if (count == 0) write_line(std::to_string(i));
  }
  return 0;
}

const int kChildMode = [] {
  const char* mode = std::getenv("TARNWICK_STORE_CHILD");
  if (mode == nullptr) return 0;
  int rc = 1;
  if (std::strcmp(mode, "hold") == 0) rc = child_hold();
  if (std::strcmp(mode, "append") == 0) rc = child_append();
  _exit(rc);
}();

// ---- the parent side -----------------------------------------------------

// A child process of this binary with pipes on its stdin and stdout.
class Child {
 public:
  Child(const std::string& mode, const std::map<std::string, std::string>& vars) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back("TARNWICK_STORE_CHILD=" + mode);
    for (const auto& [k, v] : vars) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    int rc = posix_spawn(&pid_, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // One line of the child's output ("" at end of file).
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void release() {
    if (stdin_ >= 0) {
      (void)!::write(stdin_, "x", 1);
      ::close(stdin_);
      stdin_ = -1;
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void kill9() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

struct BusyCase {
  bool holder_uses_wal;
  const char* retried_step;  // which opening step meets the lock
};

class OpenWhileLocked : public ::testing::TestWithParam<BusyCase> {};

// The lock is released during the retries: the opening succeeds.
TEST_P(OpenWhileLocked, RetriesUntilTheLockGoes) {
  testing::TempDir dir;
  const auto file = dir / db::kDbFileName;
  testing::build_db(file, "PRAGMA user_version = 0;");
  Child holder("hold", {{"TARNWICK_STORE_FILE", file.string()}, {"TARNWICK_STORE_WAL", GetParam().holder_uses_wal ? "1" : "0"}});
  ASSERT_EQ(holder.read_line(), "locked");

  db::OpenOptions opts = testing::fast_options();
  opts.busy_timeout_ms = 10;
  std::vector<std::string> steps;
  opts.on_retry = [&](std::string_view step, int retry) {
    steps.emplace_back(step);
    if (retry == 2) holder.release();
  };
  auto store = db::open_store(dir.path(), opts);
  ASSERT_TRUE(store) << store.error().one_line();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), GetParam().retried_step);
  EXPECT_EQ(testing::query_file(file, "PRAGMA user_version"), "6");
  EXPECT_EQ(holder.wait(), 0);
}

// The lock stays: after the retries the opening fails with SQLite's busy error.
TEST_P(OpenWhileLocked, GivesUpAfterTheRetries) {
  testing::TempDir dir;
  const auto file = dir / db::kDbFileName;
  testing::build_db(file, "PRAGMA user_version = 0;");
  Child holder("hold", {{"TARNWICK_STORE_FILE", file.string()}, {"TARNWICK_STORE_WAL", GetParam().holder_uses_wal ? "1" : "0"}});
  ASSERT_EQ(holder.read_line(), "locked");

  db::OpenOptions opts = testing::fast_options();
  opts.busy_timeout_ms = 10;
  opts.busy_retries = 3;
  opts.retry_delay = std::chrono::milliseconds(1);
  int retries = 0;
  opts.on_retry = [&](std::string_view step, int) {
    EXPECT_EQ(step, GetParam().retried_step);
    ++retries;
  };
  auto store = db::open_store(dir.path(), opts);
  ASSERT_FALSE(store);
  EXPECT_EQ(retries, 3);
  EXPECT_TRUE(store.error().mentions("database is locked")) << store.error().one_line();
  if (std::string_view(GetParam().retried_step) == "migrate") {
    EXPECT_EQ(store.error().chain().front(), "updating " + file.string());
  }
  holder.release();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(testing::query_file(file, "PRAGMA user_version"), "0");
}

INSTANTIATE_TEST_SUITE_P(Holders, OpenWhileLocked,
                         ::testing::Values(BusyCase{false, "journal_mode"}, BusyCase{true, "migrate"}),
                         [](const auto& info) { return std::string(info.param.holder_uses_wal ? "Wal" : "Rollback"); });

// Eight threads and a second process append to one session: nothing is
// lost, each writer's messages load in its order, and the load order is
// the order of the stored time stamps.
TEST(ConcurrentAppend, ThreadsAndProcessLoseNothing) {
  testing::TestStore s;
  auto ses = *db::create_session(s.db, "busy");
  constexpr int kPerWriter = 150;
  Child other("append", {{"TARNWICK_STORE_DIR", s.dir.path().string()},
                         {"TARNWICK_STORE_SESSION", ses.id},
                         {"TARNWICK_STORE_COUNT", std::to_string(kPerWriter)}});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::vector<std::vector<db::Message>> appended(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto m = db::with_db(s.db, [&](const db::Db& d) {
          return db::append_message(d, ses.id, "user", {db::Part::text(fmt::format("t{}-{}", t, i))});
        });
        if (!m) {
          ++failures;
          continue;
        }
        appended[t].push_back(*m);
      }
    });
  }
  for (auto& th : threads) th.join();
  int status = other.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(failures.load(), 0);

  auto loaded = *db::load_messages(s.db, ses.id);
  ASSERT_EQ(loaded.size(), 9u * kPerWriter);
  std::map<std::string, int> next;  // writer -> next expected index
  std::map<std::string, std::int64_t> stamp_of;
  for (const auto& v : appended)
    for (const auto& m : v) stamp_of[m.id] = m.created_at;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (i > 0) {
      ASSERT_GT(loaded[i].created_at, loaded[i - 1].created_at);
    }
    const auto& text = std::get<db::Part::Text>(loaded[i].parts.at(0).value).text;
    const auto dash = text.find('-');
    const std::string writer = text.substr(0, dash);
    ASSERT_EQ(std::stoi(text.substr(dash + 1)), next[writer]++) << text;
    if (auto it = stamp_of.find(loaded[i].id); it != stamp_of.end()) {
      EXPECT_EQ(it->second, loaded[i].created_at);
    }
  }
  EXPECT_EQ(next.size(), 9u);
}

// A writer killed mid-loop loses no message it had committed.
TEST(ConcurrentAppend, KilledWriterLosesNothingCommitted) {
  testing::TestStore s;
  auto ses = *db::create_session(s.db, "killed");
  Child writer("append", {{"TARNWICK_STORE_DIR", s.dir.path().string()}, {"TARNWICK_STORE_SESSION", ses.id}});
  long reported = -1;
  for (int i = 0; i < 200; ++i) {
    std::string line = writer.read_line();
    ASSERT_FALSE(line.empty()) << "the writer stopped early";
    reported = std::stol(line);
  }
  writer.kill9();
  writer.wait();

  auto loaded = *db::load_messages(s.db, ses.id);
  ASSERT_GE(static_cast<long>(loaded.size()), reported + 1);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(std::get<db::Part::Text>(loaded[i].parts.at(0).value).text, "p-" + std::to_string(i));
  }
  EXPECT_EQ(s.query("PRAGMA integrity_check"), "ok");
  // The killed writer left no lock behind.
  EXPECT_TRUE(db::append_message(s.db, ses.id, "user", {db::Part::text("after")}));
}

}  // namespace
}  // namespace tarnwick
