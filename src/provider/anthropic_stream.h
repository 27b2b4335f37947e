// The Anthropic stream reader: server-sent events of an Anthropic-style
// /messages answer as `StreamEvent`s.
//
// Besides translating the event types it rebuilds the reply's content blocks
// (thinking blocks with their signatures), accumulates the usage over
// "message_start" and "message_delta", maps stop reasons to the
// chat-completions words, and, when a reply holds a thinking block and calls
// tools, stores its blocks in the handle's thinking cache so the request
// builder can replay them in the next request of the tool loop. Unreadable
// lines are skipped under `UnreadableLineRule`.
//
// Thread-safety: as `ChatStream`. The cache's lock is taken once per reply,
// only while the cache is edited.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"
#include "provider/stream.h"
#include "util/json.h"

namespace tarnwick::provider::anthropic {

// The Finish word for an Anthropic stop reason; unknown reasons pass
// through unchanged.
std::string finish_reason_for(std::string_view stop_reason);

// Stores one finished reply's blocks (in index order) when it holds a block
// of type "thinking" and calls at least one tool, keyed by its sanitised
// tool-use ids joined by ",". An entry with the same key is replaced.
void remember_reply(ThinkingCache& cache, const std::vector<json>& blocks);

// `cache` may be null (nothing is stored then).
std::unique_ptr<ChatStream> event_stream(std::unique_ptr<BodySource> body, std::chrono::nanoseconds stream_idle_limit,
                                         std::shared_ptr<ThinkingCache> cache);

}  // namespace tarnwick::provider::anthropic
