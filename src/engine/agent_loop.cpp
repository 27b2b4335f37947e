#include "engine/agent_loop.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/span.h"
#include "engine/browser.h"
#include "engine/compact.h"
#include "engine/message_build.h"
#include "engine/provider_failures.h"
#include "engine/reply_repair.h"
#include "engine/reply_stream.h"
#include "engine/run.h"
#include "engine/system_prompt.h"
#include "engine/tool_phase.h"
#include "engine/watcher.h"
#include "provider/netwatch.h"
#include "provider/send.h"
#include "tools/catalogue.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::server::agent_loop {

namespace {

// Whether the session's last automatic compaction failed at this many
// provider messages (no new attempt until the history has changed).
bool compaction_suppressed(const CoreState& core, const std::string& session_id, std::size_t message_count) {
  return core.failed_compactions.get(session_id) == message_count;
}

// --- what the modules above the engine add to a turn -----------------------
// Each gives nothing while its module is not built into the program.

// The preview panel's browser tools, when one is attached.
std::vector<provider::ToolSpec> browser_tools(CoreState& core) {
  if (!browser::panel_attached(core)) return {};
  return browser::browser_tool_specs();
}
// The connected MCP servers' tools (folded into the two meta tools above 12).
std::vector<provider::ToolSpec> mcp_tools(CoreState& core) {
  if (!core.mcp) return {};
  return core.mcp->model_tools();
}
// The same for an estimate, which must not wait for the registry: none
// while it is being written.
std::vector<provider::ToolSpec> mcp_tools_without_waiting(CoreState& core) {
  if (!core.mcp) return {};
  return core.mcp->try_model_tools().value_or(std::vector<provider::ToolSpec>{});
}
// `spawn` (with the folder's roles) and `agent`; none without sub-agents.
std::vector<provider::ToolSpec> subagent_tools(CoreState& core, const std::string& session_id) {
  const auto link = core.subagents;
  if (!link || !link->tools) return {};
  return link->tools(core, session_id);
}
// Messages the parent agent queued for this session, or the reports of its
// finished background agents; none without sub-agents.
std::optional<std::string> messages_for_agent(CoreState& core, const std::string& session_id) {
  const auto link = core.subagents;
  if (!link || !link->messages_for_agent) return std::nullopt;
  return link->messages_for_agent(core, session_id);
}

// The connectivity watch of a turn's model calls: one task for the whole
// turn, started by its first watched call and armed for one call at a time.
// On a verdict it keeps the reason in that call's `Watch` and fires that
// call's flag. A call's watch ends with its `Watch` (or `stop`); the task
// ends when the turn's `Watcher` goes and the call it watches has ended.
//
// Threads: `Watcher` and `Watch` belong to the turn's thread; the task
// shares only `Shared` and the call's verdict box with it.
class Watcher {
 public:
  struct Verdict {
    std::mutex mu;
    std::optional<std::string> text;  // guarded by mu
  };

  // One call's watch.
  class Watch {
   public:
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }
    void stop() { stop_.abort(); }
    std::optional<std::string> verdict() const {
      std::lock_guard lk(verdict_->mu);
      return verdict_->text;
    }

   private:
    friend class Watcher;
    std::shared_ptr<Verdict> verdict_ = std::make_shared<Verdict>();
    util::AbortFlag stop_;
  };

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    if (!shared_) return;
    {
      std::lock_guard lk(shared_->mu);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }

  // Watches `endpoint` (nothing without one) until `watch` stops; a verdict
  // fires `call_abort`.
  void start(Watch& watch, const std::optional<netwatch::Endpoint>& endpoint, util::AbortFlag call_abort,
             const EngineTimings& timings) {
    if (!endpoint) return;
    Armed armed{*endpoint, watch.stop_, std::move(call_abort), watch.verdict_, {}};
    armed.options.interval = timings.netwatch_interval;
    armed.options.probe_limit = timings.netwatch_probe_limit;
    if (!shared_) {
      shared_ = std::make_shared<Shared>();
      util::spawn_task("netwatch", [shared = shared_] { run(*shared); });
    }
    {
      // A call that was never picked up has ended already (one call at a
      // time): the new one takes its place.
      std::lock_guard lk(shared_->mu);
      shared_->next = std::move(armed);
    }
    shared_->cv.notify_all();
  }

