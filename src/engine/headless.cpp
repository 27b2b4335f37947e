/*
 * Runs one prompt or slash command without a user interface and turns the outcome into an exit
 * status. `run_front_end` subscribes to the event bus, starts the work and passes the receiver to
 * `wait_loop`, which prints events, answers approvals by policy and watches the clock. The
 * statuses set here are 0 for success, 1 for a failed run, 2 for a refused command, 3 for a lost
 * result and 124 for a timeout; a command may also supply its own. Assistant text and tool lines
 * go to the output stream, while reasoning, approvals and errors go to the error stream.
 */
#include "engine/headless.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/cli.h"
#include "core/db.h"
#include "engine/approvals.h"
#include "engine/frontend_calls.h"
#include "engine/own_sessions.h"
#include "engine/run.h"
#include "tools/jobs.h"
#include "util/utf8.h"

namespace tarnwick {

namespace main {
Result<db::Session> create_startup_session(const db::Db& db, const std::string& title) {
  return db::with_db(db, [title](const db::Db& d) { return db::create_session(d, title); });
}
}  // namespace main

namespace bin_cli::headless {
namespace {

using Clock = std::chrono::steady_clock;

void write_to(std::FILE* f, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), f);
  // Flushed after each piece so that streamed text appears at once even when stdout is a pipe,
  // which is normally buffered in blocks.
  std::fflush(f);
}

bool env_is_one(const EnvReader& env, const char* name) {
  if (!env) return false;
  auto v = env(name);
  // Surrounding white space is ignored, but "true" or "yes" does not count as set.
  return v && util::utf8::trim(*v) == "1";
}

// An approval as its event arrives starts on a line of its own; the ones
// answered again after a lag follow the warning line directly.
void answer_one(CoreState& core, const ev::ApprovalNeeded& a, bool allow, const Output& output,
                bool after_lag = false) {
  output.err(fmt::format("{}[approval] {}: {} → {}\n", after_lag ? "" : "\n", a.tool, a.detail,
                         allow ? kAllowText : kDenyText));
  // The last argument is "always": passing false answers this one request and stores no lasting
  // permission.
  server::frontend::answer_approval(core, a.approval_id, allow, false);
}

bool policy_of(const Options& options) {
  return approval_policy(options.args, options.env ? options.env : process_env());
}

// The instant the time limit is reached; none for 0 or a limit too large.
Clock::time_point limit_deadline(std::uint64_t limit_secs, Clock::time_point start, std::chrono::milliseconds second) {
  // Zero means no limit, so it must not become a deadline equal to `start`.
  if (limit_secs == 0) return util::kNoDeadline;
  using LongMs = std::chrono::duration<long double, std::milli>;
  // Long double keeps a huge limit from overflowing an integer product. With `second` at 1000 ms,
  // a limit of 600 gives 600,000 ms. The comparison below comes before the conversion to clock
  // ticks, which could overflow for such a limit.
  const LongMs limit(static_cast<long double>(second.count()) * static_cast<long double>(limit_secs));
  if (limit >= LongMs(util::kNoDeadline - start)) return util::kNoDeadline;  // as good as none
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}

// Follows the session's events to their end; gives the exit status.
int wait_loop(CoreState& core, const std::string& session_id, util::BroadcastReceiver<ServerEvent>& rx,
              std::uint64_t limit_secs, Clock::time_point start, const Options& options) {
  server::OwnSessions own(core, session_id);
  bool thinking = false;
  const auto stop_jobs = [&options] {
    if (options.stop_jobs) {
      options.stop_jobs();
    } else {
      tools::jobs::stop_all_jobs();
    }
  };
  const Clock::time_point limit_deadline = headless::limit_deadline(limit_secs, start, options.second);
  // Time of the last sign of life: an event of our own sessions, or a check that found the run
  // still registered.
  Clock::time_point last_own = Clock::now();
  for (;;) {
    // Tested at the top of each round, so a steady flow of events can't postpone the timeout.
    if (limit_secs != 0 && Clock::now() >= limit_deadline) {
      server::run::abort_run(core, session_id);
      options.output.err(fmt::format(
          "\n[error] headless run timed out after {}s (raise it with --timeout N; 0 = no limit)\n", limit_secs));
      stop_jobs();
      return 124;
    }
    const Clock::time_point quiet_until = last_own + options.tick;
    // Wakes at whichever comes first, the end of the quiet period or the time limit, so a long
    // tick doesn't delay the limit.
    auto r = rx.recv(std::min(quiet_until, limit_deadline));
    if (r.is_timeout()) {
      if (Clock::now() < quiet_until) continue;  // the time limit's turn, at the top
      // Silence alone isn't an error, as a tool may work for a long time without events. While the
      // run is registered, the quiet period starts again; once it is gone and no finish event
      // arrived, waiting longer would not end, so status 3 is returned.
      if (core.runs.lookup(session_id)) {
        last_own = Clock::now();
        continue;
      }
      options.output.err(fmt::format(
          "\n[error] the run ended but its result was lost; see session {} for the transcript\n", session_id));
      return 3;
    }
    if (r.is_lagged()) {
      options.output.err(fmt::format("\n[warn] {} event(s) were dropped (output too slow)\n", r.lost));
      // The dropped events may include approval requests whose gates are still waiting. Reading
      // the pending table answers them; otherwise the run could stall until the time limit.
      const bool allow = policy_of(options);
      for (const auto& e : server::frontend::pending_approval_events(core)) {
        const auto* a = e.get<ev::ApprovalNeeded>();
        if (a && own.contains(a->session_id)) answer_one(core, *a, allow, options.output, true);
      }
      continue;
    }
    if (r.is_closed()) return 0;
    if (!r.ok() || !r.item) continue;
    const ServerEvent& event = *r.item;
    // Events of unrelated sessions are skipped before `last_own` is updated, so activity elsewhere
    // can't hide that our run has gone quiet.
    if (!own.contains(event.session_id())) continue;
    last_own = Clock::now();
    if (const auto* a = event.get<ev::ApprovalNeeded>()) {
      answer_one(core, *a, policy_of(options), options.output);
      continue;
    }
    if (const auto* f = event.get<ev::RunFinished>()) {
      if (f->session_id != session_id) continue;  // a sub-agent's run ends inside ours
      options.output.out("\n");
      if (f->ok) return 0;
      options.output.err(fmt::format("[error] {}\n", f->message.value_or("")));
      // Background jobs are stopped after a failure or a timeout; a successful run returns above
      // and leaves them alone.
      stop_jobs();
      return 1;
    }
    Printed p = render_event(event, thinking);
    // The error part goes first because it may hold the newline that closes a block of reasoning
    // before the answer starts.
    if (!p.err.empty()) options.output.err(p.err);
    if (!p.out.empty()) options.output.out(p.out);
  }
}

}  // namespace

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because the pointer from `getenv` can be invalidated by a later change to the
    // environment.
    return std::string(v);
  };
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < all.size()) {
    // Arguments are separated by NUL bytes. For "prog\0--yes\0", `i` goes from 0 to 5 to 11, the
    // size, giving two words. An empty argument stays as an empty word, and a file that can't be
    // opened gives an empty list.
    const std::size_t end = all.find('\0', i);
    const std::size_t stop = end == std::string::npos ? all.size() : end;
    words.emplace_back(all.substr(i, stop - i));
    i = stop + 1;
  }
  if (!words.empty()) words.erase(words.begin());  // the program name
  return words;
}

