/*
 * Turns the window's state into the JSON text the page renders from. state_json assembles one
 * ordered object from small builders, which return a section each; several give null when their
 * subject is absent, so the key is still present. The readings shared with other callers look an
 * id up in the chat or project list and fall back to a default when it is not listed. The state is
 * passed by const reference throughout, so building changes nothing in it. site_models_json and
 * ads_json stand apart: they serialise the lists handed to them and read no window state.
 */
#include "gui/payload.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/http_api.h"
#include "util/utf8.h"

namespace tarnwick::gui::payload {

namespace {

namespace utf8 = util::utf8;
using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::string_view kNewChat = "New chat";
constexpr std::string_view kFilesLine = "Your files (change only these; other workers own the rest):";
constexpr std::string_view kWorkOrder = "Your work order:";

// Linear search by id; the first match wins. The pointer refers into state.chats, so it must not
// be kept past a change to that vector, and callers must handle null for an id that is not listed.
const ChatRow* find_chat(const GuiState& state, std::string_view id) {
  auto it = std::find_if(state.chats.begin(), state.chats.end(), [&](const ChatRow& r) { return r.id == id; });
  return it == state.chats.end() ? nullptr : &*it;
}

// An absent value becomes JSON null, so the key stays in the object instead of disappearing.
ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The early return keeps a reversed pair of times from becoming a negative count, which the
// unsigned cast would turn into a huge number. Fractions are cut off: 2.9 seconds gives 2.
std::uint64_t whole_seconds(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(duration_cast<seconds>(to - from).count());
}

// The usage map is keyed by chat ids and agent ids alike: office_json passes the current chat,
// office_view an agent row. An id without a record counts as 0, and find adds no entry for it.
std::uint64_t tokens_of(const GuiState& state, const std::string& id) {
  auto it = state.usage.find(id);
  return it == state.usage.end() ? 0 : it->second.input + it->second.output;
}

// The label of an agent's desk: the files its task gives it, else its work
// order; none when the task names neither.
std::optional<std::string> office_label(std::string_view task) {
  const auto lines = utf8::lines(task);
  for (std::string_view raw : lines) {
    std::string_view line = utf8::trim(raw);
    // The files marker must open the trimmed line, whereas the work order marker further down may
    // stand anywhere in its line.
    if (!line.starts_with(kFilesLine)) continue;
    std::string joined;
    std::string_view rest = line.substr(kFilesLine.size());
    // The bound is <= so that the piece after the last comma is still taken; with no comma left,
    // start becomes size + 1 and the loop ends. Blank pieces are skipped: " a.cpp, ,b.h" gives
    // "a.cpp, b.h".
    for (std::size_t start = 0; start <= rest.size();) {
      std::size_t comma = rest.find(',', start);
      if (comma == std::string_view::npos) comma = rest.size();
      std::string_view piece = utf8::trim(rest.substr(start, comma - start));
      if (!piece.empty()) {
        if (!joined.empty()) joined += ", ";
        joined += piece;
      }
      start = comma + 1;
    }
    if (!joined.empty()) return joined;
    // The first files line decides. If it lists nothing, later files lines are not tried and the
    // work order is used instead.
    break;
  }
  for (std::string_view raw : lines) {
    std::string_view line = utf8::trim(raw);
    auto at = line.find(kWorkOrder);
    if (at == std::string_view::npos) continue;
    std::string_view after = utf8::trim(line.substr(at + kWorkOrder.size()));
    if (!after.empty()) return std::string(after);
    // Likewise, a first work order marker with nothing after it ends the search, and the agent
    // gets no label.
    break;
  }
  return std::nullopt;
}

// Describes the approval now shown, which may belong to a chat other than the current one;
// other_chat tells the page so. Those waiting behind it are given as a count.
ordered_json approval_json(const GuiState& state) {
  if (!state.approval) return nullptr;
  const ApprovalView& a = *state.approval;
  const std::uint64_t waited = whole_seconds(a.raised, std::chrono::steady_clock::now());
  const ChatRow* chat = find_chat(state, a.chat);
  ordered_json j;
  j["id"] = a.id;
  j["tool"] = a.tool;
  j["detail"] = a.detail;
  // Both values are unsigned, so the comparison must come before the subtraction. With a limit of
  // 60, 45 seconds waited leaves 15, and 75 seconds waited gives 0 instead of wrapping round.
  j["secs_left"] = state.approval_secs > waited ? state.approval_secs - waited : 0;
  j["other_chat"] = !state::is_current_chat(state, a.chat);
  j["chat"] = chat != nullptr ? chat->title : std::string(kNewChat);
  j["queued"] = state.approval_queue.size();
  return j;
}

ordered_json sessions_json(const GuiState& state) {
  // Collects the chats with an approval shown or queued before the rows are built, so each row
  // needs one lookup. A chat with several approvals appears once in the set.
  std::set<std::string> needs;
  if (state.approval) needs.insert(state.approval->chat);
  for (const auto& a : state.approval_queue) needs.insert(a.chat);
  ordered_json rows = ordered_json::array();
  for (const auto& r : state.chats) {
    ordered_json j;
    j["id"] = r.id;
    j["title"] = r.title;
    j["active"] = state::is_current_chat(state, r.id);
    j["project"] = opt_text(r.project);
    j["pinned"] = r.pinned;
    j["archived"] = r.archived;
    j["empty"] = r.empty;
    j["updated"] = r.updated;
    j["running"] = state.running.count(r.id) != 0;
    j["needs"] = needs.count(r.id) != 0;
    rows.push_back(std::move(j));
  }
  return rows;
}

ordered_json step_json(const GuiState& state) {
  if (!state.current_chat) return nullptr;
  auto it = state.steps.find(*state.current_chat);
  if (it == state.steps.end() || it->second.empty()) return nullptr;
  // The last element is taken as the present step; the emptiness test above is what makes back()
  // valid.
  const RunStep& step = it->second.back();
  // This is a steady clock reading, not a calendar time, so it is meaningful only against other
  // readings of the same clock. A negative reading is sent as 0.
  const auto ms = duration_cast<std::chrono::milliseconds>(step.since.time_since_epoch()).count();
  ordered_json j;
  j["label"] = step.label;
  j["since_ms"] = ms < 0 ? 0 : ms;
  return j;
}

// Null means that no question is open; otherwise the questions and their options keep the order
// they have in the state.
ordered_json question_json(const GuiState& state) {
  if (!state.question) return nullptr;
  ordered_json items = ordered_json::array();
  for (const auto& q : *state.question) {
    ordered_json options = ordered_json::array();
    for (const auto& o : q.options) options.push_back({{"label", o.label}, {"description", o.description}});
    items.push_back({{"question", q.question}, {"header", q.header}, {"options", std::move(options)}, {"multi", q.multi}});
  }
  return {{"items", std::move(items)}};
}

ordered_json ghost_json(const GuiState& state) {
  if (!state.ghost) return nullptr;
  const Preview& g = *state.ghost;
  ordered_json j;
  j["text"] = g.text;
  j["kind"] = opt_text(g.kind);
  j["plan"] = g.plan;
  j["skill"] = opt_text(g.skill);
  j["files"] = g.files;
  j["ms"] = g.ms;
  j["chosen"] = g.chosen;
  return j;
}

ordered_json settings_json(const GuiState& state) {
  const SettingsView& s = state.settings;
  ordered_json j;
  j["base_url"] = s.base_url;
  j["model"] = s.model;
  j["reasoning_effort"] = s.reasoning_effort;
  j["has_key"] = s.has_key;
  j["needs_setup"] = s.needs_setup;
  j["models"] = s.models;
  // The number travels with the text, so the same error text under a new number still differs from
  // the one sent before.
  j["models_error"] = {{"seq", s.models_error_seq}, {"text", s.models_error}};
  j["config_path"] = s.config_path;
  j["system_prompt"] = s.system_prompt;
  j["prompt_replaces"] = s.prompt_replaces;
  // Widened before rounding: a float 0.7 is 0.699999988..., which rounds
  // to the double 0.7 and goes out as "0.7".
  if (s.temperature)
    j["temperature"] = std::round(static_cast<double>(*s.temperature) * 100.0) / 100.0;
  else
    j["temperature"] = nullptr;
  return j;
}

ordered_json projects_json(const GuiState& state) {
  ordered_json rows = ordered_json::array();
  for (const auto& p : state.projects) {
    std::error_code ec;
    // The error_code overload makes a root that cannot be examined count as missing instead of
    // throwing. A path that exists but is not a directory counts as missing too. This touches the
    // disk once per project on each build.
    const bool exists = std::filesystem::is_directory(p.root, ec);
    rows.push_back({{"id", p.id}, {"name", p.name}, {"root", p.root}, {"missing", !exists}});
  }
  return rows;
}

ordered_json entries_json(const GuiState& state, std::size_t from) {
  ordered_json rows = ordered_json::array();
  for (std::size_t i = from; i < state.lines.size(); ++i)
    rows.push_back({{"k", line_letter(state.lines[i].kind)}, {"t", state.lines[i].text}});
  return rows;
}

ordered_json browser_json(const GuiState& state) {
  const BrowserView& b = state.browser;
  ordered_json j;
  j["url"] = b.url;
  j["title"] = b.title;
  j["can_back"] = b.can_back;
  j["can_forward"] = b.can_forward;
  j["loading"] = b.loading;
  j["error"] = opt_text(b.error);
  j["visible"] = b.visible;
  j["home"] = b.home;
  return j;
}

// Null when the current chat has no usage record, which differs from tokens_of, where a missing
// record reads as 0.
ordered_json usage_json(const GuiState& state) {
  if (!state.current_chat) return nullptr;
  auto it = state.usage.find(*state.current_chat);
  if (it == state.usage.end()) return nullptr;
  ordered_json j;
  usage::to_json(j, it->second);
  return j;
}

ordered_json office_json(const GuiState& state) {
  if (!state.current_chat) return nullptr;
  ordered_json j;
  j["places"] = state.places;
  // This is the current chat's own record; the tokens of its agents are not added in, as each
  // agent row carries its own.
  j["ceo_tokens"] = tokens_of(state, *state.current_chat);
  j["ceo_running"] = state.running.count(*state.current_chat) != 0;
  return j;
}

ordered_json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ordered_json rows = ordered_json::array();
  // Each pair becomes a two-element array, not an object keyed by the first string, so order and
  // repeated first strings survive.
  for (const auto& [a, b] : pairs) rows.push_back(ordered_json::array({a, b}));
  return rows;
}

}  // namespace

