// One headless browser run, with shell scripts standing in for the browser:
// the command line, the profile and its lock, queueing, the time limit, the
// texts of a failed run, discovery; and the checker's pipeline on a canned
// DOM print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/proc.h"
#include "temp_dir.h"
#include "tools/pagecheck.h"
#include "tools/pagecheck_browser.h"
#include "test_access.h"

namespace tarnwick::pagecheck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs run_browser against small shell scripts that play the browser, then the whole page check
// against a script that prints a prepared DOM. script() writes an executable file into a temporary
// folder; a test passes its path in a RunRequest, or the second fixture names it in
// TARNWICK_BROWSER, and the expected error or report text is compared word for word. Both fixtures
// redirect the browser profile into their own temporary folder before a test and undo that
// afterwards, since the setting is global to the process. Several tests rely on timing: a long
// sleep in the script against a much shorter limit or abort.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Fixture for direct calls of run_browser. Each test has its own profile parent, so a profile or
// lock left by one test cannot change the outcome of another.
class BrowserRunTest : public ::testing::Test {
 protected:
  void SetUp() override { set_profile_parent_for_tests({}, temp_.path() / "tmp"); fs::create_directories(temp_.path() / "tmp"); }
  void TearDown() override { set_profile_parent_for_tests({}, std::nullopt); }
  // The port in the address is never contacted, because the scripts only print or ignore their
  // arguments. The default limit of 20 seconds is far above what the quick scripts need; tests
  // about the limit or an abort pass their own.
  RunRequest req(const fs::path& browser, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RunRequest r;
    r.browser = browser;
    r.url = "http://127.0.0.1:9/page";
    r.limit = limit;
    return r;
  }
  testsupport::TempDir temp_;
};

TEST_F(BrowserRunTest, CommandLineHasTheFixedSwitchesTheProfileAndTheAddressLast) {
  // The script prints each argument on a line of its own, so standard output is the exact command
  // line, with arguments containing spaces kept whole.
  const auto b = script(temp_.path(), "browser", "for a in \"$@\"; do echo \"$a\"; done\n");
  auto out = run_browser(req(b));
  ASSERT_TRUE(out) << out.error().one_line();
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 16u);
  EXPECT_EQ(lines[0], "--headless=new");
  EXPECT_EQ(lines[11], "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1");
  // The fixed switches fill indexes 0 to 11. From here the position is counted, because a run as
  // root has one more switch: the address is at index 16 for an ordinary user and at 17 for root.
  std::size_t i = 12;
  if (::geteuid() == 0) {
    EXPECT_EQ(lines[i++], "--no-sandbox");
  }
  EXPECT_EQ(lines[i++], "--user-data-dir=" + (temp_.path() / "tmp" / "tarnwick-pagecheck-profile").string());
  EXPECT_EQ(lines[i++], "--virtual-time-budget=4000");
  EXPECT_EQ(lines[i++], "--window-size=1600,1000");
  EXPECT_EQ(lines[i++], "--dump-dom");
  EXPECT_EQ(lines[i++], "http://127.0.0.1:9/page");
  // The count must end exactly at the number of lines: this shows that the address is the last
  // argument and that no unexpected switch follows or slips in between.
  EXPECT_EQ(i, lines.size());
  EXPECT_TRUE(fs::is_directory(temp_.path() / "tmp" / "tarnwick-pagecheck-profile"));  // kept
}

