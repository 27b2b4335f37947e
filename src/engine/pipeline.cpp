#include "engine/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/markers.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/todo.h"
#include "engine/agent_turn.h"
#include "engine/gaps.h"
#include "engine/grounded.h"
#include "engine/pins.h"
#include "engine/run.h"
#include "tools/writer.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/utf8.h"
#include "workspace/changes.h"

namespace tarnwick::server::run {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

namespace {

const PipelineHooks& hooks_of(const PipelineState& st) {
  static const PipelineHooks none;
  return st.env ? st.env->hooks : none;
}

bool any_text_starts(const db::Message& m, std::string_view prefix) {
  for (const auto& p : m.parts)
    if (const auto* t = std::get_if<db::Part::Text>(&p.value); t && t->text.starts_with(prefix)) return true;
  return false;
}

bool has_tool_call(const db::Message& m) {
  for (const auto& p : m.parts)
    if (std::holds_alternative<db::Part::ToolCall>(p.value)) return true;
  return false;
}

CheckInputs check_inputs(const PipelineState& st) {
  CheckInputs in;
  in.session_id = st.session_id;
  in.text = st.text;
  in.spec = &st.spec;
  in.commands_ran = st.commands_ran;
  in.files_changed = st.files_changed;
  in.start_wall = st.start_wall;
  in.start_mono = st.start_mono;
  in.budget = st.budget;
  in.abort = st.abort;
  return in;
}

std::int64_t to_ns(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<std::vector<db::Message>> load_transcript(CoreState& core, const std::string& session_id) {
  auto r = db::with_db(core.db, [session_id](const db::Db& d) { return db::load_messages(d, session_id); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The fingerprint of a reading of the tree: the null-separated status and
// the diff, hashed as `changes::fingerprint_of` hashes them (the records are
// those of the plain status, so it tells the same trees apart); none when
// the status failed.
std::optional<std::uint64_t> fingerprint_of_reading(const gitsnap::TreeReading& reading) {
  if (!reading.status) return std::nullopt;
  return changes::fingerprint_of(*reading.status, reading.diff.value_or(""));
}

// The same fingerprint asked of git, for a round whose snapshot read nothing.
std::optional<std::uint64_t> fingerprint_asked(const fs::path& root) {
  auto r = util::wait_blocking([&root] {
    auto answers = gitsnap::git_all(root, {gitsnap::detail::status_call(), gitsnap::detail::diff_call()});
    gitsnap::TreeReading reading;
    reading.status = std::move(answers[0]);
    reading.diff = answers[1] ? std::move(*answers[1]) : std::string();
    return fingerprint_of_reading(reading);
  });
  return r ? *r : std::nullopt;
}

// The project map's changed paths for the first prompt of the run's turn
// (see `MapChangesAhead`), unless the session's map is rendered already or
// off: taken from the pre-run snapshot's reading of the tree, or asked of
// git when it read nothing. An answer no prompt took is dropped when the run
// has left its turn.
class MapAhead {
 public:
  MapAhead(CoreState& core, const PipelineState& st) : core_(core), session_id_(st.session_id) {
    if (core.config.agent.repo_map_tokens == 0 || core.project_maps.contains(session_id_)) return;
    promise_ = std::make_shared<std::promise<std::vector<std::string>>>();
    paths_ = std::make_shared<std::shared_future<std::vector<std::string>>>(promise_->get_future().share());
    core.map_changes_ahead.set(session_id_, MapChangesAhead{st.root, paths_});
  }
  MapAhead(const MapAhead&) = delete;
  MapAhead& operator=(const MapAhead&) = delete;
  ~MapAhead() { drop(); }

  // Called once by the pre-run reads, after the snapshot.
  void give(const PipelineState& st) noexcept {
    if (!promise_ || given_.exchange(true)) return;
    try {
      std::vector<std::string> paths;
      if (st.before && st.before->status) {
        paths = changes::parse_status_z(*st.before->status, st.before->facts.prefix);
      } else if (!st.outside_work_tree && !st.root.empty()) {
        paths = changes::changed_paths_for_map(st.root);
      }
      promise_->set_value(std::move(paths));
    } catch (...) {  // the prompt then asks itself
      try {
        promise_->set_exception(std::current_exception());
      } catch (...) {
      }
    }
  }

  void drop() {
    if (!paths_) return;
    core_.map_changes_ahead.with([&](auto& map) {
      auto it = map.find(session_id_);
      if (it != map.end() && it->second.paths == paths_) map.erase(it);
    });
    paths_.reset();
  }

 private:
  CoreState& core_;
  std::string session_id_;
  std::shared_ptr<std::promise<std::vector<std::string>>> promise_;
  std::shared_ptr<std::shared_future<std::vector<std::string>>> paths_;
  std::atomic<bool> given_{false};
};

// The pre-run snapshot, then the fingerprint before the turn and the map's
// changed paths from the tree the snapshot read (one round of git for all
// three), as one task on the blocking pool. It only reads the tree, so it
// runs beside the stages up to the turn and its first model request; the
// round's tool calls wait for it (`ToolGate`), and so does everything after
// the turn. The task uses `st`: the object waits for it before it goes.
class PreRunReads {
 public:
  PreRunReads(CoreState& core, PipelineState& st, MapAhead& map) : core_(core), session_id_(st.session_id) {
    st.on_tree_read = [&map, &st] { map.give(st); };
    reads_ = util::run_blocking([&core, &st, &map] {
      const auto started = MonoClock::now();
      struct GiveMap {  // also when the snapshot throws: the prompt must not wait forever
        MapAhead& map;
        const PipelineState& st;
        ~GiveMap() { map.give(st); }
      };
      {
        GiveMap give{map, st};
        stage_snapshot(core, st);
      }
      stage_fingerprint_before(core, st);
      st.pre_run_reads = std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - started);
    }).share();
    auto gate = std::make_shared<ToolGate>();
    gate->reads = {reads_};
    gate_ = std::move(gate);
    core.tool_gates.set(session_id_, gate_);
  }
  PreRunReads(const PreRunReads&) = delete;
  PreRunReads& operator=(const PreRunReads&) = delete;
  ~PreRunReads() { wait(); }

  // Waits for the reads; a task that threw throws here.
  void finish() {
    wait();
    reads_.get();
  }

 private:
  void wait() {
    if (reads_.valid()) reads_.wait();
    if (!gate_) return;
    core_.tool_gates.with([&](auto& map) {
      auto it = map.find(session_id_);
      if (it != map.end() && it->second == gate_) map.erase(it);
    });
    gate_.reset();
  }

  CoreState& core_;
  std::string session_id_;
  std::shared_future<void> reads_;
  std::shared_ptr<const ToolGate> gate_;
};

// The store's write-ahead log copied into the database file on the pool,
// once the turn has stored its answer: beside the reading of the tree and
// the end of the run, so that closing the store at exit (which would do it
// otherwise) has nothing left to copy or sync. The round waits for it
// before it ends, so an exit never cuts it short.
class LogCheckpoint {
 public:
  explicit LogCheckpoint(CoreState& core) {
    if (!core.db.conn) return;
    try {
      done_ = util::run_blocking([db = core.db] { (void)db::checkpoint_log(db); });
    } catch (const std::exception&) {  // no task to be had: the close does it
    }
  }
  LogCheckpoint(const LogCheckpoint&) = delete;
  LogCheckpoint& operator=(const LogCheckpoint&) = delete;
  ~LogCheckpoint() {
    if (done_.valid()) done_.wait();
  }

 private:
  std::future<void> done_;
};

}  // namespace

// ---- small pieces ----

void append_extra(std::optional<std::string>& extra, std::string_view add) {
  if (extra) {
    extra = fmt::format("{}\n\n{}", *extra, add);
  } else {
    extra = std::string(add);
  }
}

std::string work_spec_request_text(const Spec& spec) {
  std::string rendered = spec::render(spec);
  static constexpr std::string_view kHead = "**Spec** — ";
  if (auto pos = rendered.find(kHead); pos != std::string::npos) rendered.replace(pos, kHead.size(), "Goal: ");
  std::string skills;
  if (!spec.skills.empty()) {
    std::vector<std::string> names;
    for (const auto& s : spec.skills) names.push_back(fmt::format("`.tarnwick/skills/{}/SKILL.md`", s));
    skills = fmt::format("First read these skills and follow their method: {}.\n", fmt::join(names, ", "));
  }
  return fmt::format(
      "Work spec for this request (a guess at what it asks for, made before work started):\n{}\n\nIf the user's "
      "message only asks a question or wants an explanation or an opinion, the guess was wrong: answer it in chat, "
      "change no files, and ignore this spec.\n\nOtherwise build to this spec. {}Before you finish, prove every "
      "done-when item with a tool call (open or run what you made); the app checks them again after you.",
      rendered, skills);
}

std::string skill_hint_text(std::string_view name, const fs::path& file) {
  return fmt::format(
      "The decision model picked the skill that fits this request: `{}`. If it asks for work, read `{}` first and "
      "follow its method. If the user only asked a question, answer it and change no files.",
      name, file.string());
}

std::string turbo_follow_up_text(const std::vector<std::string>& open_todos) {
  return fmt::format(
      "{} you have full access. Make the most reasonable decision yourself, and ask the user (ask_user) only when "
      "they asked to be asked or a wrong guess would waste the work. Keep working on the remaining todos until none "
      "are open, and finish the job. Open todos: {}. One that is already done: mark it complete with its id.",
      markers::kTurboContinue, fmt::join(open_todos, "; "));
}

std::string turbo_stall_note(std::uint32_t rounds, const std::vector<std::string>& open_todos) {
  return fmt::format(
      "turbo: stopping — the last {} rounds changed no files and finished no todo, so the run is not getting "
      "anywhere. See my notes above for what I found. Still open: {}. Tell me how to go on, or mark a todo done if "
      "it already is.",
      rounds, fmt::join(open_todos, "; "));
}

std::uint32_t turbo_rounds(const std::vector<db::Message>& messages) {
  std::uint32_t rounds = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (any_text_starts(*it, markers::kVerify) || any_text_starts(*it, markers::kReviewRequest)) continue;
    if (any_text_starts(*it, markers::kTurboContinue)) {
      ++rounds;
      continue;
    }
    break;
  }
  return rounds;
}

bool last_reply_asks_user(const std::vector<db::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    for (const auto& p : it->parts)
      if (const auto* c = std::get_if<db::Part::ToolCall>(&p.value); c && c->name == "ask_user") return true;
    return false;
  }
  return false;
}

bool model_says_done(const std::vector<db::Message>& messages) {
  auto newest = std::find_if(messages.rbegin(), messages.rend(), [](const db::Message& m) {
    if (m.role != "user") return false;
    auto t = db::first_text_part(m);
    return t && t->starts_with(markers::kTurboContinue);
  });
  if (newest == messages.rend()) return false;
  for (auto it = newest.base(); it != messages.end(); ++it) {  // the messages after it
    if (has_tool_call(*it)) return false;
    if (it->role == "user") {
      auto t = db::first_text_part(*it).value_or("");
      if (!t.starts_with(markers::kAppNote) && !t.starts_with(markers::kVerify)) return false;
    }
  }
  return true;
}

std::vector<fs::path> files_edited_since(const fs::path& root, SysClock::time_point since) {
  std::vector<EditStamp> journal;
  for (const auto& w : tools::edit::write_log()) {
    const std::int64_t ns = to_ns(w.at);
    std::int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    journal.push_back({fs::path(w.path), sec, nsec});
  }
  const std::int64_t since_ns = to_ns(since);
  std::int64_t sec = since_ns / 1'000'000'000, nsec = since_ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return files_edited_since(root, sec, nsec, journal);
}

// ---- the stages ----

void stage_reset_turbo(CoreState& core, PipelineState& st) {
  if (st.fresh) core.turbo_progress.erase(st.session_id);
}

void stage_workspace(CoreState& core, PipelineState& st) {
  st.root = session_view::workspace_for_session(core, st.session_id);
}

void stage_snapshot(CoreState& core, PipelineState& st) {
  const auto& take = hooks_of(st).take_snapshot;
  if (!take) return;
  const auto tree_read = [&st] {
    if (st.on_tree_read) st.on_tree_read();
  };
  auto r = util::wait_blocking([&]() -> Result<void> {
    // With the store's lock free the tree is read at once, under it. While
    // another holds it (a restore, another run's snapshot) the map does not
    // wait: it asks git itself, and the snapshot waits for the lock.
    auto begun = TRY(gitsnap::begin_snapshot(st.root, core.data_dir, "pre-run", false));
    if (begun.busy) {
      tree_read();
      begun = TRY(gitsnap::begin_snapshot(st.root, core.data_dir, "pre-run", true));
    }
    if (begun.pending) {
      st.before = begun.pending->reading();
    } else {
      st.outside_work_tree = true;
    }
    tree_read();
    return take(st.root, core.data_dir, begun.pending.get());
  });
  tree_read();  // the snapshot failed before it read anything
  if (!r) {
    corelog::append(fmt::format("[snapshot] database task failed: {}", r.error().one_line()));
  } else if (!*r) {
    corelog::append(fmt::format("[snapshot] {}", r->error().one_line()));
  }
}

void stage_scratch_and_budget(CoreState&, PipelineState& st) {
  if (st.continuation) {
    st.budget = st.continuation->budget;
    st.scratch = std::move(st.continuation->scratch);
    st.continuation.reset();
  }
  if (!st.budget) st.budget = new_extra_pass_budget();
  if (!st.scratch.root()) {
    auto guard = util::wait_blocking([root = st.root] { return ScratchGuard::acquire(root); });
    if (guard) st.scratch = std::move(*guard);
  }
}

void stage_stats_before(CoreState& core, PipelineState& st) { st.stats_before = session_stats(core, st.session_id); }

void stage_fingerprint_before(CoreState& core, PipelineState& st) {
  if (!core.config.agent.auto_review || st.outside_work_tree) return;
  if (!st.before) {
    st.fingerprint_before = fingerprint_asked(st.root);
    return;
  }
  // The snapshot's own reading; its diff now (a clean tree's is empty).
  if (!st.before->diff && st.before->status) {
    st.before->diff = st.before->status->empty()
                          ? std::string()
                          : util::wait_blocking([&] { return gitsnap::detail::diff_now(st.root); }).value_or(std::string());
  }
  st.fingerprint_before = fingerprint_of_reading(*st.before);
}

void stage_start_time(CoreState&, PipelineState& st) {
  st.start_mono = MonoClock::now();
  st.start_wall = SysClock::now() - std::chrono::seconds(1);
}

void stage_pins(CoreState& core, PipelineState& st) {
  if (!st.plain) return;
  auto found = util::wait_blocking([&core, root = st.root, text = st.text] { return pins::extract_pins(root, core.data_dir, text); });
  if (!found || found->empty()) {
    pins::set_session_pins(core, st.session_id, {});
    return;
  }
  emit_note(core, st.session_id, pins::announcement(*found));
  pins::set_session_pins(core, st.session_id, std::move(*found));
}

void stage_read_ahead(CoreState& core, PipelineState& st) {
  if (!st.plain) return;
  const auto& take = hooks_of(st).take_read_ahead;
  if (!take) return;
  // The entry first: a run without one reads no store here.
  auto entry = take(st.session_id, util::utf8::collapse_whitespace(st.text));
  if (!entry) return;
  if (SysClock::now() - entry->made > kReadAheadMaxAge) return;
  const auto transcript = load_transcript(core, st.session_id);
  const std::string last_reply = transcript ? decide::last_reply_of(*transcript).value_or("") : std::string();
  std::optional<Decision> decision;
  if (entry->decision && entry->last_reply == last_reply) decision = entry->decision;
  if (entry->chosen_kind) {
    if (decision) {
      decision->kind = *entry->chosen_kind;
    } else {
      Decision d;
      d.kind = *entry->chosen_kind;
      d.kind_confidence.reset();
      d.model = "chosen by you";
      decision = d;
    }
  }
  if (decision) {
    log_reused_decision(core, st.session_id, *decision);
    st.decision = std::move(decision);
  }
  st.read_ahead = std::move(entry);
}

void stage_decision(CoreState& core, PipelineState& st) {
  if (st.decision) return;
  st.decision = ask_decision_model(core, st.session_id, st.text, st.abort);
}

void stage_gap(CoreState& core, PipelineState& st) {
  if (!st.decision) return;
  (void)util::wait_blocking([&] { gaps::record_gap(core.data_dir, st.text, st.root, st.decision); });
}

void stage_company(CoreState& core, PipelineState& st) {
  const auto& run_company = hooks_of(st).run_company;
  if (!run_company || !st.fresh || !st.decision) return;
  const Decision& d = *st.decision;
  if (d.kind != Kind::build || (d.kind_confidence && *d.kind_confidence < 0.6)) return;
  if (d.size != Size::large || (d.size_confidence && *d.size_confidence < 0.9)) return;
  if (spec::looks_like_question(st.text) || !core.config.agent.auto_company) return;
  if (decide::has_own_system_prompt(core) || !session_is_build_mode(core, st.session_id)) return;
  auto session = db::with_db(core.db, [id = st.session_id](const db::Db& db) { return db::get_session(db, id); });
  if (session && *session && (*session)->parent_id) return;  // a failed lookup counts as no parent

  const std::string sure = d.size_confidence ? fmt::format(" ({:.0f}% sure)", *d.size_confidence * 100) : "";
  emit_note(core, st.session_id,
            fmt::format("This looks like a big project{}: running it as a company (a CEO, directors and workers). "
                        "Turn this off with `agent.auto_company = false`.",
                        sure));
  wait_for_tool_gate(core, st.session_id);  // the company's workers change the tree
  CompanyOutcome out = run_company(core, st.session_id, st.text, st.abort);
  switch (out.kind) {
    case CompanyOutcome::Kind::one_agent_enough:
      emit_assistant_delta(
          core, st.session_id,
          fmt::format("[company] one agent is enough for this{}: running it as a normal message\n",
                      out.reason ? fmt::format(" ({})", *out.reason) : std::string()));
      return;
    case CompanyOutcome::Kind::finished:
      st.outcome = RunOutcome::success();
      break;
    case CompanyOutcome::Kind::failed:
      st.outcome = st.abort.aborted()
                       ? RunOutcome::failure("Stopped.")
                       : RunOutcome::failure(fmt::format(
                             "company failed: {}", out.error ? out.error->one_line() : std::string("unknown error")));
      break;
  }
  st.company_done = true;
}

void stage_work_spec(CoreState& core, PipelineState& st) {
  const auto& write = hooks_of(st).write_work_spec;
  if (!write) return;
  st.spec = write(core, st.session_id, st.text, st.decision, st.abort);
  if (st.spec) st.extra = work_spec_request_text(*st.spec);
}

void stage_skill_hint(CoreState&, PipelineState& st) {
  if (st.spec || !st.decision || !st.decision->skill) return;
  if (spec::looks_like_question(st.text) || !decide::wants_work(*st.decision)) return;
  auto skills = util::wait_blocking([root = st.root] { return discover_skills(root); });
  if (!skills) return;
  auto found = std::find_if(skills->begin(), skills->end(),
                            [&](const Skill& s) { return s.name == *st.decision->skill; });
  if (found == skills->end()) return;
  st.extra = skill_hint_text(found->name, found->path);
}

void stage_question(CoreState&, PipelineState& st) {
  if (st.decision && st.decision->kind == Kind::question) append_extra(st.extra, kGroundedInstruction);
}

void stage_pre_read(CoreState&, PipelineState& st) {
  const auto& note_of = hooks_of(st).read_files_note;
  if (!note_of || !st.read_ahead || st.read_ahead->files.empty()) return;
  std::vector<std::string> files(st.read_ahead->files.begin(),
                                 st.read_ahead->files.begin() + std::min<std::size_t>(4, st.read_ahead->files.size()));
  auto note = util::wait_blocking([&] { return note_of(files, st.root); });
  if (note && *note) append_extra(st.extra, **note);
}

void stage_turn(CoreState& core, PipelineState& st) {
  st.turn = run_agent_turn(core, st.session_id, st.text, st.extra, st.abort);
}

void stage_change_detection(CoreState& core, PipelineState& st) {
  const SessionStats after = session_stats(core, st.session_id);
  st.commands_ran = after.commands > st.stats_before.commands;
  const bool written = !files_edited_since(st.root, st.start_wall).empty() || after.writes > st.stats_before.writes ||
                       after.edits > st.stats_before.edits;
  // The tree now, asked once for the disk check and the after-run record,
  // and not asked at all where the snapshot's stamp finds it unchanged.
  // The diff is asked only where it can decide: a clean tree's diff is
  // empty, and a status that changed tells a change by itself.
  if (st.before && st.before->status) {
    const bool with_diff = st.fingerprint_before && !written && !st.before->status->empty();
    auto now = util::wait_blocking([&] { return gitsnap::read_tree_after(st.root, *st.before, with_diff); });
    if (now) st.after = std::move(*now);
  }
  // The after-run state, read ahead from that reading before any check may
  // change the tree; the end of the run uses it when no check ran since.
  if (const auto& read = hooks_of(st).read_after_run) {
    auto early = util::wait_blocking([&] { return read(st.root, core.data_dir, st.after); });
    if (early) st.after_run_ahead = std::move(*early);  // else the end reads for itself
  }
  bool disk_changed = false;
  if (written) {
    // A tool wrote: the run changed files, whatever the disk says.
  } else if (st.fingerprint_before) {  // none before (no git, or the review is off): the file times tell
    const auto now = st.after ? fingerprint_of_reading(*st.after) : fingerprint_asked(st.root);
    disk_changed = now.has_value() != st.fingerprint_before.has_value() || (now && *now != *st.fingerprint_before);
  } else {
    const std::int64_t since = to_ns(st.start_wall);
    disk_changed = util::wait_blocking([root = st.root, since] { return modified_since_scan(root, since); }).value_or(false);
  }
  st.files_changed = written || disk_changed;
}

bool stage_superseded(CoreState& core, PipelineState& st) {
  if (!is_superseded(core, st.session_id, st.abort)) return false;
  clear_scratch(st.scratch);
  st.ended_silently = true;
  return true;
}

void stage_turn_outcome(CoreState&, PipelineState& st) {
  if (!st.turn) {
    st.outcome = RunOutcome::failure("error: the turn did not run");
    return;
  }
  if (st.turn->is_final()) {
    st.turn_ok = true;
  } else if (st.turn->is_aborted()) {
    st.outcome = RunOutcome::failure("Stopped.");
  } else {
    st.outcome = RunOutcome::failure(fmt::format("error: {}", st.turn->error()->one_line()));
  }
}

void stage_grounding(CoreState& core, PipelineState& st) {
  if (!st.turn_ok || !st.decision || st.decision->kind != Kind::question) return;
  auto note = util::wait_blocking([&core, root = st.root, reply = *st.turn->text()] {
    return grounded::check_answer(root, core.data_dir, reply);
  });
  if (note && *note) emit_note(core, st.session_id, **note);
}

void stage_co_change(CoreState& core, PipelineState& st) {
  const auto& hint = hooks_of(st).co_change_hint;
  if (!hint || !st.turn_ok || !st.files_changed) return;
  auto note = util::wait_blocking([&] { return hint(st.root, st.start_wall); });
  if (note && *note) emit_note(core, st.session_id, **note);
}

void stage_checks(CoreState& core, PipelineState& st) {
  const PipelineHooks& h = hooks_of(st);
  const auto can_check = [&] { return st.turn_ok && st.files_changed && !st.abort.aborted(); };
  const CheckInputs in = check_inputs(st);
  if (h.check_and_fix && can_check()) {
    st.checks_ran = true;
    h.check_and_fix(core, in);
  }
  if (st.spec && st.turn_ok && core.config.agent.final_check) {
    if (!st.files_changed) {
      emit_note(core, st.session_id, std::string(kFinalCheckSkipped));
    } else if (!st.abort.aborted() && h.final_check) {
      st.checks_ran = true;
      h.final_check(core, in);
    }
  }
  if (h.design_review && can_check()) {
    st.checks_ran = true;
    h.design_review(core, in);
  }
  if (h.review_changes && can_check() && core.config.agent.auto_review && !decide::has_own_system_prompt(core) &&
      !(h.review_agent_finished && h.review_agent_finished(st.session_id, st.start_mono)) &&
      verify::take_extra_pass(st.budget, core, st.session_id, "the brivane review")) {
    emit_note(core, st.session_id, "brivane review — checking the change and what it may have broken outside the diff…");
    st.checks_ran = true;
    auto r = h.review_changes(core, in);
    if (!r) emit_note(core, st.session_id, fmt::format("brivane review failed: {}", r.error().one_line()));
  }
}

bool stage_turbo(CoreState& core, PipelineState& st) {
  if (!st.turn_ok || permission_mode_for_session(core, st.session_id) != PermissionMode::turbo) return false;
  auto todos = util::wait_blocking([&core, id = st.session_id] { return todo::list_todos(core.todos, id); });
  if (!todos || !*todos) return false;
  std::vector<std::string> open_texts, open_ids;
  for (const auto& t : **todos) {
    if (t.completed) continue;
    open_texts.push_back(fmt::format("{} ({})", t.content, t.id));
    open_ids.push_back(t.id);
  }
  if (open_ids.empty()) return false;

  const auto messages = load_transcript(core, st.session_id);
  if (!messages) return false;
  if (turbo_rounds(*messages) >= kMaxTurboRounds) return false;
  if (last_reply_asks_user(*messages)) return false;
  if (model_says_done(*messages)) {
    emit_note(core, st.session_id, std::string(kTurboDoneNote));
    return false;
  }

  std::sort(open_ids.begin(), open_ids.end());
  const auto fingerprint = worktree_fingerprint(core, st.session_id);
  const std::uint32_t stalls = core.turbo_progress.with([&](auto& map) {
    TurboProgress& p = map[st.session_id];
    const bool progress = p.open_todos != open_ids || (fingerprint && p.fingerprint != fingerprint);
    p.stalls = progress ? 0 : p.stalls + 1;
    p.open_todos = open_ids;
    if (fingerprint) p.fingerprint = fingerprint;
    return p.stalls;
  });
  if (stalls >= kTurboStallLimit) {
    emit_note(core, st.session_id, turbo_stall_note(stalls, open_texts));
    return false;
  }
  const std::string follow_up = turbo_follow_up_text(open_texts);
  if (!verify::take_extra_pass(st.budget, core, st.session_id, "another turbo round")) return false;

  auto self = st.env ? st.env->core.lock() : nullptr;
  if (!self) return false;
  // Only while this round is still the session's registered run and nobody
  // pressed Stop: a newer message is never overridden by this continuation.
  // (The note follows the registration so that it is never sent for a
  // continuation that did not start.)
  auto flag = core.runs.register_if_current(st.session_id, st.abort);
  if (!flag) return false;
  emit_note(core, st.session_id, std::string(kTurboContinueNote));
  auto next_scratch = util::wait_blocking([root = st.root] { return ScratchGuard::acquire(root); });
  auto cont = std::make_shared<RunContinuation>();
  if (next_scratch) cont->scratch = std::move(*next_scratch);
  cont->budget = st.budget;
  spawn_registered_run(self, st.session_id, *flag, "turbo " + st.session_id,
                       [self, env = st.env, id = st.session_id, follow_up,
                        cont](const util::AbortFlag& abort) -> std::optional<RunOutcome> {
                         return run_pipeline(env, std::move(*cont), *self, id, follow_up, abort);
                       });
  clear_scratch(st.scratch);
  st.ended_silently = true;
  return true;
}

RunOutcome stage_end(CoreState& core, PipelineState& st) {
  // The scratch folder goes on the pool (removing folders is slow on some
  // file systems) beside the writing of a reading taken ahead, which touches
  // only the data folder; a record that reads the tree afresh waits for it.
  std::future<void> cleared;
  try {
    cleared = util::run_blocking([&st] { clear_scratch(st.scratch); });
  } catch (const std::exception&) {  // no task to be had: cleared here
    clear_scratch(st.scratch);
  }
  const auto finish_clearing = [&] {
    if (cleared.valid()) cleared.get();
  };
  if (const auto& record = hooks_of(st).record_after_run) {
    // The state read beside the change detection is the state now unless a
    // check ran since (turbo either ends the round before this stage or
    // changes nothing).
    std::function<Result<void>()> early;
    if (!st.checks_ran) early = std::move(st.after_run_ahead);
    if (!early) finish_clearing();
    auto r = util::wait_blocking([&] { return early ? early() : record(st.root, core.data_dir); });
    if (!r) {
      corelog::append(fmt::format("[snapshot] after run: database task failed: {}", r.error().one_line()));
    } else if (!*r) {
      corelog::append(fmt::format("[snapshot] after run: {}", r->error().one_line()));
    }
  }
  finish_clearing();
  if (st.outcome) return *st.outcome;
  return st.turn_ok ? RunOutcome::success() : RunOutcome::failure("error: the turn did not run");
}

namespace {

// Benchmark builds (TARNWICK_STAGE_TIMES defined) write how long each stage
// took, one standard-error line per round; other builds only run the stages.
class StageClock {
 public:
  template <class F>
  auto operator()(const char* name, F&& stage) {
#ifdef TARNWICK_STAGE_TIMES
    const auto t0 = MonoClock::now();
    struct Record {
      StageClock& clock;
      const char* name;
      MonoClock::time_point t0;
      ~Record() {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - t0).count();
        clock.line_ += fmt::format(" {}={}us", name, us);
      }
    } record{*this, name, t0};
#else
    (void)name;
#endif
    return stage();
  }
  // A time measured elsewhere (work that ran beside the stages).
  void note(const char* name, std::chrono::microseconds us) {
#ifdef TARNWICK_STAGE_TIMES
    line_ += fmt::format(" {}={}us", name, us.count());
#else
    (void)name;
    (void)us;
#endif
  }
#ifdef TARNWICK_STAGE_TIMES
  ~StageClock() { std::fprintf(stderr, "[stages]%s\n", line_.c_str()); }