 private:
  struct Armed {
    netwatch::Endpoint endpoint;
    util::AbortFlag stop;
    util::AbortFlag call_abort;
    std::shared_ptr<Verdict> verdict;
    netwatch::WatchOptions options;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Armed> next;  // guarded by mu
    bool closed = false;        // guarded by mu
  };

  static void run(Shared& shared) {
    for (;;) {
      Armed armed;
      {
        std::unique_lock lk(shared.mu);
        shared.cv.wait(lk, [&] { return shared.next.has_value() || shared.closed; });
        if (!shared.next) return;
        armed = std::move(*shared.next);
        shared.next.reset();
      }
      auto verdict = netwatch::watch_connection(armed.endpoint, armed.stop, armed.options);
      if (!verdict || armed.stop.aborted()) continue;
      {
        std::lock_guard lk(armed.verdict->mu);
        armed.verdict->text = std::move(*verdict);
      }
      armed.call_abort.abort();
    }
  }

  std::shared_ptr<Shared> shared_;
};

std::string trimmed(std::string_view s) { return std::string(util::utf8::trim(s)); }

// `cache_reason` for one request, worked out on the blocking pool while the
// request is under way (inline when there is no task to be had). The object
// waits for it before it goes: the work reads `msgs` and `tools`, which
// must outlive it, and the session's next comparison must follow this one.
class PromptComparison {
 public:
  PromptComparison(CoreState& core, const std::string& session_id, const std::vector<provider::ToolSpec>& tools,
                   const std::vector<provider::ChatMsg>& msgs) {
    auto compare = [&core, &session_id, &tools, &msgs] { return cache_reason(core, session_id, tools, msgs); };
    try {
      pending_ = util::run_blocking(compare);
    } catch (const std::exception&) {
      reason_ = compare();
    }
  }
  PromptComparison(const PromptComparison&) = delete;
  PromptComparison& operator=(const PromptComparison&) = delete;
  ~PromptComparison() {
    if (pending_.valid()) pending_.wait();
  }

  // The reason; once.
  std::string take() {
    if (pending_.valid()) reason_ = pending_.get();
    return std::move(reason_);
  }

 private:
  std::future<std::string> pending_;
  std::string reason_;
};

// Whether the estimate has reached four fifths of the context limit, the
// point at which the history is compacted before the next call (computed in
// 128 bits so no estimate overflows).
bool near_context_limit(std::uint64_t estimate, std::uint64_t limit) {
  return static_cast<unsigned __int128>(estimate) * 5 >= static_cast<unsigned __int128>(limit) * 4;
}

std::vector<std::string> tool_names(const std::vector<provider::ToolSpec>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.function.name);
  return names;
}

}  // namespace

// --- public helpers ------------------------------------------------------------

Result<std::string> outcome_text(const TurnOutcome& outcome) {
  if (const Error* e = outcome.error()) return fail(*e);
  if (outcome.is_aborted()) return std::string("aborted");
  return *outcome.text();
}

Result<std::string> run_to_text(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                const util::AbortFlag& abort) {
  return outcome_text(agent_loop(core, session_id, opts, abort));
}

Result<void> save_message(CoreState& core, const std::string& session_id, const std::string& role,
                          std::vector<db::Part> parts) {
  auto stored = db::with_db(core.db, [session_id, role, parts = std::move(parts)](const db::Db& d) {
    return db::append_message(d, session_id, role, parts);
  });
  if (!stored) return fail(std::move(stored.error()));
  return {};
}

std::string step_limit_text(std::uint32_t max_steps) {
  return fmt::format(
      "stopped after {} steps (agent.max_steps) — the task may be unfinished. Send a message to continue, or raise "
      "agent.max_steps in the config.",
      max_steps);
}

