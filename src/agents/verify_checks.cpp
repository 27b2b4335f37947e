// The check command, the page targets and one pass of the checks.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agents/verify.h"
#include "core/markers.h"
#include "core/sessions.h"
#include "engine/approvals.h"
#include "engine/pipeline.h"
#include "engine/tool_exec.h"
#include "platform/process.h"
#include "tools/pagecheck.h"
#include "tools/permission_decision.h"
#include "tools/process.h"
#include "tools/shell.h"
#include "tools/workspace_paths.h"
#include "util/blocking_pool.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::server::verify {
namespace fs = std::filesystem;

namespace {

// Puts the verify marker in front of the text. request_text_of tests for the same marker, so the
// two must keep using one constant.
void note(const CoreState& core, const std::string& session_id, std::string_view text) {
  emit_note(core, session_id, fmt::format("{} {}", markers::kVerify, text));
}

// The error-code overload makes a missing or unreadable path give false instead of throwing. Links
// are followed, so a link to a regular file counts.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// True when the folder holds an entry named like a pytest test file.
bool holds_python_tests(const fs::path& dir) {
  // A missing or unreadable folder sets `ec` and the loop never starts, so callers may pass root /
  // "tests" without testing that it exists. Subfolders are not entered.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".py")) continue;
    // `test_api.py` and `api_test.py` count; `conftest.py` does not.
    if (name.starts_with("test_") || name.ends_with("_test.py")) return true;
  }
  return false;
}

// The extension without its dot, lower-cased: `Page.HTML` gives "html", a name without an
// extension gives "". The cast to unsigned char is needed because std::tolower is undefined for
// negative values.
std::string lower_ext(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool is_page_ext(const std::string& ext) { return ext == "html" || ext == "htm"; }
bool is_asset_ext(const std::string& ext) { return ext == "css" || ext == "js" || ext == "mjs"; }

// Compared with the bare folder name, case-sensitively and at each level of the walk. Hidden
// folders are turned away by a separate test there.
constexpr std::array<std::string_view, 6> kSkippedFolders = {"node_modules", "target", "dist",
                                                             "build",        "vendor", "__pycache__"};

// Works on the path text alone, without touching the disk: root `/w` and file `/w/site/index.html`
// give `site/index.html`. When no relative form exists, as with a relative file and an absolute
// root, the file's own path is used. plan_page_targets compares these strings to find duplicates.
std::string relative_target(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path rel = file.lexically_relative(root);
  std::string text = rel.empty() ? file.generic_string() : rel.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.starts_with("./")) text.erase(0, 2);
  while (text.starts_with("/")) text.erase(0, 1);
  return text;
}

bool has_letter(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto u = util::utf8::decode(s, i);
    // A decode that reports length 0 still moves on one byte, otherwise the loop would not end.
    const std::size_t len = u.len == 0 ? 1 : u.len;
    const char32_t cp = u.cp;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) return true;
    // Outside ASCII a character counts as a letter when its upper and lower case forms differ, so
    // "é" counts and a typographic dash does not.
    if (cp > 170 && util::utf8::to_lower(cp) != util::utf8::to_upper(cp)) return true;
    i += len;
  }
  return false;
}

// Appends to `out`, so the limit of kMaxExpectedTexts holds across calls that share one list. For
// `show "Hello" and "42"` it keeps Hello and drops 42, which has no letter. An opening quote
// without a closing one ends the search.
void collect_quoted(std::string_view text, std::string_view open, std::string_view close,
                    std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (out.size() < kMaxExpectedTexts) {
    const auto a = text.find(open, pos);
    if (a == std::string_view::npos) return;
    const auto b = text.find(close, a + open.size());
    if (b == std::string_view::npos) return;
    const std::string piece(util::utf8::trim(text.substr(a + open.size(), b - a - open.size())));
    // Moves past the closing quote before the filters run. Their `continue` would otherwise find
    // the same piece again without end, and with straight quotes the closing mark would be taken
    // for the next opening one.
    pos = b + close.size();
    if (!has_letter(piece)) continue;
    // Pieces with these characters look like markup, paths, selectors or identifiers rather than
    // text a visitor reads, for example `/about` or `#main`.
    if (piece.find_first_of("<>={}/#_") != std::string::npos) continue;
    // The lower bound counts characters and the upper one bytes, so a lone "é" is too short
    // although it takes two bytes, and accented text reaches 60 sooner than plain ASCII.
    if (util::utf8::count(piece) < 2 || piece.size() > 60) continue;
    if (std::find(out.begin(), out.end(), piece) != out.end()) continue;
    out.push_back(piece);
  }
}

}  // namespace

