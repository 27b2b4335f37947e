/*
 * Runs one large request through a chain of agents that all belong to a single session.
 * `run_company` builds a `CompanyRun`, whose `run` goes through staffing, advice, planning, waves
 * of workers, reviews, rework and QA in that order, because each step reads members the earlier
 * ones filled. The free functions above the class start, wait for and restart single agents, and
 * the class builds its steps from them. An agent that fails changes the state of its order or
 * leaves a text empty, while a stop, a failed staffing call or a failed store ends the run.
 * `company_task` and `install_company` are the two ways in.
 */
#include "agents/company.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "agents/agent_actions.h"
#include "agents/subagent.h"
#include "agents/verify.h"
#include "core/messages.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/core_state.h"
#include "engine/oneshot.h"
#include "engine/subagent_link.h"
#include "util/utf8.h"

namespace tarnwick::company {

using subagent::AgentEntry;
using subagent::AgentRegistry;
using subagent::AgentRole;

namespace {
// What a cut summary ends with.
constexpr std::string_view kEllipsis = "…";
}  // namespace

// What a director can do is set by its tool list, not by the read-only flag, which is false here.
// An engineering director becomes "engineering-director" with read, list, glob, grep and webfetch,
// so it has no tool that edits files.
subagent::AgentRole director_role(Department d) {
  return subagent::new_role(fmt::format("{}-director", department_name(d)), "", std::string(director_prompt(d)),
                            director_tools(d), false);
}

AgentJob director_job(Department d, std::string task) { return {director_role(d), std::move(task)}; }

// Copies the built-in role and changes the copy, so its prompt and tools stay those of "worker".
// `index` counts from 0 but the error counts from 1, as the plan shown to the user does: with
// three orders, index 3 gives "no work order 4".
Result<AgentJob> worker_role(const std::vector<PlanEntry>& plan, std::size_t index, std::string_view goal,
                             std::string_view acceptance) {
  if (index >= plan.size()) return tl::unexpected(Error(fmt::format("no work order {}", index + 1)));
  const WorkOrder& order = plan[index].order;
  for (const auto& role : subagent::builtin_roles()) {
    if (role.name != "worker") continue;
    AgentJob job{role, worker_task(goal, order, acceptance)};
    job.role.name = fmt::format("{}-worker", department_name(order.department));
    // Later waves, the reviewing directors and QA read the files this worker changes, so it must
    // write to the shared workspace and not to a worktree of its own.
    job.role.isolation = false;
    return job;
  }
  return tl::unexpected(Error("`worker` is built in"));
}

Result<std::string> queue_job(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                              const AgentJob& job) {
  return subagent::enqueue_agent(core, agents, job.role, job.task, session_id, false);
}

Result<AgentOutcome> start_worker(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                  const AgentJob& job, const util::AbortFlag& abort) {
  auto id = queue_job(core, agents, session_id, job);
  if (!id) return tl::unexpected(std::move(id.error()));
  return wait_worker(agents, *id, abort);
}

// The abort is tested after the wait whatever the agent's state, so an agent that ended just
// before a stop still gives "aborted" and its report is not used.
Result<AgentOutcome> wait_worker(AgentRegistry& agents, const std::string& agent_id, const util::AbortFlag& abort) {
  agents.wait_agents_poll({agent_id}, std::nullopt, abort);
  if (abort.aborted()) {
    subagent::stop_agent(agents, agent_id);
    // The grace wait gets a fresh flag because the caller's is already set and could no longer
    // serve to wait; the deadline alone bounds it.
    agents.wait_agents_poll({agent_id}, util::deadline_after(agents.settings().stop_grace), util::AbortFlag());
    return tl::unexpected(Error("aborted"));
  }
  // The entry is marked and copied out while the registry lock is held, so no pointer into the
  // registry outlives the lock. Nothing comes back when the agent is gone.
  auto entry = agents.with([&](AgentRegistry::Entries& entries) -> std::optional<AgentEntry> {
    AgentEntry* e = subagent::find_agent(entries, agent_id);
    if (!e) return std::nullopt;
    e->collected = true;
    return *e;
  });
  if (!entry) return tl::unexpected(Error(fmt::format("agent `{}` disappeared", agent_id)));
  return AgentOutcome{agent_id, entry->report.value_or(""), entry->state == subagent::AgentState::done};
}

// The session's last reply replaces the report's body only if it begins with that body, less a
// closing "…". A body "Orders: [{…" gives the head "Orders: [{", and a reply starting that way is
// returned whole. If the beginnings differ, the body stays, so text from another reply is not
// taken for this report.
std::string whole_reply(CoreState& core, const AgentOutcome& outcome) {
  std::string body = report_body(outcome.report);
  if (!outcome.done) return body;
  const auto reply = server::verify::last_reply(core, outcome.agent_id);
  if (!reply) return body;
  std::string_view head = body;
  if (head.ends_with(kEllipsis)) head.remove_suffix(kEllipsis.size());
  const std::string_view whole = util::utf8::trim(*reply);
  return whole.starts_with(head) ? std::string(whole) : body;
}

// An agent of another session gets the same error as an unknown one, and that test comes before
// the running test. The entry is copied under the lock and the message is sent after the lock is
// released.
Result<void> send_to_finished(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                              const std::string& agent_id, const std::string& message) {
  auto entry = agents.with([&](AgentRegistry::Entries& entries) -> Result<AgentEntry> {
    AgentEntry* e = subagent::find_agent(entries, agent_id);
    if (!e || e->parent_id != session_id)
      return tl::unexpected(Error(fmt::format("no agent `{}` in this chat", agent_id)));
    if (subagent::is_running(e->state))
      return tl::unexpected(Error(fmt::format("agent `{}` is still running", agent_id)));
    return *e;
  });
  if (!entry) return tl::unexpected(std::move(entry.error()));
  return server::tool_exec::send_agent_message(core, agents, agent_id, *entry, message);
}

// A failed send must return before the wait: the agent would still be in its finished state, and
// waiting would hand back its old report as the answer to `message`.
Result<AgentOutcome> worker_report(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                   const std::string& agent_id, const std::string& message,
                                   const util::AbortFlag& abort) {
  if (auto sent = send_to_finished(core, agents, session_id, agent_id, message); !sent)
    return tl::unexpected(std::move(sent.error()));
  return wait_worker(agents, agent_id, abort);
}

// Adds up per listed id, so an id listed twice counts twice. A department with no listed agent
// gets no entry, while one whose reads failed gets an entry of 0. Two agents with 1200+300 and
// 400+100 tokens give 2000. If the whole database call fails the list is empty, and the summary
// then shows 0 for each department.
std::vector<DepartmentTokens> department_tokens(const db::Db& db,
                                                const std::vector<std::pair<Department, std::string>>& agents) {
  auto sums = db::with_db(db, [agents](const db::Db& d) -> Result<std::vector<DepartmentTokens>> {
    std::vector<DepartmentTokens> out;
    for (Department dep : kDepartments) {
      std::uint64_t sum = 0;
      bool any = false;
      for (const auto& [agent_dep, id] : agents) {
        if (agent_dep != dep) continue;
        any = true;
        if (auto totals = db::usage_totals(d, id, std::nullopt)) sum += totals->input + totals->output;
      }
      if (any) out.push_back({dep, sum});
    }
    return out;
  });
  return sums ? std::move(*sums) : std::vector<DepartmentTokens>();
}

namespace {

Error stopped() { return Error("stopped"); }

PlanEntry entry_for(WorkOrder order) {
  PlanEntry e;
  e.order = std::move(order);
  return e;
}

// One company run of one session: the staffing, the plan and what the
// directors and workers reported. Lives on the run's thread only.
class CompanyRun {
 public:
  CompanyRun(CoreState& core, AgentRegistry& agents, std::string session_id, std::string goal,
             const util::AbortFlag& abort)
      : core_(core), agents_(agents), session_(std::move(session_id)), goal_(std::move(goal)), abort_(abort) {}

