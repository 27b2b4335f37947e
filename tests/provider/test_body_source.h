// A scripted response body for the stream readers' tests: chunks delivered
// after delays measured on the real clock, honouring the reader's deadlines,
// then an end, a failure or silence.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <fmt/format.h>
#include <vector>
#include <variant>

#include "provider/stream.h"

namespace tarnwick::provider::testing {

// The delay runs from the first read that finds this chunk at the front, not from the start of the
// body.
struct ScriptedChunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

class ScriptedBody final : public BodySource {
 public:
  // What follows the last chunk. With `hang` each further read sleeps to its deadline and reports
  // a timeout; `end` and `fail` answer at once, however often they are asked.
  enum class Then { end, fail, hang };

  ScriptedBody(std::deque<ScriptedChunk> chunks, Then then = Then::end, std::string error = "connection reset")
      : chunks_(std::move(chunks)), then_(then), error_(std::move(error)) {}

  // Blocks until the front chunk is due or the deadline comes, whichever is first. A timeout
  // consumes nothing: with a 50 ms delay and a deadline after 20 ms, the first call times out and
  // a later one delivers the chunk at the original 50 ms mark.
  BodyChunk next(std::chrono::steady_clock::time_point deadline) override {
    using Clock = std::chrono::steady_clock;
    if (chunks_.empty()) {
      if (then_ == Then::end) return {BodyChunk::end, {}, {}};
      if (then_ == Then::fail) return {BodyChunk::failed, {}, error_};
      std::this_thread::sleep_until(deadline);
      return {BodyChunk::timeout, {}, {}};
    }
    auto& c = chunks_.front();
    // Set once per chunk and kept across timeouts; restarting it on each call would let a reader
    // with short deadlines wait forever.
    if (!due_) due_ = Clock::now() + c.delay;
    if (*due_ > deadline) {
      std::this_thread::sleep_until(deadline);
      return {BodyChunk::timeout, {}, {}};
    }
    std::this_thread::sleep_until(*due_);
    due_.reset();
    // `c` refers to the queue's front, so its bytes are moved out before the pop destroys it.
    BodyChunk out{BodyChunk::chunk, std::move(c.bytes), {}};
    chunks_.pop_front();
    return out;
  }

 private:
  std::deque<ScriptedChunk> chunks_;
  Then then_;
  std::string error_;
  // When the front chunk may be delivered; empty until a read has started its wait.
  std::optional<std::chrono::steady_clock::time_point> due_;
};

inline std::unique_ptr<BodySource> scripted(std::deque<ScriptedChunk> chunks, ScriptedBody::Then then = ScriptedBody::Then::end) {
  return std::make_unique<ScriptedBody>(std::move(chunks), then);
}

// One stream item as a short text, for comparing whole streams.
inline std::string show(const StreamEvent& e) {
  // The lambda has no final return, so a new event alternative needs its own branch here. Missing
  // optional fields show as "-".
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextDelta>) return "text:" + v.text;
        if constexpr (std::is_same_v<T, ReasoningDelta>) return "reasoning:" + v.text;
        if constexpr (std::is_same_v<T, ToolCallDelta>)
          return fmt::format("tool:{}:{}:{}:{}", v.index, v.id.value_or("-"), v.name.value_or("-"), v.arguments);
        if constexpr (std::is_same_v<T, Finish>) return "finish:" + v.reason.value_or("-");
        if constexpr (std::is_same_v<T, Usage>)
          return fmt::format("usage:{}/{}/{}/{}", v.input, v.cached, v.cache_write, v.output);
      },
      e);
}

// Every item of a stream, "error:<text>" for the error item, then "end".
inline std::vector<std::string> drain(ChatStream& s) {
  std::vector<std::string> out;
  // Bounds the number of items, so a stream that keeps producing them ends in "runaway" instead of
  // looping without end.
  for (int guard = 0; guard < 10000; ++guard) {
    auto item = s.next();
    if (!item) {
      out.push_back("end");
      return out;
    }
    // The outer optional tells whether there is an item, the inner result whether it is an error.
    // Reading goes on after an error, so anything that follows it shows up in the comparison.
    out.push_back(*item ? show(**item) : "error:" + item->error().one_line());
  }
  out.push_back("runaway");
  return out;
}

}  // namespace tarnwick::provider::testing
