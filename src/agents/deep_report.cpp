// Deep mode's comparison: the checks of one attempt's folder, the choice of
// the kept attempt, the Markdown table and the verdict.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "agents/deep.h"
#include "agents/verify.h"
#include "core/markers.h"
#include "engine/approvals.h"
#include "engine/tool_exec.h"
#include "tools/pagecheck.h"
#include "tools/workspace_paths.h"
#include "util/utf8.h"

namespace tarnwick::server::deep {

namespace fs = std::filesystem;

namespace {

// These limits are passed to `utf8::prefix`, so a long error, check result or answer is shortened
// before it enters the report.
constexpr std::size_t kErrorChars = 120;
constexpr std::size_t kChecksCellChars = 90;
constexpr std::size_t kAnsweredChars = 6000;

void verify_note(const CheckContext& c, const DeepAttempt& a, std::string_view text) {
  attempt_note(c.core, c.session_id, a.number, fmt::format("{} {}", markers::kVerify, text));
}

// The check command for this attempt's folder, through the shared policy,
// the memo and the parent session's approval gate; none when nothing may run.
std::optional<std::string> allowed_command(CheckContext& c, const DeepAttempt& a, const fs::path& folder) {
  // A configured command wins. Detection looks at the attempt's own folder and only runs with
  // `auto_verify` on, so without either there is no command and no note.
  const std::optional<std::string> configured = verify::configured_check_command(c.core.config);
  std::optional<std::string> command = configured;
  if (!command && c.core.config.agent.auto_verify) command = verify::detect_check_command(folder);
  if (!command) return std::nullopt;
  // Deny rules come before the memo and the approval, so they also stop a configured command. The
  // refusal is not stored in the memo, which is why each attempt that meets it gets its own note.
  if (verify::denied_by_bash_rules(c.core.permissions, *command)) {
    verify_note(c, a, fmt::format("skipped: a deny rule blocks `{}`", *command));
    return std::nullopt;
  }
  // The memo is keyed by the exact command text: an approval given for attempt 1 also covers
  // attempt 2 when both folders yield the same command, while a different detected command is
  // asked about separately.
  if (const auto it = c.memo.find(*command); it != c.memo.end()) {
    if (!it->second) return std::nullopt;  // refused once this run: no second note
    return command;
  }
  // A configured command needs no approval; only a detected one goes to the session's approval
  // gate.
  bool allowed = configured && *command == *configured;
  if (!allowed) allowed = tool_exec::request_approval(c.core, c.session_id, "bash", *command, "", c.abort);
  // Stored before the refusal branch, so that a "no" is remembered as well and the user is not
  // asked again for the next attempt.
  c.memo[*command] = allowed;
  if (!allowed) {
    verify_note(c, a, fmt::format("skipped `{}`: running it was not approved", *command));
    return std::nullopt;
  }
  return command;
}

std::string cell_text(std::string_view checks) {
  std::string out = util::utf8::on_one_line(checks);
  // A pipe would end the Markdown cell and shift the columns after it, just as a line break would
  // end the row. The cut comes last, on the text as it will be shown.
  std::replace(out.begin(), out.end(), '|', '/');
  return std::string(util::utf8::prefix(out, kChecksCellChars));
}

std::string problem_text(std::uint64_t problems) {
  return problems == 0 ? std::string("no problems left") : fmt::format("{} problem(s) left", problems);
}

}  // namespace

// The early returns leave `problems` at 0. That zero does not win the comparison, because
// `choose_kept` ranks unfinished and unchanged attempts behind the others before it looks at
// problems.
void check_attempt(CheckContext& c, DeepAttempt& a, const fs::path& folder) {
  if (a.error) {
    a.checks = fmt::format("did not finish: {}", util::utf8::prefix(*a.error, kErrorChars));
    return;
  }
  if (a.files.empty()) {
    a.checks = "changed no files";
    return;
  }
  // Separates "nothing could be checked" from "checked with 0 problems". Counts gather in locals
  // and reach the attempt only at the end, so a stop midway leaves no partial count behind.
  bool ran = false;
  std::uint64_t problems = 0;
  std::vector<std::string> lines;
  // After a stop no check starts (a command or browser started now could
  // outlive the program, whose job sweep may have run already), and the
  // attempt reads as not checked.
  const auto stopped = [&] {
    if (!c.abort.aborted()) return false;
    a.checks = "no checks to run";
    return true;
  };
  if (stopped()) return;
  auto command = allowed_command(c, a, folder);
  // Asking for approval can take a while, so the flag is read again before a command starts.
  if (stopped()) return;
  if (command) {
    verify_note(c, a, fmt::format("running `{}`…", *command));
    // A configured timeout of 0 becomes one second.
    const auto limit = std::chrono::seconds(std::max<std::uint64_t>(1, c.core.config.agent.verify_timeout_secs));
    auto run = verify::run_check_command(folder, *command, limit, c.abort);
    // Tested before the result is judged, so a command cut short by the stop is not counted as a
    // failed check.
    if (stopped()) return;
    if (!run) {
      verify_note(c, a, fmt::format("could not run `{}`: {}", *command, run.error().one_line()));
    } else if (run->exit_code && *run->exit_code == 0) {
      ran = true;
      lines.push_back(fmt::format("`{}` passed", *command));
    } else if (verify::says_not_available(run->output, run->exit_code)) {
      verify_note(c, a, fmt::format("skipped `{}`: it is not available here", *command));
    } else {
      ran = true;
      problems += verify::count_failure_lines(run->output);
      const std::string reason =
          run->exit_code ? fmt::format("exit {}", *run->exit_code) : std::string("timed out or was killed");
      lines.push_back(fmt::format("`{}` ({})", *command, reason));
    }
  }
  if (c.core.config.agent.check_pages) {
    bool shown = false;
    for (const auto& page : verify::page_targets(folder, a.files)) {
      if (stopped()) return;
      const auto below = workspace_paths::relative_below(page, folder);
      const std::string target = below ? below->generic_string() : page.generic_string();
      verify_note(c, a, fmt::format("opening {} in a browser at {}px and {}px…", target, verify::kCheckWidths[0],
                                    verify::kCheckWidths[1]));
      pagecheck::CheckOptions options;
      options.abort = &c.abort;
      auto report = pagecheck::check_page(folder, target, {verify::kCheckWidths[0], verify::kCheckWidths[1]}, c.expected,
                                          options);
      if (!report) {
        verify_note(c, a, fmt::format("page check of {} skipped: {}", target, report.error().one_line()));
        // A page that could not be checked adds neither a problem nor a result line; the remaining
        // pages still get their turn.
        continue;
      }
      ran = true;
      // Only the first page checked successfully may go to the preview, so later pages of this
      // attempt do not replace it.
      if (!shown) {
        shown = true;
        if (!report->page_address.empty()) tool_exec::show_in_preview(c.core, report->page_address);
      }
      const std::size_t n = pagecheck::count_problems(*report);
      problems += n;
      lines.push_back(n > 0 ? fmt::format("{}: {} problem(s)", target, n) : fmt::format("{} looks right", target));
    }
  }
  if (!ran) {
    a.checks = "no checks to run";
    return;
  }
  a.problems = problems;
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : ", ") + line;
  // With a passing command and a page with 2 problems the text is "`cmd` passed, index.html: 2
  // problem(s)"; the "passed: " prefix appears only when the total is 0.
  a.checks = problems == 0 ? "passed: " + joined : joined;
}

