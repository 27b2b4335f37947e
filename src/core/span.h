// Trace spans: one timed step of a run (a model call, a compaction, a
// review) that sends a `trace` event when it opens and exactly one when it
// ends, whichever way it ends. A span released without `end_span` (its owner
// returned early, failed or was aborted) sends its "end" with ok false.
//
// Events go to a `TraceSink`, a function the span keeps its own copy of;
// the engine makes it a sender on the event bus. Sending must be
// thread-safe and must not throw; a sink with nobody listening simply drops.
//
// A span belongs to one task; it is movable, not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::spans {

// The fields of a `trace` event.
struct TraceEvent {
  std::string session_id;
  std::string span_id;
  std::string kind;
  std::string name;
  std::string detail;
  std::string phase;  // "start" or "end"
  bool ok = false;
  std::uint64_t ms = 0;
  bool operator==(const TraceEvent&) const = default;
};

// {"type":"trace","session_id",...,"ms"} in this field order.
nlohmann::ordered_json to_json(const TraceEvent& e);

using TraceSink = std::function<void(const TraceEvent&)>;
using SteadyClock = std::chrono::steady_clock;

class Span {
 public:
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Sends the "end" event with ok false unless the span was ended.
  ~Span();

  const std::string& id() const { return span_id_; }
  const std::string& detail() const { return detail_; }

 private:
  friend Span start_span(TraceSink, std::string_view, std::string_view, std::string_view, std::string_view,
                         std::function<SteadyClock::time_point()>);
  friend void end_span(Span span, std::optional<std::string> new_detail);
  friend void emit_span_event(const Span& span, std::string_view phase, std::uint64_t ms);
  Span() = default;
  void finish();

  std::string session_id_;
  std::string span_id_;
  std::string name_;
  std::string detail_;
  std::string kind_;
  TraceSink sink_;
  std::function<SteadyClock::time_point()> clock_;
  SteadyClock::time_point start_{};
  bool ok_ = false;
  bool live_ = false;  // false once the end event left (or after a move)
};

// Opens a span and sends {phase "start", ok false, ms 0}. `clock` is for
// tests; empty means the steady clock.
Span start_span(TraceSink sink, std::string_view session_id, std::string_view kind, std::string_view name,
                std::string_view detail, std::function<SteadyClock::time_point()> clock = {});

// Marks the span ok, replaces the detail when one is given and sends "end".
void end_span(Span span, std::optional<std::string> new_detail = std::nullopt);

// Builds and sends one event from the span's fields.
void emit_span_event(const Span& span, std::string_view phase, std::uint64_t ms);

// Whole milliseconds of a duration (sub-millisecond parts dropped).
std::uint64_t elapsed_ms(SteadyClock::duration d);

}  // namespace tarnwick::spans
