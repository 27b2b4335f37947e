/*
 * Checks the path of an event from its value to the text a client receives, and the per-session
 * state in the core around it. Events are rendered as JSON, sent through the core's bus and
 * written as stream frames by a loop that the collecting writer stops. The run tests follow the
 * registry, where the newest run of a session decides who may publish an outcome. The rest covers
 * approvals, permission marks, what forgetting a session clears, and the request guard. Apart from
 * the pure functions, tests build their own core, so no state passes between them.
 */
#include "engine/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core_state.h"
#include "engine/frontend_calls.h"
#include "engine/http_api.h"
#include "engine/run.h"

namespace tarnwick {
namespace {

TEST(Events, JsonFormsKeepTypeFirstAndDeclaredOrder) {
  struct Case {
    ServerEvent e;
    const char* want;
  };
  // Texts are compared exactly, so key order counts. Missing optionals appear as null and empty
  // lists as [], which means that a key is present whatever its value. Line breaks and quotes
  // inside a text are escaped.
  const Case cases[] = {
      {ev::Note{"s1", "hi"}, R"({"type":"note","session_id":"s1","text":"hi"})"},
      {ev::RunFinished{"s1", true, std::nullopt}, R"({"type":"run_finished","session_id":"s1","ok":true,"message":null})"},
      {ev::Question{"s", "q?", {}, {}}, R"({"type":"question","session_id":"s","question":"q?","options":[],"items":[]})"},
      {ev::SessionList{{{"a", "t", std::nullopt, 5}}},
       R"({"type":"session_list","sessions":[{"id":"a","title":"t","parent_id":null,"updated_at":5}]})"},
      {ev::Heartbeat{true, 12, "ok"}, R"({"type":"heartbeat","ok":true,"latency_ms":12,"detail":"ok"})"},
      {ev::Usage{"s", {1, 2, 3, 4}, {5, 6, 7, 8, 9}},
       R"({"type":"usage","session_id":"s","last":{"input":1,"cached":2,"cache_write":3,"output":4},"session":{"requests":5,"input":6,"cached":7,"cache_write":8,"output":9}})"},
      {ev::EditPreview{"s", "p", {"-a", "+b"}, "a", "b", 3},
       R"({"type":"edit_preview","session_id":"s","path":"p","diff":["-a","+b"],"old":"a","new":"b","line":3})"},
      {ev::Trace{"s", "sp", "model", "m", "", "end", true, 40},
       R"({"type":"trace","session_id":"s","span_id":"sp","kind":"model","name":"m","detail":"","phase":"end","ok":true,"ms":40})"},
      {ev::AssistantDelta{"s", "line\n\"q\""}, R"({"type":"assistant_delta","session_id":"s","text":"line\n\"q\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.e), c.want);
}

TEST(Events, EveryVariantStartsWithItsType) {
  for (std::size_t i = 0; i < std::variant_size_v<ServerEventValue>; ++i) {
    // emplace needs its index at compile time, but i is known only at run time. The fold below
    // therefore goes through all indices and acts on the one equal to i, so a newly added event
    // type is covered without a change here.
    ServerEvent e;
    // Default-construct the i-th alternative.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (e.value.emplace<I>(), 0) : 0), ...);
    }(std::make_index_sequence<std::variant_size_v<ServerEventValue>>());
    const std::string text = event_text(e);
    // rfind with position 0 can match only at the start, which makes it a prefix test. The doubled
    // brace is fmt's escape for one literal brace.
    EXPECT_EQ(text.rfind(fmt::format("{{\"type\":\"{}\"", e.type()), 0), 0u) << text;
  }
}

// Stands in for a client connection. It keeps what is written and raises the stop flag once enough
// frames are there, which is how the otherwise endless stream loop comes to return.
struct CollectingWriter : net::SseWriter {
  std::vector<std::string> frames;
  // Counts frames including the current one, so the default of 0 stops after the first write.
  std::size_t stop_after = 0;
  util::AbortFlag stop;
  bool write(std::string_view bytes) override {
    frames.emplace_back(bytes);
    if (frames.size() >= stop_after) stop.abort();
    // Reports success even when the flag has just been raised, so the loop ends through stopping()
    // and not as a failed write.
    return true;
  }
  const util::AbortFlag& stopping() const override { return stop; }
};

TEST(EventStream, LaggedReportThenPendingApprovalsThenOldestHeld) {
  auto core = new_core_state(Config{});
  auto rx = core->events.subscribe();
  {
    auto [tx, orx] = util::oneshot<ApprovalDecision>();
    std::lock_guard lk(core->approvals_mu);
    // The approval is put only into the core's list and not sent on the bus, so its frame below
    // can come from nowhere else.
    core->pending_approvals.emplace_back(
        "apr_1", PendingApproval{ev::ApprovalNeeded{"s", "apr_1", "bash", "ls", ""}, std::move(tx)});
  }
  // Nothing reads meanwhile, so the receiver overflows. It holds 4096 events: of the notes 0 to
  // 4999 the first 904 are lost, and 904 is the oldest one left.
  for (int i = 0; i < 5000; ++i) server::emit_note(*core, "s", std::to_string(i));
  CollectingWriter w;
  w.stop_after = 3;
  server::http::events_stream(rx, *core, w);
  // At least three, since the stream may write further frames before it looks at the flag again.
  ASSERT_GE(w.frames.size(), 3u);
  EXPECT_EQ(w.frames[0], "event: lagged\ndata: 904\n\n");
  EXPECT_EQ(w.frames[1].rfind("data: {\"type\":\"approval_needed\"", 0), 0u);
  EXPECT_EQ(w.frames[2], "data: {\"type\":\"note\",\"session_id\":\"s\",\"text\":\"904\"}\n\n");
}

TEST(EventStream, KeepAliveWhenIdle) {
  auto core = new_core_state(Config{});
  // Shortened before the stream starts so that the idle interval passes quickly; no event is sent
  // in this test.
  core->timings.keep_alive = std::chrono::milliseconds(20);
  auto rx = core->events.subscribe();
  CollectingWriter w;
  w.stop_after = 2;
  server::http::events_stream(rx, *core, w);
  ASSERT_EQ(w.frames.size(), 2u);
  // A line that starts with a colon is a comment in server-sent events. It keeps the connection
  // busy, and clients ignore it.
  EXPECT_EQ(w.frames[0], ":\n\n");
  EXPECT_EQ(w.frames[1], ":\n\n");
}

TEST(EventBus, NoEventsFromBeforeSubscribingAndSendWithoutReadersIsFine) {
  auto core = new_core_state(Config{});
  server::emit_note(*core, "s", "early");  // nobody listens: dropped, no error
  auto rx = core->events.subscribe();
  server::emit_note(*core, "s", "late");
  auto r = rx.try_recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.item->get<ev::Note>()->text, "late");
}

TEST(Runs, MarkerGuard) {
  using server::run::guard_prompt_markers;
  // U+2060 is an invisible word joiner. Put in front, it keeps the text from opening with a marker
  // while the rest, leading blanks included, stays unchanged.
  EXPECT_EQ(guard_prompt_markers("  [app] x"), "\u2060  [app] x");
  EXPECT_EQ(guard_prompt_markers("TURBO-CONTINUE: go"), "\u2060TURBO-CONTINUE: go");
  // Only a marker at the start matters, and letter case counts, so this text and the next come
  // back as they are.
  EXPECT_EQ(guard_prompt_markers("say [app]"), "say [app]");
  EXPECT_EQ(guard_prompt_markers("[APP] x"), "[APP] x");
}

TEST(Runs, RegistryIdentityAndRelease) {
  auto core = new_core_state(Config{});
  auto f1 = server::run::register_run(*core, "s");
  // A second registration for the same session replaces the entry and aborts the run that held it.
  auto f2 = server::run::register_run(*core, "s");
  EXPECT_TRUE(f1.aborted());
  EXPECT_FALSE(f2.aborted());
  // Superseded means that the session has an entry and it belongs to another run.
  EXPECT_TRUE(server::run::is_superseded(*core, "s", f1));
  EXPECT_FALSE(server::run::is_superseded(*core, "s", f2));
  server::run::unregister_run(*core, "s", f1);  // an older run never removes the newer entry
  EXPECT_TRUE(core->runs.lookup("s").has_value());
  server::run::unregister_run(*core, "s", f2);
  EXPECT_FALSE(core->runs.lookup("s").has_value());
  EXPECT_FALSE(server::run::is_superseded(*core, "s", f1));  // no entry is not superseded
  EXPECT_FALSE(server::run::abort_run(*core, "s"));
}

TEST(Runs, PublishNothingWhenSupersededAndStoppedOnAbort) {
  auto core = new_core_state(Config{});
  auto rx = core->events.subscribe();
  auto f1 = server::run::register_run(*core, "s");
  auto f2 = server::run::register_run(*core, "s");
  server::run::publish_run_outcome(*core, "s", f1, RunOutcome::failure("Stopped."));
  // A timeout from try_recv means that nothing was waiting: the superseded run sent no event.
  EXPECT_TRUE(rx.try_recv().is_timeout());
  server::run::publish_run_outcome(*core, "s", f2, RunOutcome::failure("Stopped."));
  auto r = rx.try_recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(event_text(*r.item), R"({"type":"run_finished","session_id":"s","ok":false,"message":"Stopped."})");
  // The newer run is released before the older one gets to publish: the
  // session has no entry now, and the older run still says nothing.
  server::run::unregister_run(*core, "s", f2);
  ASSERT_FALSE(core->runs.lookup("s"));
  // is_superseded answers false for a session without an entry, so that answer alone cannot be
  // what keeps the older run silent here.
  server::run::publish_run_outcome(*core, "s", f1, RunOutcome::failure("late"));
  EXPECT_TRUE(rx.try_recv().is_timeout());
}

TEST(CoreStateTest, TurboReleasesPendingApprovalsAndForgetClearsMaps) {
  auto core = new_core_state(Config{});
  // Keeps the receiving ends alive beyond the loop, so the answers can be read after the mode has
  // changed.
  std::vector<util::OneShotReceiver<ApprovalDecision>> waiting;
  for (const char* id : {"apr_a", "apr_b"}) {
    auto [tx, orx] = util::oneshot<ApprovalDecision>();
    waiting.push_back(std::move(orx));
    std::lock_guard lk(core->approvals_mu);
    core->pending_approvals.emplace_back(id, PendingApproval{ev::ApprovalNeeded{"s", id, "bash", "", ""}, std::move(tx)});
  }
  EXPECT_TRUE(server::frontend::set_permission_mode(*core, PermissionMode::manual).empty());
  // Switching to turbo answers the waiting approvals and returns their ids in the order they were
  // added; the switch to manual before it released none.
  auto ids = server::frontend::set_permission_mode(*core, PermissionMode::turbo);
  EXPECT_EQ(ids, (std::vector<std::string>{"apr_a", "apr_b"}));
  for (auto& w : waiting) {
    auto d = w.try_recv();
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d.item->allowed);
    EXPECT_EQ(d.item->reason, "turbo");
  }
  EXPECT_TRUE(server::frontend::pending_approval_events(*core).empty());

