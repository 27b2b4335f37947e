// What the desktop page may post: every message is checked against the
// field rules of the page-to-program protocol (the 59 message types, their
// fields, which are required and what a field must hold).
//
// This is the one place the page tests check messages. It stands in for
// the program's own parser of page messages; once that is linked into
// these tests, `page_msg_error` calls it instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::guitest {

namespace page_rules {

using json = nlohmann::json;
using Rule = std::function<std::optional<std::string>(const json&)>;

// Strips spaces, tabs, line breaks, form feeds and vertical tabs from both ends. Text made only of
// these gives an empty string, which is how callers recognise a blank field. For " hi ", b is 1
// and e is 2, so two characters are kept.
inline std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}
// Field checks return the complaint, or nothing when the field passes. Presence is tested before
// the value is read, because indexing a const object with a missing key is not allowed. An empty
// string passes here; nonempty_text is the stricter check.
inline std::optional<std::string> text(const json& m, const char* f) {
  if (!m.contains(f) || !m[f].is_string()) return std::string(f) + " must be a text";
  return std::nullopt;
}
inline std::optional<std::string> nonempty_text(const json& m, const char* f) {
  // The type check has to come first, since get<std::string>() throws on a value that is not a
  // string.
  if (auto e = text(m, f)) return e;
  if (trimmed(m[f].get<std::string>()).empty()) return std::string(f) + " must not be empty after trimming";
  return std::nullopt;
}
inline std::optional<std::string> boolean(const json& m, const char* f) {
  // Only JSON true and false pass; 0, 1 and "true" are rejected.
  if (!m.contains(f) || !m[f].is_boolean()) return std::string(f) + " must be a boolean";
  return std::nullopt;
}
inline std::optional<std::string> finite(const json& m, const char* f) {
  // Integers and fractions both pass, while null and quoted numbers do not. Rules call this before
  // reading the field as a double.
  if (!m.contains(f) || !m[f].is_number() || !std::isfinite(m[f].get<double>())) {
    return std::string(f) + " must be a finite number";
  }
  return std::nullopt;
}
// Gives the first complaint in argument order, or nothing. The arguments are evaluated before the
// call, so later checks run even when an earlier one has failed; each must therefore cope with a
// bad field by itself.
template <typename... Rest>
std::optional<std::string> all(std::optional<std::string> first, Rest... rest) {
  if (first) return first;
  if constexpr (sizeof...(rest) > 0) return all(rest...);
  return std::nullopt;
}
inline Rule none() {
  return [](const json&) -> std::optional<std::string> { return std::nullopt; };
}
// The lambda keeps the pointer, not a copy of the name, and lives as long as the table. Pass
// string literals, not a temporary's c_str().
inline Rule one_text(const char* f) {
  return [f](const json& m) { return text(m, f); };
}

