/*
 * Starts the desktop window, runs it until it closes and takes it down again. The window lock
 * comes first, then toolkit, store, first state, window, page and preview panel, and last the
 * event sources and the loop. Page messages, posted tasks and the core's run events travel over
 * separate channels whose senders also wake the toolkit, so the loop can drain them on the
 * window's thread. The state is built here and then moved into the loop, so callbacks made earlier
 * hold copies or shared pointers, not references to it.
 */
#include "gui/desktop.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/config.h"
#include "core/core_log.h"
#include "core/messages.h"
#include "core/saved_keys.h"
#include "core/sessions.h"
#include "core/workspace_chooser.h"
#include "engine/browser.h"
#include "gui/account_page.h"
#include "gui/bridge.h"
#include "gui/chats.h"
#include "gui/panel_requests.h"
#include "gui/payload.h"
#include "gui/slash.h"
#include "gui/vesk_site.h"
#include "gui/window.h"
#include "platform/fs.h"
#include "tools/jobs.h"
#include "util/task.h"
#include "util/utf8.h"
#include "workspace/skills.h"

namespace tarnwick::web {
extern const char kDesktopHtml[];
extern const std::size_t kDesktopHtmlSize;
extern const char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;
}  // namespace tarnwick::web

namespace tarnwick::gui {

namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

constexpr std::string_view kLockedTitle = "Vesk Code is already running";
// Starts with a line break because it is appended to the toolkit's own error text.
constexpr std::string_view kWebKitHint = "\nOn Linux this needs WebKitGTK 4.1 (on Debian: sudo apt install libwebkit2gtk-4.1-0).";
constexpr Rgba kBackground{7, 10, 18, 255};
constexpr Rgba kPanelBackground{255, 255, 255, 255};
constexpr PanelRect kSmokeRect{800, 80, 440, 700};

std::string_view desktop_page() { return std::string_view(web::kDesktopHtml, web::kDesktopHtmlSize); }
// The size is passed along because PNG data contains zero bytes, which would end a plain C string
// early.
std::string_view window_icon() { return std::string_view(web::kWindowIconPng, web::kWindowIconPngSize); }

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Fails with `text` after the box titled `title`.
Error boxed(std::string_view title, std::string text) {
  // The box needs the text first; the next line moves it into the error.
  show_error_box(title, text);
  return Error(std::move(text));
}

// Settings fields copied from the configuration: the placeholder address of
// a window without a provider shows as no address.
void fill_settings(GuiState& state) {
  const Config& cfg = state.core->config;
  SettingsView& s = state.settings;
  // The placeholder only stands in for a missing provider, so it is hidden from the panel and
  // marks the window as needing setup.
  const bool placeholder = cfg.provider.base_url == main::kGuiPlaceholderBaseUrl;
  s.base_url = placeholder ? "" : cfg.provider.base_url;
  s.model = cfg.provider.model;
  s.reasoning_effort = cfg.provider.reasoning_effort.value_or("");
  // The panel learns whether a key exists, not the key itself.
  s.has_key = !cfg.provider.api_key.empty();
  s.needs_setup = placeholder || utf8::is_blank(cfg.provider.model);
  s.config_path = state.setup.config_file.string();
  // A full system prompt wins over an extra one when both are configured. Both share one field,
  // and `prompt_replaces` records which kind it holds.
  if (cfg.agent.system_prompt) {
    s.system_prompt = *cfg.agent.system_prompt;
    s.prompt_replaces = true;
  } else if (cfg.agent.extra_prompt) {
    s.system_prompt = *cfg.agent.extra_prompt;
    s.prompt_replaces = false;
  }
  s.temperature = cfg.provider.temperature;
  // A saved key is expected for this provider but none was loaded. The chat says so at the start,
  // before a message is sent.
  if (!placeholder && cfg.provider.api_key.empty() && cfg.provider.saved_key_owner)
    state::append_line(state, LineKind::error,
                       settings::missing_key_message(cfg.provider.base_url, cfg.provider.saved_key_owner));
}

// The workspace of new chats and its project: the start folder, or the
// default projects folder when the start folder is no place to work in.
void choose_folder(GuiState& state, const std::string& chat, const fs::path& start,
                   const workspace::ChooserEnv& chooser) {
  const fs::path chosen = workspace::choose_workspace(start, chooser);
  const bool moved = chosen != start;
  if (moved) {
    std::error_code ec;
    fs::create_directories(chosen, ec);
    // A folder that could not be made is reported, but the steps below still go on with it.
    if (ec) state::append_line(state, LineKind::error, fmt::format("could not make {}: {}", chosen.string(), ec.message()));
    state::append_line(state, LineKind::note,
                       fmt::format("New chats work in {} (Vesk was started in {}, which is not a project). Add your "
                                   "own project folder from the sidebar to work on its code.",
                                   chosen.string(), start.string()));
  }
  // A start folder that is kept but is no project is not registered. The default folder is
  // registered whenever it is chosen.
  if (!moved && !workspace::is_project_folder(start, chooser)) return;
  auto project = db::ensure_project(state.db, chosen);
  if (!project) {
    corelog::log(fmt::format("[gui] registering {} as a project failed: {}", chosen.string(), project.error().one_line()));
    return;
  }
  state.new_chat_project = project->id;
  auto session = db::get_session(state.db, chat);
  // A chat that already belongs to a project keeps it. The session cache is cleared after the
  // change because it may hold the session without its project.
  if (session && *session && !(*session)->project_id) {
    (void)dispatch::set_session_project(state.db, chat, project->id);
    dispatch::clear_session_cache(*state.core);
  }
}

// The panel's address rules: the bridge's, with the configuration's
// choice of remote hosts.
std::optional<std::string> panel_refusal(const CoreState& core, const std::string& url) {
  auto allowed = bridge::check_panel_navigation(url, core.config.browser.allow_remote);
  // The result is turned round here: no value means the address is allowed, and a value is the
  // reason against it.
  if (allowed) return std::nullopt;
  return std::move(allowed.error());
}

// The panel's events go into the page channel, each followed by a wake-up.
PanelSpec panel_spec(const GuiState& state, const util::MpscSender<GuiEvent>& page,
                     const std::function<void()>& wake) {
  // Wakes the toolkit only after an event was queued. The lambda owns its copies of the sender and
  // the wake-up, as the panel calls it long after this function has returned.
  auto send = [page, wake](PanelEvent e) {
    if (page.send(GuiEvent{std::move(e)}) && wake) wake();
  };
  PanelSpec spec;
  spec.init_script = std::string(bridge::automation_script());
  // A page that sets no background shows on white, as in a browser.
  spec.background = kPanelBackground;
  // Captures the shared core and not the state, which is moved into the loop while the panel lives
  // on.
  spec.check_navigation = [core = state.core](const std::string& url) { return panel_refusal(*core, url); };
  spec.on_navigation = [send](const std::string& url) { send(panel_event::Url{url}); };
  spec.on_blocked = [send](const std::string& reason) { send(panel_event::Blocked{reason}); };
  spec.on_title = [send](const std::string& title) { send(panel_event::Title{title}); };
  spec.on_loading = [send](bool on) { send(panel_event::Loading{on}); };
  return spec;
}

// Builds the preview panel when the configuration allows it; a panel that
// cannot be built leaves its reason in the view.
PanelView* open_panel(GuiState& state, DesktopWindow& window, const util::MpscSender<GuiEvent>& page,
                      const std::function<void()>& wake) {
  // A disabled panel and a failed one both give null, but only the failure leaves a message for
  // the user; the disabled one is just logged.
  if (!state.core->config.browser.enabled) {
    corelog::log("[gui] preview panel disabled in config ([browser] enabled = false)");
    return nullptr;
  }
  std::string why;
  PanelView* panel = window.open_panel(panel_spec(state, page, wake), &why);
  if (panel == nullptr) {
    corelog::log(fmt::format("[gui] preview panel unavailable: {}", why));
    state::set_panel_error(state, fmt::format("Preview panel unavailable: {}", why));
  }
  return panel;
}

// TARNWICK_PREVIEW_SMOKE: the panel loads the address at once, to check the
// panel on a machine without a person at it.
void preview_smoke(GuiState& state, const config::Env& env) {
  auto value = config::env_nonempty("TARNWICK_PREVIEW_SMOKE", env);
  if (!value || state.ports.panel == nullptr) return;
  auto url = bridge::normalize_panel_url(*value);
  // Joins two kinds of refusal: a text that cannot be made into an address, and an address the
  // panel's rules forbid. Past the check below, `url` is known to hold a value.
  std::optional<std::string> refused = url ? panel_refusal(*state.core, *url) : std::optional(url.error());
  if (refused) {
    corelog::log(fmt::format("[preview-smoke] refused: {}", *refused));
    return;
  }
  state::begin_panel_navigation(state, *url);
  state.browser.rect = kSmokeRect;
  // Placed by hand with a fixed rectangle, before the navigation starts.
  state.ports.panel->place(kSmokeRect, true);
  std::string why;
  if (!state.ports.panel->navigate(*url, &why)) corelog::log(fmt::format("[preview-smoke] refused: {}", why));
  corelog::log(fmt::format("[preview-smoke] loading {}", *url));
}

// A refused navigation of the main window: logged; a click on a web link
// opens it in the user's browser instead.
void refused_navigation(const std::optional<std::string>& program_path, const std::string& url, bool user_click) {
  corelog::log(fmt::format("[gui] blocked a navigation of the main window to {}", url));
  // Only an `https` link that the user clicked goes to the browser. Navigations started by a
  // script, and plain `http` links, end with the log line.
  if (!user_click || !url.starts_with("https://")) return;
  if (auto opened = dispatch::open_link(url, program_path); !opened)
    corelog::log(fmt::format("[gui] opening {}: {}", url, opened.error().one_line()));
}

}  // namespace