namespace {

// The offered list in its fixed order, with `mcp` as the MCP servers' share.
std::vector<provider::ToolSpec> assemble_turn_tools(CoreState& core, const std::string& session_id,
                                                    const TurnOptions& opts, bool build_mode,
                                                    std::vector<provider::ToolSpec> mcp) {
  tools::ToolSpecs list = tools::builtin_tool_specs();
  tools::append_tool_specs(list, browser_tools(core));
  tools::append_tool_specs(list, std::move(mcp));
  if (opts.subagent_tools) tools::append_tool_specs(list, subagent_tools(core, session_id));
  list = tools::keep_read_only_tools(std::move(list), build_mode);
  if (opts.agent) {
    std::erase_if(list, [](const provider::ToolSpec& t) {
      return t.function.name == "todo" || t.function.name == "ask_user";
    });
  }
  if (opts.allowed_tools) {
    const auto& allowed = *opts.allowed_tools;
    std::erase_if(list, [&](const provider::ToolSpec& t) {
      return std::find(allowed.begin(), allowed.end(), t.function.name) == allowed.end();
    });
  }
  return list;
}

}  // namespace

std::vector<provider::ToolSpec> turn_tools(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                           bool build_mode) {
  return assemble_turn_tools(core, session_id, opts, build_mode, mcp_tools(core));
}

std::vector<provider::ToolSpec> estimated_turn_tools(CoreState& core, const std::string& session_id,
                                                     const TurnOptions& opts, bool build_mode) {
  return assemble_turn_tools(core, session_id, opts, build_mode, mcp_tools_without_waiting(core));
}

// --- the loop ----------------------------------------------------------------

namespace {

// The per-turn state of one `agent_loop` call.
class Turn {
 public:
  Turn(CoreState& core, const std::string& session_id, const TurnOptions& opts, const util::AbortFlag& abort)
      : core_(core), session_id_(session_id), opts_(opts), abort_(abort) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (log_copy_.valid()) log_copy_.wait();
  }

  TurnOutcome run();

 private:
  // What one step decided.
  struct StepEnd {
    std::optional<TurnOutcome> outcome;  // the turn is over
  };
  StepEnd step();
  StepEnd next_step() { return {}; }
  StepEnd finish(TurnOutcome o) { return {std::move(o)}; }

  std::optional<TurnOutcome> compaction_check(std::vector<provider::ChatMsg>& msgs);
  StepEnd call_failed(const Error& err, const provider::Provider& p, const std::string& model);
  StepEnd error_reply(const RepairedReply& reply);
  StepEnd after_reply(RepairedReply reply);
  StepEnd send_nudge(Nudge nudge);
  void copy_log_beside();

  CoreState& core_;
  const std::string& session_id_;
  const TurnOptions& opts_;
  const util::AbortFlag& abort_;

  bool build_mode_ = true;
  std::vector<provider::ToolSpec> tools_;
  std::vector<std::string> offered_;
  LoopGuard guard_;
  std::uint32_t retries_ = 0;
  std::uint32_t nudges_ = 0;
  bool overflow_tried_ = false;
  FallbackState fallback_;
  Watcher watcher_;
  // The store's log copied into its file beside the next step once the log
  // file has reached a few steps' writes (at most one copy at a time). The
  // file keeps its size after a copy (SQLite writes it again from its
  // start), so from then on each step starts a copy of what it wrote. The copy
  // at the run's end, which the run's result waits for, has only the last
  // steps left to sync. The steps never wait for it; the turn's end does
  // (two copies at once would make the one at the run's end give up), and
  // a copy that fails only leaves more for that one.
  std::future<void> log_copy_;
};

// About three tool steps' writes: fewer copies cost more at the end, more
// copies cost each step its share of the syncs.
constexpr std::uint64_t kCopyLogFromBytes = 160 * 1024;

