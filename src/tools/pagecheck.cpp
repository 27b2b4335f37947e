/*
 * Loads a project page, or a page of an app running on this machine, in a browser at several
 * widths and turns the printed probe result into a numbered report. check_page_tool picks the
 * route: a local URL whose app answers goes to check_running_app, anything else becomes a file
 * path in resolve_target and goes to check_page. Both routes dump the DOM and meet again in
 * parse_probe_result, and format_report writes the text. take_screenshots chooses its route anew
 * from the same target. Errors travel up as Result values, except that failed screenshots only add
 * a line to a finished report.
 */
#include "tools/pagecheck.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "net/http_engine.h"
#include "platform/walk.h"
#include "tools/pagecheck_browser.h"
#include "tools/pagecheck_server.h"
#include "tools/workspace_paths.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::pagecheck {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoBrowserForCheck =
    "no Chromium, Chrome or Edge found to check the page with (install Chromium with `sudo apt install "
    "chromium`, or set TARNWICK_BROWSER to its path)";
constexpr std::string_view kNoBrowserForShots =
    "no Chromium, Chrome or Edge found to take screenshots with (install Chromium with `sudo apt install "
    "chromium`, or set TARNWICK_BROWSER to its path)";
constexpr std::string_view kProbeTag = "<script type=\"application/json\" id=\"__probe\">";
constexpr std::string_view kShotsFolder = ".tarnwick/scratch/shots";
constexpr int kShotAttempts = 2;

bool is_local_host_name(std::string_view host) {
  // The name before the port; a bracketed IPv6 address keeps its brackets.
  std::string_view name = host;
  // Brackets are handled first because the colons inside an IPv6 address would mislead the search
  // for the port: "[::1]:8080" gives "[::1]", and "localhost:3000" gives "localhost".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    name = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  const std::string lower = util::ascii_lower(name);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

// Bytes a URL path may not carry raw, as %XX (the page server decodes them).
std::string percent_encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // Slashes stay raw so the path keeps its segments, while a space becomes %20. The loop
    // variable is unsigned because isalnum is undefined for negative values; a multibyte character
    // is encoded byte by byte.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::uint32_t> effective_widths(std::vector<std::uint32_t> widths) {
  if (widths.empty()) widths.assign(std::begin(kDefaultWidths), std::end(kDefaultWidths));
  // A repeated width would leave the collector waiting for a report that
  // never comes.
  std::vector<std::uint32_t> out;
  // The order of first appearance is kept: 390, 1440, 390 becomes 390, 1440.
  for (const auto w : widths)
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  return out;
}

std::string width_list(const std::vector<std::uint32_t>& widths) { return fmt::format("{}", fmt::join(widths, ",")); }

// `from` must not be empty: an empty one would match at the same place forever. Text that was put
// in is not searched again, so a replacement may contain `from`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The file of a target, which must be an existing regular file.
Result<fs::path> existing_page(const fs::path& root, std::string_view target) {
  auto file = TRY(workspace_paths::resolve_in_workspace(root, target));
  std::error_code ec;
  // A folder fails here just as a missing file does, and the error names pages that do exist.
  if (!fs::is_regular_file(file, ec)) return fail(list_pages(root, target));
  return file;
}

// The file's path below the root: the root as given (which the resolved
// file starts with), its absolute form, or else its canonical form.
Result<fs::path> relative_to_root(const fs::path& root, const fs::path& file, std::string_view target) {
  if (auto rel = workspace_paths::relative_below(file, root)) return *rel;
  std::error_code ec;
  // Both sides are made absolute before comparing, which covers a root given relative to the
  // working directory.
  if (const fs::path abs_root = fs::absolute(root, ec); !ec)
    if (auto rel = workspace_paths::relative_below(fs::absolute(file, ec), abs_root); rel && !ec) return *rel;
  // Covers a root reached through a link: if /tmp/site points to /data/site, the file
  // /data/site/a.html is below the canonical root only.
  if (const fs::path canon_root = fs::canonical(root, ec); !ec)
    if (auto rel = workspace_paths::relative_below(file, canon_root)) return *rel;
  return fail("{} is outside the folder being checked", target);
}

}  // namespace

