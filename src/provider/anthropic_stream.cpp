/*
 * Reads server-sent events line by line and hands them out through a queue. next() drains the
 * queue and calls step() only when it is empty; step() reads one line, on_line() parses its JSON,
 * and handle() updates the block, tool-input and usage state and may queue events. finish() closes
 * the reply once: it offers the blocks to the cache, then queues usage and Finish. Reading
 * continues after that until message_stop or the end of the stream, which is why a finished reply,
 * a seen message_stop and a finished stream have separate flags.
 */
#include "provider/anthropic_stream.h"

#include <deque>
#include <map>

#include <fmt/format.h>

#include "provider/anthropic.h"
#include "util/utf8.h"

namespace tarnwick::provider::anthropic {

namespace {

using util::json::member;
using util::json::str_opt;
using util::json::uint_opt;

// Appends `piece` to the text member `key` of `block` in place.
void append_text(json& block, const char* key, const std::string& piece) {
  if (!block.is_object()) return;  // a server that sent a non-object block: leave it
  // Indexing creates a missing member as null; null or any other non-string value is then replaced
  // by an empty string, so the append has a string to work on.
  json& slot = block[key];
  if (!slot.is_string()) slot = std::string();
  slot.get_ref<std::string&>() += piece;
}

class AnthropicStream final : public ChatStream {
 public:
  AnthropicStream(std::unique_ptr<BodySource> body, std::chrono::nanoseconds idle,
                  std::shared_ptr<ThinkingCache> cache)
      : reader_(std::move(body)), idle_(idle), cache_(std::move(cache)) {}