std::string CheckOutcome::summary() const { return fmt::format("{}", fmt::join(summary_lines, ", ")); }

// ---- the check command ----

std::optional<std::string> detect_check_command(const fs::path& root) {
  // The first match wins, so the order of these tests is the priority: a folder with both
  // Cargo.toml and package.json gets the cargo command.
  if (is_file(root / "Cargo.toml")) return "cargo check --quiet";
  if (is_file(root / "go.mod")) return "go test ./...";
  if (auto text = platform::read_file(root / "package.json", 4 << 20)) {
    // Parsing with exceptions off turns broken JSON into a value that is not an object, so a
    // damaged package.json falls through to the Python test.
    const json pkg = json::parse(*text, nullptr, false);
    if (pkg.is_object() && pkg.contains("scripts") && pkg["scripts"].is_object()) {
      const auto& scripts = pkg["scripts"];
      // The placeholder script that `npm init` writes prints "no test specified" and exits with an
      // error. Running it would report a failure in a project that merely has no tests.
      if (auto it = scripts.find("test"); it != scripts.end() && it->is_string() &&
                                          it->get<std::string>().find("no test specified") == std::string::npos)
        return "npm test --silent";
    }
  }
  if (holds_python_tests(root) || holds_python_tests(root / "tests")) {
    // Debian ships only `python3`; the plain name is used where it exists.
    return platform::find_program("python") ? "python -m pytest -q" : "python3 -m pytest -q";
  }
  return std::nullopt;
}

std::optional<std::string> configured_check_command(const Config& config) {
  if (!config.agent.verify_command) return std::nullopt;
  std::string t(util::utf8::trim(*config.agent.verify_command));
  // A blank setting counts as unset, which lets choose_check_command go on to detection.
  if (t.empty()) return std::nullopt;
  return t;
}

// Only a deny gives true; allow and ask both give false and are left to the caller.
bool denied_by_bash_rules(const PermissionPolicy& policy, const std::string& command) {
  if (permissions::decide_bash(policy, command).action == PermAction::deny) return true;
  // When the split yields nothing or a single part, the decision on the whole string stands.
  if (const auto parts = permissions::split_command(command); parts && parts->size() >= 2)
    for (const auto& part : *parts)
      if (permissions::decide_bash(policy, part.text).action == PermAction::deny) return true;
  return false;
}

std::optional<std::string> choose_check_command(CoreState& core, const std::string& session_id, const fs::path& root,
                                                const util::AbortFlag& abort) {
  // A configured command wins and detection is then not tried, whatever `auto_verify` says.
  const std::optional<std::string> configured = configured_check_command(core.config);
  std::optional<std::string> command = configured;
  if (!command && core.config.agent.auto_verify) command = detect_check_command(root);
  if (!command) return std::nullopt;

  // Only a deny matters here: allow and ask go on to the approval step.
  if (denied_by_bash_rules(core.permissions, *command)) {
    note(core, session_id, fmt::format("skipped: a deny rule blocks `{}`", *command));
    return std::nullopt;
  }
  // The configured command skips the approval but not the deny rules, which is why this comes
  // after them. What goes on from here was detected from files in the workspace.
  if (configured && *command == *configured) return command;
  if (!tool_exec::request_approval(core, session_id, "bash", *command, "", abort)) {
    note(core, session_id, fmt::format("skipped `{}`: running it was not approved", *command));
    return std::nullopt;
  }
  return command;
}