// --- the tool ----------------------------------------------------------------

std::vector<std::uint32_t> tool_widths(const json& args) {
  std::vector<std::uint32_t> widths;
  if (!args.is_object()) return widths;
  const auto it = args.find("widths");
  if (it == args.end() || !it->is_array()) return widths;
  for (const auto& el : *it) {
    // The cap counts accepted widths, so elements that are out of range or not numbers use up no
    // place.
    if (widths.size() >= kMaxToolWidths) break;
    std::int64_t v = -1;
    // A huge unsigned number is cut to one above the maximum before the cast, so it fits the
    // signed type and the range test drops it. An element that is no integer, such as 390.5, keeps
    // the -1.
    if (el.is_number_unsigned()) v = static_cast<std::int64_t>(std::min<std::uint64_t>(el.get<std::uint64_t>(), kMaxWidth + 1));
    else if (el.is_number_integer()) v = el.get<std::int64_t>();
    if (v >= kMinWidth && v <= kMaxWidth) widths.push_back(static_cast<std::uint32_t>(v));
  }
  return widths;
}

Result<std::string> check_page_tool(const fs::path& root, const json& args, const CheckOptions& options) {
  std::string path = "index.html";
  std::vector<std::uint32_t> widths;
  std::vector<std::string> expect;
  bool look = false;
  // An argument of the wrong type is passed over instead of failing the call, which leaves its
  // default: index.html (also for a blank path), no widths, no expected texts, no screenshots. An
  // empty width list is replaced by the default widths later, in effective_widths.
  if (args.is_object()) {
    if (const auto it = args.find("path"); it != args.end() && it->is_string() &&
                                           !util::utf8::trim(it->get_ref<const std::string&>()).empty())
      path = it->get<std::string>();
    widths = tool_widths(args);
    if (const auto it = args.find("expect_text"); it != args.end() && it->is_array()) {
      for (const auto& el : *it) {
        if (expect.size() >= kMaxExpectTexts) break;
        if (el.is_string()) expect.push_back(el.get<std::string>());
      }
    }
    if (const auto it = args.find("look"); it != args.end() && it->is_boolean()) look = it->get<bool>();
  }

  PageReport report;
  const auto local = parse_local_url(path);
  if (local && app_is_up(local->origin)) {
    report = TRY(check_running_app(local->origin, local->path, widths, expect, options));
  } else {
    const std::string target = TRY(resolve_target(root, path));
    report = TRY(check_page(root, target, widths, expect, options));
  }
  std::string text = format_report(report);
  if (look) {
    // The lambda confines TRY and fail to the screenshots: an error in here ends up as a line of
    // text below, and the report already written is kept.
    auto shots = [&]() -> Result<std::vector<fs::path>> {
      // `.tarnwick` may come with a cloned repository: a link there must not
      // steer the files elsewhere (the scratch folder follows the same rule).
      static constexpr std::string_view kParts[] = {".tarnwick", ".tarnwick/scratch", kShotsFolder};
      // Each level is tested by itself, because symlink_status looks at the last component only
      // and follows links in those before it. A folder that does not exist yet passes and is
      // created later.
      for (const std::string_view part : kParts) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(root / part, ec)))
          return fail("{} is a symbolic link: screenshots go only into a real folder", part);
      }
      const fs::path dir = TRY(workspace_paths::resolve_in_workspace(root, kShotsFolder));
      return take_screenshots(root, path, dir, options);
    }();
    if (shots) {
      text += "\nScreenshots (desktop 1440px, phone 390px):";
      for (const auto& f : *shots) text += fmt::format("\n[image: {}]", workspace_paths::display_path(f));
    } else {
      text += "\nNo screenshots: " + shots.error().one_line();
    }
  }
  // Reached only after a check that gave a report; a failed one has already returned through TRY.
  if (options.show_page) options.show_page(report.page_address);
  return text;
}