TEST_F(BrowserRunTest, ScreenshotSwitchesAndTheSavedFile) {
  const fs::path shot = temp_.path() / "shot.png";
  // The script acts on the screenshot switch as a browser would: it cuts the prefix off the
  // argument and writes a file at the path that remains.
  const auto b = script(temp_.path(), "browser",
                        "for a in \"$@\"; do case \"$a\" in --screenshot=*) echo png > \"${a#--screenshot=}\";; esac; "
                        "echo \"$a\"; done\n");
  auto r = req(b);
  r.screenshot = ScreenshotRequest{shot, 390, 1500};
  auto out = run_browser(r);
  ASSERT_TRUE(out) << out.error().one_line();
  // The requested 390 by 1500 becomes the window size, and the screenshot switch stands directly
  // between it and the address, in the place where a DOM run has --dump-dom.
  EXPECT_THAT(*out, HasSubstr("--window-size=390,1500\n--screenshot=" + shot.string() + "\nhttp://127.0.0.1:9/page"));
  EXPECT_TRUE(fs::exists(shot));

  const auto none = script(temp_.path(), "noshot", "echo 'could not save' >&2\nexit 3\n");
  // The request is reused with the same target path, so the picture of the first run is still
  // there when this run starts. Were it left in place, a browser that saves nothing would look
  // successful.
  r.browser = none;
  auto failed = run_browser(r);
  ASSERT_FALSE(failed);
  // The error joins three things: what was expected, how the process ended, and its standard error
  // without the trailing newline.
  EXPECT_EQ(failed.error().one_line(), "the browser saved no screenshot (exit status: 3): could not save");
  EXPECT_FALSE(fs::exists(shot));  // the earlier file does not count for this run
}

TEST_F(BrowserRunTest, OutputDecidesAndNotTheExitStatus) {
  // Standard output holds only spaces, a newline and a tab. That counts as no page even though the
  // exit status is 0, and the warning from standard error is added as the likely cause.
  const auto blank = script(temp_.path(), "blank", "printf '  \\n\\t'\nprintf 'some warning\\n' >&2\n");
  auto a = run_browser(req(blank));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().one_line(), "the browser printed no page (exit status: 0): some warning");
  // The opposite case: a page was printed, so the run succeeds in spite of exit status 1, and the
  // output keeps its final newline.
  const auto failing = script(temp_.path(), "failing", "echo '<html></html>'\nexit 1\n");
  auto b = run_browser(req(failing));
  ASSERT_TRUE(b) << b.error().one_line();
  EXPECT_EQ(*b, "<html></html>\n");
  // Only the end of a long standard error is kept.
  const auto noisy = script(temp_.path(), "noisy",
                            "i=0; while [ $i -lt 500 ]; do printf 'abcdefghi%d' $((i % 10)) >&2; i=$((i+1)); done\n");
  // The script writes 500 pieces of 10 characters, 5000 in all. The message keeps the last 400,
  // which are the last 40 pieces; the final one has i = 499 and 499 % 10 = 9, hence the ending
  // abcdefghi9.
  auto c = run_browser(req(noisy));
  ASSERT_FALSE(c);
  const std::string msg = c.error().one_line();
  const std::string prefix = "the browser printed no page (exit status: 0): ";
  ASSERT_THAT(msg, StartsWith(prefix));
  EXPECT_EQ(msg.size() - prefix.size(), 400u);
  EXPECT_THAT(msg, ::testing::EndsWith("abcdefghi9"));
}