Result<CommandRun> run_check_command(const fs::path& root, std::string_view command, std::chrono::seconds limit,
                                     const util::AbortFlag& abort) {
  // Done first, so that the deadline and the text of the timeout result use the same corrected
  // value.
  if (limit.count() <= 0) limit = std::chrono::seconds(1);
  auto cmd = tools::shell::shell_command(command);
  cmd.cwd = root;
  // A command that asks for input meets end of file at once instead of waiting until the time
  // limit.
  cmd.in = platform::StdioMode::null;
  cmd.out = platform::StdioMode::pipe;
  cmd.err = platform::StdioMode::pipe;
  cmd.kill_on_drop = true;
  // Has to come before the spawn, since the child gets its environment at that moment.
  tools::process::strip_secret_env(cmd);
  auto child = platform::spawn(cmd);
  if (!child) return tl::unexpected(std::move(child.error()).context("starting the verify command"));
  tools::process::spawn_in_job(*child);
  // Both pipes have to be drained while the child runs, because a child that fills an unread pipe
  // stops and would never exit. The limit is counted from here.
  auto streams = tools::shell::read_streams(*child, util::deadline_after(limit), &abort);
  switch (streams.end) {
    case tools::shell::StreamsEnd::timed_out:
      tools::process::kill_tree(child->pid());
      // A timeout is a result, not an error, so run_checks treats it as a failed check. This text
      // has no failure line, so count_failure_lines raises 0 to 1 and it counts as one problem.
      return CommandRun{std::nullopt, fmt::format("(stopped: no result after {}s)", limit.count())};
    case tools::shell::StreamsEnd::aborted:
      tools::process::kill_tree(child->pid());
      return fail("aborted");
    case tools::shell::StreamsEnd::completed:
      break;
  }
  if (streams.wait_error) return tl::unexpected(Error(*streams.wait_error).context("waiting for the verify command"));
  if (!streams.status) return tl::unexpected(Error("no exit status").context("waiting for the verify command"));
  // Whatever it left running in the background ends with the check.
  if (streams.background_still_runs) tools::process::kill_tree(child->pid());
  CommandRun run;
  // Death by a signal leaves the exit code empty, which run_checks words as "timed out or was
  // killed".
  if (!streams.status->signaled()) run.exit_code = streams.status->code;
  // The pipes can carry bytes that are not valid UTF-8, so each is repaired before joining.
  // Standard error comes last, so it is what survives when run_checks cuts the output to its tail.
  run.output = util::utf8::repair(streams.out.joined()) + util::utf8::repair(streams.err.joined());
  return run;
}

bool says_not_available(std::string_view output, std::optional<int> exit_code) {
  // 127 is the status a POSIX shell gives when it cannot find the command.
  if (exit_code && *exit_code == 127) return true;
  // Looking only at the start keeps a phrase deep in a long test log from passing as a missing
  // tool. The text is lower-cased, so the phrases and the pattern below must be lower case too.
  const std::string head = util::utf8::to_lower(util::utf8::prefix(output, 600));
  for (std::string_view s : {"command not found", "is not recognized as an internal or external command",
                             "no module named pytest", "missing script: test"})
    if (head.find(s) != std::string::npos) return true;
  // dash: "sh: 1: pytest: not found"; a bare ": not found" ("404: Not Found") is a real failure.
  static const re2::RE2 kDash(R"((?m)^[^\n:]*sh: \d+: [^\n:]+: not found$)");
  return re2::RE2::PartialMatch(head, kDash);
}

std::uint32_t count_failure_lines(std::string_view output) {
  std::uint32_t n = 0;
  std::size_t start = 0;
  // The `<=` lets empty output go through once as a single empty line. For "FAIL a\nok b\nError:
  // x" the count is 2: the first line starts with "fail" and the third contains "error".
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string line = util::utf8::to_lower(output.substr(start, end - start));
    if (line.find("error") != std::string::npos || line.find("failed") != std::string::npos ||
        line.starts_with("fail"))
      ++n;
    if (end == output.size()) break;
    start = end + 1;
  }
  // The caller asks only after a failed command, so a failure without a recognisable line still
  // has to count as one. The upper bound keeps a noisy log from swamping the total.
  return std::clamp<std::uint32_t>(n, 1, 99);
}

// ---- the pages ----

std::vector<fs::path> files_changed_since(const fs::path& root, WallClock::time_point since) {
  std::vector<fs::path> found;
  // The number is the folder's depth, with the root at 0. Files in a folder at depth 3 are still
  // looked at but its subfolders are not pushed: `a/b/c/x.html` can be found, `a/b/c/d/x.html`
  // cannot.
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  std::size_t entries = 0;
  while (!stack.empty() && entries < kScanMaxEntries) {
    // Moved into a local pair before the pop, which destroys the element on the stack.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end && entries < kScanMaxEntries; it.increment(ec)) {
      // Counts each entry seen, skipped ones included, over all folders together. The limit thus
      // bounds the work and not the number of results.
      ++entries;
      const fs::path p = it->path();
      const std::string name = p.filename().string();
      std::error_code sec;
      // Does not follow links: a linked folder is not entered, so a link cycle cannot trap the
      // walk, and a linked file fails the regular-file test below.
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (depth >= 3) continue;  // only folders less than 3 levels down are read
        if (name.starts_with(".")) continue;
        if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) continue;
        stack.emplace_back(p, depth + 1);
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      const std::string ext = lower_ext(p);
      if (!is_page_ext(ext) && !is_asset_ext(ext)) continue;
      struct stat sb {};
      // The time from lstat counts from the Unix epoch as system_clock does, so it can be compared
      // with `since`; std::filesystem's own file times may use another clock.
      if (::lstat(p.c_str(), &sb) != 0) continue;
      const auto mtime = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
          std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
      if (mtime >= since) found.push_back(p);
    }
  }
  return found;
}