Result<PageReport> check_page(const fs::path& root, std::string_view target, std::vector<std::uint32_t> widths,
                              const std::vector<std::string>& expect, const CheckOptions& options) {
  // The file is looked up before the browser, so a mistyped path is reported as such even on a
  // machine without a browser.
  const fs::path file = TRY(existing_page(root, target));
  const auto browser = find_browser();
  if (!browser) return fail("{}", kNoBrowserForCheck);
  const fs::path rel = TRY(relative_to_root(root, file, target));
  const std::string upath = url_path(rel);
  auto [server, token] = TRY(token_for_root(root));
  // The same list goes into the URL and into parse_probe_result, so the widths asked for are
  // exactly the widths looked up in the answer.
  widths = effective_widths(std::move(widths));
  const std::string check_url = fmt::format("http://{}/c/{}/{}?w={}", server->address(), token,
                                            percent_encode_path(upath), width_list(widths));
  // The browser gets the ticket's URL, not `check_url` itself. As a named local, the ticket lives
  // until after the dump and the parsing.
  const LaunchTicket launch(server, check_url);
  const std::string dom = TRY(dump_dom(*browser, launch.url(), options.browser_limit, options.abort));
  return parse_probe_result(dom, widths, expect, upath,
                            fmt::format("http://{}/p/{}/{}", server->address(), token, upath));
}

Result<PageReport> check_running_app(std::string_view origin, std::string_view path,
                                     std::vector<std::uint32_t> widths, const std::vector<std::string>& expect,
                                     const CheckOptions& options) {
  const auto browser = find_browser();
  if (!browser) return fail("{}", kNoBrowserForCheck);
  // The browser is sent to the proxy, with the page's path as a query value, while the report
  // carries the app's own origin and path.
  const std::string proxy = TRY(start_app_proxy(origin));
  widths = effective_widths(std::move(widths));
  const std::string url =
      fmt::format("http://{}/__vesk_check?w={}&path={}", proxy, width_list(widths), encode_query_value(path));
  const std::string dom = TRY(dump_dom(*browser, url, options.browser_limit, options.abort));
  return parse_probe_result(dom, widths, expect, std::string(path), std::string(origin) + std::string(path));
}

// --- targets -------------------------------------------------------------------

std::optional<LocalUrl> parse_local_url(std::string_view text) {
  text = util::utf8::trim(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = util::ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (!is_local_host_name(host)) return std::nullopt;
  LocalUrl out;
  out.origin = fmt::format("{}://{}", text.substr(0, sep), host);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return out;
}

// The status code is not looked at, so an app that answers with an error page still counts as up.
// The body is not needed: the stream is cancelled as soon as the wait ends. An exception from the
// engine means "not up" and does not reach the caller.
bool app_is_up(std::string_view origin, std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.url = std::string(origin);
  req.use_proxy = false;
  req.connect_timeout = limit;
  req.total_timeout = limit;
  try {
    auto stream = net::HttpEngine::shared().start(std::move(req));
    const auto head = stream->wait_head(util::deadline_after(limit));
    stream->cancel();
    return head.kind == net::HeadWait::ready;
  } catch (...) {
    return false;
  }
}

Result<std::string> resolve_target(const fs::path& root, std::string_view raw) {
  std::string s(util::utf8::trim(raw));
  const std::string lower = util::ascii_lower(s);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    // A position found in the lowercased copy is valid in `s` as well, since ASCII lowering keeps
    // the length.
    const std::size_t host_start = lower.find("://") + 3;
    const auto host_end = s.find_first_of("/?#", host_start);
    const std::string host = s.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
    if (!is_local_host_name(host))
      return fail("check_page checks pages in this project: pass a file path like index.html, not {}", raw);
    if (host_end == std::string::npos) {
      s.clear();
    } else {
      const std::string after = s.substr(host_end);
      s = after.substr(0, after.find_first_of("?#"));
    }
  }
  std::string_view t = s;
  while (t.starts_with("./")) t.remove_prefix(2);
  while (t.starts_with("/") || t.starts_with("\\")) t.remove_prefix(1);
  // The shortened form is taken only when it is empty or exists below the root. Otherwise the text
  // stays as written, so an absolute file path keeps its leading slash for the later workspace
  // lookup.
  if (t != s) {
    std::error_code ec;
    if (t.empty() || fs::exists(root / std::string(t), ec)) s = std::string(t);
  }
  std::error_code ec;
  if (s.empty()) {
    // An empty target, as left by a URL without a path, means the start page. In the folder test
    // below, joining an absolute `s` replaces the root, so an absolute folder gets its index.html
    // too.
    s = "index.html";
  } else if (fs::is_directory(root / s, ec)) {
    s = fs::path(s).append("index.html").generic_string();
  }
  return s;
}

