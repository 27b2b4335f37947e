/*
 * Turns JSON text into nlohmann values and back, and reads typed members out of objects. Both
 * parse functions run one template: a linear scan refuses text that nests too deeply, then
 * nlohmann parses the rest, and a failure of either step comes back as an error result instead of
 * an exception. The member readers all start from one lookup, which treats a non-object like an
 * object without the key; they differ only in whether a wrong type is an error or gives a
 * fallback.
 */
#include "util/json.h"

#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace tarnwick::util::json {

namespace {

// Counted in the units of `utf8::cut`, not in bytes; the marker comes on top.
constexpr std::size_t kMaxErrorChars = 300;

template <typename J>
std::string dump_impl(const J& v, int indent) {
  // error_handler_t::replace substitutes U+FFFD for invalid bytes instead of
  // throwing type_error 316.
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The byte offset of the first bracket that opens level `max_depth + 1`, or
// npos. Brackets inside strings do not count. The parser itself would accept
// any depth, but copying, comparing and dumping a value recurse once per
// level, so a hostile peer could otherwise overflow the stack with "[[[[...".
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
  // With max_depth 2, "[[[" returns index 2, the bracket that would open level 3.
  std::size_t depth = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"': {
        // Skip the string (memchr keeps this cheap for large tool outputs): a
        // quote ends it unless an odd run of backslashes precedes it. An
        // unterminated string is left to the parser.
        const std::size_t open = i;
        // A quote after one backslash is escaped and the search goes on; after two, the
        // backslashes escape each other and the quote ends the string. Counting stops at `open`,
        // so nothing before the string is taken into the run.
        while (true) {
          const void* q = std::memchr(text.data() + i + 1, '"', n - i - 1);
          if (!q) return std::string_view::npos;
          i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
          std::size_t backslashes = 0;
          while (i - backslashes - 1 > open && text[i - backslashes - 1] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
        }
        break;
      }
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        // A closer without an opener must not wrap the unsigned count. Bracket kinds are not
        // matched here either; the parser rejects both mistakes afterwards.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// nlohmann's parse error quotes the token it was reading, which for a broken
// string is the whole string read so far: keep error texts short.
std::string short_what(const char* what) {
  return utf8::cut(what, kMaxErrorChars, "…");
}

template <typename J>
Result<J> parse_impl(std::string_view text) {
  // Must run before the parser builds a value. The index is zero-based, so 1 is added to agree
  // with the position nlohmann reports below.
  if (const auto at = too_deep_at(text, kMaxDepth); at != std::string_view::npos)
    return fail("invalid JSON at byte {}: nested deeper than {} levels", at + 1, kMaxDepth);
  try {
    // No callback, exceptions on, comments not accepted. With exceptions off, bad text would yield
    // a discarded value and never reach the handlers.
    return J::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    // Caught ahead of std::exception, its base class, because only this type carries a byte
    // position.
    return fail("invalid JSON at byte {}: {}", e.byte, short_what(e.what()));
  } catch (const std::exception& e) {
    // Covers failures that are not syntax errors, such as the out_of_range thrown for a number
    // like 1e999.
    return fail("invalid JSON: {}", short_what(e.what()));
  }
}

// `T` only fixes the return type, so a reader can return this call directly.
template <typename T>
Result<std::optional<T>> wrong_type(std::string_view key, std::string_view want,
                                    const nlohmann::json& v) {
  return fail("`{}`: expected {}, found {}", key, want, type_name(v));
}

// The pointer refers into `obj` and is good only while that member stays in place. A member
// holding JSON null gives a non-null pointer; nullptr means there is no such member.
const nlohmann::json* find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// The two value types are unrelated instantiations, so each needs its own overload over the shared
// template.
std::string dump(const nlohmann::json& v, int indent) { return dump_impl(v, indent); }
std::string dump(const nlohmann::ordered_json& v, int indent) { return dump_impl(v, indent); }

Result<nlohmann::json> parse(std::string_view text) { return parse_impl<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  return parse_impl<nlohmann::ordered_json>(text);
}

// Signed and unsigned integers share one name, because the difference is only in how nlohmann
// stores them.
std::string_view type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer: return "integer";
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "float";
    case nlohmann::json::value_t::binary: return "binary";
    case nlohmann::json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

Member member_state(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return Member::missing;
  return v->is_null() ? Member::null : Member::present;
}

// A missing member is a success holding an empty optional; a null member fails with "expected a
// string, found null". The other strict readers follow the same pattern.
Result<std::optional<std::string>> get_string(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type<std::string>(key, "a string", *v);
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> get_bool(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return wrong_type<bool>(key, "a boolean", *v);
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::int64_t>> get_int(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return std::optional<std::int64_t>{};
  // Unsigned has to be tested first, since is_number_integer() is true for it as well. Otherwise
  // 9223372036854775808, one above INT64_MAX, would be converted to a negative number instead of
  // being refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return fail("`{}`: integer {} is out of range", key, u);
    return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  // Only signed integers pass from here on; a float is refused even when it is whole, such as 1.0.
  if (!v->is_number_integer()) return wrong_type<std::int64_t>(key, "an integer", *v);
  return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::optional<std::uint64_t>> get_uint(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  // The parser stores non-negative integers as unsigned, but a value built from a C++ int is
  // signed even when it is 5, so the sign has to be checked.
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i < 0) return fail("`{}`: expected a non-negative integer, found {}", key, i);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  return wrong_type<std::uint64_t>(key, "a non-negative integer", *v);
}

// Integers are converted too; beyond 2^53 the double may not hold the exact value.
Result<std::optional<double>> get_number(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return std::optional<double>{};
  if (!v->is_number()) return wrong_type<double>(key, "a number", *v);
  return std::optional<double>(v->get<double>());
}

std::string str_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback) {
  const auto* v = find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::int64_t int_or(const nlohmann::json& obj, std::string_view key, std::int64_t fallback) {
  const auto* v = find(obj, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // A value above INT64_MAX counts as unusable and gives the fallback instead of wrapping.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(u);
  }
  return v->is_number_integer() ? v->get<std::int64_t>() : fallback;
}

bool bool_or(const nlohmann::json& obj, std::string_view key, bool fallback) {
  const auto* v = find(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::string> str_opt(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> uint_opt(const nlohmann::json& obj, std::string_view key) {
  const auto* v = find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Accepts a signed value from 0 up, as `get_uint` does, but a negative one gives none instead of
  // an error.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) { return find(obj, key); }

std::optional<std::string_view> balanced_span(std::string_view text, std::size_t pos, std::string_view opens,
                                              std::string_view closes) {
  // The span has to begin with an opener, so the first step raises depth to 1 before a closing
  // bracket can lower it.
  if (pos >= text.size() || opens.find(text[pos]) == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash protects exactly one following character, so two backslashes before a quote
      // leave the quote free to end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (opens.find(c) != std::string_view::npos) {
      ++depth;
    } else if (closes.find(c) != std::string_view::npos) {
      // Kinds are not paired: with "[{" and "]}", the text "[}" counts as balanced. For
      // `x{"a":"}"}` and pos 1, the brace inside the string is skipped and the last one, at index
      // 9, gives a span of 9 bytes.
      if (--depth == 0) return text.substr(pos, i - pos + 1);
    }
  }
  // The text ended with a bracket or a string still open.
  return std::nullopt;
}

}  // namespace tarnwick::util::json