void show_error_box(std::string_view title, std::string_view text) {
  // Logged before the toolkit is opened, so the text is kept even when the toolkit is the very
  // thing that cannot start.
  corelog::log(fmt::format("[gui] {}: {}", title, text));
  auto toolkit = open_toolkit();
  if (toolkit) (*toolkit)->error_box(std::string(title), std::string(text));
}

namespace desktop {

Result<int> take_window_lock(const fs::path& data_dir) {
  std::error_code ec;
  // The error is not looked at here: if the folder is missing afterwards, opening the lock file
  // fails and gives the reason.
  fs::create_directories(data_dir, ec);
  const fs::path file = data_dir / "gui.lock";
  auto fd = platform::open_private_append(file);
  if (!fd) return fail("cannot open {}: {}", file.string(), fd.error().one_line());
  // `LOCK_NB` makes this return at once instead of waiting for the other window. The kernel drops
  // the lock when the process ends, even after a crash, so a `gui.lock` left on disk does not
  // block the next start. The caller must keep the returned descriptor open.
  if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return *fd;
  // Saved before `close`, which may overwrite `errno`.
  const int err = errno;
  ::close(*fd);
  if (err == EWOULDBLOCK) return fail("{}", kAlreadyOpen);
  return fail("cannot lock {}: {}", file.string(), std::strerror(err));
}

double saved_zoom(const fs::path& data_dir) {
  auto text = platform::read_file(data_dir / "zoom.txt", 4096);
  if (!text) return 1.0;
  // `strtod` needs a terminated string, and the trimming lets a file that ends in a line break
  // pass the check for leftover text.
  const std::string trimmed(utf8::trim(*text));
  char* end = nullptr;
  // `strtod` sets `errno` on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const double v = std::strtod(trimmed.c_str(), &end);
  // The whole text must be one finite number: `1.25` is used, while `125%`, `nan` and an empty
  // file give 1.0.
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || errno != 0 || !std::isfinite(v)) return 1.0;
  // A value out of range is dropped, not clamped: 8 gives 1.0, not 5.0.
  return v >= 0.25 && v <= 5.0 ? v : 1.0;
}