TEST_F(BrowserRunTest, AFloodOfOutputFailsClearlyAndGarbageIsNoPage) {
  // Past the cap the run fails as such (the pipe is still read to its end,
  // so the browser is not stuck on it); the end of a huge standard error
  // is what the failure shows.
  const auto flood = script(temp_.path(), "flood",
                            "head -c 3000000 /dev/zero | tr '\\0' x\n"
                            "head -c 3000000 /dev/zero | tr '\\0' e >&2\nprintf 'END' >&2\n");
  auto r = req(flood);
  // 1 << 20 is 1048576 bytes, well below the 3000000 the script prints, so the cap is certainly
  // crossed. The message gives the cap in bytes and not the size of the output.
  r.max_output = 1 << 20;
  auto big = run_browser(r);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().one_line(), "the browser printed more than 1048576 bytes");
  const auto noisy = script(temp_.path(), "noisy-err", "head -c 3000000 /dev/zero | tr '\\0' e >&2\nprintf 'END' >&2\n");
  // Here standard output stays empty, so the failure is the missing page and not the cap. The END
  // marker is written last and must survive although 3000000 bytes came before it.
  auto err = run_browser(req(noisy));
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().one_line(), ::testing::EndsWith("eeeEND"));
  // Bytes that are no text, then a crash: the output is the page, repaired.
  const auto crash = script(temp_.path(), "crash", "printf '\\377\\376<html>'\nkill -SEGV $$\n");
  // Octal 377 and 376 are the bytes FF and FE, which never occur in UTF-8. Each is replaced by
  // U+FFFD, encoded as EF BF BD, so two replacement characters come before the tag. The script
  // then kills itself with a signal, which does not discard the page already printed.
  auto c = run_browser(req(crash));
  ASSERT_TRUE(c) << c.error().one_line();
  EXPECT_EQ(*c, "\xEF\xBF\xBD\xEF\xBF\xBD<html>");
  const auto silent_crash = script(temp_.path(), "silent-crash", "printf 'Received signal 11' >&2\nkill -SEGV $$\n");
  auto d = run_browser(req(silent_crash));
  ASSERT_FALSE(d);
  // Without a page, the way the process ended goes into the message: a signal number takes the
  // place of the exit status.
  EXPECT_EQ(d.error().one_line(), "the browser printed no page (signal: 11): Received signal 11");
}

TEST_F(BrowserRunTest, AStartFailureNamesTheExecutable) {
  auto r = run_browser(req(temp_.path() / "no-such-browser"));
  ASSERT_FALSE(r);
  // The message must contain the full path, so that a wrong setting can be recognised from the
  // error alone.
  EXPECT_EQ(r.error().message(), "starting " + (temp_.path() / "no-such-browser").string());
}

TEST_F(BrowserRunTest, ABrowserPastTheLimitIsKilledWithItsWholeGroup) {
  const fs::path pidfile = temp_.path() / "child.pid";
  // The script starts a background child, records its process id through $! and then waits itself.
  // Killing only the script would leave that child running for the rest of its 300 seconds.
  const auto b = script(temp_.path(), "sleeper", "sleep 300 &\necho $! > '" + pidfile.string() + "'\nsleep 300\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_browser(req(b, std::chrono::seconds(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "the browser did not finish within 1s");
  // The bound is generous for a slow machine but far below the 300 seconds of the sleeps, so
  // passing it means that the run was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // If the script never got as far as writing the file, stoi throws on the empty string and the
  // test fails here instead of checking some unrelated process.
  const pid_t child = std::stoi(platform::read_file(pidfile).value_or(""));
  platform::proc::Stat st;
  // A killed process can stay in the process table until its parent collects it. So either an
  // unreadable entry or a state that counts as gone is accepted as the end of the child.
  EXPECT_FALSE(platform::proc::read_stat(child, st) && !platform::proc::state_is_gone(st.state))
      << "the browser's own child " << child << " survived";
}

TEST_F(BrowserRunTest, AHelperHoldingTheOutputOpenDoesNotHoldTheRun) {
  const fs::path pidfile = temp_.path() / "helper.pid";
  // The background sleep inherits standard output. After the script has printed its page and
  // exited, the pipe still has a writer, so a reader that waits for end of file would wait for the
  // helper too.
  const auto b = script(temp_.path(), "browser",
                        "sleep 300 &\necho $! > '" + pidfile.string() + "'\necho '<html>done</html>'\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_browser(req(b, std::chrono::seconds(100)));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "<html>done</html>\n");
  // 50 seconds lies below both the limit of 100 and the helper's sleep of 300, so the run must
  // have ended because the browser itself exited.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
  platform::proc::Stat st;
  const pid_t helper = std::stoi(platform::read_file(pidfile).value_or(""));
  // The helper must be gone as well: a successful run also cleans up what the browser left behind.
  EXPECT_FALSE(platform::proc::read_stat(helper, st) && !platform::proc::state_is_gone(st.state));
}

TEST_F(BrowserRunTest, AnAbortEndsTheRun) {
  const auto b = script(temp_.path(), "sleeper", "sleep 300\n");
  util::AbortFlag abort;
  // The abort comes from another thread while run_browser blocks this one. The flag is a local
  // that both use, so it has to outlive the call and the thread.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abort.abort();
  });
  auto r = req(b, std::chrono::seconds(120));
  r.abort = &abort;
  auto out = run_browser(r);
  // Joined before the first ASSERT, which returns from the test when it fails; destroying a thread
  // that is still joinable would end the whole process.
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), "aborted");
}