  // The user's message is saved only after the staffing decision, so a `not_staffed` result comes
  // back before this method has saved anything and the caller can run the request as a normal
  // message.
  Result<CompanyResult> run(const std::string& user_text) {
    // Build mode, the start time, the CEO.
    if (!server::session_is_build_mode(core_, session_))
      return tl::unexpected(Error(std::string(kPlanModeRefusal)));
    const auto started = std::chrono::steady_clock::now();
    say(staffing_line(goal_));
    auto reply = server::scoped_complete_once_2("company", session_, core_, std::string(kCeoPrompt), goal_, false,
                                                abort_);
    if (!reply) return tl::unexpected(std::move(reply.error()));

    // The decision.
    const StaffingDecision decision = parse_staffing(*reply);
    // Only a JSON `false` under "company" ends here. A reply with no usable object is read as a
    // company of product, engineering and qa, so an unclear answer still staffs one.
    if (!decision.company) return CompanyResult{CompanyResult::Kind::not_staffed, decision.why};
    staffed_ = decision.departments;

    // The user's message, the departments.
    if (auto stored = server::agent_loop::save_message(core_, session_, "user", {db::Part::text(user_text)}); !stored)
      return tl::unexpected(std::move(stored.error()));
    say(departments_line(staffed_));

    // Advisers, planners, the plan.
    advise();
    // Must follow `advise`, which fills the acceptance list and facts that go into the planners'
    // task.
    plan_work();
    if (abort_.aborted()) return tl::unexpected(stopped());
    // The stop is tested first, so an aborted planning step is not mistaken for one without
    // orders. From here the plan has at least one order.
    if (plan_.empty()) add_fallback_order();
    // Orders were appended department by department, so the cut drops those of the last
    // departments. It comes before the waves are worked out, and from then on a position in the
    // plan stays the identity of its order.
    if (plan_.size() > kMaxOrders) plan_.resize(kMaxOrders);

    // Waves.
    std::vector<WorkOrder> orders;
    for (const auto& e : plan_) orders.push_back(e.order);
    // An order goes one wave after the highest earlier order it shares a file with. Files {a}, {a,
    // b}, {b}, {c} give waves 0, 1, 2, 0: the third waits for the second though it shares nothing
    // with the first.
    const auto waves = order_waves(orders);
    for (std::size_t i = 0; i < plan_.size(); ++i) plan_[i].wave = waves[i];
    say(plan_lines(plan_));

    // Workers, reviews, rework.
    if (auto worked = run_workers(); !worked) return tl::unexpected(std::move(worked.error()));
    // Orders whose worker did not finish are already in `rework` and skip this review; they go
    // straight to the rework rounds.
    review_orders(positions_where([](const PlanEntry& e) { return e.state == OrderState::reported; }));
    if (auto reworked = rework_rounds(); !reworked) return tl::unexpected(std::move(reworked.error()));
    // What is still in rework after the last round counts as open in the summary, which prints its
    // notes as the reason. QA's task lists these states too, so this comes before `run_qa`.
    for (auto& e : plan_)
      if (e.state == OrderState::rework) e.state = OrderState::open;

    // QA.
    if (abort_.aborted()) return tl::unexpected(stopped());
    const std::string qa_text = run_qa();

    // Tokens, the summary, stored and sent.
    const auto tokens = department_tokens(core_.db, recorded_);
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    std::string summary = summary_text(goal_, qa_text, plan_, seconds, staffed_, tokens);
    // Stored before it is streamed, so a failed store ends the run without showing a summary the
    // session does not hold.
    if (auto saved = server::agent_loop::save_message(core_, session_, "assistant", {db::Part::text(summary)}); !saved)
      return tl::unexpected(std::move(saved.error()));
    say(summary);
    return CompanyResult{CompanyResult::Kind::done, std::move(summary)};
  }