void Turn::copy_log_beside() {
  if (!core_.db.conn) return;
  if (log_copy_.valid() && log_copy_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  if (db::log_bytes(core_.db) < kCopyLogFromBytes) return;
  try {
    log_copy_ = util::run_blocking([db = core_.db] { (void)db::copy_log(db, false); });
  } catch (const std::exception&) {  // no task to be had: the end of the run copies it all
  }
}

TurnOutcome Turn::run() {
  build_mode_ = session_is_build_mode(core_, session_id_);
  tools_ = turn_tools(core_, session_id_, opts_, build_mode_);
  offered_ = tool_names(tools_);
  const std::uint32_t max_steps = opts_.max_steps.value_or(
      static_cast<std::uint32_t>(std::min<std::size_t>(core_.config.agent.max_steps, UINT32_MAX)));
  for (std::uint32_t i = 0; i < max_steps; ++i) {
    StepEnd end = step();
    if (end.outcome) return std::move(*end.outcome);
  }
  std::string text = step_limit_text(max_steps);
  emit_note(core_, session_id_, text);
  return TurnOutcome::final_text(std::move(text));
}

std::optional<TurnOutcome> Turn::compaction_check(std::vector<provider::ChatMsg>& msgs) {
  const std::uint64_t limit = prompt::context_limit(core_);
  if (limit == 0) return std::nullopt;
  const std::uint64_t estimate = prompt::estimate_tokens(msgs, tools_);
  if (!near_context_limit(estimate, limit)) return std::nullopt;
  if (compaction_suppressed(core_, session_id_, msgs.size())) return std::nullopt;
  auto compacted = compact::compact_session(core_, session_id_, abort_);
  // A stopped run did not find the history uncompactable: no failure mark.
  if (!compacted && abort_.aborted()) return TurnOutcome::aborted();
  if (!compacted) {
    core_.failed_compactions.set(session_id_, msgs.size());
    emit_note(core_, session_id_,
              fmt::format("context is ~{} of {} tokens: automatic compaction skipped ({})", estimate, limit,
                          compacted.error().one_line()));
    return std::nullopt;
  }
  core_.failed_compactions.erase(session_id_);
  emit_note(core_, session_id_,
            fmt::format("context is ~{} of {} tokens: compacted {} older message(s) into a summary", estimate, limit,
                        *compacted));
  auto rebuilt = prompt::build_messages(core_, session_id_, opts_.system_prompt);
  if (!rebuilt) return TurnOutcome::failure(std::move(rebuilt.error()));
  msgs = std::move(*rebuilt);
  return std::nullopt;
}

Turn::StepEnd Turn::call_failed(const Error& err, const provider::Provider& p, const std::string& model) {
  if (!overflow_tried_ && compact::is_context_overflow(err.one_line())) {
    overflow_tried_ = true;
    emit_note(core_, session_id_, std::string(kOverflowNote));
    auto compacted = compact::compact_session(core_, session_id_, abort_);
    if (compacted) return next_step();
    if (abort_.aborted()) return finish(TurnOutcome::aborted());
    Error e = err;
    e.context(fmt::format("the chat is too long for the model and could not be shortened: {}",
                          compacted.error().one_line()));
    return finish(TurnOutcome::failure(std::move(e)));
  }
  if (try_fallback(core_, session_id_, fallback_, err, p, model)) return next_step();
  return finish(TurnOutcome::failure(err));
}

Turn::StepEnd Turn::error_reply(const RepairedReply& reply) {
  emit_reply_retracted(core_, session_id_, reply.text, reply.sent);
  if (!overflow_tried_ && compact::is_context_overflow(reply.text)) {
    overflow_tried_ = true;
    emit_note(core_, session_id_, std::string(kOverflowNote));
    if (compact::compact_session(core_, session_id_, abort_)) return next_step();
    if (abort_.aborted()) return finish(TurnOutcome::aborted());
  }
  if (retries_ >= kMaxReplyRetries) {
    return finish(TurnOutcome::failure(
        Error(fmt::format("the provider kept answering with an error: {}", trimmed(reply.text)))));
  }
  ++retries_;
  emit_note(core_, session_id_,
            fmt::format("the provider sent an error instead of a reply — asking again ({}/{})", retries_,
                        kMaxReplyRetries));
  return next_step();
}

Turn::StepEnd Turn::after_reply(RepairedReply reply) {
  if (reply.error_reply) return error_reply(reply);
  if (reply.cut_off_args) {
    if (auto saved = save_cut_off_calls(core_, session_id_, reply); !saved)
      return finish(TurnOutcome::failure(std::move(saved.error())));
    return next_step();
  }
  if (auto parts = assistant_parts(reply); !parts.empty()) {
    if (auto saved = save_message(core_, session_id_, "assistant", std::move(parts)); !saved)
      return finish(TurnOutcome::failure(std::move(saved.error())));
  }
  if (!reply.calls.empty()) {
    std::vector<ReplyToolCall> calls;
    calls.reserve(reply.calls.size());
    for (const auto& c : reply.calls) calls.push_back({c.id, c.name, json(c.input)});
    const ToolPhaseInput input{
        .tools = tools_, .build_mode = build_mode_, .calls = calls, .reply_text = reply.text, .guard = guard_};
    auto phase = run_tool_phase(core_, session_id_, opts_, abort_, input);
    if (!phase) return finish(TurnOutcome::failure(std::move(phase.error())));
    if (phase->asked_user && !opts_.agent) {
      return finish(TurnOutcome::final_text(util::utf8::is_blank(reply.text) ? phase->question : reply.text));
    }
    if (phase->only_todo_bookkeeping && !util::utf8::is_blank(reply.text)) {
      return finish(TurnOutcome::final_text(reply.text));
    }
    copy_log_beside();
    return next_step();
  }
  const Nudge nudge = choose_nudge(reply.text, reply.cut_off, build_mode_, !tools_.empty(), nudges_);
  if (nudge != Nudge::none) return send_nudge(nudge);
  return finish(TurnOutcome::final_text(std::move(reply.text)));
}

// A nudge: its note, then the user message that asks again (a fixed text,
// or for the files reminder the folder's own).
Turn::StepEnd Turn::send_nudge(Nudge nudge) {
  struct Row {
    Nudge nudge;
    std::string_view note;
    std::string_view text;  // empty: the files reminder
  };
  static constexpr Row kRows[] = {
      {Nudge::cut_off, "the reply hit its output limit mid-way — asking the model to continue", kContinueText},
      {Nudge::go_ahead, "the model said what it will do but did not do it — asking it to go ahead", kGoAheadText},
      {Nudge::files_reminder, "the model said it cannot see the files — reminding it that it has tools", {}},
  };
  const Row* row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.nudge == nudge; });
  if (row == std::end(kRows)) return next_step();
  ++nudges_;
  emit_note(core_, session_id_, std::string(row->note));
  auto saved = row->text.empty()
                   ? save_files_reminder(core_, session_id_, turn_folder(core_, session_id_, opts_))
                   : save_message(core_, session_id_, "user", {db::Part::text(std::string(row->text))});
  if (!saved) return finish(TurnOutcome::failure(std::move(saved.error())));
  return next_step();
}

