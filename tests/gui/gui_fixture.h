// A window core without a window: a real core (fresh store, real workspace,
// the provider pointed at a fake model server), the window's own store
// connection, recording views and the task channel, drained by the test the
// way the event loop drains it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/test_core.h"
#include "gui/chats.h"
#include "gui/fake_views.h"
#include "gui/state.h"
#include "support/temp_dir.h"
#include "util/channel.h"

namespace tarnwick::gui::testing {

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
    state->timings.stop_retry_pause = std::chrono::milliseconds(5);
  }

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
  std::size_t queued_tasks() const { return tasks_.size(); }

  // The texts of the transcript lines of one kind.
  std::vector<std::string> lines_of(LineKind kind) const {
    std::vector<std::string> out;
    for (const auto& l : state->lines)
      if (l.kind == kind) out.push_back(l.text);
    return out;
  }

  FakeMainView view;
  FakeWindowOps window;
  std::optional<GuiState> state;

 private:
  ::tarnwick::testsupport::TempDir tmp_;
  std::filesystem::path workspace_;
  std::shared_ptr<CoreState> core_;
  util::MpscReceiver<GuiTask> tasks_;
};

}  // namespace tarnwick::gui::testing
