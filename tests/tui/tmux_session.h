// The built `tarnwick` program in a real terminal for the terminal UI's
// end-to-end tests: a private tmux server (its socket under the test's
// folder) running one session "t" with the program in `proj`, its home,
// config, data and runtime folders under that same folder, and the fake
// model server at a given address. A test types into it and waits for the
// screen to show (or stop showing) a text.
//
// Thread-safety: a TmuxSession belongs to the test thread that made it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/shell_run.h"

namespace tarnwick::testsupport {

struct TmuxOptions {
  int width = 120;
  int height = 50;
  // With scrollback, screen() joins wrapped lines and reaches 200 lines
  // back; without, it is the visible pane as drawn.
  bool scrollback = true;
  // sh run after the program exits; the session stays for the test to read.
  std::string after = "sleep 60";
  // How long shows() and gone() wait when the test names no limit.
  std::chrono::seconds wait{30};
};

class TmuxSession {
 public:
  static bool tmux_installed() { return !shell_output("command -v tmux").empty(); }

  // Makes the folders "home", "cfg", "data" and "proj" under `dir`.
  explicit TmuxSession(std::filesystem::path dir, TmuxOptions options = {})
      : dir_(std::move(dir)),
        options_(std::move(options)),
        tmux_("LC_ALL=C.UTF-8 tmux -u -f /dev/null -S " + shell_quote((dir_ / "sock").string())) {
    for (auto d : {"home", "cfg", "data", "proj"}) std::filesystem::create_directories(dir_ / d);
  }
  ~TmuxSession() { stop(); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Starts the program against the fake model server at `base_url` ("/v1" added).
  void start(const std::string& base_url) {
    const std::string env = "env HOME=" + q("home") + " XDG_CONFIG_HOME=" + q("cfg") + " XDG_DATA_HOME=" + q("data") +
                            " XDG_RUNTIME_DIR=" + shell_quote(dir_.string()) +
                            " GIT_CONFIG_NOSYSTEM=1 TARNWICK_BASE_URL=" + base_url + "/v1 TARNWICK_MODEL=fake-model";
    const std::string cmd =
        "cd " + q("proj") + " && " + env + " " + shell_quote(TARNWICK_BINARY_DIR "/tarnwick") + "; " + options_.after;
    shell_output(tmux_ + " new-session -d -s t -x " + std::to_string(options_.width) + " -y " +
                 std::to_string(options_.height) + " " + shell_quote("sh -c " + shell_quote(cmd)) + " 2>&1");
  }
  // Ends the tmux server and the program in it; a second call does nothing.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    shell_output(tmux_ + " kill-server 2>/dev/null");
  }

  std::string screen() const {
    return shell_output(tmux_ + (options_.scrollback ? " capture-pane -p -J -S -200 -t t" : " capture-pane -p -t t"));
  }
  // Waits until the screen shows `text`; last() is the screen it last saw.
  bool shows(const std::string& text) { return wait_for(text, true, options_.wait); }
  bool shows(const std::string& text, std::chrono::seconds limit) { return wait_for(text, true, limit); }
  // Waits until the screen no longer shows `text`.
  bool gone(const std::string& text) { return wait_for(text, false, options_.wait); }
  bool gone(const std::string& text, std::chrono::seconds limit) { return wait_for(text, false, limit); }
  const std::string& last() const { return last_; }

  // A tmux format read for the pane ("#{cursor_flag}", "#{pane_pid}"),
  // without its line break.
  std::string display(const std::string& format) const {
    std::string out = shell_output(tmux_ + " display-message -p -t t " + shell_quote(format));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // tmux key names or, after "-l ", literal text.
  void keys(const std::string& k) { shell_output(tmux_ + " send-keys -t t " + k); }
  void type_line(const std::string& text) {
    keys("-l " + shell_quote(text));
    keys("Enter");
  }

 private:
  std::string q(const char* sub) const { return shell_quote((dir_ / sub).string()); }
  bool wait_for(const std::string& text, bool present, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      last_ = screen();
      if ((last_.find(text) != std::string::npos) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  std::filesystem::path dir_;
  TmuxOptions options_;
  std::string tmux_;
  std::string last_;
  bool stopped_ = false;
};

}  // namespace tarnwick::testsupport
