/*
 * Turns the JSON messages of the page into PageMsg values, and builds the script calls that go the
 * other way. rows() ties each type word to a reader and sits in the order of the PageMsg union, so
 * one table serves both reading and naming a message. read_page_msg finds the row and runs its
 * reader on a Fields object; the reader builds a message in any case, and it counts only if no
 * rule failed on the way. webview::parse_page_msg adds a log line when a text is turned down, and
 * page_call writes the outgoing call.
 */
#include "gui/protocol.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/core_log.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::gui {

namespace {

namespace utf8 = util::utf8;

// Reads the members of one message by the protocol's rules. A required
// member that fails its rule marks the whole message rejected; the readers
// still return a value so a message is built in one expression.
class Fields {
 public:
  // Keeps a reference, so the parsed message must outlive this object; the values handed out are
  // copies, except the array.
  explicit Fields(const json& obj) : obj_(obj) {}
  bool ok() const { return ok_; }

  // Required texts.
  std::string text(std::string_view key) {
    const json* m = util::json::member(obj_, key);
    if (m == nullptr || !m->is_string()) return reject<std::string>();
    return m->get<std::string>();
  }
  std::string trimmed(std::string_view key) { return std::string(utf8::trim(text(key))); }
  std::string trimmed_nonempty(std::string_view key) {
    std::string t = trimmed(key);
    if (t.empty()) ok_ = false;
    return t;
  }

  // Optional members: missing, null or of another type count as absent.
  std::optional<std::string> opt_text(std::string_view key) const { return util::json::str_opt(obj_, key); }
  // A blank text comes back as an empty one that is still present: "  " gives "", while a missing
  // member gives none.
  std::optional<std::string> opt_trimmed(std::string_view key) const {
    auto t = opt_text(key);
    if (t) *t = std::string(utf8::trim(*t));
    return t;
  }
  bool opt_bool(std::string_view key, bool fallback) const { return util::json::bool_or(obj_, key, fallback); }

  bool boolean(std::string_view key) {
    const json* m = util::json::member(obj_, key);
    if (m == nullptr || !m->is_boolean()) return reject<bool>();
    return m->get<bool>();
  }
  std::int64_t int64(std::string_view key) {
    auto v = util::json::get_int(obj_, key);
    // get_int wraps its number twice, and a required member needs both layers filled; opt_int lets
    // either empty layer stand for absent.
    if (!v || !*v) return reject<std::int64_t>();
    return **v;
  }
  // A required number that is finite and at least `min`.
  double finite(std::string_view key, double min = -std::numeric_limits<double>::infinity()) {
    const json* m = util::json::member(obj_, key);
    if (m == nullptr || !m->is_number()) return reject<double>();
    const double v = m->get<double>();
    // isfinite has to be asked as well: NaN compares false with min and would pass the second
    // test.
    if (!std::isfinite(v) || v < min) return reject<double>();
    return v;
  }
  std::optional<double> opt_number(std::string_view key) const {
    const json* m = util::json::member(obj_, key);
    if (m == nullptr || !m->is_number()) return std::nullopt;
    return m->get<double>();
  }
  std::optional<std::int64_t> opt_int(std::string_view key) const {
    auto v = util::json::get_int(obj_, key);
    if (!v) return std::nullopt;
    return *v;
  }
  std::optional<std::uint64_t> opt_uint(std::string_view key) const { return util::json::uint_opt(obj_, key); }
  // A required array.
  const json& array(std::string_view key) {
    // Static so that the reference stays valid after the return; a caller's loop over it does
    // nothing, and the message is rejected afterwards.
    static const json kEmpty = json::array();
    const json* m = util::json::member(obj_, key);
    if (m == nullptr || !m->is_array()) {
      ok_ = false;
      return kEmpty;
    }
    return *m;
  }
  // For rules a reader checks by itself. A failed rule does not stop the reader, and a later true
  // one cannot undo it.
  void require(bool rule) { ok_ = ok_ && rule; }

