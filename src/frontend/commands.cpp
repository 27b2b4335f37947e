/*
 * Turns a typed line into a Command in one pass: trim it, require a leading "/", split off the
 * first word, trim the rest, then match the word against the commands without payload before those
 * that take arguments. An empty optional is the one answer for every mismatch, so it does not tell
 * an unknown word from arguments that do not fit. usage_message draws that line afterwards: it
 * runs the parser again and looks the word up in command_table. Parser and table are separate
 * lists, so a new command has to be added to both.
 */
#include "frontend/commands.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::commands {
namespace {

namespace utf8 = util::utf8;

// Splits at the first white-space character (a Unicode one): the part before
// it and everything after it (untrimmed). Without white space: all, "".
std::pair<std::string_view, std::string_view> split_first_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The index is a byte offset that moves by whole code points, so a space of several bytes is
    // dropped completely. Only that one separator goes: "a  b" gives "a" and " b", which is why
    // callers trim the second part.
    const auto unit = utf8::decode(s, i);
    if (utf8::is_whitespace(unit.cp)) return {s.substr(0, i), s.substr(i + unit.len)};
    i += unit.len;
  }
  return {s, {}};
}

// A decimal unsigned number with an optional leading "+"; a sign alone, "-",
// any other character or an overflow is no number.
std::optional<unsigned long long> read_count(std::string_view word) {
  // Takes off one "+" at most: "+3" reads as 3, while "++3" leaves "+3", which from_chars refuses.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  unsigned long long value = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // Both tests are needed. "3x" reads 3 without an error but stops at the "x", so ptr is short of
  // end; a value too large for the type is reported through ec.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  // from_chars takes no sign, so a "-" never reaches here as a number.
  return value;
}

// "5 fix it" gives five attempts at "fix it", and "fix it" is a task without a count. Once the
// first word is a number it must be a valid count with a task behind it: "6 fix it" and a lone "3"
// are refused, not taken as task text.
std::optional<Command> parse_deep(std::string_view args) {
  if (args.empty()) return std::nullopt;
  const auto [first, rest] = split_first_space(args);
  const auto count = read_count(first);
  // The count stays unset here instead of being filled with a default, so whoever runs the command
  // can still tell that none was typed.
  if (!count) return Deep{std::nullopt, std::string(args)};
  const auto task = utf8::trim(rest);
  // The range is checked on the wide type before the cast below; the other way round, 4294967297
  // would wrap to 1 where unsigned has 32 bits.
  if (*count < 1 || *count > 5 || task.empty()) return std::nullopt;
  return Deep{static_cast<unsigned>(*count), std::string(task)};
}

// No match is not an error: parse_mission then takes the word as the start of the goal. Case is
// ignored for ASCII letters, so "Merge-PR" matches too.
std::optional<MissionKind> mission_kind(std::string_view word) {
  const auto w = util::ascii_lower(utf8::trim(word));
  if (w == "explore") return MissionKind::Explore;
  if (w == "commit") return MissionKind::Commit;
  if (w == "merge-pr" || w == "mergepr" || w == "merge_pr" || w == "merge") return MissionKind::MergePr;
  if (w == "custom") return MissionKind::Custom;
  return std::nullopt;
}

std::optional<Command> parse_mission(std::string_view args) {
  // Compares the whole argument text, so "stop" is a control word but "stop the flicker" goes on
  // below as a goal without a kind. This has to come before the split, which would look at the
  // first word alone.
  if (args == "status" || args == "stop" || args == "resume") return MissionCtl{std::string(args)};
  if (args.empty()) return std::nullopt;
  const auto [first, rest] = split_first_space(args);
  if (const auto kind = mission_kind(first)) {
    const auto goal = utf8::trim(rest);
    // A kind with no goal is refused, so "/mission commit" does not become a mission whose goal is
    // the word "commit".
    if (goal.empty()) return std::nullopt;
    return Mission{kind, std::string(goal)};
  }
  return Mission{std::nullopt, std::string(args)};
}