std::string chat_title(const GuiState& state) {
  if (!state.current_chat) return std::string(kNewChat);
  const ChatRow* row = find_chat(state, *state.current_chat);
  return row != nullptr ? row->title : std::string(kNewChat);
}

std::optional<std::string> current_project(const GuiState& state) {
  if (state.current_chat)
    if (const ChatRow* row = find_chat(state, *state.current_chat); row != nullptr && row->project)
      return row->project;
  return state.new_chat_project;
}

std::filesystem::path current_folder(const GuiState& state) {
  if (auto project = current_project(state)) {
    auto it = std::find_if(state.projects.begin(), state.projects.end(),
                           [&](const db::Project& p) { return p.id == *project; });
    // A project id that is no longer in the list falls through to the workspace. The root is
    // returned without testing that it exists, and state.core must be set for the fallback.
    if (it != state.projects.end()) return it->root;
  }
  return state.core->workspace;
}

ordered_json office_view(const AgentRow& row, const GuiState& state) {
  // Read once, so that secs and since agree for an agent that is still running.
  const auto now = std::chrono::steady_clock::now();
  static constexpr std::array<std::string_view, 5> kDepartments{"product", "research", "engineering", "design", "qa"};
  std::optional<std::string> dept;
  bool director = false;
  // The name is split at its first dash, and both halves must match. "design-director" gives dept
  // "design" and director true; "design-worker" gives the same dept and false; "design-worker-2"
  // has the role "worker-2", so dept stays null.
  if (auto dash = row.name.find('-'); dash != std::string::npos) {
    const std::string_view d = std::string_view(row.name).substr(0, dash);
    const std::string_view role = std::string_view(row.name).substr(dash + 1);
    const bool known = std::find(kDepartments.begin(), kDepartments.end(), d) != kDepartments.end();
    if (known && (role == "director" || role == "worker")) {
      dept = std::string(d);
      director = role == "director";
    }
  }
  ordered_json j;
  j["id"] = row.id;
  j["name"] = row.name;
  j["task"] = row.task;
  j["state"] = row.state;
  j["detail"] = row.detail;
  // secs stops when the agent ends, while since keeps counting. Started 90 seconds ago and ended
  // 30 seconds ago, the row has secs 60 and since 90.
  j["secs"] = whole_seconds(row.started, row.ended.value_or(now));
  j["dept"] = opt_text(dept);
  j["director"] = director;
  j["label"] = opt_text(office_label(row.task));
  j["rounds"] = row.rounds;
  j["tokens"] = tokens_of(state, row.id);
  j["since"] = whole_seconds(row.started, now);
  return j;
}