bool approval_policy(const std::vector<std::string>& args, const EnvReader& env) {
  // Denial is tested first and so overrides both `--yes` and the auto-approve variable. With none
  // of the three set, the answer is to deny.
  if (env_is_one(env, "TARNWICK_AUTO_DENY")) return false;
  for (const auto& a : args) {
    // Words after "--" are not options, so a prompt that contains "--yes" there doesn't grant
    // approval.
    if (a == "--") break;
    if (a == "--yes") return true;
  }
  return env_is_one(env, "TARNWICK_AUTO_APPROVE");
}

bool approval_policy() { return approval_policy(process_args(), process_env()); }

std::uint64_t time_limit_secs(const std::vector<std::string>& args, const EnvReader& env) {
  std::optional<std::string> value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--timeout") continue;
    // When `--timeout` is the last word it has no value, and the environment variable is used
    // instead.
    if (i + 1 < args.size()) value = args[i + 1];
    break;  // the first one counts
  }
  if (!value && env) value = env("TARNWICK_HEADLESS_TIMEOUT");
  if (!value) return kDefaultTimeLimitSecs;
  // Text that doesn't parse gives the default, not the next source: `--timeout abc` ignores the
  // environment variable even if that holds a valid number.
  return main::parse_timeout(*value).value_or(kDefaultTimeLimitSecs);
}