// Has three outcomes: no argument gives a Brivane without a level, a known name gives one with it,
// and an unknown name gives nothing, so that usage_message can answer.
std::optional<Command> parse_brivane(std::string_view args) {
  if (args.empty()) return Brivane{std::nullopt};
  const auto level = brivane_level_named(util::ascii_lower(utf8::trim(args)));
  if (!level) return std::nullopt;
  return Brivane{level};
}

// The file is everything up to the first white space and quotes mean nothing here, so a path
// containing a space cannot be given. "/edit a.txt fix typo" gives "a.txt" and "fix typo".
std::optional<Command> parse_edit(std::string_view args) {
  const auto [first, rest] = split_first_space(args);
  const auto file = utf8::trim(first);
  const auto what = utf8::trim(rest);
  if (file.empty() || what.empty()) return std::nullopt;
  return Edit{std::string(file), std::string(what)};
}

// Keeps "no argument" apart from a text, so the payload is either unset or non-empty.
std::optional<std::string> optional_text(std::string_view args) {
  if (args.empty()) return std::nullopt;
  return std::string(args);
}

// The command words without payload and the variant each one gives.
std::optional<Command> no_payload(std::string_view word) {
  // The short forms "q" and "?" have no row in command_table, so "/quit now" gets a usage line and
  // "/q now" gets none.
  if (word == "quit" || word == "q") return Quit{};
  if (word == "help" || word == "?") return Help{};
  if (word == "sessions") return Sessions{};
  if (word == "new") return New{};
  if (word == "clear") return Clear{};
  if (word == "todos") return Todos{};
  if (word == "usage") return Usage{};
  if (word == "gaps") return Gaps{};
  if (word == "stop") return Stop{};
  if (word == "init") return Init{};
  if (word == "plan") return Plan{};
  if (word == "build") return Build{};
  if (word == "compact") return Compact{};
  if (word == "redo") return Redo{};
  if (word == "fork") return Fork{};
  if (word == "skills") return Skills{};
  if (word == "review") return Review{};
  if (word == "debt") return Debt{};
  return std::nullopt;
}

// The text must begin with "/", since substr(1) throws on an empty one. Spaces after the slash are
// skipped here but not in parse_command: "/ deep x" does not parse, yet its word is found as
// "deep" and gets the usage line.
std::string_view first_word_after_slash(std::string_view trimmed) {
  auto rest = utf8::trim_left(trimmed.substr(1));
  return split_first_space(rest).first;
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
  const auto trimmed = utf8::trim(line);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  // The word is compared as typed, case included, so "/Help" is no command.
  const auto [word, raw_args] = split_first_space(trimmed.substr(1));
  const auto args = utf8::trim(raw_args);

  // Extra text makes these fail instead of being ignored, so "/clear the build folder" does not
  // clear anything.
  if (auto simple = no_payload(word)) {
    if (!args.empty()) return std::nullopt;
    return simple;
  }
  if (word == "undo") {
    if (args.empty()) return Undo{};
    if (args == "force") return UndoForce{};
    return std::nullopt;
  }
  // These three share one rule, a text is required, so it is tested once before the word is looked
  // at again.
  if (word == "team" || word == "company" || word == "resume") {
    if (args.empty()) return std::nullopt;
    if (word == "team") return Team{std::string(args)};
    if (word == "company") return Company{std::string(args)};
    return Resume{std::string(args)};
  }
  if (word == "model" || word == "models") return Model{optional_text(args)};
  if (word == "export") return Export{optional_text(args)};
  if (word == "diff") return Diff{optional_text(args)};
  if (word == "turbo") return Turbo{optional_text(args)};
  // Passed on unread, even when empty, so this command parses with any arguments and checking them
  // falls to the code that runs it.
  if (word == "permissions") return Permissions{std::string(args)};
  if (word == "parallel") {
    if (args.empty()) return std::nullopt;
    // Reads no count of its own: "/parallel 4 x" means two attempts at the task "4 x".
    return Deep{2u, std::string(args)};
  }
  if (word == "deep") return parse_deep(args);
  if (word == "mission") return parse_mission(args);
  if (word == "brivane") return parse_brivane(args);
  if (word == "skill") {
    // The space is part of the match, which refuses "install" alone and "installer x". The first
    // substr clamps on shorter text, and the second cannot throw because the prefix has matched by
    // then.
    constexpr std::string_view kInstall = "install ";
    if (args.substr(0, kInstall.size()) != kInstall) return std::nullopt;
    const auto source = utf8::trim(args.substr(kInstall.size()));
    if (source.empty()) return std::nullopt;
    return SkillInstall{std::string(source)};
  }
  if (word == "edit") return parse_edit(args);
  return std::nullopt;
}