Turn::StepEnd Turn::step() {
  if (abort_.aborted()) return finish(TurnOutcome::aborted());
  if (core_.turn_step_probe) core_.turn_step_probe(session_id_);
  apply_pending_switch(fallback_);

  if (auto text = messages_for_agent(core_, session_id_)) {
    if (auto s = save_message(core_, session_id_, "user", {db::Part::text(*text)}); !s)
      return finish(TurnOutcome::failure(std::move(s.error())));
  }

  auto built = prompt::build_messages(core_, session_id_, opts_.system_prompt);
  if (!built) return finish(TurnOutcome::failure(std::move(built.error())));
  std::vector<provider::ChatMsg> msgs = std::move(*built);
  if (auto failed = compaction_check(msgs)) return finish(std::move(*failed));

  // The prompt's fingerprints are compared with the last request's beside
  // the call; the reason goes into the cache log with the reply's usage.
  PromptComparison reason(core_, session_id_, tools_, msgs);

  const provider::Provider p =
      fallback_.provider ? provider::clone_provider(*fallback_.provider) : core_.provider->copy();
  const std::string model = fallback_.model_override ? *fallback_.model_override
                            : opts_.model            ? *opts_.model
                                                     : p.model;

  spans::Span span = spans::start_span(core_.trace_sink(), session_id_, "model", model,
                                       fmt::format("{} messages, {} tools offered", msgs.size(), tools_.size()));

  // The call's flag fires on the run's abort and on a lost connection.
  const util::AbortFlag call_abort = abort_.child();
  Watcher::Watch watch;
  watcher_.start(watch, netwatch::watch_endpoint(p.base_url), call_abort, core_.timings);
  auto lost = [&]() -> std::optional<StepEnd> {
    if (abort_.aborted()) return finish(TurnOutcome::aborted());
    if (auto verdict = watch.verdict()) return finish(TurnOutcome::failure(record_api_failure(core_, *verdict)));
    return std::nullopt;
  };

  auto stream = provider::stream_chat(p, model, msgs, tools_, &call_abort);
  if (!stream) {
    if (auto end = lost()) return std::move(*end);
    return call_failed(stream.error(), p, model);
  }
  ReadResult read = read_reply(core_, session_id_, opts_, model, **stream, abort_, call_abort, retries_);
  stream->reset();  // closes the connection before anything slow happens
  switch (read.end) {
    case ReadResult::End::aborted:
      if (read.error) return finish(TurnOutcome::failure(std::move(*read.error)));
      return finish(TurnOutcome::aborted());
    case ReadResult::End::connection_lost:
      if (auto end = lost()) return std::move(*end);
      return finish(TurnOutcome::failure(read.error.value_or(provider::aborted_error())));
    case ReadResult::End::retry:
      if (abort_.wait_for(core_.timings.reply_retry_pause)) return finish(TurnOutcome::aborted());
      return next_step();
    case ReadResult::End::stream_error:
      if (auto end = lost()) return std::move(*end);
      if (try_fallback(core_, session_id_, fallback_, *read.error, p, model)) {
        retries_ = 0;
        return next_step();
      }
      return finish(TurnOutcome::failure(std::move(*read.error)));
    case ReadResult::End::reply:
      break;
  }
  watch.stop();

  const RawReply& raw = read.reply;
  spans::end_span(std::move(span),
                  fmt::format("{} chars of text, {} chars of thinking, finish: {}", util::utf8::count(raw.text),
                              util::utf8::count(raw.reasoning), raw.finish.value_or("none")));
  log_cache_line(core_.data_dir, session_id_, raw.usage, reason.take());

  return after_reply(repair_reply(core_, session_id_, std::move(read.reply), offered_, retries_));
}

}  // namespace

