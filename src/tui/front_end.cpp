/*
 * Runs the interactive terminal session on the calling thread, from creating the session to
 * restoring the console. Console input, forwarded core events and panic messages from other
 * threads arrive on one event queue; the loop applies them to a single `TuiState`, which it alone
 * changes, and draws a frame when something is marked dirty. Key handling yields requests, which
 * travel on a second queue to the run loop task. The panic handler shares the event sender and the
 * screen thread's id through process-wide state, so both must be set before the console opens and
 * the sender cleared on the way out.
 */
#include "tui/front_end.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/crash_log.h"
#include "engine/headless.h"
#include "engine/run.h"
#include "platform/terminal.h"
#include "tui/draw.h"
#include "tui/keymap.h"
#include "tui/run_loop.h"
#include "util/blocking_pool.h"
#include "util/task.h"

namespace tarnwick::tui {

namespace term = platform::terminal;
using state::Clock;
using state::LineKind;
using state::TuiState;

namespace {

// The panic handler is process-wide, so the screen it reports to is too: at
// most one terminal is open per process (the console's restore state is
// process-wide for the same reason).
struct PanicScreen {
  std::mutex mu;
  util::MpscSender<TuiEvent> sender;  // guarded by mu
  std::thread::id screen_thread;      // guarded by mu
  std::once_flag wrapped;
};
PanicScreen& panic_screen() {
  static PanicScreen* screen = new PanicScreen();  // never destroyed: panics may come during exit
  return *screen;
}

// Blocks in `read_events` without a deadline and passes on each batch of input. The end of input
// or a read error is sent as the final item, together with events already read, and then the pump
// stops. It also stops when a send fails.
void console_input_pump(std::shared_ptr<term::Terminal> terminal, util::MpscSender<TuiEvent> out) {
  for (;;) {
    ConsoleInput input;
    auto more = terminal->read_events(std::nullopt, input.events);
    if (!more) {
      input.error = std::move(more.error());
    } else if (!*more) {
      input.ended = true;
    }
    const bool last = input.ended || input.error.has_value();
    // An empty read is dropped, but an empty final item must still go out: it is what tells the
    // loop to stop.
    if (input.events.empty() && !last) continue;
    if (!out.send(TuiEvent(std::move(input))) || last) return;
  }
}

}  // namespace

state::TuiState initial_state(const std::string& session_id, std::uint64_t startup_ms, const std::string& api_address) {
  TuiState s;
  s.session = session_id;
  state::push_line(s, LineKind::Note,
                   "tarnwick — type a prompt and press Enter. Type `/` for the command palette, F1 or /help for the full "
                   "reference.");
  state::push_line(s, LineKind::Note, fmt::format("[boot] {}ms · core at http://{} · session {}", startup_ms, api_address, session_id));
  return s;
}

// Agents can still be working when `busy` is false, so both are checked. When this is false the
// loop sleeps until an event comes.
bool needs_tick(const TuiState& s) {
  if (s.busy) return true;
  for (const auto& card : s.agents)
    if (card.status == state::WorkStatus::Working) return true;
  return false;
}

// Puts a handler in front of the current one, once per process; wrapping again would chain the
// handler to itself. It looks up the sender at panic time, so later calls to `set_panic_screen`
// take effect without rewrapping.
void wrap_panic_handler() {
  PanicScreen& ps = panic_screen();
  std::call_once(ps.wrapped, [&ps] {
    auto previous = util::panic_handler();
    util::set_panic_handler([previous, &ps](std::string_view message) {
      util::MpscSender<TuiEvent> sender;
      bool screen_thread = false;
      {
        // The lock covers only the copying, so neither the previous handler nor the send runs
        // while it is held.
        std::lock_guard lk(ps.mu);
        sender = ps.sender;
        screen_thread = ps.screen_thread == std::this_thread::get_id();
      }
      // A panic on the screen thread stops the drawing, so the console is restored before the
      // previous handler reports the message.
      if (!term::console_active() || screen_thread) {
        term::restore_console();
        previous(message);
        return;
      }
      // Another task: it ends alone, the screen stays raw and working.
      main::append_crash_log(message);
      (void)sender.send(TuiEvent(TuiLine{LineKind::Error, std::string(message)}));
    });
  });
}

// Must be called on the thread that draws, because the caller's id is recorded as the screen
// thread. An empty sender detaches the screen.
void set_panic_screen(util::MpscSender<TuiEvent> sender) {
  PanicScreen& ps = panic_screen();
  std::lock_guard lk(ps.mu);
  ps.sender = std::move(sender);
  ps.screen_thread = std::this_thread::get_id();
}

Result<void> run_front_end(const std::shared_ptr<CoreState>& core, const std::string& api_address, std::uint64_t startup_ms,
                           const std::optional<std::string>& prompt) {
  // Start, before the console is touched.
  auto session = main::create_startup_session(core->db, "tui");
  if (!session) return tl::unexpected(std::move(session.error()));
  TuiState view = initial_state(session->id, startup_ms, api_address);
  // Subscribed before the status is read and before a run can start, so the run's first events are
  // not published ahead of the subscription.
  auto bus = core->events.subscribe();
  {
    // The status is copied under its lock and applied after release, as a heartbeat event, so the
    // first frame has it without waiting for the next heartbeat.
    std::optional<ProviderStatus> status;
    {
      std::lock_guard lk(core->provider_status_mu);
      status = core->provider_status;
    }
    if (status) state::apply_event(view, ServerEvent(ev::Heartbeat{status->online, status->round_trip_ms, status->text}));
  }
  if (prompt) {
    state::push_line(view, LineKind::User, *prompt);
    view.busy = true;
    server::run::start_run(core, session->id, *prompt);
  }
  auto [event_tx, event_rx] = util::mpsc<TuiEvent>();
  auto [request_tx, request_rx] = util::mpsc<TuiRequest>();
  {
    // The shared pointer keeps the closure copyable although the receiver is moved out of it; the
    // task body can therefore run only once.
    auto held_bus = std::make_shared<util::BroadcastReceiver<ServerEvent>>(std::move(bus));
    util::spawn_task("tui forward", [held_bus, tx = event_tx, core] { forward_lines(std::move(*held_bus), tx, core); });
    auto held_rx = std::make_shared<util::MpscReceiver<TuiRequest>>(std::move(request_rx));
    util::spawn_task("tui run loop", [held_rx, core, id = session->id] { tui_run::run_loop_task(core, id, std::move(*held_rx)); });
  }

  // The console.
  wrap_panic_handler();
  set_panic_screen(event_tx);
  auto opened = term::Terminal::open(0, 1);
  if (!opened) {
    term::restore_console();
    set_panic_screen({});
    return tl::unexpected(std::move(opened.error()));
  }
  // Shared with the input task, which may still be blocked in a read when this function returns;
  // the terminal lives until both let go.
  std::shared_ptr<term::Terminal> terminal(std::move(*opened));
  util::spawn_task("tui input", [terminal, tx = event_tx] { console_input_pump(terminal, tx); });
  event_tx = {};  // the forwarder, the run loop's jobs and the input thread hold theirs

  Result<void> result;
  draw::Frame frame;
  bool dirty = true;
  auto next_tick = Clock::now();
  for (;;) {
    if (dirty) {
      auto size = terminal->size();
      if (!size) {
        result = tl::unexpected(std::move(size.error()));
        break;
      }
      frame.cells.resize(size->first, size->second);
      frame.cursor.reset();
      draw::draw_frame(frame, view, Clock::now());
      // The cursor is hidden while a run is busy, whatever the frame asks for.
      auto drawn = terminal->draw(frame.cells, view.busy ? std::nullopt : frame.cursor);
      if (!drawn) {
        result = tl::unexpected(std::move(drawn.error()));
        break;
      }
      dirty = false;
    }
    if (view.quit) break;

    const bool ticking = needs_tick(view);
    auto now = Clock::now();
    // With a period of 100 ms and a deadline at 500, waking at 830 gives one tick and a next
    // deadline of 930.
    if (ticking && now >= next_tick) {
      ++view.tick;
      dirty = true;
      // Missed ticks are skipped, not made up.
      next_tick = now + kTickPeriod;
      continue;
    }
    auto got = event_rx.recv(ticking ? next_tick : util::kNoDeadline);
    if (got.is_timeout()) continue;
    if (got.is_closed()) break;  // nothing can send any more: the input thread has gone too
    bool stop = false;
    auto handle = [&](TuiEvent item) {
      if (auto* input = std::get_if<ConsoleInput>(&item)) {
        for (const auto& e : input->events) {
          auto outcome = keys::handle_input(view, e, Clock::now());
          if (outcome.redraw) dirty = true;
          for (auto& r : outcome.requests) (void)request_tx.send(std::move(r));
          // Input left in the batch after a quit is discarded.
          if (view.quit) break;
        }
        if (input->error) {
          result = tl::unexpected(std::move(*input->error));
          stop = true;
        } else if (input->ended) {
          stop = true;
        }
        return;
      }
      apply_tui_event(view, std::move(item), Clock::now());
      dirty = true;
    };
    // While idle the deadline is pulled up to now, so if the coming event starts work, its first
    // tick is due on the next pass.
    if (!needs_tick(view)) next_tick = Clock::now();
    handle(std::move(*got.item));
    // Everything already queued is applied before one frame.
    while (!stop && !view.quit) {
      auto more = event_rx.try_recv();
      if (!more.ok()) break;
      handle(std::move(*more.item));
    }
    if (stop) break;
    std::vector<TuiRequest> queued;
    // Runs after the whole batch is applied, so it decides on the state that batch left behind.
    keys::send_queued(view, queued);
    for (auto& r : queued) (void)request_tx.send(std::move(r));
    if (!queued.empty()) dirty = true;
  }

  request_tx = {};
  set_panic_screen({});
  term::restore_console();
  return result;
}

Result<void> front_end_slot(const server::FrontEndContext& context) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        context.command_line->started);
  // A negative duration is clamped to 0 because the cast to unsigned would turn -5 into
  // 18446744073709551611.
  return run_front_end(context.core, context.api_address, std::uint64_t(std::max<std::int64_t>(ms.count(), 0)),
                       context.command_line->prompt);
}

}  // namespace tarnwick::tui