 private:
  template <class T>
  T reject() {
    ok_ = false;
    return T{};
  }
  const json& obj_;
  bool ok_ = true;
};

// Case does not matter and "auto" is a second word for turbo, so "Auto" gives
// PermissionMode::turbo. An unknown word gives none, which read_mode rejects.
std::optional<PermissionMode> mode_word(std::string_view word) {
  const std::string w = utf8::to_lower(word);
  if (w == "default") return PermissionMode::default_mode;
  if (w == "manual") return PermissionMode::manual;
  if (w == "turbo" || w == "auto") return PermissionMode::turbo;
  return std::nullopt;
}

// Reads the raw object because three cases must stay apart: missing or null gives an accepted
// message without a value, a number is checked for its range, and anything else, such as "1",
// rejects. opt_number would fold the last case into the first.
PageMsg read_save_temperature(Fields& f, const json& obj) {
  const json* v = util::json::member(obj, "value");
  if (v == nullptr || v->is_null()) return msg::SaveTemperature{};
  if (!v->is_number()) {
    f.require(false);
    return msg::SaveTemperature{};
  }
  const double d = v->get<double>();
  // Both ends belong to the range: 0 and 2 pass, 2.1 rejects.
  f.require(d >= 0 && d <= 2);
  return msg::SaveTemperature{static_cast<float>(d)};
}

PageMsg read_review_comments(Fields& f) {
  msg::ReviewComments out;
  for (const auto& el : f.array("comments")) {
    auto path = util::json::str_opt(el, "path");
    auto line = util::json::uint_opt(el, "line");
    auto text = util::json::str_opt(el, "text");
    // An incomplete comment is left out without rejecting the others; the list may even end up
    // empty.
    if (!path || !line || !text) continue;
    out.comments.push_back({std::move(*path), *line, std::move(*text)});
  }
  return out;
}

PageMsg read_remove_projects(Fields& f) {
  msg::RemoveProjects out;
  for (const auto& el : f.array("ids"))
    if (el.is_string()) out.ids.push_back(el.get<std::string>());
  // Ids that are not text were left out above, so [1, "a"] gives ["a"], but [1] leaves nothing and
  // rejects the message.
  f.require(!out.ids.empty());
  return out;
}

PageMsg read_mode(Fields& f) {
  auto mode = mode_word(f.text("mode"));
  f.require(mode.has_value());
  // The fallback is there because a message must be returned even after a failed rule;
  // read_page_msg then drops it.
  return msg::Mode{mode.value_or(PermissionMode::default_mode)};
}

PageMsg read_pick_model(Fields& f) {
  std::string id = f.trimmed("id");
  // Measured after trimming and in bytes, not characters: an id of 80 bytes passes, one of 81
  // rejects.
  f.require(!id.empty() && id.size() <= 80);
  return msg::PickModel{std::move(id)};
}

PageMsg read_add_project(Fields& f) {
  auto path = f.opt_text("path");
  // A blank path is treated like a missing one, so the message carries either a path with content
  // or none.
  if (path && utf8::is_blank(*path)) path.reset();
  return msg::AddProject{std::move(path)};
}

using Reader = std::function<PageMsg(Fields& f, const json& obj)>;

struct Row {
  std::string_view type;
  Reader read;
};

// In the order of the union: a row's index is its type's number.
const std::array<Row, kPageMsgTypes>& rows() {
  // Built on the first call and shared after that. A new message type needs its row at the same
  // place as its alternative in the union: two swapped rows still compile, and page_msg_type would
  // then name the wrong type.
  static const std::array<Row, kPageMsgTypes> table{{
      {"send", [](Fields& f, const json&) -> PageMsg { return msg::Send{f.trimmed_nonempty("text")}; }},
      {"new", [](Fields&, const json&) -> PageMsg { return msg::New{}; }},
      {"load", [](Fields& f, const json&) -> PageMsg { return msg::Load{f.text("id")}; }},
      {"ready", [](Fields&, const json&) -> PageMsg { return msg::Ready{}; }},
      {"account_login",
       [](Fields& f, const json&) -> PageMsg { return msg::AccountLogin{std::string(utf8::prefix(f.text("code"), 200))}; }},
      {"account_own_api", [](Fields&, const json&) -> PageMsg { return msg::AccountOwnApi{}; }},
      {"account_logout", [](Fields&, const json&) -> PageMsg { return msg::AccountLogout{}; }},
      {"ad_view", [](Fields& f, const json&) -> PageMsg { return msg::AdView{f.int64("id")}; }},
      {"ad_click", [](Fields& f, const json&) -> PageMsg { return msg::AdClick{f.int64("id")}; }},
      {"open_signup", [](Fields&, const json&) -> PageMsg { return msg::OpenSignup{}; }},
      {"pick_model", [](Fields& f, const json&) { return read_pick_model(f); }},
      {"resync", [](Fields&, const json&) -> PageMsg { return msg::Resync{}; }},
      {"min", [](Fields&, const json&) -> PageMsg { return msg::Min{}; }},
      {"max", [](Fields&, const json&) -> PageMsg { return msg::Max{}; }},
      {"close", [](Fields&, const json&) -> PageMsg { return msg::Close{}; }},
      {"browse", [](Fields& f, const json&) -> PageMsg { return msg::Browse{f.text("url")}; }},
      {"nav_back", [](Fields&, const json&) -> PageMsg { return msg::NavBack{}; }},
      {"nav_fwd", [](Fields&, const json&) -> PageMsg { return msg::NavFwd{}; }},
      {"nav_reload", [](Fields&, const json&) -> PageMsg { return msg::NavReload{}; }},
      {"panel_rect",
       [](Fields& f, const json&) -> PageMsg {
         msg::PanelRect r;
         r.x = f.finite("x");
         r.y = f.finite("y");
         // A width or height under 1 rejects the message, while x and y may be any finite number,
         // negative ones included.
         r.w = f.finite("w", 1);
         r.h = f.finite("h", 1);
         r.dpr = f.opt_number("dpr").value_or(0);
         return r;
       }},
      {"panel_visible", [](Fields& f, const json&) -> PageMsg { return msg::PanelVisible{f.boolean("visible")}; }},
      {"open_dev_server", [](Fields& f, const json&) -> PageMsg { return msg::OpenDevServer{f.opt_text("url")}; }},
      {"approve",
       [](Fields& f, const json&) -> PageMsg { return msg::Approve{f.text("id"), f.opt_bool("always", false)}; }},
      {"deny", [](Fields& f, const json&) -> PageMsg { return msg::Deny{f.text("id")}; }},
      {"mode", [](Fields& f, const json&) { return read_mode(f); }},
      {"page_error", [](Fields& f, const json&) -> PageMsg { return msg::PageError{f.text("msg")}; }},
      {"stop", [](Fields&, const json&) -> PageMsg { return msg::Stop{}; }},
      {"agent_stop", [](Fields& f, const json&) -> PageMsg { return msg::AgentStop{f.text("id")}; }},
      {"save_settings",
       [](Fields& f, const json&) -> PageMsg {
         msg::SaveSettings s;
         s.base_url = f.trimmed("base_url");
         s.model = f.trimmed("model");
         // Stays optional, so a message without api_key can be told from one with an empty key.
         // base_url and model must be there but may be blank.
         s.api_key = f.opt_text("api_key");
         s.reasoning_effort = f.opt_text("reasoning_effort").value_or("");
         return s;
       }},
      {"save_prompt",
       [](Fields& f, const json&) -> PageMsg { return msg::SavePrompt{f.text("text"), f.opt_bool("replace", true)}; }},
      {"save_temperature", [](Fields& f, const json& obj) { return read_save_temperature(f, obj); }},
      {"ghost", [](Fields& f, const json&) -> PageMsg { return msg::Ghost{f.text("text")}; }},
      {"ghost_kind", [](Fields& f, const json&) -> PageMsg { return msg::GhostKind{f.text("kind")}; }},
      {"list_models",
       [](Fields& f, const json&) -> PageMsg {
         return msg::ListModels{f.opt_trimmed("base_url"), f.opt_trimmed("api_key")};
       }},
      {"export", [](Fields&, const json&) -> PageMsg { return msg::Export{}; }},
      {"pick_files", [](Fields&, const json&) -> PageMsg { return msg::PickFiles{}; }},
      {"load_changes", [](Fields&, const json&) -> PageMsg { return msg::LoadChanges{}; }},
      {"load_usage",
       [](Fields& f, const json&) -> PageMsg {
         auto days = f.opt_int("days");
         // A count of 0 or less is taken as absent, not as an error: 7 stays 7, 0 becomes none.
         if (days && *days < 1) days.reset();
         return msg::LoadUsage{days};
       }},
      {"set_price",
       [](Fields& f, const json&) -> PageMsg {
         msg::SetPrice p;
         p.model = f.trimmed_nonempty("model");
         p.input = f.finite("input", 0);
         p.cached = f.finite("cached", 0);
         p.output = f.finite("output", 0);
         return p;
       }},
      {"new_branch", [](Fields& f, const json&) -> PageMsg { return msg::NewBranch{f.trimmed("name")}; }},
      {"term_open", [](Fields& f, const json&) -> PageMsg { return msg::TermOpen{f.boolean("open")}; }},
      {"term_run", [](Fields& f, const json&) -> PageMsg { return msg::TermRun{f.trimmed_nonempty("command")}; }},
      {"term_stop", [](Fields& f, const json&) -> PageMsg { return msg::TermStop{f.opt_text("id")}; }},
      {"term_clear", [](Fields&, const json&) -> PageMsg { return msg::TermClear{}; }},
      {"rewind",
       [](Fields& f, const json&) -> PageMsg { return msg::Rewind{f.text("text"), f.opt_uint("skip").value_or(0)}; }},
      {"find_files", [](Fields& f, const json&) -> PageMsg { return msg::FindFiles{f.opt_text("query").value_or("")}; }},
      {"review_comments", [](Fields& f, const json&) { return read_review_comments(f); }},
      {"save_attachment",
       [](Fields& f, const json&) -> PageMsg {
         msg::SaveAttachment a;
         a.name = f.opt_text("name").value_or("pasted.png");
         a.data = f.text("data");
         return a;
       }},
      {"open_in_editor", [](Fields& f, const json&) -> PageMsg { return msg::OpenInEditor{f.opt_text("editor")}; }},
      {"new_in_project", [](Fields& f, const json&) -> PageMsg { return msg::NewInProject{f.text("project")}; }},
      {"add_project", [](Fields& f, const json&) { return read_add_project(f); }},
      {"remove_project", [](Fields& f, const json&) -> PageMsg { return msg::RemoveProject{f.text("id")}; }},
      {"remove_projects", [](Fields& f, const json&) { return read_remove_projects(f); }},
      {"pin", [](Fields& f, const json&) -> PageMsg { return msg::Pin{f.text("id"), f.boolean("on")}; }},
      {"archive", [](Fields& f, const json&) -> PageMsg { return msg::Archive{f.text("id"), f.boolean("on")}; }},
      {"rename",
       [](Fields& f, const json&) -> PageMsg { return msg::Rename{f.text("id"), f.trimmed_nonempty("title")}; }},
      {"move", [](Fields& f, const json&) -> PageMsg { return msg::Move{f.text("id"), f.opt_text("project")}; }},
      {"delete", [](Fields& f, const json&) -> PageMsg { return msg::Delete{f.text("id")}; }},
      {"adopt_unfiled", [](Fields& f, const json&) -> PageMsg { return msg::AdoptUnfiled{f.text("project")}; }},
  }};
  return table;
}

}  // namespace

