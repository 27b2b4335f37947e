// Checking and fixing: the fix rounds, each taken back when it did not
// help, and the lessons file a repaired failure is written to.
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "agents/verify.h"
#include "core/core_log.h"
#include "core/markers.h"
#include "engine/agent_turn.h"
#include "engine/instructions.h"
#include "platform/fs.h"
#include "tools/keepbest.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::server::verify {
namespace fs = std::filesystem;

namespace {

// Upper limit on the lines in the lessons file; merged_lessons drops the oldest ones beyond it.
constexpr std::size_t kLessonLines = 8;

void note(const CoreState& core, const std::string& session_id, std::string_view text) {
  emit_note(core, session_id, fmt::format("{} {}", markers::kVerify, text));
}

// "`{command}`" and/or "page check of {targets}", joined by " and ".
std::string what_ran(const CheckPlan& plan) {
  std::vector<std::string> parts;
  if (plan.command) parts.push_back(fmt::format("`{}`", *plan.command));
  if (!plan.targets.empty()) parts.push_back(fmt::format("page check of {}", fmt::join(plan.targets, ", ")));
  return fmt::format("{}", fmt::join(parts, " and "));
}

// One fix round's keep-best entry; the entry goes with the guard unless a
// later round replaced it.
class RoundRecords {
 public:
  // Opening the records hands back a generation number, which the destructor and take() pass on so
  // that they touch only this round's entry.
  RoundRecords(fs::path root, std::string scope)
      : root_(std::move(root)), scope_(std::move(scope)), generation_(keepbest::open_records(root_, scope_)) {}
  RoundRecords(const RoundRecords&) = delete;
  RoundRecords& operator=(const RoundRecords&) = delete;
  ~RoundRecords() { (void)keepbest::take_records(root_, scope_, generation_); }
  // The round's records, taken out of the registry.
  std::optional<keepbest::Records> take() { return keepbest::take_records(root_, scope_, generation_); }

 private:
  // The order of these fields matters: members are initialised as declared, and generation_ is
  // computed from root_ and scope_ after the arguments have been moved into them.
  fs::path root_;
  std::string scope_;
  std::uint64_t generation_;
};

}  // namespace

std::string collapse_and_cut(std::string_view text, std::size_t n) {
  return util::utf8::cut(util::utf8::collapse_whitespace(text), n, "…");
}

// Picks the text that stands for the whole report. "Page check\n1. Title missing" gives "Title
// missing": the first line that starts with a digit and has ". " in it wins, without its number. A
// report with no such line gives its first non-blank line, and an empty one gives "".
std::string lesson_problem(std::string_view report) {
  std::optional<std::string> first_line;
  std::size_t start = 0;
  while (start <= report.size()) {
    auto end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    const std::string_view line = util::utf8::trim(report.substr(start, end - start));
    if (!line.empty()) {
      if (!first_line) first_line = std::string(line);
      if (std::isdigit(static_cast<unsigned char>(line[0])))
        if (auto dot = line.find(". "); dot != std::string_view::npos) return std::string(line.substr(dot + 2));
    }
    if (end == report.size()) break;
    start = end + 1;
  }
  return first_line.value_or("");
}

