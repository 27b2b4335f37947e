// Child processes and the group table, against real processes and /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proc.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment this test binary runs with, set before any thread starts.
const bool g_env_ready = [] {
  ::setenv("PROCESS_TEST_SECRET", "hush", 1);
  ::setenv("PROCESS_TEST_KEEP", "kept", 1);
  return true;
}();

using testsupport::TempDir;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Polls until `pred` holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::set<std::string> fds_of(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd"))
    out.insert(e.path().filename().string());
  return out;
}

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  return s;
}

TEST(Spawn, EnvironmentEditsApplyAndTheRestIsInherited) {
  auto o = sh("printf '%s|%s|%s|%s' \"${PROCESS_TEST_SECRET-unset}\" \"$PROCESS_TEST_KEEP\" "
              "\"$ADDED\" \"${PATH:+has-path}\"");
  o.env_set = {{"ADDED", "first"}, {"ADDED", "second"}, {"PROCESS_TEST_SECRET", "set-then-removed"}};
  o.env_remove = {"PROCESS_TEST_SECRET"};
  o.track_tree = false;
  auto r = run_to_end(o);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->out, "unset|kept|second|has-path");
  EXPECT_TRUE(r->status.success());
}

TEST(Spawn, ChildInheritsOnlyStandardFdsDefaultSignalsAndOwnSession) {
  // A descriptor without O_CLOEXEC must still not reach the child.
  int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_usr1{};
  ::sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto child = spawn(o);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().one_line();

  // Once exec'd (the comm is "sleep"), the fds are final.
  ASSERT_TRUE(eventually([&] {
    std::ifstream comm(fs::path("/proc") / std::to_string(child->pid()) / "comm");
    std::string c;
    std::getline(comm, c);
    return c == "sleep";
  }));
  // sleep may hold a locale file open for a moment while it starts; a
  // leaked descriptor would stay.
  const std::set<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(eventually([&] { return fds_of(child->pid()) == standard; }))
      << testing::PrintToString(fds_of(child->pid()));
  // No standard signal ignored or blocked (SIGPIPE and SIGUSR1 are ignored
  // here, SIGUSR2 blocked). glibc keeps its two internal real-time signals
  // (32, 33) ignored in every posix_spawn child; they are not ours to give.
  auto bits = [&](const char* field) {
    return std::stoull(trim(status_field(child->pid(), field)), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(bits("SigIgn"), 0u);
  EXPECT_EQ(bits("SigBlk"), 0u);
  proc::Stat st;
  ASSERT_TRUE(proc::read_stat(child->pid(), st));
  EXPECT_EQ(st.pgrp, child->pid());
  EXPECT_EQ(st.session, child->pid());
  EXPECT_TRUE(child->tracked());
  kill_process_tree(child->pid(), 100ms);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled());
}

TEST(Spawn, WorkingFolderAndBadFolder) {
  TempDir dir;
  auto o = sh("pwd");
  o.cwd = dir.path();
  o.track_tree = false;
  auto r = run_to_end(o);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(trim(r->out), fs::canonical(dir.path()).string());

  o.cwd = dir.path() / "missing";
  auto bad = spawn(o);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().one_line(), testing::HasSubstr("missing"));
  EXPECT_THAT(bad.error().one_line(), testing::HasSubstr("No such file or directory"));
}

TEST(Spawn, MissingProgramAndBadArguments) {
  SpawnOptions o;
  o.program = "no-such-program-for-tarnwick-tests";
  auto r = spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "No such file or directory");

  o.program = "sh";
  o.args = {std::string("a\0b", 3)};
  EXPECT_FALSE(spawn(o));
  o.args = {};
  o.env_set = {{"A=B", "x"}};
  EXPECT_FALSE(spawn(o));
}

TEST(FindProgram, OnlyExecutableRegularFilesCount) {
  TempDir a, b, c;
  // a: a plain file (not executable); b: a folder of that name; c: the real one.
  { std::ofstream(a.path() / "tool") << "#!/bin/sh\n"; }
  fs::create_directory(b.path() / "tool");
  { std::ofstream(c.path() / "tool") << "#!/bin/sh\necho found\n"; }
  fs::permissions(c.path() / "tool", fs::perms::owner_all);
  std::string path = a.path().string() + ":" + b.path().string() + "::" + c.path().string();
  auto found = find_program_in("tool", path);
  ASSERT_TRUE(found) << found.error().one_line();
  EXPECT_EQ(*found, c.path() / "tool");
  EXPECT_FALSE(find_program_in("tool", a.path().string()));
  EXPECT_FALSE(find_program_in("", path));
  // A name with a slash is taken as it is.
  auto direct = find_program_in((c.path() / "tool").string(), "");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(find_program_in((a.path() / "tool").string(), path));
}

