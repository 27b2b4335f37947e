// A scripted response body for the stream readers' tests: chunks delivered
// after delays measured on the real clock, honouring the reader's deadlines,
// then an end, a failure or silence.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "provider/stream.h"

namespace tarnwick::provider::testing {

struct ScriptedChunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

class ScriptedBody final : public BodySource {
 public:
  enum class Then { end, fail, hang };

  ScriptedBody(std::deque<ScriptedChunk> chunks, Then then = Then::end, std::string error = "connection reset")
      : chunks_(std::move(chunks)), then_(then), error_(std::move(error)) {}

  BodyChunk next(std::chrono::steady_clock::time_point deadline) override {
    using Clock = std::chrono::steady_clock;
    if (chunks_.empty()) {
      if (then_ == Then::end) return {BodyChunk::end, {}, {}};
      if (then_ == Then::fail) return {BodyChunk::failed, {}, error_};
      std::this_thread::sleep_until(deadline);
      return {BodyChunk::timeout, {}, {}};
    }
    auto& c = chunks_.front();
    if (!due_) due_ = Clock::now() + c.delay;
    if (*due_ > deadline) {
      std::this_thread::sleep_until(deadline);
      return {BodyChunk::timeout, {}, {}};
    }
    std::this_thread::sleep_until(*due_);
    due_.reset();
    BodyChunk out{BodyChunk::chunk, std::move(c.bytes), {}};
    chunks_.pop_front();
    return out;
  }

 private:
  std::deque<ScriptedChunk> chunks_;
  Then then_;
  std::string error_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

inline std::unique_ptr<BodySource> scripted(std::deque<ScriptedChunk> chunks, ScriptedBody::Then then = ScriptedBody::Then::end) {
  return std::make_unique<ScriptedBody>(std::move(chunks), then);
}

}  // namespace tarnwick::provider::testing
