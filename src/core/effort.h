// The effort prefix of a mission goal ("effort=max build the site") and the
// review level of the embedded review discipline: the one type every layer
// holds it in (the parser's `/brivane` command, the core's per-session
// table, the system prompt), read from its name only where a person types
// it.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

enum class EffortLevel : std::uint8_t { low = 0, medium = 1, high = 2, xhigh = 3, max = 4 };
// The numbering is shared with the desktop window.
enum class BrivaneLevel : std::uint8_t { off = 0, lite = 1, full = 2, ultra = 3 };

// The level a typed name ("off", "lite", "full", "ultra"; exact) names.
std::optional<BrivaneLevel> brivane_level_named(std::string_view name);

namespace effort {
// (level, rest) for a text that starts with "effort=" and a level word
// (low, medium/med, high, xhigh/x-high/xl, max; compared lower-cased);
// otherwise (high, the trimmed text) with any prefix left in place.
std::pair<EffortLevel, std::string> split_model_effort(std::string_view text);
}  // namespace effort

}  // namespace tarnwick
