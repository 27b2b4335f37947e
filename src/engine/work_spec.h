// The work spec: a short statement of a task, written by the model before
// work starts (goal, output, done-when checks, assumptions, skills, design),
// shown to the user and handed to the run, and checked item by item by the
// final check. This module reads the model's labelled reply, renders a spec,
// lists skills for the spec prompt, and holds the word rule that tells chat
// and questions from tasks when no decision is available.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/skills.h"

namespace tarnwick {

struct Spec {
  std::string goal;                      // not empty in a parsed spec
  std::string output;
  std::vector<std::string> done_when;    // 1..6 in a parsed spec
  std::vector<std::string> assumptions;  // at most 3, none begins with "<"
  std::vector<std::string> skills;       // at most 2, best first
  std::optional<std::string> design;     // not empty, not a "<" placeholder
  bool operator==(const Spec&) const = default;
};

namespace spec {

inline constexpr std::size_t kMaxDoneWhen = 6;
inline constexpr std::size_t kMaxAssumptions = 3;
inline constexpr std::size_t kMaxSkills = 2;

// The spec in the model's reply (KIND, GOAL, OUTPUT, SKILLS, DESIGN,
// DONE WHEN and ASSUMING labels), or none when the reply is no task spec.
std::optional<Spec> parse(std::string_view reply);

// "**Spec** — {goal}\n{body}".
std::string render(const Spec& s);
// "Output: …\n", "Design: …\n" when present, "Done when:" with "\n- " items,
// then "\nAssuming:" and "\nSkills: " parts when present.
std::string render_body(const Spec& s);

// One "- {name}: {description}" line per skill (description white space
// collapsed, cut to 220 characters), joined with "\n".
std::string skill_list_text(const std::vector<Skill>& skills);

// The first skill whose name equals `name` ignoring ASCII case.
std::optional<Skill> find_skill(const std::vector<Skill>& skills, std::string_view name);

// True when the request reads as chat or a question rather than a task.
bool looks_like_question(std::string_view text);

// The text lower-cased and split at every character that is not a Unicode
// letter or digit; empty pieces dropped.
std::vector<std::string> lowercase_words(std::string_view text);

}  // namespace spec
}  // namespace tarnwick
