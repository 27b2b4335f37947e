// The local API under load, over real sockets on 127.0.0.1:
//   - POST prompt → 202 latency while the model is slow (every reply is held
//     half a second before its head), so the accept path must not wait for
//     the model;
//   - 100,000 assistant deltas fanned out to 3 event-stream clients, sent in
//     batches of 2,000; each batch's latency runs from its first send until
//     every client has read the batch's closing note; CPU time of the whole
//     process is reported per delta;
//   - GET /api/sessions latency with 20 and with 200 event-stream clients
//     connected.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/http_api.h"
#include "provider/provider.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;

// Each benchmark builds its own Rig, which runs a fake model server and the API inside this
// process, and then drives that API over HTTP through CurlClient or over raw event streams through
// SseClient. In the fan-out benchmark the events are emitted straight into the shared core state,
// the API's streams carry them to the clients, and reader threads count them in atomics that the
// benchmark thread polls. Clients are declared after the Rig, so they are destroyed first and
// their sockets are closed before the servers stop.
struct Rig {
  std::filesystem::path dir;
  std::unique_ptr<fake_llm::FakeLlm> llm;
  std::shared_ptr<CoreState> core;
  server::http::Api api;

  // The order of the steps matters: the model server starts first because the provider is built
  // from its base URL, and the API starts last, on a core that already has its stores and its
  // provider.
  explicit Rig(std::chrono::milliseconds model_delay) {
    // The process id keeps two bench processes apart. Rigs within one process share this path and
    // wipe it on construction, so two must not be alive at once.
    dir = std::filesystem::temp_directory_path() / fmt::format("tarnwick-engine-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    fake_llm::Script script;
    fake_llm::Rule rule;
    rule.response.reply.text = "ok";
    rule.response.head_delay = model_delay;
    rule.times = fake_llm::Rule::forever;
    script.rules.push_back(rule);
    llm = std::make_unique<fake_llm::FakeLlm>(std::move(script));
    if (!llm->start()) std::abort();
    core = new_core_state(config::default_config());
    core->data_dir = dir / "data";
    core->workspace = dir;
    core->db = *db::open_store(core->data_dir);
    core->todos = *db::open_todo_store(core->data_dir);
    auto cfg = provider::default_provider_cfg();
    cfg.model = "fake-model";
    core->provider = std::make_shared<provider::ProviderSlot>(*provider::from_config(llm->base_url() + "/v1", cfg));
    server::http::ApiOptions opts;
    opts.env_token = "tok";
    // Port 0 lets the system pick a free port; url() and the event-stream clients take the real
    // one from api.port.
    auto started = server::http::start_api(core, 0, opts);
    if (!started) std::abort();
    api = std::move(*started);
  }
  // The API stops before the model server it calls, and the folder goes last, once both have been
  // stopped.
  ~Rig() {
    api.server->stop();
    llm->stop();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the process.
    std::filesystem::remove_all(dir, ec);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api.port, path); }
  // The bearer token has to match the env_token given to start_api in the constructor.
  std::string new_session(ct::CurlClient& c) {
    ct::FetchOptions o;
    o.method = "POST";
    o.body = R"({"title":"bench"})";
    o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
    return json::parse(c.request(url("/api/sessions"), o).body)["id"];
  }
};

// An event-stream client on a raw socket. With `watch`, a reader thread
// counts the "mark-N" notes it sees.
class SseClient {
 public:
  // Returns once the response head has been read, so events emitted after construction find the
  // stream open.
  SseClient(std::uint16_t port, bool watch) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const std::string req = fmt::format(
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer tok\r\n\r\n", port);
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    // Wait for the response head, so the stream is subscribed.
    std::string head;
    // Stream bytes that arrive in the same read as the end of the head are dropped with it, which
    // loses no mark because marks are sent after all clients are built.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The thread starts after the head is consumed, so two readers never compete for the socket.
    if (watch) reader_ = std::thread([this] { read_loop(); });
  }
  ~SseClient() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a reader blocked in recv, and the join comes before the close so that the
    // descriptor is not closed or reused under a running thread.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  std::uint64_t marks() const { return marks_.load(); }
  std::uint64_t lagged() const { return lagged_.load(); }

