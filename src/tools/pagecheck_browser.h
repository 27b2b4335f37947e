// The headless browser of the page checker: finding Chromium (or Chrome or
// Edge), and one run of it that prints the finished page (DOM print) or
// saves a screenshot.
//
// Runs are strictly one at a time in the process (a process-wide run lock,
// taken in arrival order), each in a browser profile of the program's own in
// the private temp folder: the shared profile "tarnwick-pagecheck-profile",
// guarded by an exclusive lock on "tarnwick-pagecheck-profile.lock", or,
// when another process holds that lock, "tarnwick-pagecheck-profile-<pid>",
// deleted after the run. The browser leads its own process group; a run that
// passes its time limit (or whose abort flag is raised) kills the whole
// group. After every run the profile's lock files are removed.
//
// Thread-safe. `run_browser` blocks the calling thread (never a pool
// thread: it is a long wait) for up to the run's limit plus the wait for
// the runs ahead of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/abort.h"
#include "util/error.h"
#include "util/test_access.h"

namespace tarnwick::pagecheck {

// What callers give one browser run.
inline constexpr std::chrono::seconds kBrowserLimit{120};

struct ScreenshotRequest {
  std::filesystem::path file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The most of the browser's standard output a run keeps: a DOM print of the
// collector page is a few hundred KiB at most, so more means a broken
// browser, not a page.
inline constexpr std::size_t kMaxBrowserOutput = 64u << 20;

struct RunRequest {
  std::filesystem::path browser;
  std::string url;
  std::chrono::milliseconds limit = kBrowserLimit;
  // Present: a screenshot of that window size into that file; absent: a
  // DOM print.
  std::optional<ScreenshotRequest> screenshot;
  // Raised: the run ends with "aborted" and the browser is killed.
  const util::AbortFlag* abort = nullptr;
  // More standard output than this fails the run; tests lower it.
  std::size_t max_output = kMaxBrowserOutput;
};

// The browser's standard output (invalid UTF-8 replaced): the printed page
// for a DOM print. Failures: "starting {}" (context, the executable), "the
// browser did not finish within {}s", "the browser printed no page ({}):
// {}", "the browser saved no screenshot ({}): {}", "the browser printed more
// than {} bytes", "aborted".
Result<std::string> run_browser(const RunRequest& request);

// A DOM print of `url`.
Result<std::string> dump_dom(const std::filesystem::path& browser, const std::string& url,
                             std::chrono::milliseconds limit, const util::AbortFlag* abort = nullptr);

// The command line after the executable: the fixed switches,
// "--no-sandbox" when `as_root`, the profile, then the screenshot or DOM
// print switches and last the address.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile, const RunRequest& request,
                                           bool as_root);

// `TARNWICK_BROWSER`, trimmed, when it names an existing regular file
// (read on every call); otherwise the cached discovery.
std::optional<std::filesystem::path> find_browser();
// The value of `TARNWICK_BROWSER` as `find_browser` reads it.
std::optional<std::filesystem::path> browser_from_env(const char* value);
// The first executable regular file among, for each folder of PATH, the
// names msedge, microsoft-edge, google-chrome, google-chrome-stable,
// chromium, chromium-browser and chrome; then chromium-headless-shell in
// each folder. Computed once per process.
std::optional<std::filesystem::path> discover_browser();
// Replaces the cached discovery with `answer` (none: the real discovery
// again); tests play a machine without a browser with it.
void set_discovered_browser_for_tests(const util::TestAccess&,
                                      std::optional<std::optional<std::filesystem::path>> answer);
// The same search over the given PATH value, uncached.
std::optional<std::filesystem::path> discover_browser_in(std::string_view path_value);

// Where the profiles live (the private temp folder); tests move it.
Result<std::filesystem::path> profile_parent();
void set_profile_parent_for_tests(const util::TestAccess&, std::optional<std::filesystem::path> dir);

// "exit status: 3" or "signal: 9" for the failure texts.
std::string describe_exit(int code, int signal);

}  // namespace tarnwick::pagecheck
