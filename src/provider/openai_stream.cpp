/*
 * Turns the lines of a chat-completions event stream into a queue of reply events that the caller
 * pulls one at a time. Each pull reads lines until an event is queued or the stream is over; a
 * line is checked for an embedded error, parsed into events, tested against the unreadable-line
 * rule and only then sorted into the queue or the held-back slots. Finish and usage stay in those
 * slots until "[DONE]", the end of the body or the grace timeout releases them. An error ends the
 * stream for good.
 */
#include "provider/openai_stream.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "provider/provider.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::provider {

namespace {

using Clock = std::chrono::steady_clock;

// Thrown by the readers below and caught in `parse_line`, so one member of the wrong type rejects
// its whole line without an error check at every level.
struct Unreadable {};

// Strict readers: a member present with another type makes the line
// unreadable; `optional_text` also accepts null as absent.
std::optional<std::string> optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

// Null is not taken as absent here, unlike in `optional_text`: "choices": null makes the line
// unreadable.
const json* required_array_or_absent(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (!it->is_array()) throw Unreadable{};
  return &*it;
}

std::optional<Usage> read_usage(const json& usage) {
  if (usage.is_null()) return std::nullopt;
  const std::uint64_t input = util::json::uint_opt(usage, "prompt_tokens").value_or(0);
  const std::uint64_t output = util::json::uint_opt(usage, "completion_tokens").value_or(0);
  // A usage object with both counts at zero is treated as none, so it cannot replace real figures
  // that the stream sent earlier.
  if (input == 0 && output == 0) return std::nullopt;
  Usage u;
  u.input = input;
  u.output = output;
  const json* details = nullptr;
  if (usage.is_object()) {
    auto it = usage.find("prompt_tokens_details");
    if (it != usage.end() && it->is_object()) details = &*it;
  }
  if (details) {
    u.cached = util::json::uint_opt(*details, "cached_tokens").value_or(0);
    u.cache_write = util::json::uint_opt(*details, "cache_write_tokens").value_or(0);
  }
  // The larger of the two cache figures wins: 100 cached tokens in the details and 300 in this
  // member give 300.
  if (auto hit = util::json::uint_opt(usage, "prompt_cache_hit_tokens"); hit && *hit > u.cached) u.cached = *hit;
  return u;
}

// Collects events in a local list and throws on the first bad member, so a chunk yields either all
// its events or none. Within a choice the order is reasoning, text, tool-call pieces, finish.
std::vector<StreamEvent> parse_chunk(const json& chunk) {
  if (!chunk.is_object()) throw Unreadable{};
  std::vector<StreamEvent> out;
  if (const json* choices = required_array_or_absent(chunk, "choices")) {
    for (const auto& choice : *choices) {
      if (!choice.is_object()) throw Unreadable{};
      // Every member of the choice is checked before any event is made.
      std::optional<std::string> content, reasoning_content, reasoning, finish;
      // One fragment of a tool call. The index is required because it ties fragments together; id
      // and name may be missing, as in fragments that only carry more argument text.
      struct Piece {
        std::string arguments;
        std::optional<std::string> id, name;
        std::uint64_t index;
      };
      std::vector<Piece> pieces;
      if (auto d = choice.find("delta"); d != choice.end()) {
        if (!d->is_object()) throw Unreadable{};
        content = optional_text(*d, "content");
        reasoning_content = optional_text(*d, "reasoning_content");
        reasoning = optional_text(*d, "reasoning");
        if (const json* calls = required_array_or_absent(*d, "tool_calls")) {
          for (const auto& call : *calls) {
            if (!call.is_object()) throw Unreadable{};
            auto idx = call.find("index");
            if (idx == call.end()) throw Unreadable{};
            std::uint64_t index = 0;
            // Both integer forms of the JSON library are accepted; a negative, fractional or
            // non-numeric index makes the line unreadable.
            if (idx->is_number_unsigned()) {
              index = idx->get<std::uint64_t>();
            } else if (idx->is_number_integer() && idx->get<std::int64_t>() >= 0) {
              index = static_cast<std::uint64_t>(idx->get<std::int64_t>());
            } else {
              throw Unreadable{};
            }
            Piece p{{}, optional_text(call, "id"), std::nullopt, index};
            if (auto fn = call.find("function"); fn != call.end() && !fn->is_null()) {
              if (!fn->is_object()) throw Unreadable{};
              p.name = optional_text(*fn, "name");
              p.arguments = optional_text(*fn, "arguments").value_or("");
            }
            pieces.push_back(std::move(p));
          }
        }
      }
      finish = optional_text(choice, "finish_reason");

      // Only one of the two reasoning members is used, so a server that sends the same text in
      // both does not have it delivered twice. `reasoning_content` takes precedence whenever it is
      // a string, even an empty one.
      const std::optional<std::string>& chosen = reasoning_content ? reasoning_content : reasoning;
      if (chosen && !chosen->empty()) out.emplace_back(ReasoningDelta{*chosen});
      if (content && !content->empty()) out.emplace_back(TextDelta{*content});
      for (auto& p : pieces)
        out.emplace_back(ToolCallDelta{std::move(p.arguments), std::move(p.id), std::move(p.name), p.index});
      if (finish && !finish->empty()) out.emplace_back(Finish{*finish});
    }
  }
  if (auto u = chunk.find("usage"); u != chunk.end()) {
    if (auto usage = read_usage(*u)) {
      // Usage goes in front of the first finish, or at the end without one: text, finish becomes
      // text, usage, finish. This keeps the order right for callers that parse single lines and
      // have no held-back slots.
      auto it = out.begin();
      while (it != out.end() && !std::holds_alternative<Finish>(*it)) ++it;
      out.insert(it, *usage);
    }
  }
  return out;
}

// One line as the reader sees it: a field line that is not a data line, a
// line it cannot read (a data line whose data is unreadable, already logged,
// or a line that is no field line at all), or the line's events.
struct LineParse {
  enum Kind { not_data, unreadable, parsed } kind = not_data;
  ParsedSseLine line;
};

LineParse parse_line(std::string_view line) {
  if (line.rfind("data:", 0) != 0) return {is_sse_field_line(line) ? LineParse::not_data : LineParse::unreadable, {}};
  std::string_view rest = util::utf8::trim(line.substr(5));
  // A data line without content counts as readable with no events, so it neither gets logged nor
  // touches the unreadable-line rule.
  if (rest.empty()) return {LineParse::parsed, {}};
  if (rest == "[DONE]") return {LineParse::parsed, {{}, true}};
  auto j = util::json::parse(rest);
  if (j) {
    try {
      return {LineParse::parsed, {parse_chunk(*j), false}};
    } catch (const Unreadable&) {
    } catch (const std::exception&) {
    }
  }
  log_bad_sse_line(rest, rest.size());
  return {LineParse::unreadable, {}};
}

bool has_call_piece(const std::vector<StreamEvent>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const StreamEvent& e) { return std::holds_alternative<ToolCallDelta>(e); });
}

