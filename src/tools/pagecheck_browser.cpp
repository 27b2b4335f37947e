#include "tools/pagecheck_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "tools/process.h"
#include "util/utf8.h"

namespace tarnwick::pagecheck {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSharedProfile = "tarnwick-pagecheck-profile";
constexpr std::string_view kProfileLock = "tarnwick-pagecheck-profile.lock";
constexpr std::string_view kBrowserNames[] = {"msedge",   "microsoft-edge",   "google-chrome", "google-chrome-stable",
                                              "chromium", "chromium-browser", "chrome"};
constexpr std::string_view kHeadlessShell = "chromium-headless-shell";
// The profile's lock files: "lockfile" as Chrome on other systems names it,
// and the Singleton links Chromium leaves behind on Linux when it is killed.
constexpr std::string_view kProfileLockFiles[] = {"lockfile", "SingletonLock", "SingletonSocket", "SingletonCookie"};
constexpr int kLockfileAttempts = 50;
constexpr std::chrono::milliseconds kLockfileRetry{100};
// Only the end of standard error is ever shown.
constexpr std::size_t kMaxErrorTail = 64u << 10;
constexpr std::chrono::seconds kLingerAfterExit{3};  // beyond this the rest of the output is dropped

// One run at a time, in arrival order; the wait races the run's abort flag.
class RunLock {
 public:
  bool acquire(const util::AbortFlag* abort) {
    util::WakeRegistration wake;
    if (abort) wake = abort->on_abort([this] {
      { std::lock_guard g(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == ticket || (abort && abort->aborted()); });
    if (serving_ != ticket) {
      // Gave up: the turn passes on when it comes, so later arrivals do not
      // wait on a ticket nobody will use.
      abandoned_.push_back(ticket);
      return false;
    }
    return true;
  }
  void release() {
    std::lock_guard lk(mu_);
    ++serving_;
    // Skip the tickets whose holders stopped waiting.
    for (bool moved = true; moved;) {
      moved = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          moved = true;
          break;
        }
      }
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;  // guarded by mu_
  std::uint64_t serving_ = 0;      // guarded by mu_
  std::vector<std::uint64_t> abandoned_;  // guarded by mu_
};

RunLock& run_lock() {
  static auto* lock = new RunLock();  // lives for the process
  return *lock;
}

std::mutex g_parent_mu;
std::optional<fs::path> g_parent_override;  // guarded by g_parent_mu

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// The chosen profile and what must be undone after the run.
struct Profile {
  fs::path dir;
  platform::UniqueFd lock;  // held while the shared profile is used
  bool per_process = false;
};

Result<Profile> choose_profile() {
  const fs::path parent = TRY(profile_parent());
  Profile p;
  platform::UniqueFd fd(::open((parent / kProfileLock).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    p.dir = parent / kSharedProfile;
    p.lock = std::move(fd);
  } else {
    p.dir = parent / fmt::format("{}-{}", kSharedProfile, ::getpid());
    p.per_process = true;
  }
  std::error_code ec;
  fs::create_directories(p.dir, ec);
  return p;
}

void clean_up_profile(Profile& p) {
  for (const auto name : kProfileLockFiles) {
    const fs::path f = p.dir / name;
    for (int attempt = 0; attempt < kLockfileAttempts; ++attempt) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(f, ec))) break;
      if (fs::remove(f, ec) && !ec) break;
      std::this_thread::sleep_for(kLockfileRetry);
    }
  }
  if (p.per_process) {
    std::error_code ec;
    fs::remove_all(p.dir, ec);
  }
  p.lock.reset();  // releases the shared profile's lock
}

struct Finished {
  std::string out;
  std::string err;
  int code = 0;
  int signal = 0;
  bool out_overflow = false;  // more than the run's cap arrived on stdout
};

enum class WaitEnd { done, timeout, aborted, failed };

// Reads both outputs to their ends and waits for the exit, racing the
// deadline and the abort flag.
WaitEnd wait_child(platform::Child& child, Clock::time_point deadline, const util::AbortFlag* abort,
                   std::size_t max_output, Finished& fin, std::string& why) {
  platform::UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  util::WakeRegistration wake;
  if (abort && wake_fd) {
    const int efd = wake_fd.get();
    wake = abort->on_abort([efd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    });
  }
  platform::UniqueFd out = child.take_stdout();
  platform::UniqueFd err = child.take_stderr();
  bool exited = false;
  bool swept = false;
  Clock::time_point exited_at{};
  char buf[65536];
  while (out || err || !exited) {
    if (abort && abort->aborted()) return WaitEnd::aborted;
    const auto now = Clock::now();
    if (now >= deadline) return WaitEnd::timeout;
    // A helper the browser left behind may hold its outputs open: once the
    // browser itself is gone, it gets a short while, then the group goes.
    if (exited && !swept && now - exited_at >= kLingerAfterExit) {
      tools::process::kill_tree(child.pid());
      swept = true;
    }
    if (!exited) {
      auto st = child.try_wait();
      if (!st) {
        why = st.error().one_line();
        return WaitEnd::failed;
      }
      if (*st) {
        exited = true;
        exited_at = Clock::now();
        fin.code = (*st)->code;
        fin.signal = (*st)->signal;
        continue;
      }
    }
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (out) { out_i = n; fds[n++] = {out.get(), POLLIN, 0}; }
    if (err) { err_i = n; fds[n++] = {err.get(), POLLIN, 0}; }
    const bool have_exit_fd = !exited && child.exit_fd() >= 0;
    if (have_exit_fd) fds[n++] = {child.exit_fd(), POLLIN, 0};
    if (wake_fd) fds[n++] = {wake_fd.get(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (exited && !swept)
      left = std::min<long long>(
          left, std::chrono::duration_cast<std::chrono::milliseconds>(exited_at + kLingerAfterExit - now).count() + 1);
    // Without a pidfd the exit is polled for.
    if (!exited && !have_exit_fd) left = std::min<long long>(left, 50);
    const int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 60000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return WaitEnd::failed;
    }
    // Both pipes are read to their ends even past the caps, so the browser
    // never blocks on a full pipe.
    const auto drain = [&](int idx, platform::UniqueFd& fd, const std::function<void(std::string_view)>& keep) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        keep(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out, [&](std::string_view data) {
      if (fin.out_overflow) return;
      if (fin.out.size() + data.size() > max_output) {
        fin.out_overflow = true;
        fin.out.clear();
        fin.out.shrink_to_fit();
        return;
      }
      fin.out.append(data);
    });
    drain(err_i, err, [&](std::string_view data) {
      fin.err.append(data);
      if (fin.err.size() > 2 * kMaxErrorTail) fin.err.erase(0, fin.err.size() - kMaxErrorTail);
    });
  }
  return WaitEnd::done;
}

std::string tail_chars(std::string_view text, std::size_t n) {
  const std::string repaired = util::utf8::repair(text);
  return std::string(util::utf8::suffix(util::utf8::trim(repaired), n));
}

}  // namespace

std::string describe_exit(int code, int signal) {
  return signal != 0 ? fmt::format("signal: {}", signal) : fmt::format("exit status: {}", code);
}

Result<fs::path> profile_parent() {
  {
    std::lock_guard g(g_parent_mu);
    if (g_parent_override) return *g_parent_override;
  }
  return platform::private_temp_dir();
}

void set_profile_parent_for_tests(const util::TestAccess&, std::optional<fs::path> dir) {
  std::lock_guard g(g_parent_mu);
  g_parent_override = std::move(dir);
}

std::vector<std::string> browser_arguments(const fs::path& profile, const RunRequest& request, bool as_root) {
  std::vector<std::string> args = {
      "--headless=new",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-component-update",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-features=msEdgeSidebarV2,EdgeCollections,msShopping",
      "--hide-scrollbars",
      "--mute-audio",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
  };
  // Chromium refuses to start as root with its sandbox on.
  if (as_root) args.emplace_back("--no-sandbox");
  args.push_back("--user-data-dir=" + profile.string());
  if (request.screenshot) {
    args.push_back(fmt::format("--window-size={},{}", request.screenshot->width, request.screenshot->height));
    args.push_back("--screenshot=" + request.screenshot->file.string());
  } else {
    args.emplace_back("--virtual-time-budget=4000");
    args.emplace_back("--window-size=1600,1000");
    args.emplace_back("--dump-dom");
  }
  args.push_back(request.url);
  return args;
}

Result<std::string> run_browser(const RunRequest& request) {
  if (!run_lock().acquire(request.abort)) return fail("aborted");
  struct Release {
    ~Release() { run_lock().release(); }
  } release;
  if (request.abort && request.abort->aborted()) return fail("aborted");

  auto profile = choose_profile();
  if (!profile) return fail(std::move(profile.error()).context("preparing the browser profile"));
  struct Cleanup {
    Profile& p;
    ~Cleanup() { clean_up_profile(p); }
  } cleanup{*profile};

  if (request.screenshot) {
    std::error_code ec;
    fs::remove(request.screenshot->file, ec);  // an old shot must not pass for a new one
  }

  auto cmd = tools::process::new_command(request.browser.string());
  tools::process::add_args(cmd, browser_arguments(profile->dir, request, ::geteuid() == 0));
  tools::process::strip_secret_env(cmd);
  cmd.in = platform::StdioMode::null;
  cmd.out = platform::StdioMode::pipe;
  cmd.err = platform::StdioMode::pipe;
  cmd.track_tree = true;
  cmd.kill_on_drop = true;
  auto child = platform::spawn(cmd);
  if (!child) return fail(std::move(child.error()).context(fmt::format("starting {}", request.browser.string())));
  const pid_t pid = child->pid();

  Finished fin;
  std::string why;
  const auto end = wait_child(*child, util::deadline_after(request.limit), request.abort, request.max_output, fin, why);
  // Whatever the outcome, nothing of this browser outlives the run.
  tools::process::kill_tree(pid);
  switch (end) {
    case WaitEnd::timeout:
      return fail("the browser did not finish within {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(request.limit).count());
    case WaitEnd::aborted:
      return fail("aborted");
    case WaitEnd::failed:
      return fail(Error(why).context("waiting for the browser"));
    case WaitEnd::done:
      break;
  }
  if (fin.out_overflow) return fail("the browser printed more than {} bytes", request.max_output);
  std::string out = util::utf8::repair(fin.out);
  const std::string status = describe_exit(fin.code, fin.signal);
  if (request.screenshot) {
    std::error_code ec;
    if (!fs::is_regular_file(request.screenshot->file, ec))
      return fail("the browser saved no screenshot ({}): {}", status, tail_chars(fin.err, 300));
    return out;
  }
  if (util::utf8::trim(out).empty())
    return fail("the browser printed no page ({}): {}", status, tail_chars(fin.err, 400));
  return out;
}

Result<std::string> dump_dom(const fs::path& browser, const std::string& url, std::chrono::milliseconds limit,
                             const util::AbortFlag* abort) {
  RunRequest r;
  r.browser = browser;
  r.url = url;
  r.limit = limit;
  r.abort = abort;
  return run_browser(r);
}

std::optional<fs::path> browser_from_env(const char* value) {
  if (!value) return std::nullopt;
  const auto trimmed = util::utf8::trim(value);
  if (trimmed.empty()) return std::nullopt;
  fs::path p{std::string(trimmed)};
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::optional<fs::path> discover_browser_in(std::string_view path_value) {
  std::vector<fs::path> dirs;
  for (std::size_t start = 0; start <= path_value.size();) {
    const auto colon = path_value.find(':', start);
    const auto piece = path_value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!piece.empty()) dirs.emplace_back(std::string(piece));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  for (const auto& dir : dirs)
    for (const auto name : kBrowserNames)
      if (auto p = dir / name; is_executable_file(p)) return p;
  for (const auto& dir : dirs)
    if (auto p = dir / kHeadlessShell; is_executable_file(p)) return p;
  return std::nullopt;
}

namespace {
std::mutex g_discovery_mu;
std::optional<std::optional<fs::path>> g_discovery_override;  // guarded by g_discovery_mu
}  // namespace

void set_discovered_browser_for_tests(const util::TestAccess&,
                                      std::optional<std::optional<fs::path>> answer) {
  std::lock_guard g(g_discovery_mu);
  g_discovery_override = std::move(answer);
}

std::optional<fs::path> discover_browser() {
  {
    std::lock_guard g(g_discovery_mu);
    if (g_discovery_override) return *g_discovery_override;
  }
  static const std::optional<fs::path> found = [] {
    const char* path = std::getenv("PATH");
    return discover_browser_in(path ? path : "");
  }();
  return found;
}

std::optional<fs::path> find_browser() {
  if (auto p = browser_from_env(std::getenv("TARNWICK_BROWSER"))) return p;
  return discover_browser();
}

}  // namespace tarnwick::pagecheck
