#include "engine/startup.h"

#include <cstdio>

#include "core/sessions.h"
#include "core/workspace_chooser.h"
#include "engine/headless.h"
#include "engine/http_api.h"
#include "engine/pipeline.h"
#include "engine/watcher.h"
#include "provider/probes.h"
#include "platform/signals.h"
#include "tools/jobs.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/snapshot.h"
#include "workspace/undo.h"
#include "workspace/worktree.h"

namespace tarnwick::server {
namespace {

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The worktrees and branches a process of this program made and could not
// remove before it ended (killed, or cut off): removed on the pool, beside
// the start-up.
void sweep_left_worktrees(const std::filesystem::path& data_dir) {
  util::BlockingPool::shared().submit([data_dir] { worktree::remove_orphaned_trees(data_dir); });
}

}  // namespace

Result<std::shared_ptr<CoreState>> open_core(const Config& config, const std::filesystem::path& workspace,
                                             const Extensions& extensions, const config::KeyChoiceInputs* key_choice) {
  // The store comes first: the key choice after it waits for libcurl, which
  // loads on the HTTP engine's thread meanwhile.
  const auto data_dir = config::data_dir();
  auto store = TRY(db::open_store(data_dir));
  if (workspace::is_project_folder(workspace)) {
    auto project = TRY(db::ensure_project(store, workspace));
    set_shared_text(*store.current_project, project.id);
  }
  auto todos = TRY(db::open_todo_store(data_dir));
  Config settled = config;
  if (key_choice) config::choose_key(*key_choice, settled.provider);
  auto core = new_core_state(std::move(settled));
  core->workspace = workspace;
  core->data_dir = data_dir;
  core->db = std::move(store);
  core->todos = std::move(todos);
  core->permissions = permissions::compile_policy(core->config.permissions);
  auto base = provider::require_base_url(core->config.provider.base_url);
  if (!base || base->empty()) {
    return fail(
        "no provider configured — set provider.base_url + provider.model in ~/.config/tarnwick/config.toml or "
        "TARNWICK_BASE_URL / TARNWICK_MODEL");
  }
  auto p = TRY(provider::from_config(*base, core->config.provider));
  core->provider = std::make_shared<provider::ProviderSlot>(std::move(p));
  core->config_dir = config_dir_or(workspace);
  run::PipelineHooks hooks;
  hooks.co_change_hint = changes::co_change_hint_task;
  // The pre-run snapshot is published (and the run's tool calls may go on)
  // before the folders of the snapshots it pushed off the stacks are removed;
  // the removal runs on the pool under the store's lock, and the after-run
  // record settles it first, so a finished run leaves the whole store.
  auto removals = std::make_shared<gitsnap::PendingRemovals>();
  hooks.take_snapshot = [removals](const std::filesystem::path&, const std::filesystem::path&,
                                   gitsnap::PendingSnapshot* pending) -> Result<void> {
    if (!pending) return {};
    auto taken = TRY(gitsnap::finish_snapshot(*pending));
    removals->start(std::move(taken.left));
    return {};
  };
  // The record's own failure first, else the removals'.
  auto settled_then = [removals](const std::filesystem::path& root, const std::filesystem::path& data_dir,
                                 const std::function<Result<void>()>& record) -> Result<void> {
    auto removed = removals->settle(gitsnap::snapshot_root(data_dir, root));
    auto recorded = record();
    if (!recorded) return recorded;
    return removed;
  };
  hooks.record_after_run = [settled_then](const std::filesystem::path& root, const std::filesystem::path& data_dir) {
    return settled_then(root, data_dir, [&] { return gitsnap::record_after_run(root, data_dir); });
  };
  hooks.read_after_run = [settled_then](const std::filesystem::path& root, const std::filesystem::path& data_dir,
                                        const std::optional<gitsnap::TreeReading>& now)
      -> std::function<Result<void>()> {
    auto early = now ? gitsnap::read_after_run(root, data_dir, *now) : gitsnap::read_after_run(root, data_dir);
    if (!early) {
      return [settled_then, root, data_dir] {
        return settled_then(root, data_dir, [&] { return gitsnap::record_after_run(root, data_dir); });
      };
    }
    return [settled_then, root, data_dir, early = std::move(*early)] {
      return settled_then(root, data_dir, [&] { return gitsnap::record_after_run(root, data_dir, early); });
    };
  };
  // The modules above the engine fill their slots here (the MCP client
  // connects the configured servers), so the pipeline gets complete hooks.
  run_startup_seams(core, hooks, extensions);
  run::install_pipeline(core, std::move(hooks));
  return core;
}

Result<void> start_up(main::CommandLine cl, const Extensions& extensions) {
  const std::uint16_t port = cl.config.server.port;
  auto core = TRY(open_core(cl.config, cl.workspace, extensions, cl.key_choice ? &*cl.key_choice : nullptr));
  gitsnap::settle_store_at_start(core->workspace, core->data_dir);
  sweep_left_worktrees(core->data_dir);
  if (cl.key_choice) {
    // The front ends see the key the core chose.
    cl.config.provider.api_key = core->config.provider.api_key;
    cl.config.provider.key_owner = core->config.provider.key_owner;
    cl.config.provider.saved_key_owner = core->config.provider.saved_key_owner;
    cl.key_choice.reset();
  }
  auto api = TRY(http::start_api(core, port));
  // Headless mode makes its session first thing after the probes; its row
  // (the first write of the process, a synced one) is made beside them. Only
  // when the front end will make it: with a prompt, outside the MCP server.
  std::shared_future<Result<db::Session>> headless_session;
  if (cl.quiet && !cl.mcp_serve && cl.prompt && !util::utf8::trim(*cl.prompt).empty())
    headless_session = util::run_blocking([db = core->db] { return main::create_startup_session(db, "cli"); }).share();
  if (!cl.quiet) {
    spawn_watch_provider(core);
    spawn_system_role_probe(core->provider);
  } else {
    // Quiet modes have no screen of their own: the probes' lines are echoed
    // to standard error as well as logged, so the user sees what was learned.
    ProbeOptions probe;
    probe.echo = true;
    probe_provider(*core->provider, probe);
  }
  write_err(api.token_line() + "\n");
  write_err("[brain] live view of what the agent does: http://" + api.address + "/brain\n");
  Result<void> result;
  if (cl.mcp_serve) {
    if (extensions.mcp_server) {
      result = extensions.mcp_server(FrontEndContext{core, api.address, &cl});
    } else {
      result = fail("the MCP server front end (--mcp-serve) is not built into this program yet");
    }
  } else if (cl.quiet) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cl.started);
    auto options = bin_cli::headless::process_options();
    options.commands = extensions.slash_commands;
    options.session = std::move(headless_session);
    auto status = bin_cli::headless::run_front_end(core, api.address, static_cast<std::uint64_t>(ms.count()), cl.prompt,
                                                   options);
    if (!status) {
      result = tl::unexpected(std::move(status.error()));
    } else if (*status != 0) {
      tools::jobs::stop_all_jobs();
      platform::exit_process(*status);
    }
  } else if (cl.gui) {
    if (extensions.desktop) {
      result = extensions.desktop(FrontEndContext{core, api.address, &cl});
    } else {
      result = fail("the desktop window (--gui) is not built into this program yet");
    }
  } else if (extensions.front_end) {
    result = extensions.front_end(FrontEndContext{core, api.address, &cl});
  } else {
    result = fail("the terminal UI is not built into this program yet");
  }
  tools::jobs::stop_all_jobs();
  return result;
}

}  // namespace tarnwick::server