 private:
  void read_loop() {
    std::string tail;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      tail.append(buf, static_cast<std::size_t>(n));
      std::size_t pos = 0, hit;
      while ((hit = tail.find("mark-", pos)) != std::string::npos) {
        // The number after "mark-" is not parsed, so marks() is a count of notes and equals the
        // latest number when they are numbered from 1 without gaps.
        marks_.fetch_add(1);
        pos = hit + 5;
      }
      while ((hit = tail.find("lagged ", pos)) != std::string::npos) {
        lagged_.fetch_add(1);
        pos = hit + 7;
      }
      // Keeps at most 16 bytes, enough for a word split across two reads, and never bytes already
      // counted. With 100 bytes and the last hit ending at 95, 95 are erased and 5 stay; with the
      // last hit ending at 40, 84 are erased and 16 stay.
      tail.erase(0, tail.size() > 16 ? std::max(pos, tail.size() - 16) : pos);
    }
  }
  int fd_ = -1;
  std::thread reader_;
  std::atomic<std::uint64_t> marks_{0}, lagged_{0};
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Covers all threads of the process, so servers and stream readers are included. For example, 2
  // s and 400,000 µs of user time plus 1 s and 100,000 µs of system time give 3.5.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PromptAccepted(benchmark::State& state) {
  Rig rig(500ms);
  ct::CurlClient c;
  const std::string id = rig.new_session(c);
  ct::FetchOptions o;
  o.method = "POST";
  o.body = R"({"content":"hi"})";
  o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  const std::string u = rig.url("/api/sessions/" + id + "/prompt");
  for (auto _ : state) {
    auto r = c.request(u, o);
    if (r.status != 202) state.SkipWithError("prompt not accepted");
  }
  // Let the last run end before the rig goes.
  rig.core->runs.abort(id);
  rig.core->runs.wait_gone(id, std::chrono::steady_clock::now() + 10s);
}
// Real time is used because the benchmark thread mostly waits on its socket, and its own CPU time
// would leave that wait out.
BENCHMARK(BM_PromptAccepted)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

void BM_DeltaFanout(benchmark::State& state) {
  constexpr int kTotal = 100'000, kBatch = 2'000, kClients = 3;
  Rig rig(0ms);
  std::vector<std::unique_ptr<SseClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<SseClient>(rig.api.port, true));
  const std::string delta(40, 'x');
  // Runs on across iterations because the clients' counts are never reset; starting again at 0
  // would let the wait below pass at once. Three iterations of 50 batches end at 150.
  std::uint64_t batches = 0;
  double worst_ms = 0, sum_ms = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    for (int sent = 0; sent < kTotal; sent += kBatch) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) server::emit_assistant_delta(*rig.core, "ses_bench", delta);
      ++batches;
      server::emit_note(*rig.core, "ses_bench", fmt::format("mark-{}", batches));
      // Waiting for the clients one after another still ends when the slowest has caught up,
      // whatever their order.
      for (auto& cl : clients)
        while (cl->marks() < batches) std::this_thread::sleep_for(50us);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      sum_ms += ms;
      worst_ms = std::max(worst_ms, ms);
    }
    cpu += cpu_seconds() - cpu0;
  }
  std::uint64_t lagged = 0;
  for (auto& cl : clients) lagged += cl->lagged();
  state.counters["batch_ms_mean"] = sum_ms / static_cast<double>(batches);
  state.counters["batch_ms_max"] = worst_ms;
  // Each delta counts once, not once per client: 0.6 s of CPU over 3 iterations is 600,000 µs for
  // 300,000 deltas, or 2 µs each.
  state.counters["cpu_us_per_delta"] =
      cpu * 1e6 / (static_cast<double>(state.iterations()) * kTotal);
  state.counters["lag_notices"] = static_cast<double>(lagged);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_DeltaFanout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SessionsWithStreams(benchmark::State& state) {
  Rig rig(0ms);
  {
    ct::CurlClient maker;
    for (int i = 0; i < 20; ++i) (void)rig.new_session(maker);
  }
  std::vector<std::unique_ptr<SseClient>> clients;
  // Without watch no reader threads are started, so 200 streams do not add 200 threads to the
  // process being measured.
  for (int i = 0; i < state.range(0); ++i) clients.push_back(std::make_unique<SseClient>(rig.api.port, false));
  ct::FetchOptions o;
  o.headers = {"Authorization: Bearer tok"};
  const std::string u = rig.url("/api/sessions");
  // Second argument 1: one kept-alive connection for every request; 0: a
  // new connection per request.
  auto kept = std::make_unique<ct::CurlClient>();
  for (auto _ : state) {
    std::unique_ptr<ct::CurlClient> fresh;
    // Built inside the timed loop, so setting up and tearing down the client counts towards the
    // latency.
    if (state.range(1) == 0) fresh = std::make_unique<ct::CurlClient>();
    auto r = (fresh ? *fresh : *kept).request(u, o);
    if (r.status != 200) state.SkipWithError("list failed");
  }
}
// The product gives four rows, pairing 20 and 200 streams with both connection modes.
BENCHMARK(BM_SessionsWithStreams)
    ->ArgsProduct({{20, 200}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(300);

}  // namespace
}  // namespace tarnwick


BENCHMARK_MAIN();
