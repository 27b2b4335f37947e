// A real core for the settings tests: a store under a temporary folder, the
// core log there, and the provider pointed at a fake model server.
#pragma once

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "../engine/test_core.h"
#include "core/config.h"
#include "core/core_log.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick::gui::settings::testing {

class SettingsCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corelog::set_path_source([log = tmp_ / "core.log"] { return log; });
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override {
    llm_.stop();
    corelog::set_path_source({});
  }
  // The core with its provider at `base_url` (the fake server by default).
  void make_core(std::string base_url = {}, std::string key = {}) {
    Config cfg = config::default_config();
    cfg.provider.base_url = base_url.empty() ? llm_.base_url() : base_url;
    cfg.provider.model = "fake-model";
    cfg.provider.api_key = key;
    auto made = ::testsupport::make_core(cfg, config::data_dir(env_), tmp_ / "ws", cfg.provider.base_url);
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
  }

  // A text with its round-trip time written as "N".
  static std::string without_ms(const std::string& text) {
    return std::regex_replace(text, std::regex(" in \\d+ ms"), " in N ms");
  }

  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  testsupport::TempDir tmp_{"tarnwick-settings"};
  // Where the program looks for its files: the core's data folder and the
  // configuration file follow it, so a load with it is the next start.
  config::MapEnv env_{{"APPDATA", (tmp_ / "appdata").string()}, {"XDG_CONFIG_HOME", (tmp_ / "config").string()}};
  std::filesystem::path config_file_ = subagent::config_file_path(env_);
  std::shared_ptr<CoreState> core_;
};

}  // namespace tarnwick::gui::settings::testing
