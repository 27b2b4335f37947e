// The desktop window's view state (`GuiState`): everything the page shows,
// kept in one record and turned into the state JSON on every push.
//
// Owned by the window's event loop; only the event-loop thread reads or
// writes it. Background work never touches it: it posts a `GuiTask` (such as
// `post_line`) that the loop runs against it. Nothing here is persisted;
// what must survive a restart lives in the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_env.h"
#include "core/db.h"
#include "core/sessions.h"
#include "core/usage.h"
#include "engine/browser.h"
#include "engine/core_state.h"
#include "engine/events.h"
#include "gui/connection_check.h"
#include "gui/protocol.h"
#include "gui/vesk_site.h"
#include "gui/views.h"

namespace tarnwick::gui {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One line of the transcript; the page gets the kind as one letter.
enum class LineKind : std::uint8_t { user = 0, assistant = 1, reasoning = 2, tool = 3, note = 4, error = 5 };
std::string_view line_letter(LineKind kind);  // "u", "a", "t", "w", "s", "x"

struct ChatLine {
  LineKind kind = LineKind::note;
  std::string text;
  bool operator==(const ChatLine&) const = default;
};

// One top-level chat of the sidebar.
struct ChatRow {
  std::string id;
  std::string title;
  std::optional<std::string> project;
  std::int64_t updated = 0;  // the session's updated_at, Unix ms
  bool pinned = false;
  bool archived = false;
  // Worked out when the list is loaded; cleared when a message is sent.
  bool empty = false;
  bool operator==(const ChatRow&) const = default;
};

// A permission request waiting for the user.
struct ApprovalView {
  std::string id;
  std::string chat;  // the chat whose run asks
  std::string tool;
  std::string detail;
  std::string preview;
  MonoTime raised{};
};

// One child agent of a chat, kept from its status events.
struct AgentRow {
  std::string id;
  std::string parent;  // the chat the agent works for
  std::string name, task, state, detail;
  MonoTime started{};
  std::optional<MonoTime> ended;
  std::uint32_t rounds = 0;
};

// What a chat's run is doing now.
struct RunStep {
  std::string label;
  WallTime since{};
  std::string span;  // the trace span that started it, which ends it
};

// The read-ahead preview shown under the message box.
struct Preview {
  std::string text;
  std::optional<std::string> kind;
  bool plan = false;
  std::optional<std::string> skill;
  std::vector<std::string> files;
  std::uint64_t ms = 0;
  bool chosen = false;
};

// A model of the website's gateway and an ad of the website, as the website
// client checked them.
using SiteModel = vesk_site::Model;
using Ad = vesk_site::Ad;

struct Starter {
  std::string title, desc, text;
};
struct GitInfo {
  std::string branch;
  std::uint64_t changed = 0;
};
struct ActiveFile {
  std::string path, abs, content, status;
};

// One entry of the terminal panel's output: a text block (a command echo, a
// note), or a job started from the panel, shown with its current output.
struct TermEntry {
  enum class Kind : std::uint8_t { text, job };
  Kind kind = Kind::text;
  std::string value;  // the text, or the job's id
  bool operator==(const TermEntry&) const = default;
};

// The terminal panel's share of the view.
struct TerminalView {
  bool open = false;
  // The folder commands run in; none: the base folder.
  std::optional<std::filesystem::path> cwd;
  // The current folder of the view the panel last followed; none until the
  // panel first looks.
  std::optional<std::filesystem::path> base;
  std::vector<TermEntry> output;
  std::string last_json;  // what `window.showTerm` got last, so an unchanged panel is not sent again
};

// The browser requests waiting for the preview panel. Each holds the reply
// slot of a waiting browser tool; dropping it tells the tool that the panel
// closed.
struct PendingPanelRequest {
  util::OneShotSender<browser::PanelAnswer> reply;
  MonoTime deadline{};
};
struct PendingNavigation {
  util::OneShotSender<browser::PanelAnswer> reply;
  MonoTime deadline{};
  bool started = false;  // loading was seen for it
};
struct PanelWaiters {
  std::uint64_t last_id = 0;  // ids grow from 1 and skip the ones still pending
  std::map<std::uint64_t, PendingPanelRequest> requests;  // by id
  std::optional<PendingNavigation> navigation;            // at most one
};

// The preview panel's share of the view.
struct BrowserView {
  std::string url, title, home;
  std::optional<std::string> error;
  bool can_back = false, can_forward = false, loading = false, visible = false;
  bool hidden_by_user = false;  // the page hid the panel
  std::optional<std::string> dev_server;  // the address a run announced last
  PanelRect rect;
  double zoom = 1.0;  // the page's zoom factor, as zoom.txt holds it
};

// The settings page's record.
struct SettingsView {
  std::string base_url, model, reasoning_effort;
  bool has_key = false, needs_setup = false;
  std::vector<std::string> models;
  std::uint64_t models_error_seq = 0;
  std::string models_error;
  std::string config_path;
  std::string system_prompt;
  bool prompt_replaces = true;
  std::optional<float> temperature;
};

// Where the settings and the website account read and write, and their
// limits. Filled for the process at start; tests point them at temporary
// files and loopback servers.
struct SettingsSetup {
  std::filesystem::path config_file;   // the user configuration file
  std::filesystem::path account_file;  // vesk-account.json of the core's data folder
  // VESK_SITE_URL, VESK_GATEWAY and TARNWICK_API_KEY come from here; null:
  // the process's. It must outlive every task the window starts.
  const config::Env* env = nullptr;
  settings::CheckOptions check;
  vesk_site::SiteOptions site;
};

// The transcript as the page last got it, and the one-shot payloads the next
// push hands over once.
struct PushRecord {
  std::optional<std::string> chat;  // the chat the lines belong to
  std::vector<ChatLine> lines;
  std::optional<std::string> changes, usage, ads, models;  // JSON texts
};

// Timers and limits that tests shrink.
struct GuiTimings {
  // A Stop that finds no run asks again after this pause, this many times
  // in all (a run started a moment ago may not be registered yet).
  std::chrono::milliseconds stop_retry_pause{100};
  int stop_attempts = 10;
  // While something time-bound is pending (an approval's countdown, a panel
  // request, jobs in the open terminal panel) the loop wakes this often.
  std::chrono::milliseconds tick{500};
  // An unanswered approval leaves the view this long after the core's own
  // time limit.
  std::chrono::milliseconds approval_grace{5000};
  // How long a browser request may wait for the preview panel.
  std::chrono::milliseconds panel_deadline{25'000};
};

struct GuiState {
  // Constant after the window starts.
  std::shared_ptr<CoreState> core;
  // The window's own connection to the store, so statements on the window
  // thread never wait behind pool work on the shared one.
  db::Db db;
  GuiPorts ports;
  GuiTimings timings;
  // The PATH searched for the programs the window starts (editors, the
  // browser opener); none: the process's own.
  std::optional<std::string> program_path;
  // The website's sign-up page; empty when no website is configured.
  std::string signup_url;
  // Where panel screenshots go; none: `attachments::screenshot_dir()`, the
  // folder the model's image loader reads.
  std::optional<std::filesystem::path> screenshot_dir;