// The detail of an error object sent inside the stream.
std::string error_detail(const json& error) {
  std::optional<std::string> text;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) text = m->get<std::string>();
  }
  // Without a message string the whole error value is dumped, so a bare string or an unusual
  // object still shows up in the failure text.
  const std::string message = text ? *text : util::json::dump(error);
  std::optional<std::string> label;
  if (error.is_object()) {
    for (const char* key : {"code", "type"}) {
      auto it = error.find(key);
      if (it != error.end() && it->is_string()) {
        label = it->get<std::string>();
        break;
      }
    }
  }
  // The label is added only when it brings something new: code "rate_limit" with message "slow
  // down" gives "rate_limit: slow down", while a message already containing "rate_limit" stays as
  // it is. A numeric code is passed over in favour of a string "type".
  std::string detail = (label && message.find(*label) == std::string::npos)
                           ? fmt::format("{}: {}", *label, message)
                           : message;
  return std::string(util::utf8::prefix(detail, 400));
}

// Keeps three kinds of state: `queue_` holds events ready to hand out, the pending slots hold
// finish and usage until the end, and `finished_` stops further reads. `finished_` may be set
// while events are still queued, so the queue is drained before the end is reported.
class OpenAiStream final : public ChatStream {
 public:
  OpenAiStream(std::unique_ptr<BodySource> body, OpenAiStreamLimits limits)
      : reader_(std::move(body)), limits_(limits), last_data_(Clock::now()) {}

