/*
 * Turns one embedded Markdown text into a prompt section whose content depends on the session's
 * level. The text is used twice: prepare_brivane_body strips it down to the rules, and
 * brivane_section_from looks up the level's row in the table that the stripping removed. Both find
 * their places by literal markers, so an edit to the headings, the front matter or the table has
 * to keep those markers in step. The converted text and the body are each built once and kept for
 * the process.
 */
#include "engine/brivane.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <vector>

#include "engine/core_state.h"
#include "util/utf8.h"

namespace tarnwick::system_prompt {
namespace utf8 = util::utf8;

namespace {

// Written with "\n" here and given out with CRLF line ends, the form the
// text has always been stored in.
constexpr std::string_view kBrivaneSource = R"md(<!--
Brivane: review discipline for coding agents.
Written for Vesk Code by its developers; shipped with the program under the program's licence.
-->
---
name: brivane
description: Make the smallest complete change that solves the request, and nothing more.
version: 1
audience: coding agents
---
# Brivane

A lazy senior developer does exactly the work the task needs, does it right the first time, and leaves the code base easier to read than before.
Active for the whole session: apply these rules to every change, not only the first one.

## Before you write

- Restate the request to yourself in one sentence. If you cannot, ask one short question.
- Read the code you are about to change, and the code that calls it. Do not guess at names, signatures or file layouts.
- Look for something in the project that already does the job: a helper, a component, a script. Reuse beats rewrite.
- Decide what "done" means before you start: the behaviour that must change and the check that shows it changed.
- Prefer the boring, well-known approach. New dependencies, new patterns and new folders need a reason you could defend in review.

## The smallest complete change

- Change only what the request needs. No drive-by renames, reformatting, reordering or "while I am here" clean-ups.
- Complete means complete: handle the error paths, update the callers, keep the tests passing and add a test when behaviour changes.
- Follow the style of the surrounding code, even where you would have written it differently.
- Keep each edit small enough that a reviewer can read it in one pass; split a large change into steps that each leave the project working.
- Delete code you made dead. Leave no commented-out blocks, debug prints or temporary files behind.
- When you are done, read your own diff once as a reviewer would, and fix what you would have flagged.
- Report briefly: what changed, where, and how you checked it. Mention anything you chose not to do.

## Levels

| Level | Behavior |
|---|---|
| **lite** | Keep edits focused and skip unrelated changes; explain trade-offs only when asked. |
| **full** | Every rule above: read first, reuse, smallest complete change, self-review of the diff. |
| **ultra** | Every rule above, plus justify each touched file in one line and re-check edge cases before finishing. |
)md";

// Makes one pass from left to right and does not look again at what it has written: four newlines
// with "\n\n\n" replaced by "\n\n" come out as three. `from` must not be empty, because an empty
// match would not move `pos` forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string_view brivane_level_name(BrivaneLevel level) {
  switch (level) {
    case BrivaneLevel::off: return "off";
    case BrivaneLevel::lite: return "lite";
    case BrivaneLevel::full: return "full";
    case BrivaneLevel::ultra: return "ultra";
  }
  // Reached only for a value outside the four enumerators.
  return "off";
}

BrivaneLevel brivane_level(const CoreState& core, const std::string& session_id) {
  // A stored entry wins even when it is off, so a session can switch the section off while the
  // configuration has it on.
  if (auto stored = core.brivane_levels.get(session_id)) return *stored;
  return core.config.agent.brivane ? BrivaneLevel::full : BrivaneLevel::off;
}

std::string_view brivane_text() {
  // Converted on the first call; the static string keeps the returned view valid afterwards.
  static const std::string text = utf8::lf_to_crlf(kBrivaneSource);
  return text;
}

std::string prepare_brivane_body(std::string_view embedded) {
  // The markers below are spelled with "\n", so CRLF text has to be converted before the searches.
  std::string text = replace_all(embedded, "\r\n", "\n");
  // Drop the comment block and the front matter: keep what follows the
  // second "\n---\n".
  if (std::size_t first = text.find("\n---\n"); first != std::string::npos) {
    // 5 is the length of "\n---\n", so the search resumes just after the first separator. With
    // fewer than two separators the text is kept whole.
    std::size_t second = text.find("\n---\n", first + 5);
    if (second != std::string::npos) text = text.substr(second + 5);
  }
  // The levels table is cut from the body; brivane_section_from reads it from the full text
  // instead.
  if (std::size_t levels = text.find("\n## Levels"); levels != std::string::npos) text.resize(levels);
  std::string kept;
  bool first_line = true;
  for (std::string_view line : utf8::lines(text)) {
    // Drops the title and the session-wide line, since the section gets a heading of its own.
    if (line.starts_with("# Brivane") || line.starts_with("Active for the whole session")) continue;
    if (!first_line) kept += '\n';
    kept += line;
    first_line = false;
  }
  std::string trimmed(utf8::trim(kept));
  // A dropped line between two blank ones leaves a double gap: "a", "", dropped, "", "b" joins to
  // "a\n\n\nb", which becomes "a\n\nb" here.
  return replace_all(trimmed, "\n\n\n", "\n\n");
}

const std::string& brivane_body() {
  static std::once_flag once;
  static std::string body;
  std::call_once(once, [] { body = prepare_brivane_body(brivane_text()); });
  return body;
}

// Takes both forms of the text: `body` supplies the rules, while `text` must still contain the
// levels table.
std::string brivane_section_from(BrivaneLevel level, std::string_view text, const std::string& body) {
  if (level == BrivaneLevel::off) return {};
  std::string out = "\n\n## Brivane — lazy senior dev discipline\n\n" + body;
  if (level == BrivaneLevel::full) return out;
  const std::string_view name = brivane_level_name(level);
  out += fmt::format("\n\nBrivane level: {}", name);
  // The bold name picks the table row. For lite, the row "| **lite** | Keep edits focused … |"
  // loses its outer bars, the part after the remaining bar is trimmed, and the level line ends in
  // " — Keep edits focused …".
  const std::string bold = fmt::format("**{}**", name);
  for (std::string_view line : utf8::lines(text)) {
    if (line.find(bold) == std::string_view::npos) continue;
    std::string_view row = utf8::trim(line);
    while (!row.empty() && row.front() == '|') row.remove_prefix(1);
    while (!row.empty() && row.back() == '|') row.remove_suffix(1);
    std::size_t bar = row.find('|');
    if (bar != std::string_view::npos) {
      std::string_view cell = row.substr(bar + 1);
      cell = cell.substr(0, cell.find('|'));
      cell = utf8::trim(cell);
      if (!cell.empty()) out += fmt::format(" — {}", cell);
    }
    // The first line with the bold name settles it, even if it has no usable cell. Without such a
    // line the section ends at the level's name.
    break;
  }
  return out;
}

std::string brivane_section(BrivaneLevel level) {
  // Returning here keeps the embedded text from being converted and prepared for a session at off.
  if (level == BrivaneLevel::off) return {};
  return brivane_section_from(level, brivane_text(), brivane_body());
}

}  // namespace tarnwick::system_prompt

namespace tarnwick::app_context {

void set_brivane_level(CoreState& core, const std::string& session_id, BrivaneLevel level) {
  core.brivane_levels.set(session_id, level);
}

}  // namespace tarnwick::app_context