  // Transcript.
  std::vector<ChatLine> lines;
  // Transcripts of chats that are off screen but still run, so their events
  // keep landing. An entry exists only while its chat is not current_chat.
  std::map<std::string, std::vector<ChatLine>> stash;

  // Chats.
  std::vector<ChatRow> chats;          // newest first, as loaded
  std::vector<db::Project> projects;   // by lower-cased name
  std::optional<std::string> current_chat;
  std::optional<std::string> new_chat_project;
  std::set<std::string> running;       // chats (and agents) with work in progress
  bool busy = false;                   // current_chat has a run
  std::map<std::string, std::vector<RunStep>> steps;  // the current step last
  std::map<std::string, usage::UsageTotals> usage;
  bool chats_dirty = false;
  bool scan_due = false;
  std::optional<std::filesystem::path> scanned_folder;  // the folder the last scan looked at

  // Composer.
  std::string draft;
  std::uint64_t compose_seq = 0;
  std::string compose_text;
  std::uint64_t attach_seq = 0;
  std::vector<std::string> attach_items;
  std::string file_query;
  std::vector<std::string> file_items;
  std::uint64_t file_seq = 0;  // the latest search; older answers are dropped
  std::vector<std::pair<std::string, std::string>> commands;  // name, description
  std::vector<std::string> editors;                          // names, in table order
  std::vector<std::pair<std::string, std::string>> followups;  // label, text
  std::optional<std::vector<AskItem>> question;
  std::optional<GitInfo> git;
  std::optional<ActiveFile> active_file;
  std::vector<Starter> starters;

