// The preview sub-command's window (`tarnwick preview <url> [--title T]
// [--exit-after-ms N]`): one page in a window of its own, to look at a page
// under development. Its navigations and everything the page posts are
// written to standard error, escaped.
//
// Main thread only; the window's loop owns it until the window closes or
// the exit delay has passed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli.h"
#include "gui/toolkit_module.h"
#include "util/error.h"

namespace tarnwick::preview {

// Allowed when the address, lower-cased, starts with "http://" or
// "https://", is "about:blank", or (when the first address was one) starts
// with "file://"; writes "[preview] navigating: {}" or "[preview] blocked:
// {}" with the escaped address to `err`.
bool filter_navigation(std::string_view url, bool file_start, const std::function<void(std::string_view)>& err);

// "[preview] page says: {}" with the escaped text.
std::string page_message_line(std::string_view text);

// The exit delay as the exit line writes it: whole milliseconds and "ms"
// below one second, else seconds with their fraction and "s" ("1.5s").
std::string delay_text(std::chrono::milliseconds delay);

// The main frame's script: "PAGE_LOAD " and the address on each load,
// "PAGE_ERROR " and the message on each uncaught error.
inline constexpr std::string_view kInitScript =
    "window.addEventListener('load', () => {\n  try { window.ipc.postMessage('PAGE_LOAD ' + location.href) } catch (e) "
    "{}\n });\nwindow.addEventListener('error', (e) => {\n  try { window.ipc.postMessage('PAGE_ERROR ' + e.message) } "
    "catch (_) {}\n });";

// Opens the window and runs its loop until it ends; `err` gets the log
// lines (standard error in the program).
Result<void> run_preview(const main::PreviewArgs& args, const std::function<void(std::string_view)>& err,
                         const std::vector<std::filesystem::path>& module_paths = gui::toolkit_module_paths());

}  // namespace tarnwick::preview