  server::set_session_mode(*core, "s", false);
  core->stats.set("s", SessionStats{1, 2, 3, 4, 5, 6});
  server::cache_parent_links(*core, {{"s", std::string("p")}});
  server::frontend::forget_session(*core, "s");
  // Without a stored entry a session is in build mode and has zero stats, so these defaults show
  // that the values set above are gone.
  EXPECT_TRUE(server::session_is_build_mode(*core, "s"));
  EXPECT_EQ(server::session_stats(*core, "s"), SessionStats{});
  EXPECT_FALSE(core->parents.contains("s"));
}

// A deleted session leaves nothing in any table that outlives a run; the
// gate of a round still running stays, since that round removes it itself.
TEST(CoreStateTest, ForgetEmptiesEveryPerSessionTableButARunningRoundsGate) {
  auto core = new_core_state(Config{});
  // Puts a default value into each table of the tuple, so a table added to per_session_tables is
  // tested without a change here.
  std::apply([](auto&... table) { (table.set("s", {}), ...); }, core->per_session_tables());
  // The gate table must stay out of that tuple: the check below wants its entry kept, while the
  // tuple's tables must be empty.
  core->tool_gates.set("s", std::make_shared<const ToolGate>());
  server::frontend::forget_session(*core, "s");
  std::apply([](const auto&... table) { EXPECT_FALSE((table.contains("s") || ...)); }, core->per_session_tables());
  EXPECT_TRUE(core->tool_gates.contains("s"));
}

// Holds on one chat nest: the mark stays until the last one is given back,
// and a deleted chat drops its mark whatever its count.
TEST(CoreStateTest, TurboMarksCountHolds) {
  auto core = new_core_state(Config{});
  EXPECT_EQ(server::turbo_sessions(*core), std::nullopt);
  server::add_turbo_mark(*core, "b");
  server::add_turbo_mark(*core, "a");
  server::add_turbo_mark(*core, "a");
  // Listed once per session and sorted by name, although b was marked first and a twice. With no
  // marks the result is an empty optional, not an empty list.
  EXPECT_EQ(server::turbo_sessions(*core), (std::vector<std::string>{"a", "b"}));
  server::release_turbo_mark(*core, "a");
  EXPECT_EQ(core->turbo.get("a"), 1u);
  EXPECT_EQ(server::permission_mode_for_session(*core, "a"), PermissionMode::turbo);
  server::release_turbo_mark(*core, "a");
  EXPECT_FALSE(core->turbo.contains("a"));
  server::release_turbo_mark(*core, "a");  // nothing left to give back
  EXPECT_FALSE(core->turbo.contains("a"));
  EXPECT_EQ(server::permission_mode_for_session(*core, "a"), PermissionMode::default_mode);
  // Brings b to two holds, so forgetting the session has to remove the mark itself and not just
  // give one hold back.
  server::add_turbo_mark(*core, "b");
  server::frontend::forget_session(*core, "b");
  EXPECT_EQ(server::turbo_sessions(*core), std::nullopt);
}

TEST(CoreStateTest, TurboInheritedThroughCachedAncestors) {
  auto core = new_core_state(Config{});
  server::add_turbo_mark(*core, "root");
  std::vector<std::pair<std::string, std::optional<std::string>>> rows{{"root", std::nullopt}};
  // Builds a chain in which g1 hangs under root and g16 is 16 links away from it.
  for (int i = 1; i <= 16; ++i) rows.emplace_back(fmt::format("g{}", i), i == 1 ? "root" : fmt::format("g{}", i - 1));
  server::cache_parent_links(*core, rows);
  EXPECT_EQ(server::permission_mode_for_session(*core, "g2"), PermissionMode::turbo);
  // The search upwards is bounded: g2 finds the mark two links up, while g16 is too far away and
  // falls back to the default mode.
  EXPECT_EQ(server::permission_mode_for_session(*core, "g16"), PermissionMode::default_mode);
  // The core's own mode applies to any session, even one with no mark and no known parent.
  core->permission_mode = 2;
  EXPECT_EQ(server::permission_mode_for_session(*core, "other"), PermissionMode::turbo);
}

TEST(Guard, Table) {
  server::http::GuardState gs{"tok123", 4321};
  struct Case {
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> auth;
    int want;  // 0: pass
  };
  // The host is checked first, so a wrong one gives 403 even on paths that need no token. Then
  // /api/health and /brain pass, by exact path, and anything else needs the token or gets 401.
  // Host names ignore letter case and the port is compared as a number, so "+4321" passes. The
  // word Bearer must match exactly, but blanks around the token are dropped.
  const Case cases[] = {
      {"127.0.0.1:4321", "/api/sessions", "Bearer tok123", 0},
      {"LOCALHOST:4321", "/api/sessions", "Bearer tok123", 0},
      {"localhost:+4321", "/api/sessions", "Bearer  tok123 ", 0},
      {"localhost", "/api/sessions", "Bearer tok123", 403},
      {"localhost:4321x", "/api/health", std::nullopt, 403},
      {"localhost:4322", "/api/health", std::nullopt, 403},
      {"evil.example:4321", "/brain", std::nullopt, 403},
      {std::nullopt, "/api/health", std::nullopt, 403},
      {"127.0.0.1:4321", "/api/health", std::nullopt, 0},
      {"127.0.0.1:4321", "/brain", std::nullopt, 0},
      {"127.0.0.1:4321", "/api/health/", std::nullopt, 401},
      {"127.0.0.1:4321", "/api/sessions", "bearer tok123", 401},
      // Wrong tokens, whichever byte differs: every byte counts.
      {"127.0.0.1:4321", "/api/sessions", "Bearer tok124", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer xok123", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer toK123", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer TOK123", 401},
      // Lengths that differ: the token's prefixes, the token with more after it.
      {"127.0.0.1:4321", "/api/sessions", "Bearer tok12", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer t", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer ", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer tok1234", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer tok123tok123", 401},
      {"127.0.0.1:4321", "/api/sessions", "Bearer xtok123", 401},
      {"127.0.0.1:4321", "/nowhere", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    auto r = server::http::guard(gs, c.host, c.path, c.auth);
    // guard returns a response only when it refuses, so an empty result is counted as 0, meaning
    // passed.
    EXPECT_EQ(r ? r->status : 0, c.want) << c.host.value_or("(none)") << " " << c.path << " "
                                         << c.auth.value_or("(no authorization)");
  }
  // A host without a port stands for port 80, so plain "localhost" passes here and was refused for
  // port 4321 above.
  server::http::GuardState port80{"t", 80};
  EXPECT_FALSE(server::http::guard(port80, std::string("localhost"), "/api/health", std::nullopt));
}

TEST(Modes, Parsing) {
  using namespace server::http;
  // The result is an optional bool: true is build, false is plan, and empty is an unknown word.
  // Letter case is ignored but blanks are not, unlike in the permission mode below, where " Auto "
  // is accepted as turbo.
  EXPECT_EQ(parse_session_mode("BUILD"), true);
  EXPECT_EQ(parse_session_mode("plan"), false);
  EXPECT_EQ(parse_session_mode(" plan"), std::nullopt);
  EXPECT_EQ(parse_permission_mode(" Auto "), PermissionMode::turbo);
  EXPECT_EQ(parse_permission_mode("manual"), PermissionMode::manual);
  EXPECT_EQ(parse_permission_mode("yolo"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