TurnOutcome agent_loop(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                       const util::AbortFlag& abort) {
  // A library exception that escapes a phase ends this turn with an error
  // instead of the caller's task (a sub-agent's task has no other guard).
  try {
    Turn turn(core, session_id, opts, abort);
    return turn.run();
  } catch (const std::exception& e) {
    return TurnOutcome::failure(util::from_exception(e));
  }
}

RunOutcome single_turn_body(CoreState& core, const std::string& session_id, const std::string& text,
                            const util::AbortFlag& abort) {
  if (auto s = save_message(core, session_id, "user", {db::Part::text(run::guard_prompt_markers(text))}); !s)
    return RunOutcome::failure(fmt::format("error: {}", s.error().one_line()));
  // Composed after the request is stored, on the pool (it reads files, git and the store).
  TurnOptions opts;
  opts.system_prompt =
      util::run_blocking([&core, &session_id] { return system_prompt::compose_for_run(core, session_id); }).get();
  const std::filesystem::path folder = session_view::workspace_for_session(core, session_id);
  if (folder != core.workspace) opts.folder = folder;
  opts.progress_events = true;
  opts.subagent_tools = true;
  TurnOutcome outcome = agent_loop(core, session_id, opts, abort);
  if (outcome.is_aborted()) return RunOutcome::failure("Stopped.");
  if (const Error* e = outcome.error()) {
    if (abort.aborted()) return RunOutcome::failure("Stopped.");
    return RunOutcome::failure(fmt::format("error: {}", e->one_line()));
  }
  return RunOutcome::success();
}

}  // namespace tarnwick::server::agent_loop