std::optional<std::size_t> choose_kept(const std::vector<DeepAttempt>& rows) {
  if (rows.empty()) return std::nullopt;
  // Tuples compare left to right and false sorts before true: (false, 0, 300) beats (false, 2,
  // 10), and both beat (true, 0, 0). Changed lines matter only when the problems are equal.
  const auto key = [](const DeepAttempt& r) { return std::make_tuple(!r.finished_with_changes(), r.problems, r.lines); };
  std::size_t best = 0;
  // The strict comparison keeps the earlier attempt on a full tie.
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (key(rows[i]) < key(rows[best])) best = i;
  // If the best row did not finish with changes, no row did.
  if (!rows[best].finished_with_changes()) return std::nullopt;
  return best;
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  // Minutes are not folded into hours: 3725 seconds gives "62m 05s".
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

std::string report_table(const std::vector<DeepAttempt>& rows, std::string_view task, std::optional<std::size_t> kept) {
  std::string out = fmt::format("**Deep mode** — {} attempts at: {}\n\n", rows.size(), task);
  out += "| Attempt | Checks | Problems | Files | Lines | Time | Tokens |\n";
  out += "|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DeepAttempt& r = rows[i];
    // `kept` is a 0-based index into the rows, while the printed number is the attempt's own.
    const std::string number = kept && *kept == i ? fmt::format("**{} ← kept**", r.number) : fmt::format("{}", r.number);
    // A dash replaces the 0 of an attempt that was not checked, which would otherwise read as a
    // clean result.
    const std::string problems = r.finished_with_changes() ? fmt::format("{}", r.problems) : std::string("–");
    out += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", number, cell_text(r.checks), problems, r.files.size(),
                       r.lines, duration_text(r.seconds), r.tokens);
  }
  return out;
}

// `kept` must be a valid index of a row that finished with changes, as `choose_kept` returns it;
// it is not checked here.
std::string verdict_line(const std::vector<DeepAttempt>& rows, std::size_t kept) {
  const DeepAttempt& k = rows[kept];
  std::size_t finished = 0, same = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].finished_with_changes()) continue;
    ++finished;
    // For finished rows with 0, 0 and 3 problems and the first one kept, `finished` is 3 and
    // `same` is 1, so the size of the change is given as the reason. With 1 and 3 problems `same`
    // is 0 and the lower count is the reason.
    if (i != kept && rows[i].problems == k.problems) ++same;
  }
  if (finished == 1) return fmt::format("Kept attempt {}: the only one that finished with changes.", k.number);
  if (same == 0)
    return fmt::format("Kept attempt {}: {}, the fewest of the {} that finished.", k.number, problem_text(k.problems),
                       finished);
  return fmt::format("Kept attempt {}: {}, like {} other(s), and the smallest change ({} lines).", k.number,
                     problem_text(k.problems), same, k.lines);
}

std::string nothing_kept_text(const std::vector<DeepAttempt>& rows) {
  // `all_of` is true for an empty range, hence the test for rows first. One attempt that failed
  // otherwise, or did not fail, is enough for the other message.
  const bool provider_down = !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const DeepAttempt& r) {
    return r.error && r.error->find(kProviderMark) != std::string::npos;
  });
  std::string out =
      provider_down
          ? "\nThe provider could not be reached during the attempts (the network or the endpoint was down), so "
            "nothing was tried and nothing was applied. Send it again once the header says API Connected."
          : "\nNo attempt changed any files, so there was nothing to apply.";
  // Only the first attempt without an error and with a non-blank answer is quoted, so a task that
  // needed just a reply still shows one.
  for (const auto& r : rows) {
    if (r.error || util::utf8::is_blank(r.answer)) continue;
    out += fmt::format("\n\n\nAttempt {} answered:\n\n{}", r.number, util::utf8::prefix(r.answer, kAnsweredChars));
    break;
  }
  return out;
}

}  // namespace tarnwick::server::deep