 private:
  void say(std::string line) { server::emit_assistant_delta(core_, session_, std::move(line)); }

  // Call it once per agent: the token sums read an agent's whole session, which includes its later
  // restarts, so a second entry would double its tokens.
  void record(Department d, const std::string& agent_id) { recorded_.emplace_back(d, agent_id); }

  // The departments of one group among the staffed ones, in order.
  std::vector<Department> staffed_where(bool (*pred)(Department)) const {
    std::vector<Department> out;
    for (Department d : staffed_)
      if (pred(d)) out.push_back(d);
    return out;
  }

  // The list is a snapshot in plan order. `rework_rounds` relies on this, because it goes on using
  // the list while the states that selected it change.
  template <class Pred>
  std::vector<std::size_t> positions_where(Pred pred) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < plan_.size(); ++i)
      if (pred(plan_[i])) out.push_back(i);
    return out;
  }

  // The "[company] {department} director …" line; a finished or unfinished
  // outcome records the agent.
  std::optional<AgentOutcome> note_director_outcome(Department d, Result<AgentOutcome> out) {
    // An error carries no agent id, so there is nothing to record. A director that ran and failed
    // is recorded, since its tokens were spent.
    if (!out) {
      say(fmt::format("[company] {} director failed: {}\n", department_name(d), out.error().one_line()));
      return std::nullopt;
    }
    say(fmt::format("[company] {} director {}\n", department_name(d), out->done ? "done" : "failed"));
    record(d, out->agent_id);
    return std::move(*out);
  }