  StreamItem next() override {
    while (queue_.empty() && !finished_) {
      // Steps run only while the queue is empty, so every event from earlier lines is delivered
      // before an error. After the error, the next call may still yield a saved usage, and then
      // the end.
      if (auto err = step()) {
        fail_now();
        return Result<StreamEvent>(tl::unexpected(std::move(*err)));
      }
    }
    if (!queue_.empty()) {
      StreamEvent e = std::move(queue_.front());
      queue_.pop_front();
      return Result<StreamEvent>(std::move(e));
    }
    return std::nullopt;
  }

 private:
  // Reads and handles one line; an error ends the stream.
  std::optional<Error> step() {
    // Once a finish is held, the reply is complete and only usage or "[DONE]" can still matter,
    // hence the shorter wait. The chosen wait applies to each line read.
    const auto wait = pending_finish_ ? limits_.finish_grace : limits_.stream_idle_limit;
    SseLine l = reader_.read_line(wait);
    switch (l.kind) {
      case SseLine::line: return on_line(l.text);
      case SseLine::timed_out:
        // Silence after the finish is a normal end, not a stall.
        if (pending_finish_) {
          flush();
          finished_ = true;
          return std::nullopt;
        }
        return Error(fmt::format("provider stream stalled: no data for {}s",
                                 whole_secs(limits_.stream_idle_limit)));
      case SseLine::failed: return Error(fmt::format("stream error: {}", l.error));
      case SseLine::aborted: return aborted_error();
      case SseLine::ended: return on_end(l.text);
    }
    return std::nullopt;
  }

  std::optional<Error> on_line(const std::string& text) {
    // Blank lines and comments do not refresh `last_data_`. With the default limits, a comment
    // every 15 s never trips the 120 s idle limit, but the first one arriving more than 300 s
    // after the last real line ends the stream here.
    if (text.empty() || text.front() == ':') {
      if (Clock::now() - last_data_ > limits_.keepalive_only_limit)
        return Error(fmt::format("provider stream stalled: only keep-alive messages for {}s, no reply data",
                                 whole_secs(limits_.keepalive_only_limit)));
      return std::nullopt;
    }
    last_data_ = Clock::now();
    if (text.rfind("data:", 0) == 0) {
      std::string_view rest = util::utf8::trim(std::string_view(text).substr(5));
      // The text search is a cheap filter that spares ordinary chunks a second parse. A reply that
      // merely mentions "error" costs one extra parse and then passes, as does an "error" member
      // that is null.
      if (!rest.empty() && rest.front() == '{' && rest.find("\"error\"") != std::string_view::npos) {
        if (auto j = util::json::parse(rest); j && j->is_object()) {
          auto e = j->find("error");
          if (e != j->end() && !e->is_null()) return Error(fmt::format("provider error: {}", error_detail(*e)));
        }
      }
    }
    LineParse parsed = parse_line(text);
    // The check must precede `take`, or tool-call pieces from a rejected line would already be
    // queued.
    if (auto broken = check_rule(parsed)) return broken;
    if (parsed.kind != LineParse::parsed) return std::nullopt;
    take(parsed.line.events);
    if (parsed.line.done) {
      flush();
      finished_ = true;
    }
    return std::nullopt;
  }

