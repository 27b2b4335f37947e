/*
 * Turns a mission's stored steps into the plain texts that people and models read: a checklist,
 * the receipts of ended steps and a status reply. A step title carries both its result and its
 * proof, so the checklist splits the title first and shows the head alone. The status reply joins
 * both lists, and its store-reading form passes what it loaded to the pure one.
 */
#include "agents/mission_checklist.h"

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::server::mission_run {
namespace {

// Strips trailing dashes (em, en, hyphen) and the separators ";", ",", "("
// in any mix, with the white space around them.
std::string_view strip_head_tail(std::string_view head) {
  static constexpr std::string_view kTails[] = {"—", "–", "-", ";", ",", "("};
  head = util::utf8::trim_right(head);
  // A cut starts another pass, as an entry earlier in the list may now stand last: "x-;" loses the
  // ";" in the first pass and the "-" in the second.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view t : kTails) {
      if (head.size() >= t.size() && head.substr(head.size() - t.size()) == t) {
        head.remove_suffix(t.size());
        cut = true;
      }
    }
  }
  return util::utf8::trim_right(head);
}

}  // namespace

StepLine check_of_step(std::string_view title) {
  const std::string lower = util::ascii_lower(title);
  const std::size_t at = lower.find("check:");
  if (at == std::string::npos) return {std::string(title), std::nullopt};
  std::string_view head = strip_head_tail(title.substr(0, at));
  // With nothing before "check:" the whole title stays as the head, so the step still shows a
  // text.
  StepLine out{head.empty() ? std::string(title) : std::string(head), std::nullopt};
  // The 6 is the length of "check:". From "Write parser (check: tests pass)" come the head "Write
  // parser" and the check "tests pass", both brackets gone.
  std::string_view check = util::utf8::trim(title.substr(at + 6));
  while (!check.empty() && check.back() == ')') check.remove_suffix(1);
  check = util::utf8::trim(check);
  if (!check.empty()) out.check = std::string(check);
  return out;
}

std::string_view step_marker(std::string_view status) {
  if (status == kStepDone) return "[x]";
  if (status == kStepWorking) return "[>]";
  if (status == kStepFailed) return "[!]";
  return "[ ]";
}

std::string plan_checklist(const std::vector<MissionStep>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{} {}. {}", step_marker(steps[i].status), i + 1, check_of_step(steps[i].title).head);
  }
  return out;
}

std::string receipt_line(std::size_t n, const MissionStep& step) {
  std::string_view first = step.result;
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return fmt::format("- step {} ({}): {}", n, step.status, util::utf8::prefix(first, kReceiptChars));
}

std::string receipts_text(const std::vector<MissionStep>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Numbers follow the plan, not the receipts: with step 2 pending, step 3 still reads "step 3".
    if (steps[i].status != kStepDone && steps[i].status != kStepFailed) continue;
    if (!out.empty()) out += '\n';
    out += receipt_line(i + 1, steps[i]);
  }
  return out.empty() ? std::string("nothing yet") : out;
}

std::string status_text(const std::optional<Mission>& mission) {
  if (!mission) return std::string(kNoMission);
  return fmt::format("Mission ({}{}): {}\n{}\n\nReceipts:\n{}", mission->status, mission->deep ? ", deep" : "",
                     mission->goal, plan_checklist(mission->steps), receipts_text(mission->steps));
}

std::string status_text(CoreState& core, const std::string& session_id) {
  auto loaded = db::with_db(core.db, [session_id](const db::Db& d) { return load_mission(d, session_id); });
  if (!loaded) return std::string(kNoMission);
  return status_text(*loaded);
}

}  // namespace tarnwick::server::mission_run
