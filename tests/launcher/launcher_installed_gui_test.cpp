// The installed launcher opens the real desktop window: the build installed
// into a temporary prefix, `Vesk` started as from a terminal (with and
// without prompt words) and through its desktop entry with `gtk-launch`,
// against the fake model server. Each test finds the window, checks that the
// installed `tarnwick` owns it (in a session of its own, with the prefix's
// GTK layer), closes it and sees that nothing of the program is left.
// Screenshots are kept in build/screenshots/ (launcher-window*.png,
// launcher-gtk-launch.png).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_llm.h"
#include "temp_dir.h"
#include "xvfb_display.h"
#ifdef TARNWICK_TEST_GTK
#include "x11_window.h"
#endif

namespace fs = std::filesystem;
using namespace tarnwick::testsupport;
using namespace std::chrono_literals;

namespace {

#if defined(TARNWICK_TEST_GTK) && defined(TARNWICK_GTK_MODULE_PATH)

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NUL-separated words of /proc/<pid>/cmdline.
std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> words;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

// A process's state letter, parent and session from /proc/<pid>/stat; false
// when it is gone.
bool process_stat(pid_t pid, char& state, pid_t& parent, pid_t& session) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  pid_t group = 0;
  return static_cast<bool>(rest >> state >> parent >> group >> session);
}

// The processes of session `sid` that still run. Those that ended as this
// process's children (it is the subreaper of what it starts) are reaped on
// the way.
std::vector<pid_t> live_session_members(pid_t sid) {
  std::vector<pid_t> live;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    char state = 0;
    pid_t parent = 0, session = 0;
    if (!process_stat(pid, state, parent, session) || session != sid) continue;
    if (state == 'Z') {
      if (parent == ::getpid()) ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    live.push_back(pid);
  }
  return live;
}

