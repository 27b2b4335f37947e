/*
 * Reads a model's labelled reply into a spec, turns a spec back into text, and guesses from
 * wording alone whether a request is a question. The reader goes line by line and keeps a mode
 * that says which list, if any, bullets belong to; limits and required parts are checked once the
 * whole reply is read. The question test splits the text into lower-cased words and runs ordered
 * rules over them, where the first rule that decides wins. Nothing is kept between calls.
 */
#include "engine/work_spec.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utf8proc.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::spec {
namespace {

namespace utf8 = util::utf8;

constexpr std::size_t kSkillDescriptionChars = 220;

bool is_letter_or_digit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Combining marks (vowel signs, viramas) belong to the letter before them:
// "क्या" is one word, not three pieces.
bool is_mark(char32_t cp) {
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

// Changes only a to z, so byte lengths stay equal and a label found in the upper-cased copy can be
// cut from the original at the same offset.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result is a view into the argument's text, so that text must outlive it.
std::string_view strip_leading(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view strip_both(std::string_view s, std::string_view chars) {
  s = strip_leading(s, chars);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A list item: "- " or "* " after trimming; the rest, trimmed.
std::optional<std::string_view> list_item(std::string_view line) {
  const std::string_view t = utf8::trim(line);
  if (t.starts_with("- ") || t.starts_with("* ")) return utf8::trim(t.substr(2));
  return std::nullopt;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Compared with whole words, so "build" matches but "building" does not.
constexpr std::array<std::string_view, 23> kActionVerbs = {
    "build", "create", "make", "add", "fix", "write", "implement", "design", "redesign", "refactor", "change", "update",
    "remove", "translate", "convert", "migrate", "replace", "rename", "improve", "generate", "bana", "banao", "theek"};
constexpr std::array<std::string_view, 5> kPoliteOpeners = {"can you", "could you", "can u", "would you", "please"};
constexpr std::array<std::string_view, 12> kGreetings = {"hi", "hello", "hey", "thanks", "thank", "ok",
                                                         "oky", "okay", "lol", "haha", "nice", "cool"};
constexpr std::array<std::string_view, 10> kQuestionPhrases = {
    "explain", "tell me", "one question", "quick question", "i want to know", "i wonder",
    "any idea", "describe", "walk me through", "help me understand"};
constexpr std::array<std::string_view, 23> kQuestionStarters = {
    "what", "whats", "why", "how", "which", "who", "when", "where", "is", "are", "does", "do",
    "did", "should", "would", "will", "btw", "but", "so", "kya", "kyu", "kyun", "kaise"};
constexpr std::array<std::string_view, 5> kPronouns = {"you", "u", "i", "we", "they"};
constexpr std::array<std::string_view, 9> kWhWords = {"what", "whats", "why", "how", "which",
                                                      "kya", "kyu", "kyun", "kaise"};

// Neighbours that make a "?" the end of a question rather than part of a
// word (a URL query, say).
bool question_neighbour(const utf8::Unit& u) {
  if (!u.valid) return false;
  const char32_t c = u.cp;
  return is_letter_or_digit(c) || utf8::is_whitespace(c) || c == '?' || c == '!' || c == '\'' || c == '"';
}

// Accepts a "?" that ends a word or sentence. In "ready?" it follows a letter and ends the text,
// so it counts; in "page?id=1" a letter follows it, and in "/?q=1" a slash precedes it, so neither
// does.
bool has_question_mark(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '?' || i == 0) continue;
    if (!question_neighbour(utf8::decode(t, utf8::prev_boundary(t, i)))) continue;
    if (i + 1 == t.size()) return true;
    const utf8::Unit after = utf8::decode(t, i + 1);
    if (utf8::is_whitespace(after.cp) && after.valid) return true;
    if (after.valid && (after.cp == '?' || after.cp == '!' || after.cp == '\'' || after.cp == '"')) return true;
  }
  return false;
}

}  // namespace

// Each line is tried as a bullet while a list is open, then as a label. A line that is neither is
// skipped and leaves the mode alone, so a stray sentence between bullets does not close the list.
std::optional<Spec> parse(std::string_view reply) {
  enum class Mode { none, done_when, assumptions };
  Mode mode = Mode::none;
  Spec s;
  std::string kind;
  std::size_t pos = 0;
  while (pos <= reply.size()) {
    const std::size_t nl = reply.find('\n', pos);
    const std::string_view line = reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Going one past the end stops the loop after the last line, even when the reply has no final
    // newline.
    pos = nl == std::string_view::npos ? reply.size() + 1 : nl + 1;

    // Inside a list a bullet is an item even when its text starts like a
    // label ("* Output file exists").
    const auto item = list_item(line);
    if (item && mode != Mode::none) {
      if (item->empty()) continue;
      if (mode == Mode::done_when) s.done_when.emplace_back(*item);
      else if (!item->starts_with("<")) s.assumptions.emplace_back(*item);
      continue;
    }

    // Removes Markdown around a label: "**Goal:** add x" becomes "Goal:** add x", and
    // `value_after` then drops ":** " to leave "add x".
    const std::string_view t = utf8::trim(strip_leading(utf8::trim(line), "*#`"));
    const std::string upper = ascii_upper(t);
    auto value_after = [&](std::string_view label) {
      return std::string(utf8::trim(strip_leading(t.substr(label.size()), ":* ")));
    };
    if (upper.starts_with("KIND")) {
      kind = util::ascii_lower(value_after("KIND"));
      mode = Mode::none;
    } else if (upper.starts_with("GOAL")) {
      s.goal = value_after("GOAL");
      mode = Mode::none;
    } else if (upper.starts_with("OUTPUT")) {
      s.output = value_after("OUTPUT");
      mode = Mode::none;
    } else if (upper.starts_with("SKILLS")) {
      const std::string v = value_after("SKILLS");
      // A later SKILLS line replaces an earlier one instead of adding to it.
      s.skills.clear();
      std::size_t p = 0;
      // Only kept names count toward the limit: "`a`, none, b." gives "a" and "b", because "none"
      // is passed over.
      while (p <= v.size() && s.skills.size() < kMaxSkills) {
        const std::size_t comma = v.find(',', p);
        std::string_view piece = std::string_view(v).substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        p = comma == std::string::npos ? v.size() + 1 : comma + 1;
        piece = strip_both(utf8::trim(piece), "`*.\"");
        if (piece.empty() || util::ascii_iequals(piece, "none") || piece.starts_with("<")) continue;
        s.skills.emplace_back(piece);
      }
      mode = Mode::none;
    } else if (upper.starts_with("DESIGN")) {
      std::string v = value_after("DESIGN");
      if (v.empty() || v.starts_with("<")) s.design.reset();
      else s.design = std::move(v);
      mode = Mode::none;
    } else if (upper.starts_with("DONE WHEN")) {
      // Only opens the list; text on the label's own line is not read as an item.
      mode = Mode::done_when;
    } else if (upper.starts_with("ASSUMING")) {
      mode = Mode::assumptions;
    }
  }
  // Extra items are cut from the end, so the first ones in the reply survive.
  if (s.done_when.size() > kMaxDoneWhen) s.done_when.resize(kMaxDoneWhen);
  if (s.assumptions.size() > kMaxAssumptions) s.assumptions.resize(kMaxAssumptions);
  if (s.goal.empty() || s.done_when.empty()) return std::nullopt;
  // A reply without a KIND value passes; one that names a kind must begin with "task" in any ASCII
  // case.
  if (!kind.empty() && !kind.starts_with("task")) return std::nullopt;
  return s;
}

std::string render(const Spec& s) { return fmt::format("**Spec** — {}\n{}", s.goal, render_body(s)); }

// The Output and "Done when:" parts are written even when empty. Later parts bring their own
// leading newline, so the text does not end in one.
std::string render_body(const Spec& s) {
  std::string out = fmt::format("Output: {}\n", s.output);
  if (s.design) out += fmt::format("Design: {}\n", *s.design);
  out += "Done when:";
  for (const auto& d : s.done_when) out += fmt::format("\n- {}", d);
  if (!s.assumptions.empty()) {
    out += "\nAssuming:";
    for (const auto& a : s.assumptions) out += fmt::format("\n- {}", a);
  }
  if (!s.skills.empty()) out += fmt::format("\nSkills: {}", fmt::join(s.skills, ", "));
  return out;
}

std::string skill_list_text(const std::vector<Skill>& skills) {
  std::vector<std::string> lines;
  lines.reserve(skills.size());
  // White space is collapsed before the cut, so line breaks in a description neither use up the
  // limit nor split the skill's line.
  for (const auto& sk : skills)
    lines.push_back(fmt::format("- {}: {}", sk.name, utf8::prefix(utf8::collapse_whitespace(sk.description), kSkillDescriptionChars)));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<Skill> find_skill(const std::vector<Skill>& skills, std::string_view name) {
  for (const auto& sk : skills)
    if (util::ascii_iequals(sk.name, name)) return sk;
  return std::nullopt;
}

// Punctuation splits words, so "Don't stop" gives "don", "t" and "stop".
std::vector<std::string> lowercase_words(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < lower.size();) {
    const utf8::Unit u = utf8::decode(lower, i);
    // A mark only extends a word already begun; invalid bytes end the current word as punctuation
    // does.
    if (u.valid && (is_letter_or_digit(u.cp) || (!cur.empty() && is_mark(u.cp)))) {
      cur.append(lower, i, u.len);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      cur.clear();
    }
    i += u.len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The order of the rules matters: openers and set phrases are tested before single words, and the
// question mark only after those. Text without a single word is not a question.
bool looks_like_question(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  const std::string lower = utf8::to_lower(t);
  const std::vector<std::string> words = lowercase_words(t);
  if (words.empty()) return false;
  const bool any_action =
      std::any_of(words.begin(), words.end(), [](const std::string& w) { return contains(kActionVerbs, w); });
  const std::string_view first = words[0];

  // A polite opener settles the matter by itself: "can you fix the build" holds an action verb and
  // is a task, while "can you see this" is a question.
  for (auto opener : kPoliteOpeners)
    if (std::string_view(lower).starts_with(opener)) return !any_action;
  // "thanks" alone is chat, but "ok add a test" goes on to the later rules because of "add".
  if (!any_action && contains(kGreetings, first)) return true;
  for (auto phrase : kQuestionPhrases)
    if (std::string_view(lower).starts_with(phrase)) return true;
  // "do" needs a pronoun after it, which separates "do you know" from "do the rename".
  if (first == "do") {
    if (words.size() > 1 && contains(kPronouns, words[1])) return true;
  } else if (contains(kQuestionStarters, first)) {
    return true;
  }
  const bool first_is_action = contains(kActionVerbs, first);
  // A leading action verb outweighs the mark: "fix the login?" stays a task, while "tests
  // passing?" is a question.
  if (has_question_mark(t)) return !first_is_action;
  if (first_is_action) return false;
  // Catches a question word behind a short lead-in, as in "and then why".
  for (std::size_t i = 0; i < words.size() && i < 3; ++i)
    if (contains(kWhWords, words[i])) return true;
  return false;
}

}  // namespace tarnwick::spec
