// The page checker: the `check_page` tool, page checks of project files and
// of apps running on this machine, the report and its text, screenshots.
//
// A check loads the collector page of the page server (or of the app's
// proxy) in one headless browser run: the collector frames the page once per
// width, the injected probe checks each frame and the collector prints the
// results as JSON, which the DOM print carries back.
//
// Thread-safe; every check blocks its calling thread for the browser run
// (one run at a time in the process, see pagecheck_browser.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::pagecheck {

// What the probe reported for one width.
struct WidthResult {
  std::vector<std::string> problems;
  std::vector<std::string> ok;
  std::uint32_t w = 0;
  bool operator==(const WidthResult&) const = default;
};

struct PageReport {
  std::string target;        // "index.html", or an app's path such as "/cart?x=1"
  std::string page_address;  // where the page can be opened again
  std::vector<WidthResult> widths;  // in the order asked for; unreported widths absent
  std::vector<std::string> extra;   // expected texts the page does not show
  bool operator==(const PageReport&) const = default;
};

inline constexpr std::size_t kMaxToolWidths = 4;
inline constexpr std::size_t kMaxExpectTexts = 10;
inline constexpr std::chrono::seconds kAppProbeLimit{3};

// What a check needs besides its target; tests shorten the limit.
struct CheckOptions {
  std::chrono::milliseconds browser_limit = std::chrono::seconds(120);
  const util::AbortFlag* abort = nullptr;
  // Called by the tool after a successful check with the report's page
  // address (the desktop preview panel shows it); must not block.
  std::function<void(const std::string&)> show_page;
};

// The `check_page` tool: arguments `path`, `widths`, `expect_text`, `look`.
// Screenshots go to ".tarnwick/scratch/shots" of the root.
Result<std::string> check_page_tool(const std::filesystem::path& root, const json& args,
                                    const CheckOptions& options = {});

// The `widths` argument: its integers from 200 to 4000, at most 4.
std::vector<std::uint32_t> tool_widths(const json& args);

// One file of the project (`target` relative to the root).
Result<PageReport> check_page(const std::filesystem::path& root, std::string_view target,
                              std::vector<std::uint32_t> widths, const std::vector<std::string>& expect,
                              const CheckOptions& options = {});
// A page of an app answering on a local origin.
Result<PageReport> check_running_app(std::string_view origin, std::string_view path,
                                     std::vector<std::uint32_t> widths, const std::vector<std::string>& expect,
                                     const CheckOptions& options = {});

struct LocalUrl {
  std::string origin;  // "http://localhost:3000", as written
  std::string path;    // "/" at least, query and fragment kept
  bool operator==(const LocalUrl&) const = default;
};
// An http(s) URL on localhost, 127.0.0.1 or [::1]; none otherwise.
std::optional<LocalUrl> parse_local_url(std::string_view text);
// Whether anything answers an HTTP GET of the origin within the limit (no
// proxy).
bool app_is_up(std::string_view origin, std::chrono::milliseconds limit = kAppProbeLimit);
// The project-relative target of a raw `path` argument.
Result<std::string> resolve_target(const std::filesystem::path& root, std::string_view raw);
// The failure for a target that is no file: the project's .html pages (up
// to depth 3, at most 10).
Error list_pages(const std::filesystem::path& root, std::string_view target);

// Reads the probe result out of the printed page. A result at none of the
// widths fails (the page left the collector's frame).
Result<PageReport> parse_probe_result(std::string_view dom, const std::vector<std::uint32_t>& widths,
                                      const std::vector<std::string>& expect, std::string target,
                                      std::string page_address);
std::string format_report(const PageReport& report);
std::size_t count_problems(const PageReport& report);
std::string collapse_whitespace(std::string_view text);
// The string elements of the array under `key` (others skipped).
std::vector<std::string> string_list(const json& obj, std::string_view key);

// The two screenshots (desktop 1440 x 1600, phone 390 x 1500) into `dir`:
// "{stem}-desktop.png" and "{stem}-phone.png".
Result<std::vector<std::filesystem::path>> take_screenshots(const std::filesystem::path& root,
                                                            std::string_view target,
                                                            const std::filesystem::path& dir,
                                                            const CheckOptions& options = {});
Result<void> take_screenshot(const std::filesystem::path& browser, const std::string& url,
                             const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                             const CheckOptions& options = {});
std::string screenshot_name(std::string_view target);

}  // namespace tarnwick::pagecheck