  // Approvals. approval_open is kept equal to whether one is shown.
  std::optional<ApprovalView> approval;
  std::vector<ApprovalView> approval_queue;  // first in, first out
  bool approval_open = false;
  std::uint64_t approval_secs = 300;

  // Agents.
  std::vector<AgentRow> agents;
  std::uint64_t places = 8;

  // Read-ahead.
  std::uint64_t ghost_seq = 0;
  std::optional<Preview> ghost;
  std::uint64_t ghost_pause_ms = 0;

  // Run mode and provider status.
  PermissionMode perm_mode = PermissionMode::default_mode;
  std::optional<std::pair<bool, std::uint64_t>> api;  // connected, latency ms; none while unknown
  std::string api_detail;

  // Account.
  bool login_needed = false, login_busy = false;
  std::optional<std::string> login_error, account;
  bool own_api = false;
  // The sign-in slot: a sign-in the website accepted, waiting for the event
  // loop to complete it.
  std::optional<vesk_site::SignInSuccess> sign_in;
  std::vector<SiteModel> site_models;
  std::vector<Ad> ads;

  SettingsView settings;
  SettingsSetup setup;
  std::optional<std::int64_t> usage_days;  // the usage panel's day count
  BrowserView browser;
  PanelWaiters panel_waiters;
  TerminalView terminal;
  PushRecord pushed;
};

// A state for the window of `core`, with the defaults taken from its
// configuration and permission mode. `db` is the window's own connection.
GuiState new_gui_state(std::shared_ptr<CoreState> core, db::Db db, GuiPorts ports);

namespace state {

// Adds a line to the transcript on screen. Assistant text and reasoning
// merge into a last line of the same kind; other kinds never merge.
void append_line(GuiState& state, LineKind kind, std::string text);

// For background work: a task that adds `text` as a note when `ok`, else as
// an error line.
GuiTask post_line(bool ok, std::string text);

bool is_current_chat(const GuiState& state, std::string_view id);

// Takes the transcript off screen: kept in `stash` while its chat still
// runs, dropped otherwise. Called before current_chat changes.
void stash_transcript(GuiState& state);

// Removes the chat's approvals from the queue and, when the shown one is
// the chat's, shows the next.
void drop_chat_approvals(GuiState& state, std::string_view chat);

// Removes the approval from the shown place or the queue; the next queued
// one is shown when the shown one goes. True when it was in the view.
bool remove_approval(GuiState& state, std::string_view id);

// The text unchanged when it has at most `n` characters, else its first `n`
// followed by "…".
std::string truncate_chars(std::string_view text, std::size_t n);

// The preview panel's state changes.
void begin_panel_navigation(GuiState& state, std::string url);
void set_panel_error(GuiState& state, std::string text);
void apply_panel_event(GuiState& state, const PanelEvent& event);

}  // namespace state

namespace dispatch {

// A reply of the preview page's automation object: its command id, and its
// result text or its error text.
struct ActionReply {
  std::uint64_t id = 0;
  bool ok = false;
  std::string text;
  bool operator==(const ActionReply&) const = default;
};
// None when the text is not such a reply.
std::optional<ActionReply> parse_action_reply(std::string_view text);

}  // namespace dispatch
}  // namespace tarnwick::gui