// Waits for the child `pid` to exit and gives its status, or -1 when it
// still runs after `timeout` (it is then killed).
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class InstalledLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test_display();
    if (display_.empty()) GTEST_SKIP() << "no display and no Xvfb";
    // The launcher leaves its program behind when it exits; as the
    // subreaper, this process inherits it and can see it end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char* d : {"home", "cfg", "data", "work"}) fs::create_directories(dir_ / d);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    const std::string command = std::string("'") + TARNWICK_CMAKE_COMMAND + "' --install '" TARNWICK_BINARY_DIR
                                "' --prefix '" + prefix().string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(llm_.start());
    llm_.add_rule(tarnwick::fake_llm::chat_once(tarnwick::fake_llm::text_response("Hello from the fake model.", 3)));
  }
  void TearDown() override {
    // A failed test may leave the installed program running: it is ended
    // with its session, and whatever ended as this process's child reaped.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(it->path() / "exe", ec) == prefix() / "bin/tarnwick") ::kill(-std::stoi(name), SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    llm_.stop();
  }

  fs::path prefix() const { return dir_ / "prefix"; }
  fs::path log_path() const { return dir_ / "terminal.log"; }
  std::string log() const { return read_file(log_path()); }

  // The environment of a desktop session of a user whose home and folders
  // are temporary, with the prefix's `share` among the data folders.
  std::vector<std::string> env() const {
    return {"HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "XDG_DATA_DIRS=" + (prefix() / "share").string() + ":/usr/local/share:/usr/share",
            "PATH=/usr/bin:/bin",
            "DISPLAY=" + display_,
            "GIT_CONFIG_NOSYSTEM=1",
            "TARNWICK_BASE_URL=" + llm_.base_url() + "/v1",
            "TARNWICK_MODEL=fake-model",
            "TARNWICK_API_KEY=test-key"};
  }

  // Runs `argv` in the work folder with its output (and so that of what it
  // starts, which inherits it) going to the log, as a terminal would show
  // it, and gives its exit status once it has ended (-1 when it did not end
  // within 20 s).
  int run_starter(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, (dir_ / "work").c_str());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto vars = env();
    for (const auto& e : vars) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    return wait_for_exit(pid, 20s);
  }

  bool log_shows(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The window is on the screen and the installed program, started as
  // `tarnwick --gui <words>`, owns it; a picture of it goes to `screenshot`;
  // closed like a window manager's close button closes it, the program
  // ends and nothing of its session is left.
  void expect_window_of_installed_program(const std::vector<std::string>& words, const std::string& screenshot) {
    const fs::path program = prefix() / "bin/tarnwick";
    const auto window = find_window("Vesk Code", 30s, [&](long pid) {
      std::error_code ec;
      return pid > 0 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
    });
    ASSERT_TRUE(window) << "no window titled \"Vesk Code\" of " << program << ":\n" << log();
    const auto pid = static_cast<pid_t>(window->pid);
    std::vector<std::string> want = {program.string(), "--gui"};
    want.insert(want.end(), words.begin(), words.end());
    EXPECT_EQ(command_line(pid), want);
    EXPECT_EQ(::getsid(pid), pid) << "the window's program leads a session of its own";
    const std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    EXPECT_NE(maps.find((prefix() / "lib/tarnwick/tarnwick-gtk.so").string()), std::string::npos)
        << "the installed program opened the prefix's GTK layer";

    ASSERT_TRUE(log_shows("[gui] entering the event loop")) << log();
    if (!words.empty()) {
      ASSERT_TRUE(log_shows("[gui] run finished ok=true")) << log();
      EXPECT_GE(llm_.request_count(), 1u);
    }
    EXPECT_TRUE(wait_for_drawing(20s)) << "the page is drawn";
    wait_for_redraw(5s);  // the state may reach the page after its first paint
    EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/" + screenshot));

    ASSERT_TRUE(close_window(window->id));
    EXPECT_TRUE(log_shows("[gui] window closed — exiting", 30s)) << log();
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<pid_t> left = live_session_members(pid);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      left = live_session_members(pid);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the window's session still run:\n" << log();
  }

  std::string display_;
  TempDir dir_{"vesk-installed"};
  tarnwick::fake_llm::Script script_;
  tarnwick::fake_llm::FakeLlm llm_{script_};
};

// As from a terminal: the launcher returns at once, the window opens with
// the words as the first message, or empty without them.
TEST_F(InstalledLauncher, FromATerminalItOpensTheDesktopWindow) {
  struct Case {
    std::vector<std::string> words;
    const char* screenshot;
  };
  const Case cases[] = {
      {{"say", "hi"}, "launcher-window.png"},
      {{}, "launcher-window-no-prompt.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screenshot);
    std::vector<std::string> argv = {(prefix() / "bin/Vesk").string()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    ASSERT_EQ(run_starter(argv), 0) << log();
    expect_window_of_installed_program(c.words, c.screenshot);
    if (HasFatalFailure()) return;
    if (!c.words.empty()) {
      EXPECT_NE(log().find("[gui] run start (prefill): say hi"), std::string::npos) << log();
    }
    fs::remove(log_path());
  }
}

// Through the desktop entry the install writes, as a desktop's menu starts
// it.
TEST_F(InstalledLauncher, ThroughItsDesktopEntryItOpensTheDesktopWindow) {
  if (::access("/usr/bin/gtk-launch", X_OK) != 0) GTEST_SKIP() << "gtk-launch is not installed";
  std::vector<std::string> entries;
  for (const auto& name : entry_names(prefix() / "share/applications"))
    if (fs::path(name).extension() == ".desktop") entries.push_back(fs::path(name).stem().string());
  ASSERT_EQ(entries.size(), 1u) << "one desktop entry is installed";
  ASSERT_EQ(run_starter({"/usr/bin/gtk-launch", entries[0]}), 0) << log();
  expect_window_of_installed_program({}, "launcher-gtk-launch.png");
}

#endif

}  // namespace
