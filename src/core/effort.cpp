/*
 * Turns typed words into levels. split_model_effort cuts the first word after "effort=" and passes
 * it to level_word, which holds the accepted spellings; without a match the goal keeps its full
 * trimmed text and gets high. brivane_level_named stands apart and neither trims nor lower-cases,
 * so "Full" names no level.
 */
#include "core/effort.h"

#include "util/utf8.h"

namespace tarnwick {

namespace effort {

namespace {

std::optional<EffortLevel> level_word(std::string_view word) {
  const std::string w = util::utf8::to_lower(util::utf8::trim(word));
  if (w == "low") return EffortLevel::low;
  if (w == "medium" || w == "med") return EffortLevel::medium;
  if (w == "high") return EffortLevel::high;
  if (w == "xhigh" || w == "x-high" || w == "xl") return EffortLevel::xhigh;
  if (w == "max") return EffortLevel::max;
  return std::nullopt;
}

}  // namespace

std::pair<EffortLevel, std::string> split_model_effort(std::string_view text) {
  constexpr std::string_view kPrefix = "effort=";
  const std::string_view t = util::utf8::trim(text);
  if (t.substr(0, kPrefix.size()) != kPrefix) return {EffortLevel::high, std::string(t)};
  const std::string_view rest = t.substr(kPrefix.size());
  // Split at the first white-space character.
  std::string_view word = rest, remainder;
  // A zero decoded length counts as one byte, or the loop would never advance. "effort=max build
  // it" yields "max" and "build it"; "effort=low" has no white space, so the remainder stays
  // empty.
  for (std::size_t i = 0; i < rest.size();) {
    const auto u = util::utf8::decode(rest, i);
    const std::size_t len = u.len ? u.len : 1;
    if (u.valid && util::utf8::is_whitespace(u.cp)) {
      word = rest.substr(0, i);
      remainder = rest.substr(i + len);
      break;
    }
    i += len;
  }
  if (auto level = level_word(word)) return {*level, std::string(util::utf8::trim(remainder))};
  return {EffortLevel::high, std::string(t)};
}

}  // namespace effort

std::optional<BrivaneLevel> brivane_level_named(std::string_view name) {
  if (name == "off") return BrivaneLevel::off;
  if (name == "lite") return BrivaneLevel::lite;
  if (name == "full") return BrivaneLevel::full;
  if (name == "ultra") return BrivaneLevel::ultra;
  return std::nullopt;
}

}  // namespace tarnwick
