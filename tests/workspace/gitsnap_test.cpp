// The git runner against real git repositories.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_repo.h"
#include "workspace/gitsnap.h"

namespace tarnwick::gitsnap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

// Runs the git wrapper on real repositories and plain folders and checks its queries, error texts,
// output decoding, child environment and behaviour at a password prompt. The process environment
// is prepared once, before main, and is what the git children and their hooks inherit. One helper
// reads that environment back through a commit hook, and a small local web server provokes the
// credential prompt.
fs::path make_temp(const char* name) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer of our own.
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Children must not see the secret, and no helper may answer a credential
// prompt for git: set before any thread starts.
const bool g_env = [] {
  ::unsetenv("GIT_ASKPASS");
  ::unsetenv("SSH_ASKPASS");
  ::setenv("TARNWICK_API_KEY", "sk-git-secret", 1);
  // The value is not important: initialising a namespace-level constant is what makes the lambda
  // run before main.
  return true;
}();

using Repo = testsupport::TestRepo;

TEST(GitQueries, OutsideARepository) {
  fs::path dir = make_temp("gitsnap-plain");
  EXPECT_FALSE(is_git_worktree(dir));
  EXPECT_EQ(head_sha(dir), std::nullopt);
  // Without a repository, repo_top gives back the folder it was asked about, unchanged.
  EXPECT_EQ(repo_top(dir), dir);
  // A folder that does not exist fails the same way.
  EXPECT_FALSE(is_git_worktree(dir / "missing"));
  EXPECT_EQ(repo_top(dir / "missing"), dir / "missing");
  fs::remove_all(dir);
}

TEST(GitQueries, RepositoryWithoutAndWithACommit) {
  Repo repo;
  repo.init();
  fs::create_directory(repo.dir() / "sub");
  EXPECT_TRUE(is_git_worktree(repo.dir() / "sub"));
  // A fresh repository counts as a work tree but has no commit yet, so there is no hash to report.
  EXPECT_EQ(head_sha(repo.dir()), std::nullopt);
  // Git prints the top folder with symbolic links resolved, so the expected path is resolved too;
  // the temp folder may lie behind a link.
  EXPECT_EQ(repo_top(repo.dir() / "sub"), fs::canonical(repo.dir()));

  repo.write("a.txt", "one\n");
  repo.commit("first");
  auto raw = git(repo.dir(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(raw);
  // 40 hex digits plus the newline: git() returns the output as it is, and head_sha is the one
  // that trims it.
  EXPECT_EQ(raw->size(), 41u);
  EXPECT_EQ(raw->back(), '\n');  // untrimmed
  EXPECT_EQ(head_sha(repo.dir()), raw->substr(0, 40));
}

TEST(GitErrors, Texts) {
  Repo repo;
  repo.init();
  auto r = git(repo.dir(), {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "git rev-parse --verify no-such-ref failed: fatal: Needed a single revision");

  // A program name that cannot be found makes the start itself fail. The text still says "git"
  // with the arguments, followed by the system's reason.
  auto missing = detail::run_git("no-such-git-for-tarnwick-tests", repo.dir(), {"status", "-s"}, {}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "running git status -s: No such file or directory");
}

TEST(GitOutput, InvalidUtf8IsReplaced) {
  Repo repo;
  repo.init();
  repo.write("bin.txt", "ok \xff\xfe end\n");
  repo.commit("binary");
  auto r = git(repo.dir(), {"show", "HEAD:bin.txt"});
  ASSERT_TRUE(r);
  // Each of the two invalid bytes becomes its own U+FFFD, three bytes long in UTF-8; the valid
  // text around them is kept.
  EXPECT_EQ(*r, "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

// Returns the environment a commit hook really sees: the hook writes it to a file, the commit runs
// the hook, and the file is read back.
std::string hook_env(Repo& repo, const EnvPairs& extra, bool committing_form) {
  fs::path hook = repo.dir() / ".git" / "hooks" / "pre-commit";
  // Kept inside .git so that it never shows up as a change in the work tree.
  fs::path out = repo.dir() / ".git" / "hook-env.txt";
  // The temporary stream closes at the end of this statement, so the script is complete before git
  // runs it.
  std::ofstream(hook) << "#!/bin/sh\nenv > '" << out.string() << "'\n";
  // Git ignores a hook that is not executable.
  fs::permissions(hook, fs::perms::owner_all);
  // A staged change is needed, as git refuses an empty commit.
  repo.write("b.txt", "two\n");
  EXPECT_TRUE(git(repo.dir(), {"add", "b.txt"}));
  // The last argument of run_git is the opposite of committing_form; true selects the form that
  // sets GIT_OPTIONAL_LOCKS.
  auto r = detail::run_git("git", repo.dir(), {"commit", "-q", "-m", "hooked"}, extra, !committing_form);
  EXPECT_TRUE(r) << r.error().one_line();
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GitEnvironment, HooksSeeNoSecretsAndTheFormsVariables) {
  Repo repo;
  repo.init();
  // The same name is given twice to show that the later value wins.
  std::string env = hook_env(repo, {{"SNAP_MARK", "first"}, {"SNAP_MARK", "second"}}, false);
  EXPECT_THAT(env, testing::Not(HasSubstr("TARNWICK_API_KEY")));
  // The newlines on both sides make this match a whole line, so a longer name or value does not
  // pass.
  EXPECT_THAT(env, HasSubstr("\nGIT_OPTIONAL_LOCKS=0\n"));
  EXPECT_THAT(env, HasSubstr("\nGIT_TERMINAL_PROMPT=0\n"));
  EXPECT_THAT(env, HasSubstr("\nSNAP_MARK=second\n"));
  EXPECT_THAT(env, HasSubstr("\nPATH="));

  Repo other;
  other.init();
  std::string committing = hook_env(other, {}, true);
  // A real commit has to take its locks, so this form leaves the variable out.
  EXPECT_THAT(committing, testing::Not(HasSubstr("GIT_OPTIONAL_LOCKS")));
  EXPECT_THAT(committing, testing::Not(HasSubstr("TARNWICK_API_KEY")));
}

// A web server on 127.0.0.1 that asks every request for a password.
class AuthServer {
 public:
  AuthServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Close-on-exec keeps the connection out of git processes started meanwhile.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: the destructor shuts the listening socket down, which makes the
        // waiting accept fail.
        if (c < 0) return;
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        (void)n;
        const char reply[] =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        // The size minus one leaves out the literal's final NUL, and MSG_NOSIGNAL prevents a
        // SIGPIPE from ending the test process if git has already hung up.
        ssize_t w = ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        (void)w;
        ::close(c);
      }
    });
  }
  // The shutdown must come before the join, since it wakes the thread that is blocked in accept.
  ~AuthServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(GitPrompts, ACredentialPromptFailsInsteadOfHanging) {
  AuthServer server;
  // ls-remote with a full address needs no repository, so a plain folder is enough.
  fs::path dir = make_temp("gitsnap-prompt");
  const std::string url = fmt::format("http://127.0.0.1:{}/repo.git", server.port());
  auto run = std::async(std::launch::async, [&] { return git(dir, {"ls-remote", url}); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "git waited for a prompt";
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), testing::StartsWith("git ls-remote " + url + " failed: "));
  // Git's own wording when it needs a password but GIT_TERMINAL_PROMPT is 0, which shows that the
  // prompt was reached and refused.
  EXPECT_THAT(r.error().one_line(), HasSubstr("terminal prompts disabled"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::gitsnap