TEST(ExitStatus, CodesAndSignalsAsAShellShowsThem) {
  struct Case {
    const char* script;
    int code, signal, shell_code;
  } cases[] = {
      {"exit 0", 0, 0, 0},
      {"exit 3", 3, 0, 3},
      {"kill -TERM $$", 0, SIGTERM, 143},
      {"kill -KILL $$", 0, SIGKILL, 137},
      {"no-such-command-for-tarnwick-tests", 127, 0, 127},
  };
  for (const auto& c : cases) {
    auto o = sh(c.script);
    o.track_tree = false;
    auto r = run_to_end(o);
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.shell_code(), c.shell_code) << c.script;
    // sh is dash on Debian; callers that look for a missing command test
    // for status 127 and "not found", as with bash.
    if (c.code == 127) {
      EXPECT_THAT(r->err, testing::HasSubstr("not found")) << r->err;
    }
  }
}

TEST(RunToEnd, ReadsBothPipesAtOnce) {
  // Far more than a pipe buffer on each stream: reading one after the other
  // would deadlock.
  auto o = sh("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2");
  o.track_tree = false;
  auto r = run_to_end(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 200000u);
  EXPECT_EQ(r->err.size(), 400000u);
}

// Several commands run at once from one thread: each waits here for a file
// the other makes (run one after the other, the first would give up), each
// gets its own output, error and status in its place, streams larger than a
// pipe buffer do not block, and a command that cannot start fails alone.
TEST(RunAllToEnd, RunsTogetherAndKeepsEachResultInItsPlace) {
  TempDir dir;
  const auto waits_for = [&](const std::string& mine, const std::string& theirs) {
    return sh(fmt::format("touch '{0}/{1}'; i=0; while [ ! -e '{0}/{2}' ]; do i=$((i+1)); "
                          "[ $i -gt 1000 ] && exit 9; sleep 0.01; done; echo {1}; echo {1}-err >&2; exit 3",
                          dir.path().string(), mine, theirs));
  };
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto big = sh("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero");
  big.track_tree = false;
  auto r = run_all_to_end({waits_for("a", "b"), missing, waits_for("b", "a"), big});
  ASSERT_EQ(r.size(), 4u);
  ASSERT_TRUE(r[0]) << r[0].error().one_line();
  EXPECT_EQ(r[0]->out, "a\n");
  EXPECT_EQ(r[0]->err, "a-err\n");
  EXPECT_EQ(r[0]->status.code, 3);
  EXPECT_FALSE(r[1]);
  ASSERT_TRUE(r[2]) << r[2].error().one_line();
  EXPECT_EQ(r[2]->out, "b\n");
  EXPECT_EQ(r[2]->err, "b-err\n");
  EXPECT_EQ(r[2]->status.code, 3);
  ASSERT_TRUE(r[3]);
  EXPECT_EQ(r[3]->out.size(), 200000u);
  EXPECT_EQ(r[3]->err.size(), 300000u);
  EXPECT_TRUE(r[3]->status.success());
  EXPECT_TRUE(run_all_to_end({}).empty());
}

// Input larger than a pipe buffer reaches a child that answers as it reads
// (written beside the reading, neither side blocks); a child that ends
// before it read all of its input is no error; commands without input keep
// theirs empty.
TEST(RunAllToEnd, WritesEachCommandsInputWhileItReads) {
  std::string input;
  for (int i = 0; i < 40000; ++i) input += fmt::format("line {}\n", i);
  auto echo = sh("cat");
  echo.in = StdioMode::pipe;
  auto first = sh("head -c 5");
  first.in = StdioMode::pipe;
  auto nothing = sh("cat");
  nothing.in = StdioMode::pipe;
  auto r = run_all_to_end({echo, first, nothing}, {input, input});
  ASSERT_EQ(r.size(), 3u);
  ASSERT_TRUE(r[0]) << r[0].error().one_line();
  EXPECT_EQ(r[0]->out, input);
  ASSERT_TRUE(r[1]) << r[1].error().one_line();
  EXPECT_EQ(r[1]->out, "line ");
  EXPECT_TRUE(r[1]->status.success());
  ASSERT_TRUE(r[2]) << r[2].error().one_line();
  EXPECT_EQ(r[2]->out, "");
  auto one = run_to_end(echo, "just this");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->out, "just this");
}

