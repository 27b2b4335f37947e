/*
 * Turns a response body that arrives in arbitrary pieces into whole text lines. `HttpBody`
 * translates each wait on the HTTP engine into a `BodyChunk`; `SseLineReader` gathers those chunks
 * in one buffer and goes back to its source only when no complete line is left. End, time-out,
 * failure and abort travel up as separate kinds. The remaining helpers judge lines and build
 * errors that are later recognised by their text.
 */
#include "provider/stream.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "provider/provider_log.h"
#include "util/utf8.h"

namespace tarnwick::provider {

namespace {

std::atomic<std::uint64_t> g_bad_lines{0};

class HttpBody final : public BodySource {
 public:
  HttpBody(std::shared_ptr<net::HttpStream> s, std::optional<util::AbortFlag> a)
      : stream_(std::move(s)), abort_(std::move(a)) {}
  ~HttpBody() override {
    if (stream_) stream_->cancel();
  }
  BodyChunk next(std::chrono::steady_clock::time_point deadline) override {
    auto c = stream_->next_chunk(deadline, abort_ ? &*abort_ : nullptr);
    switch (c.kind) {
      case net::ChunkWait::chunk: return {BodyChunk::chunk, std::move(c.data), {}};
      case net::ChunkWait::end: return {BodyChunk::end, {}, {}};
      case net::ChunkWait::timeout: return {BodyChunk::timeout, {}, {}};
      case net::ChunkWait::aborted: return {BodyChunk::aborted, {}, {}};
      case net::ChunkWait::failed: break;
    }
    // A cancelled transfer without our abort flag set can only be a stream
    // released elsewhere; report it like an abort.
    if (c.error.kind == net::FailKind::aborted) return {BodyChunk::aborted, {}, {}};
    return {BodyChunk::failed, {}, net::describe(c.error)};
  }

 private:
  std::shared_ptr<net::HttpStream> stream_;
  std::optional<util::AbortFlag> abort_;
};

// Gets a whole line, so a character split between two chunks is joined again before invalid UTF-8
// is replaced. The trimmed view points into the local `text`, hence the copy.
std::string decode_trimmed(std::string_view bytes) {
  std::string text = util::utf8::repair(bytes);
  return std::string(util::utf8::trim(text));
}

}  // namespace

Error aborted_error() { return Error(std::string(kAbortedText)); }

// The chain must have exactly one entry, so an error that carries "aborted" beneath added context
// does not count.
bool is_aborted(const Error& e) { return e.chain().size() == 1 && e.root() == kAbortedText; }

std::unique_ptr<BodySource> http_body(std::shared_ptr<net::HttpStream> stream,
                                      std::optional<util::AbortFlag> abort) {
  return std::make_unique<HttpBody>(std::move(stream), std::move(abort));
}

SseLineReader::SseLineReader(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}

SseLine SseLineReader::read_line(std::chrono::nanoseconds wait) {
  for (;;) {
    // Search only the bytes not searched before.
    if (scan_ < buf_.size()) {
      // With "data: a\nda" buffered, the newline is at 7, so `head_` and `scan_` become 8. The
      // next call finds no newline in "da", sets `scan_` to 10 and later searches only what is
      // appended from there.
      const void* hit = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
      if (hit) {
        const std::size_t nl = static_cast<const char*>(hit) - buf_.data();
        SseLine out{SseLine::line, decode_trimmed(std::string_view(buf_).substr(head_, nl - head_)), {}};
        head_ = nl + 1;
        scan_ = head_;
        // Drop consumed bytes once they are the larger part, so memory stays
        // bounded and the copying stays linear.
        if (head_ >= 4096 && head_ * 2 >= buf_.size()) {
          buf_.erase(0, head_);
          scan_ -= head_;
          head_ = 0;
        }
        return out;
      }
      scan_ = buf_.size();
    }
    // A last line without a newline is returned with the `ended` kind, so callers must look at its
    // text too. Further calls give `ended` with empty text and leave the source alone.
    if (ended_) {
      SseLine out{SseLine::ended, decode_trimmed(std::string_view(buf_).substr(head_)), {}};
      buf_.clear();
      head_ = scan_ = 0;
      return out;
    }
    // The deadline is renewed for every chunk: a line that trickles in may take longer than `wait`
    // in total.
    const auto deadline = util::deadline_after(wait);
    auto c = source_->next(deadline);
    switch (c.kind) {
      case BodyChunk::chunk: buf_ += c.data; break;
      case BodyChunk::end: ended_ = true; break;
      case BodyChunk::timeout: return {SseLine::timed_out, {}, {}};
      case BodyChunk::failed: return {SseLine::failed, {}, std::move(c.error)};
      case BodyChunk::aborted: return {SseLine::aborted, {}, {}};
    }
  }
}

bool is_sse_field_line(std::string_view line) {
  if (line.empty() || line.front() == ':') return true;
  // Without a colon `find` gives npos and the whole line is the field name. The match is exact:
  // "data: x" passes, "x7data: x" does not.
  const std::string_view field = line.substr(0, line.find(':'));
  return field == "data" || field == "event" || field == "id" || field == "retry";
}

namespace {
constexpr std::string_view kUnreadableCallLine =
    "provider stream broken: a data line of a reply that calls a tool could not be read";
}  // namespace

Error unreadable_call_line_error() { return Error(std::string(kUnreadableCallLine)); }

bool is_unreadable_call_line(const Error& err) { return err.message() == kUnreadableCallLine; }

void log_bad_sse_line(std::string_view data, std::size_t byte_len) {
  // The atomic increment gives each caller its own number, so only 0 to 4 log even when threads
  // race.
  if (g_bad_lines.fetch_add(1) >= 5) return;
  const std::string repaired = util::utf8::repair(data);
  log_line(fmt::format("[provider] unreadable SSE data line ({} bytes): {}", byte_len,
                       util::utf8::prefix(repaired, 200)));
}

void reset_bad_sse_line_count() { g_bad_lines = 0; }

}  // namespace tarnwick::provider