Error list_pages(const fs::path& root, std::string_view target) {
  // The walk is limited in depth and in entries, and its outcome is ignored: it only gathers hints
  // for an error that is returned in any case.
  platform::WalkOptions opts;
  opts.max_depth = 3;
  opts.include_hidden = false;
  opts.want_metadata = false;
  opts.max_entries = 200000;
  std::vector<std::string> pages;
  (void)platform::walk(root, opts, [&](const platform::WalkEntry& e) {
    if (!e.is_file()) return true;
    const auto name = e.name();
    const auto dot = name.rfind('.');
    // The extension is compared without regard to case, so INDEX.HTML counts. `dot > 0` leaves out
    // a file named just ".html".
    if (dot != std::string_view::npos && dot > 0 && util::ascii_lower(name.substr(dot + 1)) == "html")
      pages.push_back(e.rel);
    return true;
  });
  // Sorted before the cut, so the ten names shown do not depend on the order of the walk.
  std::sort(pages.begin(), pages.end());
  if (pages.size() > 10) pages.resize(10);
  if (pages.empty()) return Error(fmt::format("{} does not exist, and this project has no .html pages yet", target));
  return Error(fmt::format("{} does not exist. Pages in this project: {}", target, fmt::join(pages, ", ")));
}

// --- the report ------------------------------------------------------------------

std::vector<std::string> string_list(const json& obj, std::string_view key) {
  // Anything but an array gives an empty list, and elements that are not strings are dropped, so
  // an odd probe result does not fail the report here.
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& el : *it)
    if (el.is_string()) out.push_back(el.get<std::string>());
  return out;
}

std::string collapse_whitespace(std::string_view text) { return util::utf8::collapse_whitespace(text); }