 private:
  std::string line_;
#endif
};

}  // namespace

RunOutcome run_pipeline(const std::shared_ptr<const PipelineEnv>& env, std::optional<RunContinuation> continuation,
                        CoreState& core, const std::string& session_id, const std::string& text,
                        const util::AbortFlag& abort) {
  PipelineState st;
  st.env = env;
  st.session_id = session_id;
  st.text = text;
  st.abort = abort;
  st.fresh = !continuation.has_value();
  st.plain = is_plain_request(text);
  st.continuation = std::move(continuation);
  StageClock timed;

  stage_reset_turbo(core, st);
  stage_workspace(core, st);
  // The scratch folder comes first: it ignores itself, so the pre-run
  // snapshot (whose reading of the tree the fingerprint and the project map
  // take) sees the tree as before it. It only reads the tree and runs beside
  // the stages up to the turn (see `PreRunReads` and `MapAhead`).
  timed("scratch", [&] { stage_scratch_and_budget(core, st); });
  // The project map takes the tree the snapshot reads, before the turn.
  MapAhead map_ahead(core, st);
  stage_stats_before(core, st);
  PreRunReads pre_run(core, st, map_ahead);
  stage_start_time(core, st);
  timed("pins", [&] { stage_pins(core, st); });
  timed("read_ahead", [&] { stage_read_ahead(core, st); });
  timed("decision", [&] { stage_decision(core, st); });
  timed("gap", [&] { stage_gap(core, st); });
  timed("company", [&] { stage_company(core, st); });
  if (st.company_done) {
    pre_run.finish();
    return timed("end", [&] { return stage_end(core, st); });
  }
  timed("work_spec", [&] { stage_work_spec(core, st); });
  timed("skill_hint", [&] { stage_skill_hint(core, st); });
  stage_question(core, st);
  stage_pre_read(core, st);
  timed("turn", [&] { stage_turn(core, st); });
  LogCheckpoint checkpoint(core);
  map_ahead.drop();
  timed("pre_run", [&] { pre_run.finish(); });
  timed.note("pre_run_reads", st.pre_run_reads);
  timed("changes", [&] { stage_change_detection(core, st); });
  if (stage_superseded(core, st)) return RunOutcome::failure("Stopped.");
  stage_turn_outcome(core, st);
  timed("grounding", [&] { stage_grounding(core, st); });
  timed("co_change", [&] { stage_co_change(core, st); });
  timed("checks", [&] { stage_checks(core, st); });
  if (timed("turbo", [&] { return stage_turbo(core, st); })) return RunOutcome::success();
  return timed("end", [&] { return stage_end(core, st); });
}

void install_pipeline(const std::shared_ptr<CoreState>& core, PipelineHooks hooks) {
  auto env = std::make_shared<PipelineEnv>();
  env->core = core;
  env->hooks = std::move(hooks);
  std::shared_ptr<const PipelineEnv> shared = env;
  core->run_pipeline = [shared](CoreState& c, const std::string& session_id, const std::string& text,
                                const util::AbortFlag& abort) {
    return run_pipeline(shared, std::nullopt, c, session_id, text, abort);
  };
}

}  // namespace tarnwick::server::run