  // Restarts a finished agent of the session; nothing new starts once the
  // run is aborted.
  Result<void> send(const std::string& agent_id, const std::string& message) {
    if (abort_.aborted()) return tl::unexpected(Error("aborted"));
    return send_to_finished(core_, agents_, session_, agent_id, message);
  }

  // Queues every job at once (none once the run is aborted), then waits for
  // each in order.
  std::vector<Result<AgentOutcome>> run_all(const std::vector<Result<AgentJob>>& jobs) {
    // Outcomes line up with `jobs` by index, which the callers use to match them to departments or
    // orders. A job that could not be built or queued keeps its place as an error: if the second
    // of three fails, outcome 1 is that error and outcome 2 still belongs to the third.
    std::vector<Result<std::string>> ids;
    for (const auto& job : jobs) {
      if (!job) {
        ids.push_back(tl::unexpected(job.error()));
      } else if (abort_.aborted()) {
        ids.push_back(tl::unexpected(Error("aborted")));
      } else {
        ids.push_back(queue_job(core_, agents_, session_, *job));
      }
    }
    std::vector<Result<AgentOutcome>> outcomes;
    // No early exit after an abort: each remaining `wait_worker` call is what stops its own queued
    // agent.
    for (auto& id : ids) {
      if (!id) {
        outcomes.push_back(tl::unexpected(std::move(id.error())));
        continue;
      }
      outcomes.push_back(wait_worker(agents_, *id, abort_));
    }
    return outcomes;
  }

  // Step 9: product and research.
  void advise() {
    const auto departments = staffed_where(&gives_findings);
    std::vector<Result<AgentJob>> jobs;
    for (Department d : departments) jobs.push_back(director_job(d, adviser_task(goal_)));
    auto outcomes = run_all(jobs);
    for (std::size_t i = 0; i < departments.size(); ++i) {
      auto out = note_director_outcome(departments[i], std::move(outcomes[i]));
      // A failed adviser leaves its text empty, and the tasks built later then leave out that
      // section.
      if (!out || !out->done) continue;
      std::string body = cut_chars(report_body(out->report), kFindingsChars);
      (departments[i] == Department::product ? acceptance_ : facts_) = std::move(body);
    }
  }