std::string_view page_msg_type(const PageMsg& m) { return rows()[m.index()].type; }

// Gives none for a text that is no JSON object, has no type text, names an unknown type or fails a
// rule of its reader; the caller cannot tell which. Members that the reader does not ask for are
// ignored, so extra ones do not reject a message.
std::optional<PageMsg> read_page_msg(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = util::json::str_opt(*parsed, "type");
  if (!type) return std::nullopt;
  for (const auto& row : rows()) {
    if (row.type != *type) continue;
    Fields fields(*parsed);
    PageMsg m = row.read(fields, *parsed);
    if (!fields.ok()) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

// Parses the text again because read_page_msg gives no reason. The line holds the type and the
// size but not the other members, which can be a key or a whole prompt: {"type":"pin"} is logged
// as type=pin (14 bytes).
std::string rejection_line(std::string_view text) {
  std::string type = "?";
  if (auto parsed = util::json::parse(text); parsed && parsed->is_object())
    if (auto t = util::json::str_opt(*parsed, "type")) type = utf8::cut(*t, 40);
  return fmt::format("[gui] IPC not understood: type={} ({} bytes)", type, text.size());
}

namespace webview {
std::optional<PageMsg> parse_page_msg(std::string_view text) {
  auto m = read_page_msg(text);
  if (!m) corelog::log(rejection_line(text));
  return m;
}
}  // namespace webview

// The payload goes into the script as it stands, so it must already be a valid JavaScript
// expression, such as JSON.
std::string page_call(PageCall call, std::string_view payload) {
  std::string_view fn;
  // A new PageCall needs a case here; without one fn stays empty and the script names no function.
  switch (call) {
    case PageCall::render: fn = "render"; break;
    case PageCall::show_term: fn = "showTerm"; break;
    case PageCall::show_changes: fn = "showChanges"; break;
    case PageCall::show_usage: fn = "showUsage"; break;
    case PageCall::show_ads: fn = "showAds"; break;
    case PageCall::show_models: fn = "showModels"; break;
  }
  // The name comes twice so that the call does nothing while the page has not defined the
  // function: render with {"a":1} gives window.render&&window.render({"a":1}).
  return fmt::format("window.{0}&&window.{0}({1})", fn, payload);
}

}  // namespace tarnwick::gui
