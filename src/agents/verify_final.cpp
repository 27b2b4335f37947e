// The final check: the agent proves every DONE WHEN item of the work spec
// with tool calls and answers with PASS or FAIL lines.
#include <fmt/format.h>

#include "agents/verify.h"
#include "core/span.h"
#include "engine/agent_turn.h"
#include "util/utf8.h"

namespace tarnwick::server::verify {

namespace {

// Drops leading characters as long as they are in `set`. A line made up of nothing else becomes
// empty, so "---" with the set "*-` " gives "".
std::string_view strip_leading(std::string_view s, std::string_view set) {
  const auto pos = s.find_first_not_of(set);
  return pos == std::string_view::npos ? std::string_view() : s.substr(pos);
}

std::string first_prompt(const Spec& spec, const std::string& items) {
  return fmt::format(
      "{} Before this is handed back, prove each item below NOW with tool calls (read or run what you made, "
      "check_page a page, list the output folder). Do not answer from memory.\nGoal: {}\nOutput: {}\n{}\n\nThen reply "
      "with one line per item: `PASS: <item> — <the evidence you saw>` or `FAIL: <item> — <what is wrong>`. If an "
      "item fails, fix it and check it again before you reply.",
      kFinalCheckLabel, spec.goal, spec.output, items);
}

std::string reask_prompt(const std::string& items) {
  return fmt::format(
      "{} Your reply had no PASS/FAIL lines. From what you just checked, reply with one line per item: `PASS: <item> "
      "— <the evidence you saw>` or `FAIL: <item> — <what is wrong>`. Call a tool again only for an item you did not "
      "check.\n{}",
      kFinalCheckLabel, items);
}

// `reason` is either the joined FAIL texts or a sentence from final_check, and it goes in uncut;
// only the note to the user is shortened.
std::string fix_prompt(const std::string& reason) {
  return fmt::format("{} Not done yet: {}\nFix it, prove every item again with tool calls, and reply with the "
                     "PASS/FAIL lines.",
                     kFinalCheckLabel, reason);
}

std::string_view final_detail(std::uint8_t result) {
  switch (result) {
    case kFinalPassed:
      return "all done";
    case kFinalNotProven:
      return "something is missing — sent back";
    default:
      return "skipped";
  }
}

}  // namespace

// Reads the reply line by line, ignoring case, and skips lines that start with neither word.
// Passes are only counted, while fails keep their text because it becomes the reason in the fix
// prompt.
PassFail parse_pass_fail(std::string_view reply) {
  PassFail out;
  std::size_t start = 0;
  while (start <= reply.size()) {
    auto end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = util::utf8::trim(reply.substr(start, end - start));
    // A list marker, an item number and bold stars may stand before the
    // word: "- 2. **PASS** …". The marker set is stripped again after the
    // number, or the stars behind it would hide the word.
    line = strip_leading(line, "*-` ");
    // For "- 2. **PASS** — ok" the first strip leaves "2. **PASS** — ok", this one leaves "
    // **PASS** — ok", and the next leaves "PASS** — ok", which matches.
    line = strip_leading(line, "0123456789.");
    line = strip_leading(util::utf8::trim(line), "*-` ");
    line = util::utf8::trim(line);
    const std::string upper = util::utf8::to_upper(line);
    if (upper.starts_with("PASS")) ++out.passes;
    if (upper.starts_with("FAIL")) {
      // The word is four bytes long, and the colon, spaces and stars behind it go too: "FAIL:
      // **menu** — no prices" is kept as "menu** — no prices".
      std::string_view rest = strip_leading(line.substr(4), ": *");
      out.fails.emplace_back(util::utf8::trim(rest));
    }
    // The last line ends at the end of the text, not at a newline. Without this break, start would
    // move past the end and the final line would rely on the loop test alone.
    if (end == reply.size()) break;
    start = end + 1;
  }
  return out;
}

std::string numbered_items(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{}. {}", i + 1, items[i]);
  }
  return out;
}

