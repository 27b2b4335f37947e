// Trace spans: one start and exactly one end event, whichever way a span ends.
#include <gtest/gtest.h>

#include "core/span.h"

namespace tarnwick::spans {
namespace {

// The sink captures this, so the recorder must outlive each span that uses it. The tests declare
// it first, and it is therefore destroyed last.
struct Recorder {
  std::vector<TraceEvent> events;
  TraceSink sink() {
    return [this](const TraceEvent& e) { events.push_back(e); };
  }
};

// A clock the test moves by hand.
struct FakeClock {
  SteadyClock::time_point now{};
  std::function<SteadyClock::time_point()> fn() {
    // The member is read at each call, so moving now after the span has started counts as elapsed
    // time.
    return [this] { return now; };
  }
};

TEST(Span, EndingSendsOkWithTheElapsedTime) {
  Recorder r;
  FakeClock clock;
  {
    Span s = start_span(r.sink(), "ses_1", "model", "gpt", "3 messages, 2 tools offered", clock.fn());
    clock.now += std::chrono::milliseconds(1500);
    // The moved-from span is destroyed at the closing brace, before the events are counted, so a
    // second end event from it would show.
    end_span(std::move(s));
  }
  ASSERT_EQ(r.events.size(), 2u);
  const auto& a = r.events[0];
  const auto& b = r.events[1];
  EXPECT_EQ(a.phase, "start");
  // A start event carries ok=false and ms=0, since nothing is known yet.
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.ms, 0u);
  EXPECT_EQ(b.phase, "end");
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.ms, 1500u);
  EXPECT_EQ(b.detail, "3 messages, 2 tools offered");
  EXPECT_EQ(a.span_id, b.span_id);
  EXPECT_EQ(a.span_id.rfind("span_", 0), 0u);
  // "span_" is 5 characters, followed by 16 more.
  EXPECT_EQ(a.span_id.size(), 21u);
}

TEST(Span, ANewDetailChangesOnlyTheEndEvent) {
  Recorder r;
  end_span(start_span(r.sink(), "s", "review", "decide", "asking"), "answered");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].detail, "asking");
  EXPECT_EQ(r.events[1].detail, "answered");
}

TEST(Span, ADroppedSpanStillEndsOnceNotOk) {
  Recorder r;
  FakeClock clock;
  {
    Span s = start_span(r.sink(), "s", "memory", "compact chat", "", clock.fn());
    Span moved = std::move(s);  // the moved-from span must not send anything
    clock.now += std::chrono::microseconds(900);
  }
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].phase, "end");
  EXPECT_FALSE(r.events[1].ok);
  EXPECT_EQ(r.events[1].ms, 0u);  // 0.9 ms counts as 0
}

TEST(Span, TwoSpansGetDifferentIdsAndAThrowingSinkIsContained) {
  Recorder r;
  auto a = start_span(r.sink(), "s", "review", "x", "");
  auto b = start_span(r.sink(), "s", "review", "x", "");
  EXPECT_NE(a.id(), b.id());
  int calls = 0;
  {
    // The span is dropped at the brace, so the sink throws while a destructor runs. An exception
    // leaving a destructor normally terminates the program, so it has to be caught inside. The two
    // calls show that the end event was still attempted.
    auto c = start_span([&](const TraceEvent& e) {
      ++calls;
      if (e.phase == "end") throw std::runtime_error("sink failed");
    }, "s", "k", "n", "");
  }
  EXPECT_EQ(calls, 2);
}

TEST(Span, TheEventHasTheTraceFieldsInOrder) {
  const TraceEvent e{"ses", "span_1", "model", "m", "d", "end", true, 12};
  EXPECT_EQ(to_json(e).dump(),
            R"({"type":"trace","session_id":"ses","span_id":"span_1","kind":"model","name":"m","detail":"d",)"
            R"("phase":"end","ok":true,"ms":12})");
  // 2.999999 ms gives 2: the fraction is cut, not rounded.
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds(2'999'999)), 2u);
}

}  // namespace
}  // namespace tarnwick::spans
