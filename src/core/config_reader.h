// The typed reader that turns a TOML document into `Config`.
//
// Strict about types, lenient about absence: every known key is read with
// the reader of its type and the first bad value ends the load with a
// message that names what the file holds and what was expected, followed by
// the key's path and position; a missing key takes its default. Keys the
// record does not know are skipped without looking at their values and
// collected for the loader's warnings in report order: depth first, keys in
// byte order at each level, array elements by index, nothing below an
// unknown key; paths are dotted, with "[i]" for array elements.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "util/error.h"

namespace tarnwick::config {

// Parses `text` as TOML (syntax errors carry the parser's description and
// position) and reads it. `unknown` receives the unknown key paths; it is
// only meaningful when the result is a value.
Result<Config> parse_config(std::string_view text, std::string_view source_name,
                            std::vector<std::string>& unknown);

// The texts of the reading errors.
namespace reader_text {
// How a value shows in "invalid type: {}, expected {}".
std::string float_value(double v);      // shortest round-trip decimal, ".0" kept
std::string shortest_f32(float v);      // "3", "2.5", "NaN", "inf"
}  // namespace reader_text

}  // namespace tarnwick::config
