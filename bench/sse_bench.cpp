// Parsing speed of the chat-completions stream reader: whole replies of
// 10 MB and 40 MB arriving in random chunks of 1 B to 16 KB, and one long
// line (1 MB, 5 MB) arriving in 100-byte chunks. The time per byte must stay
// flat between the sizes (the reader searches each byte for a line feed
// once). Bodies come from memory, so only the reader is measured.
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "provider/openai_stream.h"

namespace {

using namespace tarnwick::provider;

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(const std::vector<std::string>* chunks) : chunks_(chunks) {}
  BodyChunk next(std::chrono::steady_clock::time_point) override {
    if (i_ >= chunks_->size()) return {BodyChunk::end, {}, {}};
    return {BodyChunk::chunk, (*chunks_)[i_++], {}};
  }

 private:
  const std::vector<std::string>* chunks_;
  std::size_t i_ = 0;
};

std::string reply_body(std::size_t bytes) {
  std::mt19937 rng(42);
  std::string body;
  body.reserve(bytes + 256);
  std::uniform_int_distribution<int> len(1, 60);
  while (body.size() < bytes) {
    body += R"(data: {"choices":[{"delta":{"content":")";
    body.append(static_cast<std::size_t>(len(rng)), 'w');
    body += "\"}}]}\n\n";
  }
  body += R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

std::string long_line_body(std::size_t bytes) {
  std::string body = R"(data: {"choices":[{"delta":{"content":")";
  body.append(bytes, 'x');
  body += "\"}}]}\n\n";
  body += R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
  return body;
}

std::vector<std::string> random_chunks(const std::string& body) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 16 * 1024);
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t n = std::min(size(rng), body.size() - pos);
    out.push_back(body.substr(pos, n));
    pos += n;
  }
  return out;
}

std::vector<std::string> fixed_chunks(const std::string& body, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < body.size(); pos += n) out.push_back(body.substr(pos, n));
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& chunks, std::size_t bytes) {
  for (auto _ : state) {
    auto stream = openai_event_stream(std::make_unique<MemoryBody>(&chunks), OpenAiStreamLimits{});
    std::size_t events = 0;
    while (auto item = stream->next()) {
      if (!*item) state.SkipWithError("stream error");
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_SseRandomChunks(benchmark::State& state) {
  const std::string body = reply_body(static_cast<std::size_t>(state.range(0)) << 20);
  const auto chunks = random_chunks(body);
  run(state, chunks, body.size());
}
BENCHMARK(BM_SseRandomChunks)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

void BM_SseOneLongLine(benchmark::State& state) {
  const std::string body = long_line_body(static_cast<std::size_t>(state.range(0)) << 20);
  const auto chunks = fixed_chunks(body, 100);
  run(state, chunks, body.size());
}
BENCHMARK(BM_SseOneLongLine)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
