// The chat-completions stream reader: server-sent events of an
// OpenAI-compatible /chat/completions answer as `StreamEvent`s.
//
// It holds back the finish and the usage so they always come last (usage,
// then finish), accepts servers that close without "[DONE]" once the finish
// has come (waiting at most the grace period for the rest), tells
// keep-alive-only stalls from silent ones, and turns error objects sent
// inside the stream into the stream's error. Unreadable lines are skipped
// under `UnreadableLineRule`.
//
// Thread-safety: as `ChatStream`.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "provider/stream.h"

namespace tarnwick::provider {

struct ParsedSseLine {
  std::vector<StreamEvent> events;
  bool done = false;  // the line was "[DONE]"
};

// One line: none when it is not a data line or its data is unreadable (then
// logged by `log_bad_sse_line`; whether the stream may skip it is the
// reader's decision, not the line's).
std::optional<ParsedSseLine> parse_openai_sse_line(std::string_view line);

struct OpenAiStreamLimits {
  std::chrono::nanoseconds stream_idle_limit{std::chrono::seconds(120)};
  std::chrono::nanoseconds keepalive_only_limit{std::chrono::seconds(300)};
  std::chrono::nanoseconds finish_grace{std::chrono::milliseconds(1500)};
};

std::unique_ptr<ChatStream> openai_event_stream(std::unique_ptr<BodySource> body, OpenAiStreamLimits limits);

}  // namespace tarnwick::provider
