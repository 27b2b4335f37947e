/*
 * Times one step and reports it to a sink as a start and an end event. start_span fills a Span and
 * sends the first event; end_span marks it ok and finishes it, and otherwise the destructor
 * finishes it with ok still false. Both ways go through finish, where live_ lets only the first
 * call send.
 */
#include "core/span.h"

#include "util/ids.h"

namespace tarnwick::spans {

nlohmann::ordered_json to_json(const TraceEvent& e) {
  nlohmann::ordered_json j;
  j["type"] = "trace";
  j["session_id"] = e.session_id;
  j["span_id"] = e.span_id;
  j["kind"] = e.kind;
  j["name"] = e.name;
  j["detail"] = e.detail;
  j["phase"] = e.phase;
  j["ok"] = e.ok;
  j["ms"] = e.ms;
  return j;
}

std::uint64_t elapsed_ms(SteadyClock::duration d) {
  if (d.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // For 1.9996 s, secs is 1 and nanos is 999,600,000, giving 1000 + 999 = 1999.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

Span::Span(Span&& o) noexcept
    : session_id_(std::move(o.session_id_)),
      span_id_(std::move(o.span_id_)),
      name_(std::move(o.name_)),
      detail_(std::move(o.detail_)),
      kind_(std::move(o.kind_)),
      sink_(std::move(o.sink_)),
      clock_(std::move(o.clock_)),
      start_(o.start_),
      ok_(o.ok_),
      live_(o.live_) {
  // The source must go dead, or its destructor would send a second end event for the same span.
  o.live_ = false;
}

Span& Span::operator=(Span&& o) noexcept {
  if (this != &o) {
    // The span held so far ends here, before its fields, sink and clock are overwritten.
    finish();
    session_id_ = std::move(o.session_id_);
    span_id_ = std::move(o.span_id_);
    name_ = std::move(o.name_);
    detail_ = std::move(o.detail_);
    kind_ = std::move(o.kind_);
    sink_ = std::move(o.sink_);
    clock_ = std::move(o.clock_);
    start_ = o.start_;
    ok_ = o.ok_;
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}

Span::~Span() { finish(); }

void Span::finish() {
  if (!live_) return;
  live_ = false;
  const auto now = clock_ ? clock_() : SteadyClock::now();
  try {
    emit_span_event(*this, "end", elapsed_ms(now - start_));
  } catch (...) {
    // A sink must not throw; a span never fails its owner.
  }
}

void emit_span_event(const Span& s, std::string_view phase, std::uint64_t ms) {
  if (!s.sink_) return;
  // The values are positional and must follow the field order of TraceEvent; two swapped strings
  // would still compile.
  s.sink_(TraceEvent{s.session_id_, s.span_id_, s.kind_, s.name_, s.detail_, std::string(phase), s.ok_, ms});
}

Span start_span(TraceSink sink, std::string_view session_id, std::string_view kind, std::string_view name,
                std::string_view detail, std::function<SteadyClock::time_point()> clock) {
  Span s;
  s.session_id_ = std::string(session_id);
  s.span_id_ = db::new_id(db::kSpanPrefix);
  s.name_ = std::string(name);
  s.detail_ = std::string(detail);
  s.kind_ = std::string(kind);
  s.sink_ = std::move(sink);
  s.clock_ = std::move(clock);
  s.start_ = s.clock_ ? s.clock_() : SteadyClock::now();
  s.ok_ = false;
  s.live_ = true;
  emit_span_event(s, "start", 0);
  return s;
}

// Taking the span by value leaves the caller's moved-from object dead, and the parameter's own
// destructor then finds live_ false.
void end_span(Span span, std::optional<std::string> new_detail) {
  span.ok_ = true;
  if (new_detail) span.detail_ = std::move(*new_detail);
  span.finish();
}

}  // namespace tarnwick::spans