std::vector<fs::path> page_targets(const fs::path& root, const std::vector<fs::path>& changed) {
  std::vector<fs::path> out;
  for (const auto& p : changed) {
    const std::string ext = lower_ext(p);
    if (!is_page_ext(ext) && !is_asset_ext(ext)) continue;
    // Only absolute paths are tested against the root. Whether the file still exists is not looked
    // at here.
    if (p.is_absolute() && !workspace_paths::relative_below(p, root)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> plan_page_targets(const fs::path& root, WallClock::time_point since, bool scan,
                                           bool enabled) {
  std::vector<std::string> targets;
  if (!enabled) return targets;
  // Files from the edit records come before those of the scan, so they win when the limit of three
  // targets is reached.
  std::vector<fs::path> candidates = run::files_edited_since(root, since);
  if (scan) {
    for (auto& p : files_changed_since(root, since))
      if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(std::move(p));
  }
  for (const auto& file : candidates) {
    if (targets.size() >= kMaxPageTargets) break;
    const std::string ext = lower_ext(file);
    fs::path target;
    if (is_page_ext(ext)) {
      target = file;
    } else if (is_asset_ext(ext)) {
      // A style sheet or script cannot be judged alone, so the page beside it stands in:
      // `site/app.js` leads to `site/index.html`. If that page does not exist, the test below
      // drops the candidate.
      target = file.parent_path() / "index.html";
    } else {
      continue;
    }
    if (!is_file(target)) continue;
    std::string rel = relative_target(root, target);
    // `app.js` and `app.css` in one folder lead to the same index page, which then takes only one
    // of the three places.
    if (std::find(targets.begin(), targets.end(), rel) != targets.end()) continue;
    targets.push_back(std::move(rel));
  }
  return targets;
}

std::vector<std::string> expected_texts(std::string_view request) {
  std::vector<std::string> out;
  // Both calls fill the same list, so five accepted pieces in straight quotes leave no room for
  // typographic ones.
  collect_quoted(request, "\"", "\"", out);
  collect_quoted(request, "\u201c", "\u201d", out);
  return out;
}

// ---- running the checks ----

std::optional<CheckOutcome> run_checks(CoreState& core, const std::string& session_id, CheckPlan& plan,
                                       const util::AbortFlag& abort) {
  CheckOutcome out;
  const fs::path root = session_view::workspace_for_session(core, session_id);
  if (plan.command) {
    const std::string command = *plan.command;
    note(core, session_id, fmt::format("running `{}`…", command));
    auto run = run_check_command(root, command, plan.limit, abort);
    // Must come before the error test: an aborted command returns an error too, and would be noted
    // as "could not run" and dropped from the plan.
    if (abort.aborted()) return std::nullopt;
    if (!run) {
      note(core, session_id, fmt::format("could not run `{}`: {}", command, run.error().one_line()));
      // `checked` stays false here, so a command that cannot start counts neither as passed nor as
      // failed.
      plan.command.reset();
    } else if (run->exit_code && *run->exit_code == 0) {
      // Exit code 0 is tested before says_not_available, so a passing command may print "command
      // not found" without being skipped.
      out.checked = true;
      out.summary_lines.push_back(fmt::format("`{}` passed", command));
    } else if (says_not_available(run->output, run->exit_code)) {
      note(core, session_id, fmt::format("skipped `{}`: it is not available here", command));
      plan.command.reset();
    } else {
      out.checked = true;
      // Counted over the whole output, while the report below carries only its tail, so the number
      // can exceed the failure lines the model sees. Page problems are added to the same total: 2
      // failure lines and a page with 3 problems make 5.
      out.problems += count_failure_lines(run->output);
      const std::string status =
          run->exit_code ? fmt::format("exit {}", *run->exit_code) : std::string("timed out or was killed");
      out.summary_lines.push_back(fmt::format("`{}` ({})", command, status));
      out.report += fmt::format("`{}` failed ({}). Output (last {} chars):\n```\n{}\n```\n", command, status,
                                kOutputTailChars, util::utf8::suffix(run->output, kOutputTailChars));
    }
  }

  bool shown = false;
  std::vector<std::string> kept;
  for (const auto& target : plan.targets) {
    if (abort.aborted()) return std::nullopt;
    note(core, session_id, fmt::format("opening {} in a browser at {}px and {}px…", target, kCheckWidths[0],
                                       kCheckWidths[1]));
    pagecheck::CheckOptions options;
    options.abort = &abort;
    auto report = pagecheck::check_page(root, target, {kCheckWidths[0], kCheckWidths[1]}, plan.expected, options);
    if (abort.aborted()) return std::nullopt;
    if (!report) {
      note(core, session_id, fmt::format("page check of {} skipped: {}", target, report.error().one_line()));
      // The page is not added to `kept`, so a later call with this plan does not try it again, and
      // it adds no problem.
      continue;
    }
    kept.push_back(target);
    out.checked = true;
    // Only the first page that opened is offered to the preview. The flag is set even when its
    // address is empty, so later pages do not take its place.
    if (!shown) {
      shown = true;
      if (!report->page_address.empty()) tool_exec::show_in_preview(core, report->page_address);
    }
    const std::size_t n = pagecheck::count_problems(*report);
    if (n > 0) {
      out.problems += static_cast<std::uint32_t>(n);
      out.summary_lines.push_back(fmt::format("{}: {} problem(s)", target, n));
      out.report += pagecheck::format_report(*report) + "\n";
    } else {
      out.summary_lines.push_back(fmt::format("{} looks right", target));
    }
  }
  // Reached only when no abort was seen, so an aborted pass leaves the target list as it was.
  plan.targets = std::move(kept);
  // Having checked nothing must stay distinct from a pass; an outcome with 0 problems would read
  // as success.
  if (!out.checked) return std::nullopt;
  return out;
}

// ---- the session's messages ----

namespace {

// A failed query and a thrown exception both become an empty result, so the callers below need no
// error handling of their own.
std::optional<std::vector<db::Message>> load(const db::Db& db, const std::string& session_id) {
  try {
    auto r = db::with_db(db, [session_id](const db::Db& d) { return db::load_messages(d, session_id); });
    if (!r) return std::nullopt;
    return std::move(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> load_transcript(const db::Db& db, const std::string& session_id) {
  auto messages = load(db, session_id);
  if (!messages) return std::nullopt;
  return decide::last_reply_of(*messages);
}

std::optional<std::string> last_reply(CoreState& core, const std::string& session_id) {
  return load_transcript(core.db, session_id);
}

std::size_t count_tool_messages(CoreState& core, const std::string& session_id) {
  auto messages = load(core.db, session_id);
  // An unreadable store and a session without tool messages give the same 0, so the caller cannot
  // tell them apart.
  if (!messages) return 0;
  return static_cast<std::size_t>(
      std::count_if(messages->begin(), messages->end(), [](const db::Message& m) { return m.role == "tool"; }));
}

std::optional<std::string> request_text_of(const std::vector<db::Message>& messages) {
  // Goes from newest to oldest. With "Make a page" followed by a "[verify]" prompt, the prompt is
  // passed over and "Make a page" is returned, so later steps still see what was asked for.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    auto text = db::first_text_part(*it);
    if (!text) continue;
    // These tests rely on how the chain's prompts begin. A prompt with a new opening has to be
    // added here, or it would be taken for the user's request.
    if (text->starts_with(markers::kVerify) || text->starts_with(kFinalCheckLabel) ||
        text->starts_with(kDesignReviewLabel) || text->starts_with("Review the current uncommitted changes"))
      continue;
    return text;
  }
  return std::nullopt;
}

std::string request_text(CoreState& core, const std::string& session_id) {
  auto messages = load(core.db, session_id);
  // Callers get an empty string both when the messages cannot be read and when no request is
  // found.
  if (!messages) return {};
  return request_text_of(*messages).value_or("");
}

}  // namespace tarnwick::server::verify