TEST(GroupTable, LeaderOfALiveGroupStaysUnreapedUntilTheGroupIsSwept) {
  auto child = spawn(sh("sleep 300 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(child);
  pid_t leader = child->pid();
  pid_t server = std::stoi(read_line(child->stdout_fd()));
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());

  // The shell has exited; the server lives on in its group, and the leader
  // is kept as a zombie so the group id cannot be reused.
  reap_now();
  EXPECT_TRUE(proc::is_alive(server));
  proc::Stat ls;
  ASSERT_TRUE(proc::read_stat(leader, ls));
  EXPECT_EQ(ls.state, 'Z');
  EXPECT_TRUE(is_tracked(leader));
  EXPECT_THAT(tree_members(leader), testing::ElementsAre(server));

  auto t0 = std::chrono::steady_clock::now();
  kill_process_tree(leader, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(proc::is_alive(server));
  // Swept and empty: the leader is reaped and forgotten.
  EXPECT_TRUE(eventually([&] {
    reap_now();
    return !is_tracked(leader);
  }));
  EXPECT_TRUE(eventually([&] {
    proc::Stat s;
    return !proc::read_stat(leader, s);
  }));
}

// A leader is reaped as soon as its status is read when nothing it started
// lives, even beside an ended child of other code that nobody reaped yet;
// a member that is stopped still counts as alive and keeps the leader.
TEST(GroupTable, LeaderIsReapedAtOnceUnlessAMemberLivesStoppedOrNot) {
  const pid_t other = ::fork();
  if (other == 0) ::_exit(0);
  ASSERT_GT(other, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);  // left a zombie

  auto done = spawn(sh("exit 0"));
  ASSERT_TRUE(done);
  const pid_t done_pid = done->pid();
  ASSERT_TRUE(done->wait());
  EXPECT_FALSE(is_tracked(done_pid));
  proc::Stat gone;
  EXPECT_FALSE(proc::read_stat(done_pid, gone));
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);

  auto child = spawn(sh("sleep 300 >/dev/null 2>&1 & echo $!; kill -STOP $!"));
  ASSERT_TRUE(child);
  const pid_t leader = child->pid();
  const pid_t stopped = std::stoi(read_line(child->stdout_fd()));
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(eventually([&] {
    proc::Stat st;
    return proc::read_stat(stopped, st) && st.state == 'T';
  }));
  reap_now();
  EXPECT_TRUE(is_tracked(leader));
  proc::Stat ls;
  ASSERT_TRUE(proc::read_stat(leader, ls));
  EXPECT_EQ(ls.state, 'Z');
  kill_process_tree(leader, 100ms);
  EXPECT_FALSE(proc::is_alive(stopped));
  EXPECT_TRUE(eventually([&] {
    reap_now();
    return !is_tracked(leader);
  }));
}

// Every process of a tree, as the test sees it: the leader first.
struct Tree {
  Child child;
  std::vector<pid_t> pids;
};

Tree start_tree(const std::string& script, int extra_pids) {
  auto c = spawn(sh(script));
  EXPECT_TRUE(c);
  Tree t{std::move(*c), {}};
  t.pids.push_back(t.child.pid());
  for (int i = 0; i < extra_pids; ++i) t.pids.push_back(std::stoi(read_line(t.child.stdout_fd())));
  return t;
}

bool all_gone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (proc::is_alive(p)) return false;
  return true;
}

