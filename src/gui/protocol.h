// The page protocol: the messages the desktop page posts (`PageMsg`), the
// events of the preview panel that travel on the same channel, and the
// script calls through which the program drives the page.
//
// The page posts one JSON object per message; its string member `type` names
// one of the 59 types and the other members are read by fixed rules
// (trimmed texts, byte limits, finite numbers, mapped words). A message that
// breaks a rule is rejected whole: nothing reaches the dispatcher and one
// line is logged. The page never gets an answer to a message; everything it
// learns comes through the page calls below.
//
// Pure values and functions, safe on any thread. `webview::parse_page_msg`
// also writes the rejection line to the core log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core_state.h"

namespace tarnwick::gui {

namespace msg {
// Fields as the page protocol reads them; the comment says the rule when it
// is more than "a text".
struct Send { std::string text; };  // trimmed, not empty
struct New {};
struct Load { std::string id; };
struct Ready {};
struct AccountLogin { std::string code; };  // cut to 200 characters
struct AccountOwnApi {};
struct AccountLogout {};
struct AdView { std::int64_t id = 0; };
struct AdClick { std::int64_t id = 0; };
struct OpenSignup {};
struct PickModel { std::string id; };  // trimmed, 1 to 80 bytes
struct Resync {};
struct Min {};
struct Max {};
struct Close {};
struct Browse { std::string url; };
struct NavBack {};
struct NavFwd {};
struct NavReload {};
struct PanelRect { double x = 0, y = 0, w = 1, h = 1, dpr = 0; };  // finite; w, h >= 1; dpr 0 when absent
struct PanelVisible { bool visible = false; };
struct OpenDevServer { std::optional<std::string> url; };
struct Approve { std::string id; bool always = false; };
struct Deny { std::string id; };
struct Mode { PermissionMode mode = PermissionMode::default_mode; };  // "auto" is turbo
struct PageError { std::string msg; };
struct Stop {};
struct AgentStop { std::string id; };
struct SaveSettings {
  std::string base_url;  // trimmed
  std::string model;     // trimmed
  std::optional<std::string> api_key;  // as sent
  std::string reasoning_effort;        // empty when absent
};
struct SavePrompt { std::string text; bool replace = true; };
struct SaveTemperature { std::optional<float> value; };  // none: no temperature; else 0 to 2
struct Ghost { std::string text; };
struct GhostKind { std::string kind; };
struct ListModels { std::optional<std::string> base_url, api_key; };  // trimmed when present
struct Export {};
struct PickFiles {};
struct LoadChanges {};
struct LoadUsage { std::optional<std::int64_t> days; };  // kept only when >= 1
struct SetPrice { std::string model; double input = 0, cached = 0, output = 0; };  // finite, >= 0
struct NewBranch { std::string name; };  // trimmed
struct TermOpen { bool open = false; };
struct TermRun { std::string command; };  // trimmed, not empty
struct TermStop { std::optional<std::string> id; };
struct TermClear {};
struct Rewind { std::string text; std::uint64_t skip = 0; };
struct FindFiles { std::string query; };
struct ReviewComment {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  bool operator==(const ReviewComment&) const = default;
};
struct ReviewComments { std::vector<ReviewComment> comments; };  // malformed elements skipped
struct SaveAttachment { std::string name = "pasted.png"; std::string data; };
struct OpenInEditor { std::optional<std::string> editor; };
struct NewInProject { std::string project; };
struct AddProject { std::optional<std::string> path; };  // blank counts as absent; kept untrimmed
struct RemoveProject { std::string id; };
struct RemoveProjects { std::vector<std::string> ids; };  // at least one
struct Pin { std::string id; bool on = false; };
struct Archive { std::string id; bool on = false; };
struct Rename { std::string id; std::string title; };  // title trimmed, not empty
struct Move { std::string id; std::optional<std::string> project; };
struct Delete { std::string id; };
struct AdoptUnfiled { std::string project; };
}  // namespace msg

// The 59 page messages; the index is the type's number, and the dispatcher's
// arms follow it.
using PageMsg = std::variant<
    msg::Send, msg::New, msg::Load, msg::Ready, msg::AccountLogin, msg::AccountOwnApi, msg::AccountLogout,
    msg::AdView, msg::AdClick, msg::OpenSignup, msg::PickModel, msg::Resync, msg::Min, msg::Max, msg::Close,
    msg::Browse, msg::NavBack, msg::NavFwd, msg::NavReload, msg::PanelRect, msg::PanelVisible,
    msg::OpenDevServer, msg::Approve, msg::Deny, msg::Mode, msg::PageError, msg::Stop, msg::AgentStop,
    msg::SaveSettings, msg::SavePrompt, msg::SaveTemperature, msg::Ghost, msg::GhostKind, msg::ListModels,
    msg::Export, msg::PickFiles, msg::LoadChanges, msg::LoadUsage, msg::SetPrice, msg::NewBranch,
    msg::TermOpen, msg::TermRun, msg::TermStop, msg::TermClear, msg::Rewind, msg::FindFiles,
    msg::ReviewComments, msg::SaveAttachment, msg::OpenInEditor, msg::NewInProject, msg::AddProject,
    msg::RemoveProject, msg::RemoveProjects, msg::Pin, msg::Archive, msg::Rename, msg::Move, msg::Delete,
    msg::AdoptUnfiled>;

inline constexpr std::size_t kPageMsgTypes = std::variant_size_v<PageMsg>;

// The `type` word of each message, by its number.
std::string_view page_msg_type(const PageMsg& m);

// What the preview panel reports about its page. A script reply is the raw
// text the panel's automation object posted.
namespace panel_event {
struct Url { std::string url; };
struct Title { std::string title; };
struct Loading { bool on = false; };
struct Blocked { std::string text; };  // a navigation that failed or was refused
struct Reply { std::string text; };
}  // namespace panel_event
using PanelEvent =
    std::variant<panel_event::Url, panel_event::Title, panel_event::Loading, panel_event::Blocked, panel_event::Reply>;

// One item of the page channel.
using GuiEvent = std::variant<PageMsg, PanelEvent>;

// The message a posted text stands for; none when it is rejected.
std::optional<PageMsg> read_page_msg(std::string_view text);

// The log line of a rejected message: "[gui] IPC not understood: type={} ({}
// bytes)" with the `type` text cut to 40 characters ("?" when there is none)
// and the text's length in bytes.
std::string rejection_line(std::string_view text);

namespace webview {
// `read_page_msg`, logging the rejection line when the text is rejected.
std::optional<PageMsg> parse_page_msg(std::string_view text);
}  // namespace webview

// The program's calls into the page. Each guards itself, so a page that has
// not defined the function yet ignores it.
enum class PageCall { render, show_term, show_changes, show_usage, show_ads, show_models };
// "window.render&&window.render({})" and the like, with `payload` (one
// compact JSON value) in the braces.
std::string page_call(PageCall call, std::string_view payload);

}  // namespace tarnwick::gui
