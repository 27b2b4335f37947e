// The turn's folder: the worker folder when the turn has one, else the
// session's project folder while it exists, else the core's workspace.
#include "engine/turn_options.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/core_state.h"
#include "temp_dir.h"

namespace tarnwick::server::agent_loop {
namespace {

namespace fs = std::filesystem;

TEST(TurnFolder, WorkerFolderThenSessionFolderThenWorkspace) {
  testsupport::TempDir tmp;
  // `worker` is not created on disk, unlike the other two, yet the first two rows expect it back.
  // A worker folder is therefore used without the existence check that a session's project folder
  // gets.
  const fs::path workspace = tmp.path() / "ws", project = tmp.path() / "project", worker = tmp.path() / "worker";
  fs::create_directories(workspace);
  fs::create_directories(project);
  enum class Session { own_folder, no_folder, folder_gone };
  struct Case {
    const char* name;
    std::optional<fs::path> folder;
    Session session;
    fs::path want;
  };
  const Case cases[] = {
      {"worker folder over the session's", worker, Session::own_folder, worker},
      {"worker folder without a session folder", worker, Session::no_folder, worker},
      {"the session's project folder", std::nullopt, Session::own_folder, project},
      {"no project folder: the workspace", std::nullopt, Session::no_folder, workspace},
      {"project folder gone: the workspace", std::nullopt, Session::folder_gone, workspace},
  };
  for (const auto& c : cases) {
    // The rows share one session id, so each needs a new core; otherwise the project cached by one
    // row could decide the next.
    auto core = new_core_state(config::default_config());
    core->workspace = workspace;
    const std::string sid = "ses_folder";
    switch (c.session) {
      case Session::own_folder: core->workspace_roots.cache_session_project(sid, project.string()); break;
      // Caches the fact that the session has no project, which is a different state from a cached
      // path that is missing on disk.
      case Session::no_folder: core->workspace_roots.cache_session_project(sid, std::nullopt); break;
      case Session::folder_gone:
        // Nothing creates `removed`, so the cached path fails the existence check and the turn
        // falls back to the workspace.
        core->workspace_roots.cache_session_project(sid, (tmp.path() / "removed").string());
        break;
    }
    TurnOptions opts;
    opts.folder = c.folder;
    EXPECT_EQ(turn_folder(*core, sid, opts), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