  // Steps 10-11: engineering and design.
  void plan_work() {
    const auto departments = staffed_where(&writes_work_orders);
    std::vector<Result<AgentJob>> jobs;
    for (Department d : departments) jobs.push_back(director_job(d, planner_task(goal_, acceptance_, facts_)));
    auto outcomes = run_all(jobs);
    for (std::size_t i = 0; i < departments.size(); ++i) {
      const Department d = departments[i];
      auto out = note_director_outcome(d, std::move(outcomes[i]));
      if (!out) continue;
      auto orders = parse_work_orders(whole_reply(core_, *out), d);
      // A director that finished without readable orders is asked once more in the same session,
      // so it keeps what it has read. Plain prose and an empty list both lead here; a failed
      // director is not asked again.
      if (orders.empty() && out->done && !abort_.aborted()) {
        auto again = worker_report(core_, agents_, session_, out->agent_id, std::string(kWorkOrderInstruction), abort_);
        if (again) orders = parse_work_orders(whole_reply(core_, *again), d);
      }
      if (orders.empty()) say(fmt::format("[company] {} director gave no work orders\n", department_name(d)));
      // Kept even when the director gave no orders, because the fallback order may fall to its
      // department and then needs it as reviewer.
      directors_[d] = out->agent_id;
      for (auto& o : orders) plan_.push_back(entry_for(std::move(o)));
    }
  }

  // Step 13: one order for the whole goal.
  void add_fallback_order() {
    // The order names no files, so it lands in wave 0 and its worker's task carries no limit on
    // which files to change.
    const auto planners = staffed_where(&writes_work_orders);
    WorkOrder order;
    order.title = "task";
    order.instructions = std::string(util::utf8::prefix(goal_, kFallbackInstructionsChars));
    order.department = planners.empty() ? Department::engineering : planners.front();
    plan_.push_back(entry_for(std::move(order)));
  }

  // The worker of order k (from 1) ended one way or another.
  void note_worker_outcome(std::size_t index, Result<AgentOutcome> out) {
    PlanEntry& e = plan_[index];
    const std::string title = util::utf8::on_one_line(e.order.title);
    // `open` takes the order out of the rework rounds, which pick only `rework`; the error's text
    // becomes the reason shown in the summary.
    if (!out) {
      e.state = OrderState::open;
      e.notes = out.error().one_line();
      say(fmt::format("[company] worker {} ({}) failed: {}\n", index + 1, title, e.notes));
      return;
    }
    // Tested before `e.agent` is set below, so a worker is recorded on its first outcome and not
    // again after a rework.
    if (!e.agent) record(e.order.department, out->agent_id);
    e.agent = out->agent_id;
    e.report = out->report;
    if (out->done) {
      e.state = OrderState::reported;
      say(fmt::format("[company] worker {} ({}) done\n", index + 1, title));
    } else {
      // A worker that ran but did not finish still has a session, so the same agent can be
      // restarted with these notes.
      e.state = OrderState::rework;
      e.notes = std::string(kNotFinishedNotes);
      say(fmt::format("[company] worker {} ({}) failed\n", index + 1, title));
    }
  }

  // Gives 0 for no positions. Waves need not be without gaps: positions in waves 0 and 2 give 2,
  // and a loop up to it finds nothing to do in wave 1.
  std::size_t last_wave(const std::vector<std::size_t>& positions) const {
    std::size_t w = 0;
    for (std::size_t p : positions) w = std::max(w, plan_[p].wave);
    return w;
  }