// Runs at most three turns: the first proof, one request for missing lines and one fix round,
// since `reasked` and `fix_used` are each set once and never cleared. Each turn takes an extra
// pass from the budget first.
std::uint8_t final_check(CoreState& core, const std::string& session_id, const Spec& spec,
                         const std::shared_ptr<ExtraPassBudget>& budget, const util::AbortFlag& abort) {
  auto span = spans::start_span(core.trace_sink(), session_id, "review", "final check",
                                "is every point of the spec done?");
  const std::string items = numbered_items(spec.done_when);
  emit_note(core, session_id,
            fmt::format("final check — proving {} item(s) with tools…", spec.done_when.size()));
  // A spec with no items still needs one PASS line, because with zero a reply without any verdict
  // would pass.
  const std::uint32_t n = std::max<std::size_t>(spec.done_when.size(), 1);

  std::string prompt = first_prompt(spec, items);
  bool tool_called = false, reasked = false, fix_used = false;
  // Closes the span by moving it out, so each way out must call this once and return its value.
  const auto finish = [&](std::uint8_t result) {
    spans::end_span(std::move(span), std::string(final_detail(result)));
    return result;
  };
  for (;;) {
    if (abort.aborted()) return finish(kFinalSkipped);
    if (!take_extra_pass(budget, core, session_id, "the final check")) return finish(kFinalSkipped);
    // Counted before the turn, so that only tool messages the turn adds count as proof.
    const std::size_t before = count_tool_messages(core, session_id);
    auto turn = scoped_run_turn("final check", core, session_id, prompt, abort);
    if (turn.is_error()) {
      emit_note(core, session_id, fmt::format("final check could not run: {}", turn.error()->one_line()));
      return finish(kFinalSkipped);
    }
    if (turn.is_aborted()) return finish(kFinalSkipped);
    // Only ever sets the flag. A reply to the re-ask may therefore lean on the tool calls of the
    // turn before it.
    if (count_tool_messages(core, session_id) > before) tool_called = true;
    const PassFail parsed = parse_pass_fail(last_reply(core, session_id).value_or(""));

    std::optional<std::string> reason;
    // Comes before the verdicts are looked at, so a reply full of PASS lines is still sent back
    // when no tool was called.
    if (!tool_called) {
      reason = "you answered without calling a tool, so nothing was proven";
    } else if (parsed.fails.empty() && parsed.passes >= n) {
      emit_note(core, session_id,
                fmt::format("final check passed — {} item(s) proven{}", parsed.passes,
                            fix_used ? " after a fix round" : ""));
      // Needs no FAIL line and at least n PASS lines. With three items, three PASS lines and one
      // FAIL line do not pass; the FAIL text becomes the reason.
      return finish(kFinalPassed);
    } else if (!parsed.fails.empty()) {
      // Reaching this branch depends on the order of the tests: a FAIL line leads straight to the
      // fix round and does not use up the re-ask.
      reason = fmt::format("{}", fmt::join(parsed.fails, "; "));
    } else if (!reasked) {
      // Too few PASS lines also end up here the first time. With three items and two PASS lines
      // the agent is asked again; if it gives two once more, the last branch makes that a reason
      // for a fix round.
      reasked = true;
      emit_note(core, session_id, "final check: the reply had no PASS/FAIL lines — asking for them");
      prompt = reask_prompt(items);
      continue;
    } else if (parsed.passes == 0) {
      emit_note(core, session_id, "final check: the reply had no PASS/FAIL lines");
      return finish(kFinalNotProven);
    } else {
      reason = fmt::format(
          "only {} of the {} items got a PASS line; prove each of the others and give its PASS or FAIL",
          parsed.passes, n);
    }

    if (fix_used) {
      emit_note(core, session_id, "final check: some items are still not proven — see the last reply");
      return finish(kFinalNotProven);
    }
    fix_used = true;
    // Proof from before the fix says nothing about the changed files, so the fix round has to call
    // tools anew.
    tool_called = false;
    emit_note(core, session_id,
              fmt::format("final check: not proven yet ({}) — one fix round", util::utf8::prefix(*reason, 160)));
    prompt = fix_prompt(*reason);
  }
}

}  // namespace tarnwick::server::verify
