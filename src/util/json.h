// JSON helpers over nlohmann::json.
//
// Every dump goes through `json::dump`, which never throws: invalid UTF-8 in
// strings is replaced by U+FFFD (tool output is often binary). Parsing never
// throws either. The strict readers tell an integer from a float, an
// unsigned from a signed value and a missing member from a null one.
//
// `ordered_json` keeps insertion order and is used for records whose field
// order is declared (events, stored parts, API bodies, JSON-RPC answers);
// plain `json` (sorted keys) for free-form maps. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace tarnwick {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace util::json {

// Compact unless `indent` >= 0. Invalid UTF-8 becomes U+FFFD.
std::string dump(const nlohmann::json& v, int indent = -1);
std::string dump(const nlohmann::ordered_json& v, int indent = -1);

// Parse without throwing. The error text names the byte position (1-based,
// as nlohmann counts). Documents nested deeper than `kMaxDepth` arrays and
// objects are refused: the values they would make cannot be copied or dumped
// without risking the stack.
inline constexpr std::size_t kMaxDepth = 512;
// The balanced span that starts exactly at byte `pos` of `text` with one of
// `opens`, counting the characters of `opens` and `closes` outside JSON
// strings; none when the text there does not open one or it never closes.
// Nothing is parsed. `balanced_value` counts brackets and braces alike.
std::optional<std::string_view> balanced_span(std::string_view text, std::size_t pos, std::string_view opens,
                                              std::string_view closes);
inline std::optional<std::string_view> balanced_value(std::string_view text, std::size_t pos) {
  return balanced_span(text, pos, "[{", "]}");
}

Result<nlohmann::json> parse(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// Strict member readers. Each returns:
//   - std::nullopt when the member is missing (or `obj` is not an object),
//   - an error when the member is present with another JSON type
//     (null included; use `is_null` to tell a null from a missing member),
//   - the value otherwise.
// `get_int` accepts integers (signed, or unsigned that fit int64) but not
// floats; `get_uint` accepts non-negative integers only; `get_number`
// accepts any number.
enum class Member { missing, null, present };
Member member_state(const nlohmann::json& obj, std::string_view key);

Result<std::optional<std::string>> get_string(const nlohmann::json& obj, std::string_view key);
Result<std::optional<bool>> get_bool(const nlohmann::json& obj, std::string_view key);
Result<std::optional<std::int64_t>> get_int(const nlohmann::json& obj, std::string_view key);
Result<std::optional<std::uint64_t>> get_uint(const nlohmann::json& obj, std::string_view key);
Result<std::optional<double>> get_number(const nlohmann::json& obj, std::string_view key);

// Lenient lookups for replies from outside peers and tool arguments: the
// value when the member exists with the right type, else `fallback` (the
// `_opt` forms: none). `uint_opt` takes non-negative integers only;
// `member` gives the member of any type, or null when it is missing or
// `obj` is not an object.
std::string str_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback = {});
std::int64_t int_or(const nlohmann::json& obj, std::string_view key, std::int64_t fallback = 0);
bool bool_or(const nlohmann::json& obj, std::string_view key, bool fallback = false);
std::optional<std::string> str_opt(const nlohmann::json& obj, std::string_view key);
std::optional<std::uint64_t> uint_opt(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);

// The JSON type name used in error texts ("string", "integer", "float", ...).
std::string_view type_name(const nlohmann::json& v);

}  // namespace util::json
}  // namespace tarnwick