  // Step 16.
  Result<void> run_workers() {
    std::vector<std::size_t> all(plan_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    // `run_all` returns when its whole wave has ended, so a worker sees the finished files of the
    // orders it shares them with. A failed worker does not hold back the next wave.
    for (std::size_t wave = 0; wave <= last_wave(all); ++wave) {
      const auto positions = positions_where([&](const PlanEntry& e) { return e.wave == wave; });
      std::vector<Result<AgentJob>> jobs;
      for (std::size_t p : positions) jobs.push_back(worker_role(plan_, p, goal_, acceptance_));
      auto outcomes = run_all(jobs);
      for (std::size_t i = 0; i < positions.size(); ++i) note_worker_outcome(positions[i], std::move(outcomes[i]));
      if (abort_.aborted()) return tl::unexpected(stopped());
    }
    return {};
  }

  // The directors' reviews of the orders at `positions`, all departments at
  // once.
  void review_orders(const std::vector<std::size_t>& positions) {
    struct Review {
      Department department;
      std::vector<std::size_t> orders;
      std::optional<std::string> director;
      Result<void> sent;
    };
    std::vector<Review> reviews;
    for (Department d : kDepartments) {
      std::vector<std::size_t> mine;
      for (std::size_t p : positions)
        if (plan_[p].order.department == d) mine.push_back(p);
      if (mine.empty()) continue;
      const auto it = directors_.find(d);
      // Orders read from a reply have their director in the map, so this is the fallback order
      // whose department's director ended in an error.
      if (it == directors_.end()) {
        for (std::size_t p : mine) plan_[p].state = OrderState::not_reviewed;
        continue;
      }
      // The message and the later `apply_verdicts` call must use the same positions in the same
      // order. Verdicts whose titles match no order are taken by place when the counts agree: for
      // two orders, the second verdict then goes to the second order.
      Review r{d, mine, it->second, {}};
      r.sent = send(it->second, review_message(plan_, mine));
      reviews.push_back(std::move(r));
    }
    // Waiting starts after every message is out, so the directors review at the same time. A send
    // that failed is kept in `sent` and handled here like a failed review.
    for (auto& r : reviews) {
      std::size_t sent_back = 0;
      Result<AgentOutcome> out = r.sent ? wait_worker(agents_, *r.director, abort_)
                                        : Result<AgentOutcome>(tl::unexpected(r.sent.error()));
      if (out && out->done) {
        // A reply without readable verdicts gives an empty list, which leaves these orders
        // `not_reviewed`, not sent back.
        sent_back = apply_verdicts(plan_, r.orders, parse_verdicts(whole_reply(core_, *out)));
      } else {
        for (std::size_t p : r.orders) plan_[p].state = OrderState::not_reviewed;
      }
      say(fmt::format("[company] {} director reviewed {} order(s): {} sent back\n", department_name(r.department),
                      r.orders.size(), sent_back));
    }
  }

  // Step 18: at most two rounds.
  Result<void> rework_rounds() {
    for (int round = 1; round <= 2; ++round) {
      // `orders` is fixed for the round. Only orders with an agent qualify, because rework
      // restarts that agent and does not start a new one.
      const auto orders = positions_where([](const PlanEntry& e) { return e.state == OrderState::rework && e.agent; });
      if (orders.empty()) return {};
      if (abort_.aborted()) return tl::unexpected(stopped());
      say(fmt::format("[company] rework round {}: {} order(s)\n", round, orders.size()));
      // Rework keeps the waves of the plan, so two orders that share a file are not reworked at
      // the same time.
      for (std::size_t wave = 0; wave <= last_wave(orders); ++wave) {
        std::vector<std::size_t> now;
        std::vector<Result<void>> sent;
        for (std::size_t p : orders) {
          if (plan_[p].wave != wave) continue;
          now.push_back(p);
          sent.push_back(send(*plan_[p].agent, rework_message(plan_[p].notes)));
        }
        for (std::size_t i = 0; i < now.size(); ++i) {
          Result<AgentOutcome> out = sent[i] ? wait_worker(agents_, *plan_[now[i]].agent, abort_)
                                             : Result<AgentOutcome>(tl::unexpected(sent[i].error()));
          note_worker_outcome(now[i], std::move(out));
        }
      }
      std::vector<std::size_t> reported;
      for (std::size_t p : orders)
        if (plan_[p].state == OrderState::reported) reported.push_back(p);
      // Only workers that finished this time are reviewed. One that failed again stays in `rework`
      // and gets the next round, if there is one.
      review_orders(reported);
    }
    return {};
  }

  // Step 20: the QA text.
  std::string run_qa() {
    // A QA failure does not fail the run: its error becomes "unavailable: …" and shows up in the
    // summary's QA line. Otherwise the first line of the report feeds that line and the rest goes
    // under the QA notes.
    say("[company] QA is checking the result\n");
    auto out = start_worker(core_, agents_, session_, director_job(Department::qa, qa_task(goal_, acceptance_, plan_)),
                            abort_);
    if (!out) return fmt::format("unavailable: {}", out.error().one_line());
    record(Department::qa, out->agent_id);
    return cut_chars(report_body(out->report), kFindingsChars);
  }

  // The core, the registry and the abort flag are borrowed and must outlive the run; the session
  // id and goal are copies.
  CoreState& core_;
  AgentRegistry& agents_;
  const std::string session_;
  const std::string goal_;
  const util::AbortFlag& abort_;

  std::vector<Department> staffed_;
  std::string acceptance_;  // from the product director
  std::string facts_;       // from the research director
  // Filled by `plan_work`, cut once, then never reordered: waves, reviews and the worker numbers
  // shown to the user all refer to positions in it.
  std::vector<PlanEntry> plan_;
  std::map<Department, std::string> directors_;  // planning directors, for the reviews
  std::vector<std::pair<Department, std::string>> recorded_;  // every director and worker that ran
};

}  // namespace