  // Handles the text left over when the body closes. With a finish already held, only usage is
  // still picked out of it; otherwise this last text must itself bring a finish or "[DONE]", or
  // the reply counts as cut off.
  std::optional<Error> on_end(const std::string& rest) {
    LineParse parsed = parse_line(rest);
    if (pending_finish_) {
      if (parsed.kind == LineParse::parsed)
        for (auto& e : parsed.line.events)
          if (std::holds_alternative<Usage>(e)) pending_usage_ = std::get<Usage>(e);
      flush();
      finished_ = true;
      return std::nullopt;
    }
    if (parsed.kind == LineParse::parsed) {
      bool has_finish = false;
      for (const auto& e : parsed.line.events) has_finish = has_finish || std::holds_alternative<Finish>(e);
      if (parsed.line.done || has_finish) {
        if (auto broken = check_rule(parsed)) return broken;
        take(parsed.line.events);
        flush();
        finished_ = true;
        return std::nullopt;
      }
    }
    return Error("provider stream ended early: the connection closed before the reply was finished");
  }

  // Applies the unreadable-line rule to one line before the finish: the
  // reply's error when the line breaks it.
  std::optional<Error> check_rule(const LineParse& parsed) {
    if (pending_finish_) return std::nullopt;
    // `rule_` is asked only about unreadable lines and lines carrying a tool-call piece; other
    // lines pass without consulting it.
    if (parsed.kind == LineParse::unreadable && !rule_.may_skip()) return unreadable_call_line_error();
    if (parsed.kind == LineParse::parsed && has_call_piece(parsed.line.events) && !rule_.may_start_call())
      return unreadable_call_line_error();
    return std::nullopt;
  }

  // The first finish wins, the latest usage wins, and text, reasoning or tool-call pieces after
  // the finish are dropped.
  void take(std::vector<StreamEvent>& events) {
    for (auto& e : events) {
      if (std::holds_alternative<Finish>(e)) {
        if (!pending_finish_) pending_finish_ = std::move(e);
      } else if (std::holds_alternative<Usage>(e)) {
        pending_usage_ = std::move(e);
      } else if (!pending_finish_) {
        queue_.push_back(std::move(e));
      }
    }
  }

  void flush() {
    if (pending_usage_) queue_.push_back(std::move(*pending_usage_));
    if (pending_finish_) queue_.push_back(std::move(*pending_finish_));
    // A moved-from optional still holds a value, so without the resets a later flush would queue
    // empty leftovers.
    pending_usage_.reset();
    pending_finish_.reset();
  }

  // Usage survives a failure so the tokens spent can still be counted; the finish is dropped so
  // that a failed reply cannot look completed.
  void fail_now() {
    if (pending_usage_) queue_.push_back(std::move(*pending_usage_));
    pending_usage_.reset();
    pending_finish_.reset();
    finished_ = true;
  }

  SseLineReader reader_;
  OpenAiStreamLimits limits_;
  // Starts at construction, so a stream that sends nothing but keep-alives from the beginning runs
  // into the limit too.
  Clock::time_point last_data_;
  std::deque<StreamEvent> queue_;
  std::optional<StreamEvent> pending_finish_;
  std::optional<StreamEvent> pending_usage_;
  UnreadableLineRule rule_;
  bool finished_ = false;
};

}  // namespace

std::optional<ParsedSseLine> parse_openai_sse_line(std::string_view line) {
  LineParse parsed = parse_line(line);
  if (parsed.kind != LineParse::parsed) return std::nullopt;
  return std::move(parsed.line);
}

std::unique_ptr<ChatStream> openai_event_stream(std::unique_ptr<BodySource> body, OpenAiStreamLimits limits) {
  return std::make_unique<OpenAiStream>(std::move(body), limits);
}

}  // namespace tarnwick::provider