ordered_json state_json(const GuiState& state, std::size_t from) {
  ordered_json j;
  // Without a current chat the session is an empty string, not null.
  j["session"] = state.current_chat.value_or("");
  if (state.active_file)
    j["active_file"] = {{"path", state.active_file->path},
                        {"content", state.active_file->content},
                        {"status", state.active_file->status}};
  else
    j["active_file"] = nullptr;
  j["title"] = chat_title(state);
  j["busy"] = state.busy;
  j["step"] = step_json(state);
  j["perm_mode"] = server::http::permission_mode_name(state.perm_mode);
  if (state.api) {
    j["api"] = ordered_json::array({state.api->first, state.api->second});
  } else {
    j["api"] = nullptr;
  }
  j["api_detail"] = state.api_detail;
  j["api_label"] = state.api ? ordered_json(api_status_label(state.api->first, state.api_detail)) : ordered_json(nullptr);
  j["sessions"] = sessions_json(state);
  // Stays an empty array, not null, without a current chat. Otherwise it holds just the agents
  // whose parent is that chat, so those of other chats are left out.
  ordered_json agents = ordered_json::array();
  if (state.current_chat)
    for (const auto& row : state.agents)
      if (row.parent == *state.current_chat) agents.push_back(office_view(row, state));
  j["agents"] = std::move(agents);
  j["editors"] = state.editors;
  j["commands"] = pairs_json(state.commands);
  j["file_matches"] = {{"query", state.file_query}, {"items", state.file_items}};
  ordered_json followups = ordered_json::array();
  for (const auto& [label, text] : state.followups) followups.push_back({{"label", label}, {"text", text}});
  j["followups"] = std::move(followups);
  if (state.git)
    j["git"] = {{"branch", state.git->branch}, {"changed", state.git->changed}};
  else
    j["git"] = nullptr;
  j["attach"] = {{"seq", state.attach_seq}, {"items", state.attach_items}};
  j["compose"] = {{"seq", state.compose_seq}, {"text", state.compose_text}};
  j["question"] = question_json(state);
  j["ghost"] = ghost_json(state);
  j["ghost_pause_ms"] = state.ghost_pause_ms;
  ordered_json starters = ordered_json::array();
  for (const auto& s : state.starters) starters.push_back({{"title", s.title}, {"desc", s.desc}, {"text", s.text}});
  j["starters"] = std::move(starters);
  j["login"] = {{"needed", state.login_needed},
                {"busy", state.login_busy},
                {"error", opt_text(state.login_error)},
                {"account", opt_text(state.account)},
                {"signup", state.signup_url}};
  j["settings"] = settings_json(state);
  j["projects"] = projects_json(state);
  j["current_project"] = opt_text(current_project(state));
  j["entries"] = entries_json(state, from);
  // Sent beside the rows so that the receiver can place them: the first row belongs at
  // entries_from, and entries_len is the full transcript length, not the number of rows sent.
  j["entries_from"] = from;
  j["entries_len"] = state.lines.size();
  j["browser"] = browser_json(state);
  // Kept in the browser view but sent at the top level, outside the "browser" object.
  j["dev_server"] = opt_text(state.browser.dev_server);
  j["usage"] = usage_json(state);
  j["approval"] = approval_json(state);
  j["office"] = office_json(state);
  return j;
}

std::string site_models_json(const std::vector<SiteModel>& models) {
  ordered_json rows = ordered_json::array();
  for (const auto& m : models) rows.push_back({{"id", m.id}, {"name", m.name}, {"in", m.in}, {"out", m.out}});
  return util::json::dump(rows);
}

std::string ads_json(const std::vector<Ad>& ads) {
  ordered_json rows = ordered_json::array();
  for (const auto& a : ads)
    rows.push_back({{"id", a.id}, {"title", a.title}, {"body", a.body}, {"link", a.link}, {"slot", a.slot},
                    {"image", opt_text(a.image)}});
  return util::json::dump(rows);
}

std::string build_state(const GuiState& state, std::size_t from) { return util::json::dump(state_json(state, from)); }

}  // namespace tarnwick::gui::payload