Result<CompanyResult> run_company(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                  const std::string& goal, const std::string& user_text, const util::AbortFlag& abort) {
  return CompanyRun(core, agents, session_id, goal, abort).run(user_text);
}

// Holds its own reference to the registry for the whole task. The error set at the start stands if
// there is no registry, and an exception from the run becomes a failure message too. For "fix
// login" the agents get "fix login", while the session stores "/company fix login".
RunOutcome company_task(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal,
                        const util::AbortFlag& abort) {
  std::shared_ptr<AgentRegistry> agents = core->subagents ? core->subagents->registry : nullptr;
  Result<CompanyResult> out = tl::unexpected(Error("sub-agents are not available"));
  try {
    if (agents) out = run_company(*core, *agents, session_id, goal, company_user_message(goal), abort);
  } catch (const std::exception& e) {
    out = tl::unexpected(util::from_exception(e));
  }
  if (!out) return RunOutcome::failure(fmt::format("company failed: {}", out.error().message()));
  if (out->kind == CompanyResult::Kind::not_staffed) {
    server::emit_assistant_delta(*core, session_id, one_agent_line(out->text));
    // The normal run gets the bare goal, without the "/company" prefix.
    return server::run::run_message(*core, session_id, goal, abort);
  }
  // The summary is stored and streamed already; run_finished carries its QA line.
  return RunOutcome{true, std::nullopt, finished_message(out->text)};
}

// The hook owns a share of the registry, so the registry lives at least as long as the hook. Here
// the text serves both as goal and as stored user message, with no command prefix. An empty reason
// is passed on as no reason.
void install_company(const std::shared_ptr<AgentRegistry>& agents, server::run::PipelineHooks& hooks) {
  if (hooks.run_company) return;
  hooks.run_company = [agents](CoreState& core, const std::string& session_id, const std::string& text,
                               const util::AbortFlag& abort) {
    using Outcome = server::run::CompanyOutcome;
    auto out = run_company(core, *agents, session_id, text, text, abort);
    if (!out) return Outcome{Outcome::Kind::failed, std::nullopt, std::move(out.error())};
    if (out->kind == CompanyResult::Kind::not_staffed)
      return Outcome{Outcome::Kind::one_agent_enough,
                     out->text.empty() ? std::nullopt : std::optional<std::string>(out->text), std::nullopt};
    return Outcome{Outcome::Kind::finished, std::nullopt, std::nullopt};
  };
}

}  // namespace tarnwick::company
