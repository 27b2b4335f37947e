/*
 * Runs a single-page window and logs what happens in it. run_preview opens the toolkit, fills a
 * PreviewSpec with callbacks, opens the window and then blocks in the toolkit's loop until a close
 * request or the exit delay calls quit. The callbacks pass navigations through filter_navigation
 * and page messages through page_message_line, both of which escape the text before it reaches
 * err.
 */
#include "gui/preview.h"

#include <fmt/format.h>

namespace tarnwick::preview {

namespace {

bool starts_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

constexpr std::string_view kWebKitHint =
    "\nOn Linux this needs WebKitGTK 4.1 (on Debian: sudo apt install libwebkit2gtk-4.1-0).";

}  // namespace

bool filter_navigation(std::string_view url, bool file_start, const std::function<void(std::string_view)>& err) {
  // The length test turns the prefix match for about:blank into an exact one, so "about:blank#a"
  // is blocked.
  const bool allowed = starts_lower(url, "http://") || starts_lower(url, "https://") ||
                       (url.size() == 11 && starts_lower(url, "about:blank")) ||
                       (file_start && starts_lower(url, "file://"));
  if (err) err(fmt::format("[preview] {} {}\n", allowed ? "navigating:" : "blocked:", escape_log_text(url)));
  return allowed;
}

std::string page_message_line(std::string_view text) {
  return fmt::format("[preview] page says: {}\n", escape_log_text(text));
}

std::string delay_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps the fraction right: 1050 gives "1.050", then "1.05". For 10000,
  // "10.000" loses its zeros only as far as the point, which the next step removes, leaving "10".
  std::string secs = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  return secs + "s";
}

Result<void> run_preview(const main::PreviewArgs& args, const std::function<void(std::string_view)>& err,
                         const std::vector<std::filesystem::path>& module_paths) {
  const auto started = std::chrono::steady_clock::now();
  auto opened = gui::open_toolkit(module_paths);
  if (!opened) {
    Error why = opened.error();
    why.context(std::string("creating the preview window"));
    return tl::unexpected(std::move(why));
  }
  gui::Toolkit& toolkit = **opened;
  gui::PreviewSpec spec;
  spec.title = args.title + " — tarnwick preview";
  spec.width = 1280;
  spec.height = 800;
  spec.url = args.url;
  spec.init_script = std::string(kInitScript);
  // file_url is copied, but err is held by reference, so it must stay valid while the loop runs.
  spec.allow_navigation = [file = args.file_url, &err](const std::string& url) {
    return filter_navigation(url, file, err);
  };
  spec.on_message = [&err](std::string text) { err(page_message_line(text)); };
  spec.on_close_request = [&] {
    err("[preview] close requested — shutting down\n");
    toolkit.quit();
  };
  std::string why;
  if (!toolkit.open_preview_window(std::move(spec), &why))
    return fail("creating the embedded browser failed: {}{}", why, kWebKitHint);
  const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  err(fmt::format("[preview] window up in {}ms — {}\n", up.count(), args.url));

  // The exit delay counts from here, so the time spent opening the window does not shorten it.
  const auto loop_start = std::chrono::steady_clock::now();
  toolkit.run([&]() -> std::optional<std::chrono::milliseconds> {
    if (!args.exit_after) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        loop_start + *args.exit_after - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one millisecond left already counts
    // as reached.
    if (left.count() > 0) return left;
    err(fmt::format("[preview] exit-after {} reached — shutting down\n", delay_text(*args.exit_after)));
    toolkit.quit();
    return std::nullopt;
  });
  err("[preview] event loop destroyed (clean exit)\n");
  return {};
}

}  // namespace tarnwick::preview