Output Output::process() {
  return {[](std::string_view t) { write_to(stdout, t); }, [](std::string_view t) { write_to(stderr, t); }};
}

Options process_options() {
  Options o;
  o.args = process_args();
  o.env = process_env();
  o.output = Output::process();
  return o;
}

// `thinking` belongs to the caller and carries over between events. Reasoning "a", then "b", then
// answer "c" gives the heading with "a", then "b", then a newline on the error side with "c" on
// the output side. Event types not handled here leave both parts empty.
Printed render_event(const ServerEvent& event, bool& thinking) {
  Printed p;
  const auto end_thinking = [&] {
    if (thinking) p.err += "\n";
    thinking = false;
  };
  if (const auto* d = event.get<ev::AssistantDelta>()) {
    end_thinking();
    p.out = d->text;
  } else if (const auto* r = event.get<ev::ReasoningDelta>()) {
    if (!thinking) p.err += "✻ thinking\n";
    thinking = true;
    p.err += r->text;
  } else if (const auto* t = event.get<ev::ToolStarted>()) {
    end_thinking();
    p.out = fmt::format("\n⏺ {}({})\n", t->tool, t->detail);
  } else if (const auto* f = event.get<ev::ToolFinished>()) {
    p.out = fmt::format("  {} {}\n", f->ok ? "✓" : "✗", f->tool);
  } else if (const auto* n = event.get<ev::Note>()) {
    end_thinking();
    p.out = fmt::format("\n[note] {}\n", n->text);
  }
  return p;
}

Result<int> run_front_end(const std::shared_ptr<CoreState>& core, const std::string& address,
                          std::uint64_t startup_ms, const std::optional<std::string>& prompt,
                          const Options& options) {
#ifdef TARNWICK_STAGE_TIMES
  const auto entered = Clock::now();
#endif
  options.output.out(fmt::format("[boot] core ready in {}ms at http://{}\n", startup_ms, address));
  // Checked before a session is obtained, so a blank prompt doesn't create an empty chat.
  if (!prompt || util::utf8::trim(*prompt).empty()) return fail("--headless requires a prompt argument");
  const db::Session session =
      TRY(options.session.valid() ? options.session.get() : main::create_startup_session(core->db, "cli"));
  options.output.out(fmt::format("[session] {}\n", session.id));
  // Must come before the command or run starts: events sent before the subscription would be
  // missed, and a missed finish event would end in status 3 instead of the real result.
  auto rx = core->events.subscribe();
  // Armed before any work starts, so slash commands are bounded too.
  const std::uint64_t limit = time_limit_secs(options.args, options.env ? options.env : process_env());
  const auto start = Clock::now();

  const SlashCommands& commands = options.commands;
  if (commands.usage_message) {
    if (auto usage = commands.usage_message(*prompt)) {
      options.output.err(*usage + "\n");
      return 2;
    }
  }
  if (commands.parses && commands.parses(*prompt)) {
    // A command is never sent to the model as a message: without a runner
    // it is refused.
    if (!commands.run) {
      options.output.err("not available yet\n");
      return 2;
    }
    // The approval policy is passed as a callback, so it is worked out when the command asks. The
    // callback refers to `options`, which must outlive the request.
    SlashRequest request{core, session.id, *prompt, options.output, [&options] { return policy_of(options); },
                         limit_deadline(limit, start, options.second), limit};
    const SlashEnd end = commands.run(request);
    if (end.kind == SlashEnd::Kind::done) return 0;
    if (end.kind == SlashEnd::Kind::exit) return end.status;
    // The command left a run to follow. The same `start` is passed on, so its time counts: with a
    // limit of 600 seconds, a command that took 100 leaves 500.
    return wait_loop(*core, session.id, rx, limit, start, options);
  }
  server::run::start_run(core, session.id, *prompt);
  const int status = wait_loop(*core, session.id, rx, limit, start, options);
#ifdef TARNWICK_STAGE_TIMES
  // Benchmark builds: where the front end's time went, beside the stages.
  std::fprintf(stderr, "[startup] core_ready=%llums front_end=%lldus\n", static_cast<unsigned long long>(startup_ms),
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - entered).count()));
#endif
  return status;
}

}  // namespace bin_cli::headless
}  // namespace tarnwick
