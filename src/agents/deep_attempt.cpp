#include "agents/deep_attempt.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "agents/startup.h"
#include "agents/subagent.h"
#include "core/sessions.h"
#include "core/usage.h"
#include "engine/agent_turn.h"
#include "engine/extensions.h"
#include "engine/frontend_calls.h"
#include "provider/models.h"
#include "provider/provider.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::server::deep {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the progress task looks at its stop flag while the bus is quiet;
// the stop flag's wake-up ends the wait at once, this only bounds it.
constexpr auto kProgressPoll = std::chrono::seconds(5);

std::uint64_t whole_seconds_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count());
}

// The provider the attempt's configuration names, else the stub.
Result<provider::Provider> attempt_provider(const ProviderCfg& cfg) {
  auto base = provider::require_base_url(cfg.base_url);
  if (base && !base->empty()) {
    if (auto p = provider::from_config(*base, cfg)) return p;
  }
  return stub_provider();
}

// The usage of every session of the attempt's store; a failed read is zero.
usage::UsageTotals attempt_usage(const db::Db& store) {
  auto totals = db::usage_totals(store, std::nullopt, std::nullopt);
  return totals ? *totals : usage::UsageTotals{};
}

}  // namespace

Result<provider::Provider> stub_provider() { return provider::new_provider("http://127.0.0.1:9", "", "stub", 5); }

Result<std::shared_ptr<CoreState>> build_attempt_state(const AttemptInputs& inputs) {
  // The factory gives the bus, the policy compiled from the attempt's
  // permissions, the prompt settings and empty tables of every kind.
  auto state = new_core_state(inputs.config);
  state->workspace = inputs.folder;
  state->data_dir = inputs.parent->data_dir;
  auto store = TRY(db::open_memory_store());
  state->db = std::move(store.db);
  state->todos = std::move(store.todos);
  if (auto project = db::ensure_project(state->db, inputs.folder)) {
    set_shared_text(*state->db.current_project, project->id);
  }
  auto p = TRY(attempt_provider(state->config.provider));
  state->provider = std::make_shared<provider::ProviderSlot>(std::move(p));
  state->config_dir = inputs.parent->config_dir.empty() ? config_dir_or(inputs.parent->data_dir)
                                                        : inputs.parent->config_dir;
  state->timings = inputs.parent->timings;
  state->tool_runner = inputs.parent->tool_runner;
  // The attempt configuration has no MCP servers, so no MCP seam runs: the
  // state's MCP link stays empty. The engine's seam and the agents module's
  // seam fill the same slots as at start-up.
  Extensions seams;
  seams.startup_seams.push_back(&subagent::startup_seam);
  run::PipelineHooks hooks;
  run_startup_seams(state, hooks, seams);
  frontend::set_permission_mode(*state, inputs.mode);
  return state;
}

AttemptOutcome attempt_state(const AttemptInputs& inputs) {
  const auto start = SteadyClock::now();
  CoreState& parent = *inputs.parent;
  subagent::emit_agent_status(parent, inputs.identity, "working", "starting…");
  AttemptOutcome outcome;

  auto built = build_attempt_state(inputs);
  if (!built) {
    outcome.error = built.error().one_line();
    outcome.seconds = whole_seconds_since(start);
    return outcome;
  }
  std::shared_ptr<CoreState> state = std::move(*built);

  util::AbortFlag stop_progress;
  util::TaskHandle progress =
      util::spawn_task(fmt::format("deep-p {}", inputs.identity.name),
                       [events = std::make_shared<util::BroadcastReceiver<ServerEvent>>(state->events.subscribe()),
                        parent = inputs.parent, identity = inputs.identity, stop_progress]() mutable {
                         attempt_task(std::move(*events), *parent, std::move(identity), stop_progress);
                       });

  std::optional<std::string> session_id;
  auto session = db::with_db(state->db, [title = inputs.identity.name](const db::Db& d) {
    return db::create_session(d, title);
  });
  if (!session) {
    outcome.error = session.error().one_line();
  } else {
    session_id = session->id;
    // An aborted turn finished without an answer.
    const auto turn = run::run_turn(*state, *session_id, inputs.prompt, inputs.abort);
    if (const Error* e = turn.error()) {
      outcome.error = e->one_line();
    } else if (const std::string* text = turn.text()) {
      outcome.answer = *text;
    }
  }

  stop_progress.abort();
  progress.wait();

  const usage::UsageTotals totals = [&] {
    try {
      return util::run_blocking([store = state->db] { return attempt_usage(store); }).get();
    } catch (const std::exception&) {
      return usage::UsageTotals{};
    }
  }();
  if (totals.input + totals.output > 0) {
    const std::string model = session_view::current_model(*parent.provider);
    db::record_usage(parent.db, parent.usage_sinks(), std::string(kUsagePurpose), inputs.parent_session, model,
                     usage::Usage{totals.input, totals.cached, totals.cache_write, totals.output});
  }
  outcome.tokens = totals.input + totals.output;
  if (session_id) frontend::forget_session(*state, *session_id);
  outcome.seconds = whole_seconds_since(start);
  return outcome;
}

std::optional<std::string> progress_detail(const ServerEvent& event) {
  if (const auto* t = event.get<ev::ToolStarted>())
    return std::string(util::utf8::prefix(fmt::format("{} {}", t->tool, t->detail), kStatusDetailChars));
  if (const auto* n = event.get<ev::Note>()) return std::string(util::utf8::prefix(n->text, kStatusDetailChars));
  return std::nullopt;
}

void attempt_task(util::BroadcastReceiver<ServerEvent> events, CoreState& parent, agent_loop::SubagentIdentity identity,
                  util::AbortFlag stop) {
  for (;;) {
    auto got = events.recv_for(kProgressPoll, &stop);
    if (got.is_closed() || got.is_aborted()) return;
    if (!got.ok()) continue;  // lagged (the lost events are skipped) or quiet
    if (auto detail = progress_detail(*got.item)) subagent::emit_agent_status(parent, identity, "working", *detail);
  }
}

}  // namespace tarnwick::server::deep