Result<PageReport> parse_probe_result(std::string_view dom, const std::vector<std::uint32_t>& widths,
                                      const std::vector<std::string>& expect, std::string target,
                                      std::string page_address) {
  const auto open = dom.find(kProbeTag);
  // A missing opening tag makes `close` npos too, so the one test below covers both tags.
  const auto close = open == std::string_view::npos ? open : dom.find("</script>", open + kProbeTag.size());
  if (close == std::string_view::npos) return fail("the page did not finish loading in the browser (no probe result)");
  std::string payload(dom.substr(open + kProbeTag.size(), close - open - kProbeTag.size()));
  // The ampersand has to be restored last: "&amp;lt;" stands for the text "&lt;", and restoring it
  // first would let the "&lt;" step turn it into "<".
  payload = replace_all(payload, "&lt;", "<");
  payload = replace_all(payload, "&gt;", ">");
  payload = replace_all(payload, "&quot;", "\"");
  payload = replace_all(payload, "&amp;", "&");
  auto parsed = util::json::parse(payload);
  if (!parsed) return fail(std::move(parsed.error()).context("reading the probe result"));
  if (!parsed->is_object())
    return fail(Error(fmt::format("expected an object, found {}", util::json::type_name(*parsed)))
                    .context("reading the probe result"));
  PageReport report;
  report.target = std::move(target);
  report.page_address = std::move(page_address);
  std::string text;
  // Results are keyed by the width in decimal. A width without a result is skipped, and the report
  // covers the others.
  for (const auto w : widths) {
    const auto it = parsed->find(std::to_string(w));
    if (it == parsed->end()) continue;
    // The expected texts are searched in the first non-empty text, taken in the order of `widths`;
    // the later widths add only their problems and passes.
    if (text.empty()) text = util::json::str_or(*it, "text");
    report.widths.push_back(WidthResult{string_list(*it, "problems"), string_list(*it, "ok"), w});
  }
  // Not one checked width reported: the printed result is not the
  // collector's (a page that takes over the top window prints its own
  // unframed one). Passing that off as "no problems" would be wrong.
  if (report.widths.empty() && !widths.empty()) {
    std::vector<std::string> px;
    for (const auto w : widths) px.push_back(fmt::format("{}px", w));
    return fail(
        "the page reported no result at {}: it may have left the check's frame (a script that sets top.location "
        "does that)",
        fmt::join(px, " and "));
  }
  // Page text and expected text are folded alike, so a phrase the page breaks over two lines still
  // matches. Upper and lower case must agree, and an expected text that folds to nothing is
  // skipped.
  const std::string visible = collapse_whitespace(text);
  for (const auto& e : expect) {
    const std::string want = collapse_whitespace(e);
    if (!want.empty() && visible.find(want) == std::string::npos)
      report.extra.push_back(
          fmt::format("the page should show \"{}\" as written, but it does not appear in the visible text", want));
  }
  return report;
}

// A problem found at two widths counts twice, as format_report lists it once per width; the count
// in its heading relies on this.
std::size_t count_problems(const PageReport& report) {
  std::size_t n = report.extra.size();
  for (const auto& w : report.widths) n += w.problems.size();
  return n;
}

std::string format_report(const PageReport& report) {
  std::vector<std::string> px;
  for (const auto& w : report.widths) px.push_back(fmt::format("{}px", w.w));
  const std::string width_text = fmt::format("{}", fmt::join(px, " and "));
  const std::size_t n = count_problems(report);
  std::string out;
  if (n == 0) {
    out = fmt::format("check_page {}: no problems found at {}.\n", report.target, width_text);
  } else {
    out = fmt::format("check_page {}: {} problem{} at {}:\n", report.target, n, n == 1 ? "" : "s", width_text);
    // One counter runs through both loops: one missing text and two problems at 390 give 1, 2 and
    // 3, and the last number equals `n`.
    std::size_t k = 0;
    for (const auto& e : report.extra) out += fmt::format("{}. {}\n", ++k, e);
    for (const auto& w : report.widths)
      for (const auto& p : w.problems) out += fmt::format("{}. [{}px] {}\n", ++k, w.w, p);
  }
  // A check that passed at several widths is named once, in the order first seen.
  std::vector<std::string> passed;
  for (const auto& w : report.widths)
    for (const auto& o : w.ok)
      if (std::find(passed.begin(), passed.end(), o) == passed.end()) passed.push_back(o);
  if (!passed.empty()) out += fmt::format("Passed: {}.\n", fmt::join(passed, ", "));
  out += fmt::format("Page address (for the browser tools): {}", report.page_address);
  return out;
}

// --- screenshots -------------------------------------------------------------------