TEST_F(BrowserRunTest, RunsQueueOneAfterTheOther) {
  const fs::path log = temp_.path() / "log";
  // Each run marks its start and end in one shared log, with a pause between them that is long
  // enough for an overlapping run to show.
  const auto b = script(temp_.path(), "slow",
                        "echo start >> '" + log.string() + "'\nsleep 0.3\necho end >> '" + log.string() +
                            "'\necho '<html></html>'\n");
  Result<std::string> first, second;
  // Each thread writes only its own result, and both are read after the joins, so no further
  // locking is needed.
  std::thread t1([&] { first = run_browser(req(b)); });
  std::thread t2([&] { second = run_browser(req(b)); });
  t1.join();
  t2.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Runs that overlapped would give start, start, end, end. The alternating order shows that the
  // second browser started only after the first had finished.
  EXPECT_EQ(platform::read_file(log).value_or(""), "start\nend\nstart\nend\n");
}

TEST_F(BrowserRunTest, AnAbortEndsTheWaitForTheRunAhead) {
  // Two seconds is the time frame of this test: the second run begins to wait at about 200 ms and
  // is aborted at about 400 ms, while the first is still asleep.
  const auto slow = script(temp_.path(), "slow", "sleep 2\necho '<html></html>'\n");
  Result<std::string> first;
  // Atomic because this thread reads it while the first run may still be going; the result itself
  // is read only after the join.
  std::atomic<bool> first_done{false};
  std::thread t1([&] {
    first = run_browser(req(slow));
    first_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first run holds the lock
  util::AbortFlag abort;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abort.abort();
  });
  auto r = req(slow);
  r.abort = &abort;
  auto waited = run_browser(r);
  // This has to be checked before the threads are joined, since after t1.join() the flag is true
  // in any case.
  EXPECT_FALSE(first_done) << "the aborted run waited for the run ahead of it";
  stopper.join();
  t1.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().one_line(), "aborted");
  EXPECT_TRUE(first) << first.error().one_line();
  // A later run still gets its turn.
  auto later = run_browser(req(script(temp_.path(), "quick", "echo '<html></html>'\n")));
  EXPECT_TRUE(later);
}