// Names must be spelled just as parse_command compares them, because usage_message finds its row
// by exact match. The args text is also copied unchanged into the usage line.
std::vector<CommandSpec> command_table() {
  return {
      {"build", "", "Normal build mode (default)"},
      {"clear", "", "Clear the transcript view (history kept)"},
      {"compact", "", "Summarize old history, keep the recent tail"},
      {"company", "<goal>", "CEO, directors and workers on one large task"},
      {"debt", "", "Laziness Meter: lines added/deleted/reuse hints"},
      {"deep", "[n] <task>", "Try the task n times (default 3), keep the best checked one"},
      {"diff", "[id|n]", "Diff against the parent or another session"},
      {"edit", "<file> <what>", "Inline edit: one completion, diff preview"},
      {"export", "[path]", "Write the transcript to markdown"},
      {"fork", "", "Branch this session into a child session"},
      {"gaps", "", "Tasks no skill covered, most asked first"},
      {"help", "", "Show the command and key reference"},
      {"init", "", "Create a starter AGENTS.md when missing"},
      {"mission", "[kind] <goal> | status | stop | resume",
       "Mission mode: work on the goal step by step, on its own, until it is done"},
      {"model", "[id]", "Show the active model, or switch to <id>"},
      {"new", "", "Start a fresh session"},
      {"parallel", "<task>", "Same as /deep 2 <task>"},
      {"permissions", "[revoke <n> | clear]", "List or take back saved \"always allow\" answers"},
      {"plan", "", "Read-only plan mode (no writes)"},
      {"brivane", "[level]", "Brivane rules: show or set lite / full / ultra / off"},
      {"quit", "", "Exit"},
      {"redo", "", "Re-apply the last undone snapshot"},
      {"resume", "<id|n>", "Switch to another session"},
      {"review", "", "Senior-dev review of the uncommitted changes"},
      {"sessions", "", "Browse sessions and switch to one"},
      {"skill", "install <path|url>", "Vet, install and bake in a skill"},
      {"skills", "", "List loaded skills"},
      {"stop", "", "Stop the run (Esc does the same)"},
      {"team", "<goal>", "Plan \u2192 parallel workers \u2192 review \u2192 synthesis"},
      {"todos", "", "Show this session's todo list"},
      {"turbo", "[prompt]", "Full access, no approvals, keeps working"},
      {"undo", "", "Restore the workspace to the last snapshot"},
      {"usage", "", "Token usage and prompt-cache savings"},
  };
}

std::optional<std::string> usage_message(std::string_view line) {
  if (parse_command(line)) return std::nullopt;
  const auto trimmed = utf8::trim(line);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  const auto word = first_word_after_slash(trimmed);
  if (word.empty()) return std::nullopt;
  for (const auto& row : command_table()) {
    if (row.name != word) continue;
    // A row without arguments leaves out the second part, so no stray space follows the name.
    // "/deep 9 x" is answered with "usage: /deep [n] <task>" and the pointer to /help.
    const auto form = row.args.empty() ? fmt::format("/{}", row.name)
                                       : fmt::format("/{} {}", row.name, row.args);
    return fmt::format("usage: {} \u2014 see /help for all commands", form);
  }
  return std::nullopt;
}

}  // namespace tarnwick::commands