std::string screenshot_name(std::string_view target) {
  while (target.starts_with("http://")) target.remove_prefix(7);
  // Every character other than an ASCII letter or digit becomes a dash, and dashes at both ends
  // are cut: "docs/a b.html" gives "docs-a-b-html", and a target with nothing to keep gives
  // "page".
  std::string s;
  for (std::size_t i = 0; i < target.size();) {
    const auto u = util::utf8::decode(target, i);
    // A length of zero from the decoder is taken as one byte, or the loop would never advance. A
    // multibyte character gives one dash, not one per byte.
    const std::size_t len = u.len == 0 ? 1 : u.len;
    const bool keep = len == 1 && std::isalnum(static_cast<unsigned char>(target[i]));
    s += keep ? target[i] : '-';
    i += len;
  }
  const auto first = s.find_first_not_of('-');
  if (first == std::string::npos) return "page";
  s = s.substr(first, s.find_last_not_of('-') - first + 1);
  // Each character is a single byte by now, so the cut cannot split one.
  if (s.size() > 40) s.resize(40);
  return s;
}

Result<void> take_screenshot(const fs::path& browser, const std::string& url, const fs::path& file,
                             std::uint32_t width, std::uint32_t height, const CheckOptions& options) {
  Error last;
  // Each attempt asks for the server and makes a new ticket. Only the last attempt's error is
  // returned, and an abort ends the loop without another try.
  for (int attempt = 0; attempt < kShotAttempts; ++attempt) {
    std::shared_ptr<PageServer> server;
    // A server that cannot be had does not end the attempt: the browser then opens `url` directly,
    // without a ticket.
    if (auto s = build_router()) server = *s;
    // Declared after `server`, so the ticket is destroyed before this attempt's reference to the
    // server is released.
    std::optional<LaunchTicket> launch;
    if (server) launch.emplace(server, url);
    RunRequest r;
    r.browser = browser;
    r.url = launch ? launch->url() : url;
    r.limit = options.browser_limit;
    r.screenshot = ScreenshotRequest{file, width, height};
    r.abort = options.abort;
    auto run = run_browser(r);
    if (run) return {};
    last = std::move(run.error());
    if (options.abort && options.abort->aborted()) break;
  }
  return fail(std::move(last).context(fmt::format("screenshot of {}", url)));
}

Result<std::vector<fs::path>> take_screenshots(const fs::path& root, std::string_view target, const fs::path& dir,
                                               const CheckOptions& options) {
  const auto browser = find_browser();
  if (!browser) return fail("{}", kNoBrowserForShots);
  std::string url;
  const auto local = parse_local_url(target);
  // The app is asked again here instead of relying on the check's answer, so one that has stopped
  // in between falls back to the project's file.
  if (local && app_is_up(local->origin)) {
    url = local->origin + local->path;
  } else {
    const std::string t = TRY(resolve_target(root, target));
    const fs::path file = TRY(existing_page(root, t));
    const fs::path rel = TRY(relative_to_root(root, file, t));
    auto [server, token] = TRY(token_for_root(root));
    url = fmt::format("http://{}/p/{}/{}", server->address(), token, percent_encode_path(url_path(rel)));
  }
  // A folder that already exists is no error for create_directories; only a real failure sets
  // `ec`.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}: {}", workspace_paths::display_path(dir), ec.message());
  // The name comes from the target as it was passed in, not from the resolved path, so the same
  // target gives the same two file names each time.
  const std::string stem = screenshot_name(target);
  const fs::path desktop = dir / (stem + "-desktop.png");
  // A failure here returns at once, so the phone picture is not tried and no partial list comes
  // back.
  TRY_VOID(take_screenshot(*browser, url, desktop, 1440, 1600, options));
  const auto server = TRY(build_router());
  const fs::path phone = dir / (stem + "-phone.png");
  // The phone picture shows the page through the server's frame address, with the page's URL as an
  // encoded query value. The frame's 390 by 1500 must match the size of the picture asked for.
  TRY_VOID(take_screenshot(*browser, fmt::format("http://{}/frame?w=390&h=1500&src={}", server->address(), encode_query_value(url)), phone,
                           390, 1500, options));
  return std::vector<fs::path>{desktop, phone};
}

}  // namespace tarnwick::pagecheck