  // Loops because many lines queue nothing. An error is returned once: finished_ is set with it,
  // and the next call gives nullopt.
  StreamItem next() override {
    while (queue_.empty() && !finished_) {
      if (auto err = step()) {
        finished_ = true;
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
  std::optional<Error> step() {
    // Checked before reading, so a server that keeps the connection open after message_stop cannot
    // hold the caller until the idle limit.
    if (message_stopped_) {
      finished_ = true;
      return std::nullopt;
    }
    SseLine l = reader_.read_line(idle_);
    switch (l.kind) {
      case SseLine::line: return on_line(l.text);
      case SseLine::timed_out:
        return Error(fmt::format("provider stream stalled: no data for {}s", whole_secs(idle_)));
      case SseLine::failed: return Error(fmt::format("stream error: {}", l.error));
      case SseLine::aborted: return aborted_error();
      case SseLine::ended:
        // Once the reply has finished, a close is a normal end even if message_stop never came.
        // Before that the reply is incomplete and the close is an error.
        if (finished_reply_) {
          finished_ = true;
          return std::nullopt;
        }
        return Error("provider closed the stream before the reply was complete");
    }
    return std::nullopt;
  }

  std::optional<Error> on_line(const std::string& text) {
    if (text.rfind("data:", 0) != 0) {
      // "event:" lines, comments and blank lines say nothing the data lines
      // do not; a line that is no field line at all may hide one.
      if (!is_sse_field_line(text) && !finished_reply_ && !rule_.may_skip()) return unreadable_call_line_error();
      return std::nullopt;
    }
    // Drops the five characters of "data:" and the optional space after them.
    const std::string_view rest = util::utf8::trim(std::string_view(text).substr(5));
    auto parsed = util::json::parse(rest);
    if (!parsed) {
      log_bad_sse_line(rest, rest.size());
      // The lost line may have held part of a tool call, so the rule decides whether to go on.
      // After a skip, push_call_piece turns a later call in the same reply into an error.
      if (!finished_reply_ && !rule_.may_skip()) return unreadable_call_line_error();
      return std::nullopt;
    }
    try {
      return handle(*parsed);
    } catch (const std::exception& e) {
      // Nothing above should throw on odd shapes; if a library call does,
      // the reply cannot be trusted any more.
      return Error(fmt::format("provider stream error: unreadable event: {}", e.what()));
    }
  }

  // An event type without a branch, such as "ping", changes nothing. A missing index counts as 0.
  std::optional<Error> handle(const json& obj) {
    const std::string type = str_opt(obj, "type").value_or("");
    const std::uint64_t index = uint_opt(obj, "index").value_or(0);
    if (type == "content_block_start") {
      const json* b = member(obj, "content_block");
      json block = b ? *b : json();
      const std::string btype = str_opt(block, "type").value_or("");
      if (btype == "text") {
        if (auto t = str_opt(block, "text"); t && !t->empty()) queue_.emplace_back(TextDelta{*t});
      } else if (btype == "tool_use") {
        // The entry marks a tool call as open. If it is still empty at content_block_stop, no
        // input arrived.
        tool_json_[index] = std::string();
        // The opening piece carries id and name without arguments; the later ones carry arguments
        // only and are tied to it by the index.
        if (auto broken = push_call_piece({"", str_opt(block, "id"), str_opt(block, "name"), index}))
          return broken;
      }
      // Stored whole whatever its type, so members this reader does not interpret are replayed as
      // well. It comes last because the move empties the local copy read above.
      blocks_[index] = std::move(block);
    } else if (type == "content_block_delta") {
      static const json kNull;
      const json* d = member(obj, "delta");
      const json& delta = d ? *d : kNull;
      json& block = blocks_[index];
      // A delta whose start event never came, or came without a block, gets an empty object to
      // collect into.
      if (block.is_null()) block = json::object();
      const std::string dtype = str_opt(delta, "type").value_or("");
      if (dtype == "text_delta") {
        const std::string piece = str_opt(delta, "text").value_or("");
        append_text(block, "text", piece);
        if (!piece.empty()) queue_.emplace_back(TextDelta{piece});
      } else if (dtype == "thinking_delta") {
        const std::string piece = str_opt(delta, "thinking").value_or("");
        append_text(block, "thinking", piece);
        if (!piece.empty()) queue_.emplace_back(ReasoningDelta{piece});
      } else if (dtype == "signature_delta") {
        if (block.is_object()) {
          const json* sig = member(delta, "signature");
          block["signature"] = sig ? *sig : json();
        }
      } else if (dtype == "input_json_delta") {
        const std::string piece = str_opt(delta, "partial_json").value_or("");
        if (!piece.empty()) {
          // A fragment such as {"pa is not JSON by itself, so the input is collected here and
          // parsed at the stop event, while each fragment is passed on at once.
          tool_json_[index] += piece;
          if (auto broken = push_call_piece({piece, std::nullopt, std::nullopt, index})) return broken;
        }
      }
    } else if (type == "content_block_stop") {
      auto it = tool_json_.find(index);
      if (it != tool_json_.end()) {
        // Taken out before the erase, which invalidates the iterator.
        const std::string input = std::move(it->second);
        tool_json_.erase(it);
        // A call without arguments would leave the consumer with empty text, so "{}" is sent as
        // its only argument piece.
        if (input.empty()) {
          if (auto broken = push_call_piece({"{}", std::nullopt, std::nullopt, index})) return broken;
        }
        auto b = blocks_.find(index);
        if (b != blocks_.end() && (b->second.is_object() || b->second.is_null())) {
          auto parsed = util::json::parse(input);
          // Overwrites the input that came with the start event; collected text that is empty or
          // does not parse becomes {}.
          b->second["input"] = parsed ? std::move(*parsed) : json::object();
        }
      }
    } else if (type == "message_start") {
      if (const json* m = member(obj, "message")) {
        if (const json* u = member(*m, "usage")) update_usage(*u);
      }
    } else if (type == "message_delta") {
      // Usage is read before the stop reason because finish() queues the totals as they stand, and
      // counts that arrive later are not queued again.
      if (const json* u = member(obj, "usage")) update_usage(*u);
      const json* d = member(obj, "delta");
      if (d) {
        if (auto reason = str_opt(*d, "stop_reason"); reason && !finished_reply_) finish(finish_reason_for(*reason));
      }
    } else if (type == "message_stop") {
      message_stopped_ = true;
      // Covers a reply that gave no stop reason; Finish then carries none.
      if (!finished_reply_) finish(std::nullopt);
    } else if (type == "error") {
      const json* e = member(obj, "error");
      static const json kNull;
      const json& err = e ? *e : kNull;
      return Error(fmt::format("provider stream error: {}: {}", str_opt(err, "type").value_or("error"),
                               str_opt(err, "message").value_or("(no message)")));
    }
    return std::nullopt;
  }

  // Queues a tool-call piece, unless the reply skipped an unreadable line
  // before its finish (then the reply's error).
  std::optional<Error> push_call_piece(ToolCallDelta piece) {
    if (!finished_reply_ && !rule_.may_start_call()) return unreadable_call_line_error();
    queue_.emplace_back(std::move(piece));
    return std::nullopt;
  }

  // Counts replace earlier ones and are not summed across events. Input includes both cache
  // figures: 10 plain, 200 read and 30 written give input 240, cached 200 and cache_write 30. An
  // event without input_tokens leaves the input total as it was.
  void update_usage(const json& u) {
    if (auto in = uint_opt(u, "input_tokens")) {
      usage_.input = *in + uint_opt(u, "cache_read_input_tokens").value_or(0) +
                     uint_opt(u, "cache_creation_input_tokens").value_or(0);
    }
    if (auto v = uint_opt(u, "cache_read_input_tokens")) usage_.cached = *v;
    if (auto v = uint_opt(u, "cache_creation_input_tokens")) usage_.cache_write = *v;
    if (auto v = uint_opt(u, "output_tokens")) usage_.output = *v;
  }

  // Both callers test finished_reply_ first, so this runs once per reply. The map yields the
  // blocks in index order, which fixes the order of ids in the cache key.
  void finish(std::optional<std::string> reason) {
    finished_reply_ = true;
    if (cache_) {
      std::vector<json> blocks;
      blocks.reserve(blocks_.size());
      for (const auto& [i, b] : blocks_) blocks.push_back(b);
      remember_reply(*cache_, blocks);
    }
    // All-zero usage counts as not reported and is left out; otherwise it precedes Finish.
    if (usage_.input || usage_.cached || usage_.cache_write || usage_.output) queue_.emplace_back(usage_);
    queue_.emplace_back(Finish{std::move(reason)});
  }

  SseLineReader reader_;
  std::chrono::nanoseconds idle_;
  std::shared_ptr<ThinkingCache> cache_;
  std::deque<StreamEvent> queue_;
  Usage usage_{};
  std::map<std::uint64_t, std::string> tool_json_;  // open tool-use blocks' input so far
  std::map<std::uint64_t, json> blocks_;            // the reply's blocks, by index
  UnreadableLineRule rule_;
  bool finished_reply_ = false;
  bool message_stopped_ = false;
  bool finished_ = false;
};

}  // namespace

std::string finish_reason_for(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return "stop";
  if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "refusal") return "content_filter";
  return std::string(stop_reason);
}

void remember_reply(ThinkingCache& cache, const std::vector<json>& blocks) {
  std::string key;
  bool has_thinking = false;
  bool has_tool = false;
  for (const auto& b : blocks) {
    const std::string type = str_opt(b, "type").value_or("");
    // Only the exact type qualifies a reply; "redacted_thinking" alone does not, though it is
    // stored along with the other blocks.
    if (type == "thinking") has_thinking = true;
    if (type != "tool_use") continue;
    // Ids "a" and "b" give "a,b". A sanitised id cannot contain a comma, so the joined key is
    // unambiguous.
    if (has_tool) key += ',';
    has_tool = true;
    key += tool_use_id(str_opt(b, "id").value_or(""));
  }
  // Without calls there is no key to find the entry by; without thinking, convert_messages can
  // rebuild the turn from the message itself.
  if (!has_tool || !has_thinking) return;
  cache.store(ThinkingEntry{std::move(key), blocks});
}

std::unique_ptr<ChatStream> event_stream(std::unique_ptr<BodySource> body, std::chrono::nanoseconds stream_idle_limit,
                                         std::shared_ptr<ThinkingCache> cache) {
  return std::make_unique<AnthropicStream>(std::move(body), stream_idle_limit, std::move(cache));
}

}  // namespace tarnwick::provider::anthropic