inline const std::map<std::string, Rule>& table() {
  // Built on the first call and shared afterwards. A repeated key would not replace the earlier
  // rule: the map keeps one entry, so the type count would come out lower than the number of rows.
  // Rules look only at the fields they name, so extra fields are ignored.
  static const std::map<std::string, Rule> rules = {
      {"send", [](const json& m) { return nonempty_text(m, "text"); }},
      {"new", none()},
      {"load", one_text("id")},
      {"ready", none()},
      {"account_login", one_text("code")},
      {"account_own_api", none()},
      {"account_logout", none()},
      {"ad_view", [](const json& m) -> std::optional<std::string> {
         if (!m.contains("id") || !m["id"].is_number_integer()) return "id must be an integer";
         // Non-negative literals are parsed as unsigned, so 9223372036854775808 is still an
         // integer to the line above and must be refused here. Negative values are stored signed
         // and skip this test.
         if (m["id"].is_number_unsigned() && m["id"].get<std::uint64_t>() > INT64_MAX) return "id must fit 64 signed bits";
         return std::nullopt;
       }},
      {"ad_click", [](const json& m) -> std::optional<std::string> {
         if (!m.contains("id") || !m["id"].is_number_integer()) return "id must be an integer";
         return std::nullopt;
       }},
      {"open_signup", none()},
      {"pick_model", [](const json& m) -> std::optional<std::string> {
         if (auto e = text(m, "id")) return e;
         const auto id = trimmed(m["id"].get<std::string>());
         // size() counts bytes, not characters, so an id with multi-byte UTF-8 letters reaches 80
         // sooner. Surrounding blanks do not count.
         if (id.empty() || id.size() > 80) return "id must be 1 to 80 bytes after trimming";
         return std::nullopt;
       }},
      {"resync", none()},
      {"min", none()},
      {"max", none()},
      {"close", none()},
      {"browse", one_text("url")},
      {"nav_back", none()},
      {"nav_fwd", none()},
      {"nav_reload", none()},
      {"panel_rect", [](const json& m) -> std::optional<std::string> {
         if (auto e = all(finite(m, "x"), finite(m, "y"), finite(m, "w"), finite(m, "h"))) return e;
         // The size is compared only once all four numbers are known to be finite. A width of 0.5
         // is refused and exactly 1 passes; x and y have no bounds and may be negative.
         if (m["w"].get<double>() < 1 || m["h"].get<double>() < 1) return "w and h must be at least 1";
         return std::nullopt;
       }},
      {"panel_visible", [](const json& m) { return boolean(m, "visible"); }},
      {"open_dev_server", none()},
      {"approve", one_text("id")},
      {"deny", one_text("id")},
      {"mode", [](const json& m) -> std::optional<std::string> {
         if (auto e = text(m, "mode")) return e;
         std::string v = m["mode"].get<std::string>();
         // Lowercasing makes the match case-blind, so "Auto" passes as "auto". The text is not
         // trimmed, so " auto" fails. The cast to unsigned char is needed because tolower is
         // undefined for negative char values.
         for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         if (v != "default" && v != "manual" && v != "turbo" && v != "auto") return "mode must name a permission mode";
         return std::nullopt;
       }},
      // The page itself never sends page_error.
      {"page_error", [](const json&) -> std::optional<std::string> { return "the page never sends page_error"; }},
      {"stop", none()},
      {"agent_stop", one_text("id")},
      {"save_settings", [](const json& m) { return all(text(m, "base_url"), text(m, "model")); }},
      {"save_prompt", one_text("text")},
      {"save_temperature", [](const json& m) -> std::optional<std::string> {
         // A missing value and an explicit null are both accepted, unlike the other number fields,
         // which must be present.
         if (!m.contains("value") || m["value"].is_null()) return std::nullopt;
         if (!m["value"].is_number()) return "value must be a number or null";
         const double v = m["value"].get<double>();
         // Both ends are included: 0 and 2 pass, 2.5 does not.
         if (!(v >= 0 && v <= 2)) return "value must be from 0 to 2";
         return std::nullopt;
       }},
      {"ghost", one_text("text")},
      {"ghost_kind", one_text("kind")},
      {"list_models", none()},
      {"export", none()},
      {"pick_files", none()},
      {"load_changes", none()},
      {"load_usage", none()},
      {"set_price", [](const json& m) -> std::optional<std::string> {
         if (auto e = all(nonempty_text(m, "model"), finite(m, "input"), finite(m, "cached"), finite(m, "output"))) {
           return e;
         }
         for (const char* f : {"input", "cached", "output"}) {
           // Zero is a valid price. Reading the doubles relies on the finite checks above having
           // passed.
           if (m[f].get<double>() < 0) return std::string(f) + " must not be below zero";
         }
         return std::nullopt;
       }},
      {"new_branch", one_text("name")},
      {"term_open", [](const json& m) { return boolean(m, "open"); }},
      {"term_run", [](const json& m) { return nonempty_text(m, "command"); }},
      {"term_stop", none()},
      {"term_clear", none()},
      {"rewind", one_text("text")},
      {"find_files", none()},
      {"review_comments", [](const json& m) -> std::optional<std::string> {
         // Only the container is checked: an empty array passes, and the elements are not looked
         // at.
         if (!m.contains("comments") || !m["comments"].is_array()) return "comments must be an array";
         return std::nullopt;
       }},
      {"save_attachment", one_text("data")},
      {"open_in_editor", none()},
      {"new_in_project", one_text("project")},
      {"add_project", none()},
      {"remove_project", one_text("id")},
      {"remove_projects", [](const json& m) -> std::optional<std::string> {
         if (!m.contains("ids") || !m["ids"].is_array()) return "ids must be an array";
         for (const auto& id : m["ids"]) {
           // One text is enough, wherever it stands: [1,"p"] passes at its second element, while
           // [1,2] and [] fall through to the complaint.
           if (id.is_string()) return std::nullopt;
         }
         return "ids must hold at least one text";
       }},
      {"pin", [](const json& m) { return all(text(m, "id"), boolean(m, "on")); }},
      {"archive", [](const json& m) { return all(text(m, "id"), boolean(m, "on")); }},
      {"rename", [](const json& m) { return all(text(m, "id"), nonempty_text(m, "title")); }},
      {"move", one_text("id")},
      {"delete", one_text("id")},
      {"adopt_unfiled", one_text("project")},
  };
  return rules;
}

}  // namespace page_rules

// Why the program would reject this posted text, or nothing when it would
// accept it.
inline std::optional<std::string> page_msg_error(const std::string& posted) {
  // The false argument turns off parse exceptions, so malformed text comes back as a discarded
  // value, caught on the next line.
  const auto m = nlohmann::json::parse(posted, nullptr, false);
  if (m.is_discarded()) return "not JSON";
  if (!m.is_object()) return "not an object";
  if (!m.contains("type") || !m["type"].is_string()) return "no text member type";
  const auto& rules = page_rules::table();
  // Type names match exactly, including case. The rule runs only after the object and type checks,
  // so it can count on m being an object.
  const auto it = rules.find(m["type"].get<std::string>());
  if (it == rules.end()) return "unknown type " + m["type"].get<std::string>();
  // Prefixes the field's complaint with the type, so a send without text gives "send: text must be
  // a text".
  if (auto e = it->second(m)) return m["type"].get<std::string>() + ": " + *e;
  return std::nullopt;
}

// The number of message types the protocol has.
inline std::size_t page_msg_type_count() { return page_rules::table().size(); }

}  // namespace tarnwick::guitest
