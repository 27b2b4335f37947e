// A window core without a window: a real core (fresh store, real workspace,
// the provider pointed at a fake model server), the window's own store
// connection, recording views and the task channel, drained by the test the
// way the event loop drains it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/config_env.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/test_core.h"
#include "gui/chats.h"
#include "gui/dispatch.h"
#include "gui/protocol.h"
#include "gui/fake_views.h"
#include "gui/state.h"
#include "support/temp_dir.h"
#include "util/channel.h"

namespace tarnwick::gui::testing {

// The whole text of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a file a detached program writes.
inline std::string wait_for_file(const std::filesystem::path& p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(p)) {
      std::string text = read_file(p);
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A program on a private PATH that writes each of its arguments on a line
// of `out` (through a temp file, so a reader never sees half of it).
inline void stand_in(const std::filesystem::path& bin, const std::string& name, const std::filesystem::path& out) {
  std::filesystem::create_directories(bin);
  const auto p = bin / name;
  std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '" << out.string()
                   << ".tmp' '" << out.string() << "'\n";
  ::chmod(p.c_str(), 0755);
}

// Writes `text` to `file`, making its folders.
inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class GuiFixture {
 public:
  // `base_url` is the fake model server's address; any address serves for
  // tests that never start a run.
  void open(const std::string& base_url = "http://127.0.0.1:9/v1", Config cfg = config::default_config()) {
    workspace_ = tmp_.path() / "ws";
    auto core = ::testsupport::make_core(std::move(cfg), tmp_.path() / "data", workspace_, base_url);
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    auto own = db::open_store(core_->data_dir);
    ASSERT_TRUE(own) << own.error().one_line();
    auto [tx, rx] = util::mpsc<GuiTask>();
    tasks_ = std::move(rx);
    GuiPorts ports{&view, nullptr, &window, TaskSender(std::move(tx), {})};
    state.emplace(new_gui_state(core_, *own, std::move(ports)));
    // The settings and the account write under the test's folder, and read
    // their environment from `env`.
    state->setup.config_file = tmp_.path() / "config" / "config.toml";
    state->setup.account_file = tmp_.path() / "data" / "vesk-account.json";
    state->setup.env = &env;
    state->timings.stop_retry_pause = std::chrono::milliseconds(5);
    events.emplace(core_->events.subscribe());
  }

  // The page posts `text`; false when it is rejected, else the dispatcher's
  // answer.
  bool page(std::string_view text) {
    auto m = read_page_msg(text);
    EXPECT_TRUE(m) << "rejected: " << text;
    if (!m) return false;
    return dispatch::handle_page_msg(*state, GuiEvent{*m}, control);
  }

  // The next event of type T on the core's bus that `pred` accepts.
  template <class T>
  std::optional<T> next_event(std::function<bool(const T&)> pred = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = events->recv(deadline);
      if (!got.ok()) {
        if (got.is_lagged()) continue;
        return std::nullopt;
      }
      if constexpr (std::is_same_v<T, ServerEvent>) {
        if (!pred || pred(*got.item)) return *got.item;
      } else if (const auto* v = got.item->template get<T>()) {
        if (!pred || pred(*v)) return *v;
      }
    }
  }
  std::optional<ev::RunFinished> run_finished(const std::string& chat) {
    return next_event<ev::RunFinished>([&](const ev::RunFinished& f) { return f.session_id == chat; });
  }
  // Waits until every one of the chats has ended its run, in any order.
  bool runs_finished(std::set<std::string> chats) {
    while (!chats.empty()) {
      auto done = next_event<ev::RunFinished>([&](const ev::RunFinished& f) { return chats.count(f.session_id) != 0; });
      if (!done) return false;
      chats.erase(done->session_id);
    }
    return true;
  }
  // Shows an approval the way the run-event handling of the window does.
  void show_approval(const ev::ApprovalNeeded& a) {
    ApprovalView view{a.approval_id, a.session_id, a.tool, a.detail, a.preview, std::chrono::steady_clock::now()};
    if (state->approval)
      state->approval_queue.push_back(std::move(view));
    else
      state->approval = std::move(view);
    state->approval_open = true;
  }

  // Gives the view the recording preview panel.
  void attach_panel() { state->ports.panel = &panel; }

  GuiState& s() { return *state; }
  CoreState& core() { return *core_; }
  const std::shared_ptr<CoreState>& core_ptr() { return core_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  std::filesystem::path path(const std::string& rel) const { return tmp_.path() / rel; }

  // A chat stored through the core's connection, as other front ends store them.
  std::string add_chat(const std::string& title, const std::optional<std::string>& project = std::nullopt,
                       const std::optional<std::string>& parent = std::nullopt) {
    auto s = db::insert_session(core_->db, title, parent, project);
    EXPECT_TRUE(s) << s.error().one_line();
    return s ? s->id : std::string();
  }
  void add_message(const std::string& chat, const std::string& role, std::vector<db::Part> parts) {
    auto m = db::append_message(core_->db, chat, role, std::move(parts));
    EXPECT_TRUE(m) << m.error().one_line();
  }
  db::Project add_project(const std::string& name) {
    const auto folder = tmp_.path() / name;
    std::filesystem::create_directories(folder);
    auto p = db::ensure_project(core_->db, folder);
    EXPECT_TRUE(p) << p.error().one_line();
    return p ? *p : db::Project{};
  }
  std::optional<db::Session> stored(const std::string& id) {
    auto s = db::get_session(core_->db, id);
    return s ? *s : std::nullopt;
  }
  const ChatRow* row(const std::string& id) const {
    for (const auto& r : state->chats)
      if (r.id == id) return &r;
    return nullptr;
  }

  // Runs every task already queued; true when any answered that the view
  // changed.
  bool run_queued_tasks() {
    bool changed = false;
    for (;;) {
      auto got = tasks_.try_recv();
      if (!got.ok()) return changed;
      changed = (*got.item)(*state) || changed;
    }
  }
  // Waits up to `limit` for one task and runs it, with the rest queued.
  bool run_next_task(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto got = tasks_.recv_for(limit);
    if (!got.ok()) {
      ADD_FAILURE() << "no task arrived";
      return false;
    }
    const bool changed = (*got.item)(*state);
    return run_queued_tasks() || changed;
  }
  // Waits for `n` tasks, one after the other, and runs each as it comes;
  // true when any answered that the view changed.
  bool run_tasks(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      auto got = tasks_.recv_for(limit);
      if (!got.ok()) {
        ADD_FAILURE() << "task " << i + 1 << " of " << n << " did not arrive";
        return changed;
      }
      changed = (*got.item)(*state) || changed;
    }
    return changed;
  }
  // The next task, not run yet.
  GuiTask take_task(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto got = tasks_.recv_for(limit);
    if (!got.ok()) {
      ADD_FAILURE() << "no task arrived";
      return [](GuiState&) { return false; };
    }
    return std::move(*got.item);
  }
  std::size_t queued_tasks() const { return tasks_.size(); }

  // The texts of the transcript lines of one kind.
  std::vector<std::string> lines_of(LineKind kind) const {
    std::vector<std::string> out;
    for (const auto& l : state->lines)
      if (l.kind == kind) out.push_back(l.text);
    return out;
  }

  // The settings' and the website's environment; a test waits for the
  // tasks that read it before it ends.
  config::MapEnv env;
  FakeMainView view;
  FakePanelView panel;
  FakeWindowOps window;
  std::optional<GuiState> state;
  LoopControl control;
  std::optional<util::BroadcastReceiver<ServerEvent>> events;

 private:
  ::tarnwick::testsupport::TempDir tmp_;
  std::filesystem::path workspace_;
  std::shared_ptr<CoreState> core_;
  util::MpscReceiver<GuiTask> tasks_;
};

}  // namespace tarnwick::gui::testing