TEST_F(BrowserRunTest, ABusySharedProfileGivesAPerProcessOneThatIsRemovedAfterwards) {
  const fs::path tmp = temp_.path() / "tmp";
  // Another process of the program holds the shared profile.
  const int fd = ::open((tmp / "tarnwick-pagecheck-profile.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description and not to the process. Holding it through
  // this descriptor therefore blocks a separate open of the same file, even though both happen in
  // the test process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The script prints the profile folder it was given and creates a file in it, so the folder must
  // exist before the browser starts and is not empty when it is removed.
  const auto b = script(temp_.path(), "browser",
                        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\"; "
                        "echo \"$d\"; touch \"$d/Preferences\";; esac; done\n");
  auto out = run_browser(req(b));
  ::close(fd);
  ASSERT_TRUE(out) << out.error().one_line();
  // The process id in the name keeps processes that find the shared profile busy from meeting in
  // the same replacement folder.
  const fs::path own = tmp / ("tarnwick-pagecheck-profile-" + std::to_string(::getpid()));
  EXPECT_EQ(*out, own.string() + "\n");
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(BrowserRunTest, TheProfileLockFilesAreRemovedAfterTheRun) {
  // The script leaves two kinds of lock behind: a symbolic link whose target does not exist, and a
  // plain file. A leftover lock in a kept profile could make a later browser believe that the
  // profile is in use.
  const auto b = script(temp_.path(), "browser",
                        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
                        "ln -s host-123 \"$d/SingletonLock\"\ntouch \"$d/lockfile\"\necho '<html></html>'\n");
  ASSERT_TRUE(run_browser(req(b)));
  const fs::path profile = temp_.path() / "tmp" / "tarnwick-pagecheck-profile";
  // fs::exists on the path would follow the link and report false for its missing target even if
  // the link were still there. symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "SingletonLock")));
  EXPECT_FALSE(fs::exists(profile / "lockfile"));
}

TEST(BrowserDiscoveryTest, PathFoldersInOrderThenTheNamesInOrderThenTheHeadlessShell) {
  testsupport::TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
  script(b, "chromium", "");
  script(b, "google-chrome", "");
  script(a, "chromium-headless-shell", "");
  fs::create_directories(c);
  // A file with a browser's name but no execute permission. Its folder comes first in the path, so
  // it would win if only the name were checked.
  std::ofstream(c / "msedge") << "not executable";
  const std::string path = c.string() + ":" + a.string() + ":" + b.string();
  // The shell in folder a comes earlier in the path but is a last resort, so the search goes on to
  // b. There both names exist and google-chrome is preferred to chromium.
  EXPECT_EQ(discover_browser_in(path), b / "google-chrome");
  fs::remove(b / "google-chrome");
  fs::remove(b / "chromium");
  // With the full browsers removed, the same path now yields the headless shell.
  EXPECT_EQ(discover_browser_in(path), a / "chromium-headless-shell");
  EXPECT_EQ(discover_browser_in(c.string()), std::nullopt);
  EXPECT_EQ(discover_browser_in(""), std::nullopt);
}

TEST(BrowserDiscoveryTest, TheEnvironmentVariableIsTrimmedAndMustNameAFile) {
  testsupport::TempDir t;
  const auto b = script(t.path(), "my browser", "");
  // Spaces and the newline around the value are cut off, while the space inside the file name
  // stays.
  EXPECT_EQ(browser_from_env(("  " + b.string() + "\n").c_str()), b);
  // A folder exists too but cannot be run as a browser, so it is refused like a missing path, an
  // empty value or an unset variable.
  EXPECT_EQ(browser_from_env(t.path().c_str()), std::nullopt);
  EXPECT_EQ(browser_from_env((t.path() / "missing").c_str()), std::nullopt);
  EXPECT_EQ(browser_from_env(""), std::nullopt);
  EXPECT_EQ(browser_from_env(nullptr), std::nullopt);
}

// --- the checker's pipeline on a canned DOM print ------------------------------

class CannedBrowserTest : public ::testing::Test {
 protected:
  // TARNWICK_BROWSER is set once, to a script that prints nothing. Tests then call browser() with
  // their own DOM, which rewrites the files at the same paths, so the variable stays valid.
  void SetUp() override {
    set_profile_parent_for_tests({}, temp_.path() / "tmp");
    fs::create_directories(temp_.path() / "tmp");
    fs::create_directories(temp_.path() / "site");
    std::ofstream(temp_.path() / "site" / "index.html") << "<html><body>x</body></html>";
    std::ofstream(temp_.path() / "site" / "about.html") << "<html><body>x</body></html>";
    ::setenv("TARNWICK_BROWSER", browser("").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARNWICK_BROWSER");
    set_profile_parent_for_tests({}, std::nullopt);
  }
  // A browser that prints `dom` and records the address it was given.
  fs::path browser(const std::string& dom) {
    // The DOM goes through a file and not into the script text, so its quotes and dollar signs
    // need no shell escaping.
    std::ofstream(temp_.path() / "dom.txt") << dom;
    // The loop leaves the last argument in the variable, which is the page address, because the
    // address ends the command line.
    return script(temp_.path(), "browser",
                  "for a in \"$@\"; do last=\"$a\"; done\necho \"$last\" > '" + (temp_.path() / "url").string() +
                      "'\ncat '" + (temp_.path() / "dom.txt").string() + "'\n");
  }
  fs::path site() const { return temp_.path() / "site"; }
  testsupport::TempDir temp_;
};

TEST_F(CannedBrowserTest, TheToolReportsWhatTheProbePrinted) {
  browser(
      "<html><body><iframe></iframe><script type=\"application/json\" id=\"__probe\">"
      "{\"375\":{\"w\":375,\"problems\":[\"a &lt;b&gt; problem\",7],\"ok\":[\"no script errors\"],\"text\":\"Hi  there\"},"
      "\"1440\":{\"w\":1440,\"problems\":[],\"ok\":[\"no script errors\",\"navigation in a row\"]}}"
      "</script></body></html>");
  std::vector<std::string> shown;
  CheckOptions options;
  options.show_page = [&](const std::string& address) { shown.push_back(address); };
  // A path of blanks counts as not given and becomes index.html. The text to look for has one
  // space where the page text has two, and still matches, so runs of white space are treated as
  // one.
  auto text = check_page_tool(site(), json{{"path", "  "}, {"expect_text", {"Hi there", "Bye"}}}, options);
  ASSERT_TRUE(text) << text.error().one_line();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(*text, ::testing::EndsWith("Page address (for the browser tools): " + shown[0]));
  // The two problems are the missing text, which carries no width, and the one reported at 375
  // only, with its entities decoded. The 7 in the list is no string and is dropped. The check that
  // passed at both widths is listed once.
  EXPECT_THAT(*text, StartsWith("check_page index.html: 2 problems at 375px and 1440px:\n"
                                "1. the page should show \"Bye\" as written, but it does not appear in the visible text\n"
                                "2. [375px] a <b> problem\n"
                                "Passed: no scr" "ipt errors, navigation in a row.\n"
                                "Page address (for the browser tools): http://127.0.0.1:"));
  // The browser got a single-use launch address, not the folder's token.
  const std::string url = platform::read_file(temp_.path() / "url").value_or("");
  EXPECT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/l/[0-9a-f]{32}\n"));
  // The last path part is cut to 32 characters, without the newline from echo. The report goes to
  // the caller and must show the lasting page address, not the ticket that was already used.
  EXPECT_EQ(text->find(url.substr(url.rfind('/') + 1, 32)), std::string::npos);
}

TEST_F(CannedBrowserTest, FailuresReachTheCallerAsTheirTexts) {
  browser("<html><body>nothing reported</body></html>");
  bool shown = false;
  CheckOptions options;
  options.show_page = [&](const std::string&) { shown = true; };
  // The DOM has no probe element, so there is no result to report. The page address must not be
  // announced for a failed check either.
  auto none = check_page_tool(site(), json::object(), options);
  EXPECT_FALSE(shown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().one_line(), "the page did not finish loading in the browser (no probe result)");

  auto missing = check_page_tool(site(), json{{"path", "x.html"}});
  ASSERT_FALSE(missing);
  // The message lists the pages that do exist, in alphabetical order, so that the caller can
  // correct the path without another request.
  EXPECT_EQ(missing.error().one_line(), "x.html does not exist. Pages in this project: about.html, index.html");

  auto remote = check_page_tool(site(), json{{"path", "https://example.com/"}});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().one_line(),
            "check_page checks pages in this project: pass a file path like index.html, not https://example.com/");

  // The probe element is present but its content is not valid JSON, which is a different failure
  // from having no result.
  browser("<script type=\"application/json\" id=\"__probe\">{oops</script>");
  auto broken = check_page_tool(site(), json::object());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "reading the probe result");
}

TEST_F(CannedBrowserTest, WithoutABrowserTheTextsSayHowToInstallOne) {
  ::unsetenv("TARNWICK_BROWSER");
  // An empty optional stands for a search that found no browser, whatever is installed on the
  // machine. Passing nullopt later drops this override.
  set_discovered_browser_for_tests({}, std::optional<fs::path>{});
  auto check = check_page_tool(site(), json::object());
  auto shots = take_screenshots(site(), "index.html", temp_.path() / "shots");
  // Reset before the assertions, because a failing ASSERT leaves the test at once and the override
  // would reach later tests.
  set_discovered_browser_for_tests({}, std::nullopt);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().one_line(),
            "no Chromium, Chrome or Edge found to check the page with (install Chromium with `sudo apt install "
            "chromium`, or set TARNWICK_BROWSER to its path)");
  ASSERT_FALSE(shots);
  EXPECT_EQ(shots.error().one_line(),
            "no Chromium, Chrome or Edge found to take screenshots with (install Chromium with `sudo apt install "
            "chromium`, or set TARNWICK_BROWSER to its path)");
  // A missing page is still named first.
  set_discovered_browser_for_tests({}, std::optional<fs::path>{});
  // The page is looked up before the browser, so the caller learns of a wrong path first.
  auto missing = check_page_tool(site(), json{{"path", "x.html"}});
  set_discovered_browser_for_tests({}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().one_line(), StartsWith("x.html does not exist."));
}

TEST_F(CannedBrowserTest, FailedScreenshotsDoNotFailTheCheck) {
  // The script ignores the screenshot switch and saves nothing. The entry for 1440 is empty:
  // missing lists are read as no problems.
  browser("<script type=\"application/json\" id=\"__probe\">{\"375\":{\"problems\":[]},\"1440\":{}}</script>");
  auto text = check_page_tool(site(), json{{"look", true}, {"widths", {375, 1440}}});
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_THAT(*text, HasSubstr("no problems found at 375px and 1440px.\n"));
  // The report keeps the result of the check and adds the reason for the missing pictures as a
  // note.
  EXPECT_THAT(*text, HasSubstr("\nNo screenshots: screenshot of http://127.0.0.1:"));
  EXPECT_THAT(*text, HasSubstr("the browser saved no screenshot (exit status: 0)"));
}

TEST_F(CannedBrowserTest, ScreenshotsAreNotWrittenThroughALinkedScratchFolder) {
  browser("<script type=\"application/json\" id=\"__probe\">{\"375\":{},\"1440\":{}}</script>");
  fs::create_directories(site() / "src");
  fs::create_directories(site() / ".tarnwick");
  // The target is relative to the folder holding the link, so .tarnwick/scratch leads to the src
  // folder of the site, where pictures would mix with the project's sources.
  fs::create_directory_symlink("../src", site() / ".tarnwick" / "scratch");
  auto text = check_page_tool(site(), json{{"look", true}});
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_THAT(*text, ::testing::EndsWith(
                         "\nNo screenshots: .tarnwick/scratch is a symbolic link: screenshots go only into a real folder"));
  // The message alone would not prove that nothing was written; the empty target folder does.
  EXPECT_TRUE(fs::is_empty(site() / "src"));
}

TEST_F(CannedBrowserTest, ALocalUrlWhoseAppIsDownFallsBackToTheProjectFile) {
  browser("<script type=\"application/json\" id=\"__probe\">{\"375\":{},\"1440\":{}}</script>");
  fs::create_directories(site() / "app");
  std::ofstream(site() / "app" / "index.html") << "<p>app</p>";
  // No app is expected on port 1, so the check takes the path of the URL, /app, as a project
  // folder and opens the index.html in it.
  auto text = check_page_tool(site(), json{{"path", "http://localhost:1/app"}});
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_THAT(*text, StartsWith("check_page app/index.html: no problems found at 375px and 1440px.\n"));
}

}  // namespace
}  // namespace tarnwick::pagecheck
