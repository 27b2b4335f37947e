// Worker worktrees on real git repositories: the base commit through a
// temporary index, the worker's copy, patches that apply, the reports and
// the clean-up, on a machine with no git identity.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/proc.h"
#include "support/temp_dir.h"
#include "test_repo.h"
#include "util/abort.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/json.h"
#include "util/utf8.h"
#include "workspace/gitsnap.h"
#include "workspace/repomap.h"
#include "workspace/worktree.h"

namespace tarnwick::worktree {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// No test here has a git identity unless its repository sets one: none
// comes from the environment. Set before any thread starts.
const bool g_no_identity = [] {
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
    ::unsetenv(v);
  return true;
}();

std::string must(Result<std::string> r) {
  EXPECT_TRUE(r) << r.error().one_line();
  return r ? *r : std::string();
}

// A repository in `dir`, with or without a git identity of its own.
class Repo : public testsupport::TestRepo {
 public:
  Repo(fs::path dir, bool identity) : TestRepo(std::move(dir)) { init(identity); }
  // What the user's own git state looks like: index entries, status, the
  // index file's bytes, HEAD.
  std::string state() const {
    return git({"ls-files", "-s"}) + git({"status", "--porcelain=v1", "-z", "--untracked-files=all"}) +
           platform::read_file(dir() / ".git" / "index").value_or("") + git({"symbolic-ref", "HEAD"});
  }
  std::string worktrees() const { return git({"worktree", "list", "--porcelain"}); }
};

class WorkerTrees : public ::testing::Test {
 protected:
  fs::path state() const { return tmp_ / "data"; }
  testsupport::TempDir tmp_{"worktree"};
};

// The command of the report's "To apply" line, run by a shell.
std::string apply_command(const std::string& report) {
  const auto from = report.find("run `");
  const auto to = report.find("`, then the same");
  if (from == std::string::npos || to == std::string::npos) return {};
  return report.substr(from + 5, to - from - 5);
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

TEST_F(WorkerTrees, SubfolderWorkspaceGetsItsCopyAndAPatchThatApplies) {
  // A repository top whose name needs every escape of the shell line.
  Repo repo(tmp_ / "proj $HOME \"q\" `b` \\x", true);
  repo.write(".gitignore", "*.log\n");
  repo.write("top.txt", "top\n");
  repo.write("app/a.txt", "one\n");
  repo.write("app/gone.txt", "bye\n");
  repo.commit();
  // Uncommitted work the worker must start from: a staged edit, an
  // untracked file, an ignored one.
  repo.write("app/a.txt", "two\n");
  must(gitsnap::git(repo.dir(), {"add", "app/a.txt"}));
  repo.write("app/new file ü.txt", "fresh\n");
  repo.write("app/build.log", "noise\n");
  const std::string before = repo.state();

  auto made = create_worker_tree(repo.dir() / "app", state(), "sub agent/é!");
  ASSERT_TRUE(made) << made.error().one_line();
  WorkerTree tree = *made;
  EXPECT_EQ(repo.state(), before);  // the user's index and branches untouched
  EXPECT_EQ(tree.repo_top, fs::canonical(repo.dir()));
  EXPECT_EQ(tree.prefix, "app");
  EXPECT_THAT(tree.name, StartsWith("sub_agent__"));
  EXPECT_EQ(tree.branch, "tnwk/" + tree.name);
  EXPECT_EQ(tree.dir, state() / "workers" / tree.name);
  EXPECT_FALSE(fs::exists(state() / "workers" / (tree.name + ".index")));
  EXPECT_THAT(repo.worktrees(), HasSubstr(tree.dir.string()));
  EXPECT_EQ(must(gitsnap::git(tree.dir, {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s", tree.base})),
            "tarnwick <tarnwick@tarnwick.invalid>|tarnwick <tarnwick@tarnwick.invalid>|worker base\n");

  const fs::path work = worker_dir(tree);
  EXPECT_EQ(work, tree.dir / "app");
  EXPECT_EQ(platform::read_file(work / "a.txt").value_or(""), "two\n");
  EXPECT_EQ(platform::read_file(work / "new file ü.txt").value_or(""), "fresh\n");
  EXPECT_FALSE(fs::exists(work / "build.log"));

  // The worker edits inside the workspace and outside it.
  std::ofstream(work / "a.txt") << "three\n";
  std::ofstream(work / "added.txt") << "added\n";
  fs::remove(work / "gone.txt");
  std::ofstream(tree.dir / "top.txt") << "not part of the patch\n";

  const std::string report = save_patch_report(tree, state() / "worker-patches");
  const fs::path patch = state() / "worker-patches" / (tree.name + ".patch");
  ASSERT_TRUE(fs::exists(patch)) << report;
  EXPECT_FALSE(tree.kept);
  const std::string stat = must(diff_against_base(tree, {"--stat", "--stat-count=20"}));
  EXPECT_EQ(report,
            "[isolated worktree] changes saved as a patch, NOT applied to the workspace yet.\nPatch: " + patch.string() +
                "\nTo apply: run `git -C \"" + shell_double_quoted(repo.dir().string()) + "\" apply --check \"" +
                shell_double_quoted(patch.string()) +
                "\"`, then the same without --check.\nIf it does not apply cleanly, tell the user instead of forcing "
                "it.\n" +
                std::string(util::utf8::trim_right(stat)));
  const std::string text = platform::read_file(patch).value_or("");
  EXPECT_THAT(text, HasSubstr("a/app/a.txt"));
  EXPECT_THAT(text, HasSubstr("b/app/added.txt"));
  EXPECT_THAT(text, HasSubstr("a/app/gone.txt"));
  EXPECT_THAT(text, Not(HasSubstr("top.txt")));

  // The report's own command checks the patch against the user's workspace.
  EXPECT_EQ(run_shell(apply_command(report)), 0) << apply_command(report);
  EXPECT_EQ(repo.state(), before);

  remove_worktree(tree);
  EXPECT_FALSE(fs::exists(tree.dir));
  EXPECT_THAT(repo.worktrees(), Not(HasSubstr(tree.name)));
  EXPECT_THAT(must(gitsnap::git(repo.dir(), {"branch", "--list"})), Not(HasSubstr("tnwk/")));
  EXPECT_TRUE(fs::exists(patch));
}

TEST_F(WorkerTrees, RefusalsLeaveNothingBehind) {
  const fs::path plain = tmp_ / "plain";
  fs::create_directories(plain);
  Repo empty(tmp_ / "empty", true);
  empty.write("a.txt", "uncommitted\n");
  Repo repo(tmp_ / "repo", true);
  repo.write("a.txt", "one\n");
  repo.commit();

  struct Case {
    fs::path workspace, state;
    std::string error;
  };
  const Case cases[] = {
      {plain, state(), "the workspace is not a git repository"},
      {empty.dir(), state(), "the repository has no commit yet"},
      {repo.dir(), repo.dir() / "data", "the state dir " + (repo.dir() / "data").string() + " is inside the repository"},
      {repo.dir(), repo.dir(), "the state dir " + repo.dir().string() + " is inside the repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto made = create_worker_tree(c.workspace, c.state, "w");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().one_line(), c.error);
    EXPECT_FALSE(fs::exists(c.state / "workers"));
  }
  EXPECT_THAT(must(gitsnap::git(empty.dir(), {"branch", "--list"})), Not(HasSubstr("tnwk/")));
  EXPECT_EQ(must(gitsnap::git(repo.dir(), {"status", "--porcelain", "--untracked-files=all"})), "");

  // The asynchronous form carries the failure, and the collect says so.
  auto iso = create_for_worker(empty.dir(), state(), "w");
  EXPECT_EQ(iso.patches_dir, state() / "worker-patches");
  ASSERT_NE(iso.failure(), nullptr);
  EXPECT_EQ(worker_dir_of(iso), std::nullopt);
  EXPECT_EQ(collect_and_remove(iso),
            "[not isolated: the repository has no commit yet; this worker changed the workspace directly]");
  WorkerIsolation none;
  EXPECT_EQ(collect_and_remove(none), "");
}

TEST_F(WorkerTrees, NoGitIdentityNoChangesAndOnlyADeletion) {
  Repo repo(tmp_ / "repo", false);
  repo.write("keep.txt", "keep\n");
  repo.write("old.txt", "old\n");
  repo.commit();
  // Without an identity the user's own commit fails, the worker's does not.
  ASSERT_FALSE(gitsnap::git(repo.dir(), {"commit", "--allow-empty", "-q", "-m", "x"}));

  // Two workers of one label at once: the counter keeps them apart.
  auto idle = create_for_worker(repo.dir(), state(), "same");
  auto deleter = create_for_worker(repo.dir(), state(), "same");
  ASSERT_NE(idle.tree(), nullptr) << *idle.failure();
  ASSERT_NE(deleter.tree(), nullptr) << *deleter.failure();
  EXPECT_NE(idle.tree()->name, deleter.tree()->name);
  const WorkerTree idle_tree = *idle.tree();
  const WorkerTree deleter_tree = *deleter.tree();

  EXPECT_EQ(collect_and_remove(idle), "[isolated worktree] no file changes.");
  EXPECT_EQ(idle.tree(), nullptr);
  EXPECT_FALSE(fs::exists(idle_tree.dir));
  EXPECT_FALSE(fs::exists(state() / "worker-patches" / (idle_tree.name + ".patch")));

  fs::remove(*worker_dir_of(deleter) / "old.txt");
  const std::string report = collect_and_remove(deleter);
  EXPECT_THAT(report, StartsWith("[isolated worktree] changes saved as a patch"));
  const fs::path patch = state() / "worker-patches" / (deleter_tree.name + ".patch");
  EXPECT_THAT(platform::read_file(patch).value_or(""), HasSubstr("deleted file mode"));
  EXPECT_EQ(must(gitsnap::git(repo.dir(), {"apply", "--check", patch.string()})), "");
  EXPECT_FALSE(fs::exists(deleter_tree.dir));
  EXPECT_THAT(repo.worktrees(), Not(HasSubstr("same-")));
  EXPECT_THAT(must(gitsnap::git(repo.dir(), {"branch", "--list"})), Not(HasSubstr("tnwk/")));
}

TEST_F(WorkerTrees, AnUnsavablePatchKeepsTheWorktree) {
  Repo repo(tmp_ / "repo", true);
  repo.write("a.txt", "one\n");
  repo.commit();
  auto made = create_worker_tree(repo.dir(), state(), "w");
  ASSERT_TRUE(made) << made.error().one_line();
  WorkerTree tree = *made;
  std::ofstream(tree.dir / "a.txt") << "changed\n";
  // The patches folder cannot be made: a file holds its place.
  std::ofstream(tmp_ / "blocked") << "x";
  const std::string report = save_patch_report(tree, tmp_ / "blocked" / "patches");
  EXPECT_TRUE(tree.kept);
  EXPECT_THAT(report, StartsWith("[isolated worktree] could not save the changes as a patch ("));
  EXPECT_THAT(report, HasSubstr(fmt::format(". They are kept in {} on branch {}.", tree.dir.string(), tree.branch)));
  remove_worktree(tree);  // kept: stays
  EXPECT_EQ(platform::read_file(tree.dir / "a.txt").value_or(""), "changed\n");
  EXPECT_THAT(repo.worktrees(), HasSubstr(tree.dir.string()));
}

TEST_F(WorkerTrees, AnAbortedWorkerStillSavesItsPatchAndGoes) {
  Repo repo(tmp_ / "repo", true);
  repo.write("a.txt", "one\n");
  repo.commit();
  // The drop's clean-up goes to a pool of the test's own: destroying it
  // waits for what was queued.
  std::optional<util::BlockingPool> pool(std::in_place, 2);
  util::AbortFlag abort;
  std::string name;
  fs::path dir;
  auto task = util::spawn_task("worker", [&] {
    WorkerIsolation iso = create_for_worker(repo.dir(), state(), "aborted");
    iso.drop_pool = &*pool;
    if (!iso.tree()) return;
    name = iso.tree()->name;
    dir = iso.tree()->dir;
    std::ofstream(*worker_dir_of(iso) / "a.txt") << "half done\n";
    abort.wait_until(util::kNoDeadline);
    // Aborted: the task ends without collecting.
  });
  abort.abort();
  task.wait();
  ASSERT_FALSE(name.empty());
  pool.reset();
  const fs::path patch = state() / "worker-patches" / (name + ".patch");
  EXPECT_THAT(platform::read_file(patch).value_or(""), HasSubstr("+half done"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_THAT(repo.worktrees(), Not(HasSubstr(name)));
  EXPECT_THAT(must(gitsnap::git(repo.dir(), {"branch", "--list"})), Not(HasSubstr("tnwk/")));
}

TEST(WorkerNames, LabelsAndShellWords) {
  const std::pair<std::string, std::string> labels[] = {
      {"reviewer", "reviewer"},
      {"team worker 2", "team_worker_2"},
      {"a/../b", "a____b"},
      {"é", "_"},  // one character, one "_"
      {"", "worker"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"--force", "--force"},
  };
  for (const auto& [in, want] : labels) EXPECT_EQ(sanitize_label(in), want) << in;
  EXPECT_EQ(shell_double_quoted(R"(a "b" $c `d` \e)"), R"(a \"b\" \$c \`d\` \\e)");
}

}  // namespace
}  // namespace tarnwick::worktree

namespace tarnwick::worktree {
namespace {

TEST(Numstat, RecordsOfEveryShapeAndMalformedTails) {
  struct Case {
    const char* name;
    std::string z;
    std::vector<NumstatEntry> want;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain and binary", "3\t1\ta.txt\0-\t-\timg.png\0"s, {{"a.txt", 3, 1, false}, {"img.png", 0, 0, true}}},
      {"a rename counts under its destination", "0\t0\t\0old name.txt\0new\tname.txt\0"s,
       {{"new\tname.txt", 0, 0, false}}},
      {"tabs and newlines stay in paths", "1\t0\tline\nbreak.txt\0"s, {{"line\nbreak.txt", 1, 0, false}}},
      {"a cut record ends the list", "1\t2\ta\0" "5\t"s, {{"a", 1, 2, false}}},
      {"a count that is no number ends it", "x\t1\tb\0"s, {}},
      {"empty", ""s, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_numstat(c.z), c.want) << c.name;
}

TEST_F(WorkerTrees, NumstatCountsARenameByItsDestinationAndStagesNewFiles) {
  Repo repo(tmp_ / "proj", true);
  std::string body;
  for (int i = 0; i < 20; ++i) body += fmt::format("line {}\n", i);
  repo.write("app/old.txt", body);
  repo.write("app/keep.txt", "keep\n");
  repo.commit();
  auto made = create_worker_tree(repo.dir() / "app", state(), "numstat");
  ASSERT_TRUE(made) << made.error().one_line();
  const WorkerTree tree = *made;
  must(gitsnap::git(tree.dir, {"mv", "app/old.txt", "app/renamed.txt"}));
  std::ofstream(worker_dir(tree) / "keep.txt") << "kept\nmore\n";
  std::ofstream(worker_dir(tree) / "fresh.bin", std::ios::binary) << std::string("\0\1\2", 3);
  auto numstat = numstat_against_base(tree);
  ASSERT_TRUE(numstat) << numstat.error().one_line();
  EXPECT_EQ(*numstat, (std::vector<NumstatEntry>{{"app/fresh.bin", 0, 0, true},
                                                 {"app/keep.txt", 2, 1, false},
                                                 {"app/renamed.txt", 0, 0, false}}));
  remove_worktree(tree);
}

}  // namespace
}  // namespace tarnwick::worktree

namespace tarnwick::worktree {
namespace {

// What the user sees of the repository's worktrees and branches.
std::string trees_and_branches(const Repo& repo) {
  return repo.worktrees() + must(gitsnap::git(repo.dir(), {"branch", "--list"}));
}

// A pid that names no process: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

void write_record(const fs::path& record, long pid, std::uint64_t start, const fs::path& repo) {
  std::ofstream(record, std::ios::trunc) << json{{"pid", pid}, {"start", start}, {"repo", repo.string()}}.dump();
}

// A tree still held by its worker when the program ends is removed by the
// exit path's settle, with its branch, folder, map cache and owner record;
// one handed to the pool for its collect is waited for and keeps its patch.
TEST_F(WorkerTrees, SettlingRemovesHeldTreesAndWaitsForHandedOnes) {
  Repo repo(tmp_ / "repo", true);
  repo.write("a.txt", "one\n");
  repo.commit();
  const std::string before = trees_and_branches(repo);

  auto held = create_worker_tree(repo.dir(), state(), "held");
  ASSERT_TRUE(held) << held.error().one_line();
  EXPECT_TRUE(fs::exists(owner_record_path(*held)));
  (void)repomap::scan(worker_dir(*held), state());
  ASSERT_TRUE(fs::exists(repomap::cache_path(worker_dir(*held), state())));

  // The drop's collect waits in a pool of one thread behind a job the test
  // releases, so the settle finds it handed over and not yet started.
  std::optional<util::BlockingPool> pool(std::in_place, 1);
  std::promise<void> go;
  pool->submit([started = go.get_future().share()] { started.wait(); });
  std::string handed_name;
  {
    WorkerIsolation iso = create_for_worker(repo.dir(), state(), "handed");
    ASSERT_NE(iso.tree(), nullptr) << *iso.failure();
    iso.drop_pool = &*pool;
    handed_name = iso.tree()->name;
    std::ofstream(*worker_dir_of(iso) / "a.txt") << "handed over\n";
  }
  auto settled = std::async(std::launch::async, [] {
    return settle_trees(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  // The held tree goes while the handed one still waits for its collect.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(owner_record_path(*held)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(held->dir));
  EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  go.set_value();
  EXPECT_TRUE(settled.get());
  pool.reset();

  EXPECT_EQ(trees_and_branches(repo), before);
  EXPECT_FALSE(fs::exists(repomap::cache_path(worker_dir(*held), state())));
  EXPECT_EQ(testsupport::entry_names(state() / "workers"), std::vector<std::string>{});
  EXPECT_THAT(platform::read_file(state() / "worker-patches" / (handed_name + ".patch")).value_or(""),
              HasSubstr("+handed over"));
  // Removing a settled tree again is harmless.
  remove_worktree(*held);
  EXPECT_EQ(trees_and_branches(repo), before);
}

// At start, the trees whose owner process has ended are removed, also one
// whose removal was cut after its folder went (the branch was left); trees
// of a live owner, kept trees and folders without a record stay.
TEST_F(WorkerTrees, TheStartSweepRemovesTheTreesOfEndedOwners) {
  Repo repo(tmp_ / "repo", true);
  repo.write("a.txt", "one\n");
  repo.commit();
  const std::string before = trees_and_branches(repo);

  auto orphan = create_worker_tree(repo.dir(), state(), "orphan");
  auto cut = create_worker_tree(repo.dir(), state(), "cut");
  auto reused = create_worker_tree(repo.dir(), state(), "reused");
  auto live = create_worker_tree(repo.dir(), state(), "live");
  auto kept = create_worker_tree(repo.dir(), state(), "kept");
  for (const auto* made : {&orphan, &cut, &reused, &live, &kept}) ASSERT_TRUE(*made) << made->error().one_line();
  kept->kept = true;
  remove_worktree(*kept);  // a kept tree stays, without a record
  EXPECT_FALSE(fs::exists(owner_record_path(*kept)));
  const pid_t gone = ended_pid();
  write_record(owner_record_path(*orphan), gone, 1, repo.dir());
  write_record(owner_record_path(*cut), gone, 1, repo.dir());
  must(gitsnap::git(repo.dir(), {"worktree", "remove", "--force", cut->dir.string()}));
  // This process's pid with another start time: a pid reused since.
  platform::proc::Stat self;
  ASSERT_TRUE(platform::proc::read_stat(::getpid(), self));
  write_record(owner_record_path(*reused), ::getpid(), self.start_time + 1, repo.dir());
  std::ofstream(state() / "workers" / (orphan->name + ".index")) << "left by a cut base commit";

  remove_orphaned_trees(state());

  for (const auto* t : {&*orphan, &*cut, &*reused}) {
    SCOPED_TRACE(t->name);
    EXPECT_FALSE(fs::exists(t->dir));
    EXPECT_FALSE(fs::exists(owner_record_path(*t)));
    EXPECT_THAT(trees_and_branches(repo), Not(HasSubstr(t->name)));
  }
  EXPECT_FALSE(fs::exists(state() / "workers" / (orphan->name + ".index")));
  for (const auto* t : {&*live, &*kept}) {
    SCOPED_TRACE(t->name);
    EXPECT_TRUE(fs::exists(t->dir));
    EXPECT_THAT(repo.worktrees(), HasSubstr(t->dir.string()));
  }
  EXPECT_TRUE(fs::exists(owner_record_path(*live)));
  remove_worktree(*live);
  must(gitsnap::git(repo.dir(), {"worktree", "remove", "--force", kept->dir.string()}));
  must(gitsnap::git(repo.dir(), {"branch", "-D", kept->branch}));
  EXPECT_EQ(trees_and_branches(repo), before);
}

}  // namespace
}  // namespace tarnwick::worktree