TEST(KillTree, EndsGroupAndOutsideDescendantsAndNothingElse) {
  struct Case {
    const char* name;
    const char* script;
    int extra;
  } cases[] = {
      {"group", "sleep 300 & echo $!; sleep 300", 1},
      // Ignores TERM (and so does the sleep it starts): only KILL ends it.
      {"ignores TERM", "trap '' TERM; sleep 300 & echo $!; sleep 300", 1},
      // A descendant in a session of its own is found by its parent chain.
      {"own session", "setsid sleep 300 & echo $!; sleep 300 & echo $!; wait", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree bystander = start_tree("sleep 300 & echo $!; sleep 300", 1);
    Tree t = start_tree(c.script, c.extra);
    ASSERT_TRUE(eventually([&] { return tree_members(t.child.pid()).size() >= t.pids.size(); }));
    for (pid_t p : t.pids) EXPECT_TRUE(proc::is_alive(p)) << p;

    auto t0 = std::chrono::steady_clock::now();
    kill_process_tree(t.child.pid(), 150ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(all_gone(t.pids));
    EXPECT_TRUE(tree_members(t.child.pid()).empty());
    // Signal nothing else.
    for (pid_t p : bystander.pids) EXPECT_TRUE(proc::is_alive(p)) << p;
    kill_process_tree(bystander.child.pid(), 150ms);
    EXPECT_TRUE(all_gone(bystander.pids));
  }
}

TEST(KillTree, ProcessesOutsideOurTreeAreNeverTargets) {
  EXPECT_TRUE(tree_members(::getppid()).empty());
  EXPECT_TRUE(tree_members(1).empty());
  EXPECT_TRUE(tree_members(::getpid()).empty());
  EXPECT_TRUE(tree_members(0).empty());
}

TEST(KillTree, SeveralTreesAtOnce) {
  Tree a = start_tree("sleep 300 & echo $!; sleep 300", 1);
  Tree b = start_tree("trap '' TERM; sleep 300 & echo $!; sleep 300", 1);
  kill_process_trees({a.child.pid(), b.child.pid()}, 100ms);
  EXPECT_TRUE(all_gone(a.pids));
  EXPECT_TRUE(all_gone(b.pids));
}

TEST(Reaper, AdoptedOrphansAreReaped) {
  auto c = spawn(sh("sleep 0.2 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(c);
  pid_t orphan = std::stoi(read_line(c->stdout_fd()));
  ASSERT_TRUE(c->wait());
  // The shell is gone, so its child was handed to us (a subreaper); once it
  // ends it is a zombie of ours until the reaper takes it.
  ASSERT_TRUE(eventually([&] {
    proc::Stat st;
    return !proc::read_stat(orphan, st) || (st.ppid == ::getpid() && st.state == 'Z');
  }));
  EXPECT_TRUE(eventually([&] {
    reap_now();
    proc::Stat st;
    return !proc::read_stat(orphan, st) && !is_tracked(c->pid());
  }));
}

TEST(Child, DroppingARunningChildKillsIt) {
  pid_t pid;
  {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"300"};
    auto c = spawn(o);
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  EXPECT_TRUE(eventually([&] { return !proc::is_alive(pid); }));
  EXPECT_TRUE(eventually([&] {
    reap_now();
    return !is_tracked(pid);
  }));
}

TEST(Proc, ParsesCommandNamesWithBlanksAndParentheses) {
  const char text[] = "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 98765 1 2 3\n";
  proc::Stat st;
  ASSERT_TRUE(proc::parse_stat(text, sizeof text - 1, st));
  EXPECT_EQ(st.pid, 4242);
  EXPECT_EQ(st.state, 'S');
  EXPECT_EQ(st.ppid, 1);
  EXPECT_EQ(st.pgrp, 4242);
  EXPECT_EQ(st.session, 4242);
  EXPECT_EQ(st.start_time, 98765u);
  EXPECT_FALSE(proc::parse_stat("12 (x", 5, st));
  EXPECT_FALSE(proc::parse_stat("", 0, st));
}

TEST(Proc, TcpListenPortsAreTheListenRowsOfTheUser) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7172 1\n"
      "   1: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7173 1\n"
      "   2: 0100007F:A3B1 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 7174 1\n"
      "   3: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7175 1\n"
      "   4: 0100007F:zz 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7176 1\n"
      "   5: 0100007F:1F92 00000000:0000 0A\n";
  // 8080 and 22 listen for uid 1000; 8081 is another user's, 41905 a
  // connection, the last two rows are malformed.
  EXPECT_EQ(proc::parse_tcp_listen_ports(table, 1000), (std::vector<std::uint16_t>{8080, 22}));
  EXPECT_EQ(proc::parse_tcp_listen_ports(table, 0), (std::vector<std::uint16_t>{8081}));
  // tcp6 rows carry a longer address.
  EXPECT_EQ(proc::parse_tcp_listen_ports(
                "header\n   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A "
                "00000000:00000000 00:00000000 00000000  1000        0 1 1\n",
                1000),
            (std::vector<std::uint16_t>{3000}));
}

TEST(Proc, TcpListenPortsSeeAListenerOfOursComeAndGo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  auto has_port = [port] {
    auto ports = proc::tcp_listen_ports(::geteuid());
    EXPECT_TRUE(ports.has_value());
    return ports && std::find(ports->begin(), ports->end(), port) != ports->end();
  };
  EXPECT_FALSE(has_port());  // bound, not listening
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(has_port());
  ::close(fd);
  EXPECT_FALSE(has_port());
}

}  // namespace
}  // namespace tarnwick::platform