// Builds the new file content without touching the disk. Nothing comes back when the problem is
// empty, which write_lesson takes as nothing to write.
std::optional<std::string> merged_lessons(std::string_view existing, std::string_view problem, std::string_view fix) {
  if (problem.empty()) return std::nullopt;
  const std::string key = collapse_and_cut(problem, 90);
  const std::string line = fix.empty() ? fmt::format("- {} (fixed)", collapse_and_cut(problem, 180))
                                       : fmt::format("- {} → fixed by: {}", collapse_and_cut(problem, 180), fix);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < existing.size()) {
    auto end = existing.find('\n', start);
    if (end == std::string_view::npos) end = existing.size();
    const std::string_view l = existing.substr(start, end - start);
    // Only bullet lines survive, so headings or blank lines in the old file are dropped. An old
    // line containing the key goes too, and the new line added at the end takes its place.
    if (l.starts_with("- ") && l.find(key) == std::string_view::npos) lines.emplace_back(l);
    start = end + 1;
  }
  lines.push_back(line);
  // Lines run from oldest to newest, so the cut is made at the front: eight old lines plus the new
  // one make nine, and the first is erased.
  if (lines.size() > kLessonLines) lines.erase(lines.begin(), lines.end() - kLessonLines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<void> write_lesson(const fs::path& lessons_file, std::string_view problem, std::string_view fix) {
  // One lock for the whole process: two sessions (or two core states) may
  // finish a round on the same workspace at once, and the read-merge-write
  // must not lose either line.
  static std::mutex lessons_mu;
  std::lock_guard lock(lessons_mu);
  std::string existing;
  std::error_code ec;
  // A failed read returns here, before the write, so a lessons file that cannot be read is not
  // replaced by one holding a single line.
  if (fs::exists(lessons_file, ec)) existing = TRY(platform::read_file(lessons_file, 1 << 20));
  auto merged = merged_lessons(existing, problem, fix);
  if (!merged) return {};
  TRY_VOID(platform::ensure_private_dir(lessons_file.parent_path()));
  return platform::write_file_atomic(lessons_file, *merged, 0600);
}

// Runs the checks, then lets the agent repair what failed, keeping a round only if it lowers the
// problem count. An empty result means there was nothing to check or the run was aborted;
// otherwise the flag says whether the checks passed in the end.
std::optional<CheckResult> check_and_fix(CoreState& core, const std::string& session_id, const std::string& request,
                                         WallClock::time_point since, bool commands_ran,
                                         const std::shared_ptr<ExtraPassBudget>& budget,
                                         const util::AbortFlag& abort) {
  const auto& agent = core.config.agent;
  const fs::path root = session_view::workspace_for_session(core, session_id);
  CheckPlan plan;
  plan.command = choose_check_command(core, session_id, root, abort);
  plan.targets = plan_page_targets(root, since, commands_ran, agent.check_pages);
  plan.expected = expected_texts(request);
  // A configured timeout of 0 becomes one second.
  plan.limit = std::chrono::seconds(std::max<std::uint64_t>(agent.verify_timeout_secs, 1));
  if (!plan.command && plan.targets.empty()) return std::nullopt;

  auto outcome = run_checks(core, session_id, plan, abort);
  if (!outcome) return std::nullopt;
  if (outcome->problems == 0) {
    note(core, session_id, fmt::format("{} passed", what_ran(plan)));
    return CheckResult{true, outcome->summary()};
  }

  // Saved before the outcome is moved into `kept`. The lesson is about what was wrong at the
  // start, not what the last round had left over.
  const std::string first_report = outcome->report;
  const std::uint32_t max_rounds = agent.verify_max_rounds;
  // How the last round was taken back, when it did not help.
  std::optional<TakeBack> last_take_back;
  // The best state so far, which later rounds are measured against. The files on disk are meant to
  // match it whenever a new round starts.
  CheckOutcome kept = std::move(*outcome);
  for (std::uint32_t round = 1;; ++round) {
    // Tested at the top, so a limit of 0 reports the failure without starting any fix turn.
    if (round > max_rounds) {
      note(core, session_id,
           fmt::format("{} still failing after {} fix round(s) — over to you", kept.summary(), max_rounds));
      return CheckResult{false, kept.summary()};
    }
    if (abort.aborted()) return std::nullopt;
    if (!take_extra_pass(budget, core, session_id, "the next fix round")) return CheckResult{false, kept.summary()};
    note(core, session_id, fmt::format("{} failed — fix round {} of {}", kept.summary(), round, max_rounds));

    std::string prompt = fmt::format("{} {}\n", markers::kVerify, kept.report);
    // After a take-back the report is the same as in the round before, so this sentence is what
    // tells the agent that its last attempt is gone and a different one is needed.
    if (last_take_back) prompt += take_back_sentence(*last_take_back);
    prompt += "Fix these problems, then stop.";

    const std::uint64_t commands_before = session_stats(core, session_id).commands;
    // Declared inside the loop, so each round opens a fresh entry and drops it on every way out,
    // including the early returns.
    RoundRecords records(root, session_id);
    // The tree as the kept outcome left it, read before the round can change it.
    RoundBaseline baseline = util::run_blocking([&] { return RoundBaseline::take(root, core.data_dir); }).get();
    agent_loop::TurnOutcome turn = [&] {
      // Writes of this turn (and of its sub-agents) are recorded under the session's scope.
      util::TaskContext ctx = util::current_context();
      // The changed context lasts only as long as this lambda, so the checks that follow do not
      // run under the session's recording scope.
      ctx.keep_best_scope = session_id;
      util::ContextScope scope(std::move(ctx));
      return scoped_run_turn("fix round", core, session_id, prompt, abort);
    }();
    if (turn.is_error()) {
      note(core, session_id, fmt::format("fix round failed: {}", turn.error()->one_line()));
      return CheckResult{false, kept.summary()};
    }
    // An aborted round returns without a take-back, so its changes stay in the workspace.
    if (turn.is_aborted() || abort.aborted()) return std::nullopt;
    const bool round_ran_commands = session_stats(core, session_id).commands > commands_before;

    // The round may have changed other pages or run commands, so the targets are planned again.
    // The check command stays the one chosen at the start, which keeps the problem counts
    // comparable.
    plan.targets = plan_page_targets(root, since, commands_ran || round_ran_commands, agent.check_pages);
    auto next = run_checks(core, session_id, plan, abort);
    if (abort.aborted()) return std::nullopt;
    const std::uint32_t old_count = kept.problems;
    const std::uint32_t new_count = next ? next->problems : 0;
    if (next && new_count == 0) {
      note(core, session_id, fmt::format("{} passed after {} fix round(s)", what_ran(plan), round));
      const std::string problem = lesson_problem(first_report);
      const std::string fix = collapse_and_cut(last_reply(core, session_id).value_or(""), 200);
      const fs::path file = lessons::lessons_path(core.data_dir, root);
      // A failed lesson write costs only the lesson.
      auto written = util::wait_blocking([file, problem, fix] { return write_lesson(file, problem, fix); })
                         .and_then([](Result<void> r) { return r; });
      if (!written)
        corelog::append(fmt::format("[verify] writing the lesson to {}: {}", file.string(), written.error().one_line()));
      return CheckResult{true, fmt::format("{} (after {} fix round(s))", next->summary(), round)};
    }
    // Must be strictly fewer. Going from 5 to 3 keeps the round and makes 3 the new mark; another
    // 3 after that is taken back.
    if (next && new_count < old_count) {
      note(core, session_id, fmt::format("round {} helped: {} → {} problem(s)", round, old_count, new_count));
      kept = std::move(*next);
      last_take_back.reset();
      continue;
    }
    // Not better (or nothing could be checked): every path the round
    // changed goes back to the kept state, whoever changed it.
    const auto taken = records.take();
    TakeBack back = util::run_blocking([&] { return baseline.take_back(taken ? &*taken : nullptr); }).get();
    note(core, session_id,
         fmt::format("round {} did not help ({} → {} problem(s)); put back {} file(s) it changed{}", round, old_count,
                     next ? new_count : old_count, back.put_back, take_back_note(back)));
    last_take_back = std::move(back);
  }
}

}  // namespace tarnwick::server::verify