Result<std::string> chat_to_open(const db::Db& db) {
  auto sessions = db::list_sessions(db);
  // The first listed chat is used again when it has no messages, so repeated starts do not pile up
  // empty chats. A failed read falls through to a new chat; only failing to create that one is an
  // error.
  if (sessions && !sessions->empty()) {
    auto messages = db::load_messages(db, sessions->front().id);
    if (messages && messages->empty()) return sessions->front().id;
  }
  auto made = TRY(db::create_session(db, "New chat"));
  return made.id;
}

std::vector<std::pair<std::string, std::string>> command_list(const fs::path& workspace) {
  std::vector<std::pair<std::string, std::string>> out;
  // The window's own commands come before those of the workspace. Arguments are joined to the word
  // for display, while a command without any is listed bare.
  for (const auto& row : slash::command_table())
    out.emplace_back(row.args.empty() ? std::string(row.word) : fmt::format("{} {}", row.word, row.args),
                     std::string(row.desc));
  for (const auto& c : skills::load_commands(workspace)) out.emplace_back(c.name, c.description);
  return out;
}

void fill_first_state(GuiState& state, const std::string& chat, const fs::path& start_folder,
                      const std::optional<std::string>& prompt, const workspace::ChooserEnv& chooser,
                      const config::Env& env) {
  // Kept as a pointer, so `env` has to outlive the state.
  state.setup.env = &env;
  state.setup.config_file = subagent::config_file_path(env);
  chats::load_chat(state, chat);
  // Runs before the command list and the chat list are built, since it can change the folder and
  // the project they are read from.
  choose_folder(state, chat, start_folder, chooser);
  for (const auto& e : dispatch::find_editors(dispatch::program_search_path(state))) state.editors.push_back(e.name);
  // Read once for the folder chosen above, as workspace commands depend on it.
  state.commands = command_list(payload::current_folder(state));
  fill_settings(state);
  chats::reload_chat_list(state);
  account_page::load_account(state);
  // Without a website there is nothing to sign in to: the window opens on
  // the chat, with the user's own provider.
  if (!vesk_site::site_base_url(env)) state.login_needed = false;
  {
    std::lock_guard lk(state.core->provider_status_mu);
    // The record may be missing this early; the state then keeps its defaults. It is copied under
    // the lock because other threads may write to it.
    if (const auto& status = state.core->provider_status) {
      state.api = std::make_pair(status->online, status->round_trip_ms);
      state.api_detail = status->text;
    }
  }
  // Only put into the draft here; `run_desktop` submits it once the window is up.
  if (prompt) state.draft = *prompt;
}

}  // namespace desktop

