// A real core (store, tools, agent loop) against the fake model server for
// the verification chain's tests, with helpers that collect the session's
// notes and the requests the model saw.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engine/core_reads.h"
#include "../engine/test_core.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "engine/frontend_calls.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick::server::verify {

class VerifyCore : public ::testing::Test {
 protected:
  // Tests set `cfg_` before calling start().
  void SetUp() override {
    cfg_ = config::default_config();
    cfg_.permissions.defaults["write"] = "allow";
    cfg_.permissions.defaults["edit"] = "allow";
    cfg_.permissions.defaults["bash"] = "allow";
    cfg_.decision.enabled = false;
    cfg_.agent.check_pages = false;
    cfg_.agent.auto_verify = false;
  }
  void start() {
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(cfg_, tmp_.path() / "data", ws(), llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    core_->timings.reply_retry_pause = std::chrono::milliseconds(10);
    rx_ = core_->events.subscribe();
    // Shell calls of the fix rounds run without asking.
    frontend::set_permission_mode(*core_, PermissionMode::turbo);
    auto s = db::create_session(core_->db, "t", std::nullopt);
    ASSERT_TRUE(s);
    session_ = s->id;
  }
  void TearDown() override { llm_.stop(); }

  std::filesystem::path ws() const { return tmp_.path() / "ws"; }
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((ws() / rel).parent_path());
    std::ofstream(ws() / rel) << text;
  }
  std::string file(const std::string& rel) const { return platform::read_file(ws() / rel).value_or("<missing>"); }

  // The notes sent so far (and every earlier one collected before).
  const std::vector<std::string>& notes() { return ::testsupport::collect_notes(rx_, notes_); }
  bool has_note(const std::string& text) { return ::testsupport::has_text(notes(), text); }
  std::string all_notes() {
    std::string out;
    for (const auto& n : notes()) out += n + "\n";
    return out;
  }
  // The user texts stored in the session, oldest first.
  std::vector<std::string> user_texts() { return ::testsupport::stored_texts(*core_, session_, "user"); }
  void store_user(const std::string& text) {
    ASSERT_TRUE(db::append_message(core_->db, session_, "user", {db::Part::text(text)}));
  }

  testsupport::TempDir tmp_;
  Config cfg_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  util::BroadcastReceiver<ServerEvent> rx_;
  std::vector<std::string> notes_;
  std::string session_;
};

}  // namespace tarnwick::server::verify
