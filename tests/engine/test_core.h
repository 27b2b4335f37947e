// A real core state for engine tests: a fresh store and todo list under
// `data_dir`, the given workspace, and the provider pointed at a fake model
// server. Tests then adjust timings and modes on the result.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/db.h"
#include "core/todo.h"
#include "engine/core_state.h"
#include "provider/provider.h"
#include "util/error.h"

namespace testsupport {

inline tarnwick::Result<std::shared_ptr<tarnwick::CoreState>> make_core(tarnwick::Config cfg,
                                                                          const std::filesystem::path& data_dir,
                                                                          const std::filesystem::path& workspace,
                                                                          const std::string& base_url,
                                                                          const std::function<void(tarnwick::provider::Provider&)>& tweak_provider = {}) {
  using namespace tarnwick;
  auto pcfg = cfg.provider;
  if (pcfg.model.empty()) pcfg.model = "fake-model";
  auto core = new_core_state(std::move(cfg));
  core->data_dir = data_dir;
  core->workspace = workspace;
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);
  auto db = db::open_store(core->data_dir);
  if (!db) return tl::unexpected(std::move(db.error()).context("opening the test store"));
  core->db = *db;
  auto todos = db::open_todo_store(core->data_dir);
  if (!todos) return tl::unexpected(std::move(todos.error()).context("opening the test todo list"));
  core->todos = *todos;
  auto p = provider::from_config(base_url, pcfg);
  if (!p) return tl::unexpected(std::move(p.error()).context("building the test provider"));
  if (tweak_provider) tweak_provider(*p);
  core->provider = std::make_shared<provider::ProviderSlot>(std::move(*p));
  return core;
}

}  // namespace testsupport
