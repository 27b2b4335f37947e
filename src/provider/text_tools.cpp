/*
 * Reads one tool call out of reply text. The first character after trimming picks the parser: "{"
 * means the JSON form, anything else the tag form, and a failure in one is not retried in the
 * other. Both give a name and JSON arguments, which the second overload then filters by name. The
 * only shared state is the atomic counter behind the call ids.
 */
#include "provider/text_tools.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.h"

namespace tarnwick::provider {

namespace {

std::atomic<std::uint64_t> g_call_ids{0};

bool has_whitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto u = util::utf8::decode(s, i);
    if (util::utf8::is_whitespace(u.cp)) return true;
    // Steps at least one byte, so a decode length of 0 cannot stall the loop.
    i += u.len ? u.len : 1;
  }
  return false;
}

// Trimmed, then quote characters removed from both ends.
std::string clean_name(std::string_view s) {
  s = util::utf8::trim(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<TextToolCall> parse_json_form(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& obj = *parsed;
  std::optional<std::string> name;
  // The first key holding a string wins: {"name": 5, "tool": "read"} gives "read". A "function"
  // that holds an object is passed over.
  for (const char* key : {"name", "tool", "function"}) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
      name = it->get<std::string>();
      break;
    }
  }
  if (!name) return std::nullopt;
  json args;
  auto it = obj.find("arguments");
  if (it == obj.end()) it = obj.find("parameters");
  if (it != obj.end()) {
    if (it->is_string()) {
      const std::string& raw = it->get_ref<const std::string&>();
      // Arguments may come as JSON encoded in a string. Text that does not parse is kept under
      // "raw", so "ls -la" becomes {"raw": "ls -la"}.
      auto inner = util::json::parse(raw);
      args = inner ? std::move(*inner) : json{{"raw", raw}};
    } else {
      args = *it;
    }
  } else {
    // Without an arguments key the other members are the arguments: {"name": "read", "path":
    // "a.txt"} leaves {"path": "a.txt"}.
    args = obj;
    for (const char* key : {"name", "tool", "function"}) args.erase(key);
  }
  return TextToolCall{std::move(*name), std::move(args)};
}

std::optional<TextToolCall> parse_tag_form(std::string_view text) {
  const auto fn = text.find("function=");
  if (fn == std::string_view::npos) return std::nullopt;
  // 9 is the length of "function=", as 10 below is that of "parameter=". The search does not ask
  // for the "<" before either.
  const auto name_start = fn + 9;
  const auto gt = text.find('>', name_start);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string name = clean_name(text.substr(name_start, gt - name_start));
  if (name.empty() || has_whitespace(name)) return std::nullopt;

  json args = json::object();
  std::size_t pos = gt + 1;
  for (;;) {
    const auto p = text.find("parameter=", pos);
    if (p == std::string_view::npos) break;
    const auto key_start = p + 10;
    const auto kgt = text.find('>', key_start);
    if (kgt == std::string_view::npos) break;
    const std::string key = clean_name(text.substr(key_start, kgt - key_start));
    const std::size_t vstart = kgt + 1;
    std::size_t vend = text.size();
    bool closed = false;
    for (std::string_view stop : {"</parameter>", "<parameter=", "\nparameter=", "</function>"}) {
      const auto at = text.find(stop, vstart);
      if (at != std::string_view::npos && at < vend) {
        vend = at;
        closed = stop == "</parameter>";
      }
    }
    std::string_view value = text.substr(vstart, vend - vstart);
    // Only one newline goes from each end, so further blank lines and indentation in a value
    // survive.
    if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    auto parsed = util::json::parse(util::utf8::trim(value));
    // "\n42\n" becomes the number 42. Strings and null stay as written: "null" is kept as text and
    // a quoted value keeps its quotes. A repeated key overwrites the earlier value.
    if (parsed && (parsed->is_boolean() || parsed->is_number() || parsed->is_array() || parsed->is_object())) {
      args[key] = std::move(*parsed);
    } else {
      args[key] = std::string(value);
    }
    pos = closed ? vend + 12 : vend;
  }
  return TextToolCall{std::move(name), std::move(args)};
}

}  // namespace

std::optional<TextToolCall> parse_text_tool_calls(std::string_view candidate) {
  const std::string_view text = util::utf8::trim(candidate);
  if (!text.empty() && text.front() == '{') return parse_json_form(text);
  return parse_tag_form(text);
}

std::optional<TextToolCall> parse_text_tool_calls(std::string_view candidate,
                                                  const std::function<bool(std::string_view name)>& offered) {
  auto call = parse_text_tool_calls(candidate);
  // An empty `offered` rejects every call; invoking it would throw.
  if (!call || !offered || !offered(call->name)) return std::nullopt;
  return call;
}

std::optional<std::string_view> find_json_object(std::string_view text, std::size_t pos) {
  return util::json::balanced_span(text, pos, "{", "}");
}

std::string text_call_id(std::size_t position) {
  // Each number is handed out once, so ids differ within a process even for equal positions; the
  // pid tells processes apart.
  const std::uint64_t n = g_call_ids.fetch_add(1);
  return fmt::format("txt_{}_{}_{}", static_cast<long>(::getpid()), n, position);
}

}  // namespace tarnwick::provider