Result<void> run_desktop(const server::FrontEndContext& context, const DesktopOptions& options) {
  const std::shared_ptr<CoreState>& core = context.core;
  const main::CommandLine& cl = *context.command_line;
  const config::Env& env = options.env != nullptr ? *options.env : config::process_env();

  // One window per user: the lock is held through its descriptor until the
  // process ends.
  auto lock = desktop::take_window_lock(core->data_dir);
  if (!lock) return tl::unexpected(boxed(kLockedTitle, lock.error().one_line()));
  auto toolkit_opened = open_toolkit(options.module_paths);
  if (!toolkit_opened)
    return tl::unexpected(boxed(kRuntimeMissingTitle, runtime_missing_text(toolkit_opened.error().one_line())));
  Toolkit& toolkit = **toolkit_opened;
  // Copied into every sender below, so work arriving from other threads gets the loop to run.
  const std::function<void()> wake = toolkit.waker();

  auto own_db = TRY(db::open_store(core->data_dir));
  const std::string chat = TRY(desktop::chat_to_open(own_db));
  auto [task_tx, task_rx] = util::mpsc<GuiTask>();
  auto [page_tx, page_rx] = util::mpsc<GuiEvent>();
  const TaskSender tasks(task_tx, wake);
  // The view and window ports stay null until those objects exist; only the task sender is ready
  // now.
  GuiState state = new_gui_state(core, own_db, GuiPorts{nullptr, nullptr, nullptr, tasks});
  state.timings = options.timings;
  desktop::fill_first_state(state, chat, cl.workspace, cl.prompt, workspace::chooser_env(env), env);
  corelog::log(fmt::format("[vesk] ready in {}ms · core at http://{} · session {}", ms_since(cl.started),
                           context.api_address, chat));

  // Declared before the window because the close handler refers to it. It stays empty until the
  // state is complete, and a close request before then is ignored.
  std::optional<app::EventLoop> loop;
  WindowSpec window_spec;
  window_spec.title = "Vesk Code";
  window_spec.width = 1280;
  window_spec.height = 800;
  window_spec.min_width = 900;
  window_spec.min_height = 560;
  window_spec.icon_png = window_icon();
  window_spec.on_close_request = [&] {
    if (!loop) return;
    loop->close_requested();
    // A close request need not end the loop at once; the toolkit is told to quit only when the
    // loop says it is exiting.
    if (loop->exiting()) toolkit.quit();
  };
  window_spec.post = [tasks](GuiTask task) { tasks.post(std::move(task)); };
  window_spec.log = [](std::string_view line) { corelog::log(line); };
  std::string why;
  std::unique_ptr<DesktopWindow> window = toolkit.open_main_window(std::move(window_spec), &why);
  if (!window) return fail("creating the app window failed: {}", why);
  corelog::log("[gui] window created");

  PageSpec page;
  page.background = kBackground;
  page.scheme = std::string(desktop::kPageScheme);
  page.uri = std::string(desktop::kPageUri);
  page.document = desktop_page();
  page.init_scripts = {std::string(desktop::kErrorForwarder)};
  page.website_data = core->data_dir / "webview";
  page.on_message = [page_tx = page_tx, wake](std::string text) {
    // A message that does not parse is dropped without waking the loop.
    if (auto m = webview::parse_page_msg(text))
      if (page_tx.send(GuiEvent{std::move(*m)})) wake();
  };
  // The path is copied, as the state will have moved by the time a link is clicked.
  page.on_refused_navigation = [path = state.program_path](const std::string& url, bool user_click) {
    refused_navigation(path, url, user_click);
  };
  MainView* main_view = window->open_page(std::move(page), &why);
  if (main_view == nullptr) {
    window.reset();
    return fail("opening the app window failed: {}{}", why, kWebKitHint);
  }
  // These are plain pointers to objects the window owns, which is why the loop that holds the
  // state is destroyed before the window at the end.
  state.ports.main = main_view;
  state.ports.window = &window->ops();

  const double zoom = desktop::saved_zoom(core->data_dir);
  state.browser.zoom = zoom;
  // A view already starts at 1.0, so the call is made only for a different factor.
  if (std::abs(zoom - 1.0) > 0.001) main_view->set_zoom(zoom);
  state.ports.panel = open_panel(state, *window, page_tx, wake);

  auto [run_tx, run_rx] = util::mpsc<ServerEvent>();
  // Subscribed before any run is started below, so the events of a prefilled prompt's run are not
  // missed.
  auto bus = core->events.subscribe();
  app::LoopInputs inputs{std::move(page_rx), std::move(task_rx), std::move(run_rx), {}};
  // Without a panel the core gets no link and the loop's request input stays empty.
  if (state.ports.panel != nullptr) {
    auto [link, requests] = browser::make_panel_link(wake);
    inputs.panel_requests = std::move(requests);
    // The core's panel link is shared with other threads, so it is set and cleared under this
    // lock.
    std::lock_guard lk(core->panel_mu);
    core->panel = std::move(link);
  }
  // The receiver moves into the task (a task's closure must be copyable).
  auto held = std::make_shared<util::BroadcastReceiver<ServerEvent>>(std::move(bus));
  util::spawn_task("gui-events", [held, run_tx = std::move(run_tx), wake, core] {
    app::forward_run_events(std::move(*held), run_tx, wake, core);
  });
  preview_smoke(state, env);
  state.scan_due = true;

  // The first push shows the window as loaded. When a command-line prompt is submitted, a second
  // push shows it taken from the draft before its run starts.
  window::push_state(state);
  if (auto text = dispatch::submit_draft(state)) {
    corelog::log(fmt::format("[gui] run start (prefill): {}", state::truncate_chars(*text, 80)));
    window::push_state(state);
    start_run_task(core, chat, *text);
  }
  corelog::log("[gui] entering the event loop");
  // The website's lists, for as long as the program runs.
  (void)account_page::start_site_loop(state);

  // The state now belongs to the loop; the local `state` must not be used below this line.
  loop.emplace(std::move(state), std::move(inputs));
  if (options.on_ready) options.on_ready(*loop, *window, tasks);
  // Each pass drains the channels and returns how long the toolkit may sleep. The exit check comes
  // after the draining, because an event handled there can be what ends the loop.
  toolkit.run([&]() -> std::optional<std::chrono::milliseconds> {
    loop->drain();
    if (loop->exiting()) {
      toolkit.quit();
      return std::nullopt;
    }
    return loop->next_wake();
  });
  corelog::log("[gui] window closed — exiting");
  {
    // The browser tools go with the panel; requests still waiting learn
    // that it closed when the loop's state goes.
    std::lock_guard lk(core->panel_mu);
    core->panel.reset();
  }
  // The loop goes first, since its state still points at the window's views.
  loop.reset();
  window.reset();
  // Background jobs would otherwise be left running after the window is gone.
  tools::jobs::stop_all_jobs();
  return {};
}

}  // namespace tarnwick::gui
