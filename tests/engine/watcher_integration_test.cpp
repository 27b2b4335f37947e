// The provider liveness watcher against the fake model server: heartbeats,
// the stored status, the context window it learns, and its waits.
#include "engine/watcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/core_log.h"
#include "provider/provider.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // The address is zeroed, so bind gets port 0 and the system picks a free port. getsockname then
  // reads the chosen number back before the socket closes. As listen is not called, connecting to
  // that port should be refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it goes into a URL.
  return ntohs(a.sin_port);
}

// Each test gets its own core with default settings and a provider slot aimed at the given base
// URL. The model name must equal the one the fake server lists, or the context window could not be
// matched to it.
std::shared_ptr<CoreState> core_for(const std::string& base_url) {
  auto core = new_core_state(config::default_config());
  auto cfg = provider::default_provider_cfg();
  cfg.model = "fake-model";
  auto p = provider::from_config(base_url, cfg);
  EXPECT_TRUE(p) << p.error().one_line();
  core->provider = std::make_shared<provider::ProviderSlot>(std::move(*p));
  return core;
}

// Skips other events until a heartbeat arrives. The 20 seconds apply to each receive and start
// again after a skipped event. On a timeout the test is marked as failed and an empty heartbeat is
// returned, so the caller still runs on.
ev::Heartbeat next_heartbeat(util::BroadcastReceiver<ServerEvent>& rx) {
  for (;;) {
    auto r = rx.recv_for(20s);
    if (!r.ok()) {
      ADD_FAILURE() << "no heartbeat";
      return {};
    }
    if (const auto* hb = r.item->get<ev::Heartbeat>()) return *hb;
  }
}

// Keeps the watcher's log lines in a temporary folder.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is captured by value, so the source does not depend on the fixture object. TearDown
    // clears it, so later tests do not log into a folder that is gone.
    corelog::set_path_source([log = log_] { return log; });
  }
  void TearDown() override { corelog::set_path_source({}); }
  testsupport::TempDir tmp_;
  // Must stay below `tmp_`: members are initialised in declaration order, and this path is built
  // from that folder.
  std::filesystem::path log_ = tmp_.path() / "core.log";
};

// With an hour for both waits, a second round within a test can only come from a wake-up or from a
// wait the test shortened itself.
server::WatchOptions fast() {
  server::WatchOptions o;
  o.online_wait = 1h;
  o.offline_wait = 1h;
  return o;
}

TEST_F(Watcher, OnlineRoundSendsHeartbeatStoresStatusAndLearnsWindow) {
  fake_llm::FakeLlm llm;
  llm.set_models({{"fake-model", json{{"context_length", 32768}}}});
  ASSERT_TRUE(llm.start());
  auto core = core_for(llm.base_url() + "/v1");
  // Subscribe before the round runs, so that the heartbeat it sends reaches this receiver.
  auto rx = core->events.subscribe();
  server::WatchMemory memory;
  const auto round = server::watch_round(*core, memory, fast());
  EXPECT_TRUE(round.ok);
  const std::string prefix = "GET " + llm.base_url() + "/v1/models → 200 OK (";
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // detail begins with the prefix.
  EXPECT_EQ(round.detail.rfind(prefix, 0), 0u) << round.detail;
  EXPECT_EQ(round.detail, fmt::format("{}{} ms)", prefix, round.latency_ms));
  const auto hb = next_heartbeat(rx);
  EXPECT_TRUE(hb.ok);
  EXPECT_EQ(hb.detail, round.detail);
  EXPECT_EQ(hb.latency_ms, round.latency_ms);
  {
    // The status is shared state behind its own mutex. The inner block releases the lock before
    // the remaining checks.
    std::lock_guard lk(core->provider_status_mu);
    ASSERT_TRUE(core->provider_status);
    EXPECT_TRUE(core->provider_status->online);
    EXPECT_EQ(core->provider_status->text, round.detail);
  }
  // The window comes from the `context_length` that the model list gives for the configured model.
  EXPECT_EQ(core->provider->context_window.load(), 32768u);
  EXPECT_EQ(memory.last_logged, std::optional<bool>(true));
}

TEST_F(Watcher, OfflineCasesGiveOkFalseWithTheirDetail) {
  // A list that answers 500, a rejected key on a list that answers 200, and
  // a server that is not there.
  fake_llm::FakeLlm failing;
  // The rule must not run out, or a later request for the list would get a normal answer.
  failing.add_rule({.match = {.endpoint = fake_llm::Endpoint::models},
                    .response = fake_llm::status_response(500),
                    .times = fake_llm::Rule::forever});
  ASSERT_TRUE(failing.start());
  fake_llm::FakeLlm rejecting;
  ASSERT_TRUE(rejecting.start());

  struct Case {
    std::string name, base;
    bool key_rejected;
    std::string expected;  // part of the detail
  };
  const std::vector<Case> cases = {
      {"status 500", failing.base_url(), false, "/models → 500 Internal Server Error ("},
      {"key rejected", rejecting.base_url(), true,
       "/models → 200 OK, but chat requests get 401/403: the provider rejected the API key ("},
      {"no server", fmt::format("http://127.0.0.1:{}", closed_port()), false, "/models → could not connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = core_for(c.base);
    // Sets the flag that stands for a key refused on chat requests. The list itself still answers
    // 200, so this row shows that the flag alone turns a good answer into an offline round.
    if (c.key_rejected) core->provider->with([](provider::Provider& p) { p.key_rejected->store(true); });
    auto rx = core->events.subscribe();
    server::WatchMemory memory;
    const auto round = server::watch_round(*core, memory, fast());
    EXPECT_FALSE(round.ok);
    EXPECT_NE(round.detail.find(c.expected), std::string::npos) << round.detail;
    EXPECT_EQ(round.detail.rfind("GET " + c.base + "/models → ", 0), 0u) << round.detail;
    const auto hb = next_heartbeat(rx);
    EXPECT_FALSE(hb.ok);
    EXPECT_EQ(hb.detail, round.detail);
    EXPECT_EQ(memory.last_logged, std::optional<bool>(false));
  }
}

TEST_F(Watcher, LogsOnlyChangesAndAgainAfterTheBaseUrlChanges) {
  const auto log = log_;
  fake_llm::FakeLlm llm;
  ASSERT_TRUE(llm.start());
  auto core = core_for(llm.base_url());
  // One memory serves all three rounds. It holds what was logged last, so a new one per round
  // would make the second round log again.
  server::WatchMemory memory;
  auto count_online = [&] {
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line.find("[api] online — GET ") != std::string::npos;
    return n;
  };
  (void)server::watch_round(*core, memory, fast());
  (void)server::watch_round(*core, memory, fast());
  EXPECT_EQ(count_online(), 1u);  // the second, unchanged round is not logged
  // Only the base URL changes here; the provider stays online. A second log line therefore proves
  // that the endpoint is compared as well as the state.
  core->provider->with([&](provider::Provider& p) { p.base_url = llm.base_url() + "/v1"; });
  (void)server::watch_round(*core, memory, fast());
  EXPECT_EQ(count_online(), 2u);  // same state, but a new endpoint
}

TEST_F(Watcher, LoopWaitsOfflineTimeAndWakesOnSignal) {
  // Offline rounds repeat after the (short) offline wait.
  {
    auto core = core_for(fmt::format("http://127.0.0.1:{}", closed_port()));
    auto rx = core->events.subscribe();
    auto o = fast();
    o.offline_wait = 10ms;
    o.stop = util::AbortFlag();
    auto task = server::spawn_watch_provider(core, o);
    // Three heartbeats need two offline waits in between. At 10 ms each they arrive quickly, while
    // the hour from `fast()` would run into the 20 second limit.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(next_heartbeat(rx).ok);
    o.stop->abort();
    EXPECT_TRUE(task.wait_for(30s));
  }
  // Online rounds wait the (long) online time unless woken.
  {
    fake_llm::FakeLlm llm;
    ASSERT_TRUE(llm.start());
    auto core = core_for(llm.base_url());
    auto rx = core->events.subscribe();
    auto o = fast();
    // The offline wait is kept short on purpose: a loop that used it after an online round would
    // send a second heartbeat within the 300 ms checked below.
    o.offline_wait = 10ms;
    o.stop = util::AbortFlag();
    auto task = server::spawn_watch_provider(core, o);
    EXPECT_TRUE(next_heartbeat(rx).ok);
    EXPECT_FALSE(rx.recv_for(300ms).ok());  // no second round on its own
    // The wake-up wins the online wait.
    for (int i = 0; i < 200 && llm.requests_to(fake_llm::Endpoint::models).size() < 2; ++i) {
      // The signal is repeated because one sent before the loop has begun its wait may wake
      // nobody. At 50 ms a try, 200 tries give it about 10 seconds.
      core->provider_wakeup.notify_all();
      if (rx.recv_for(50ms).ok()) break;
    }
    EXPECT_GE(llm.requests_to(fake_llm::Endpoint::models).size(), 2u);
    o.stop->abort();
    // The loop may be in its hour-long online wait, so it is woken to notice the stop. The flag is
    // set first, so that the woken loop finds it.
    core->provider_wakeup.notify_all();
    EXPECT_TRUE(task.wait_for(30s));
  }
}

TEST_F(Watcher, RecordApiFailureGoesOfflineAndGivesTheRunError) {
  auto core = core_for("http://127.0.0.1:9");
  auto rx = core->events.subscribe();
  // One call has three results to check: the returned error with its advice to the user, an
  // offline heartbeat, and the stored status. No round trip was measured, so both times are 0.
  const Error e = server::record_api_failure(*core, "network is unreachable");
  EXPECT_EQ(e.one_line(),
            "network is unreachable. The reply was stopped; send your message again when you are back online.");
  const auto hb = next_heartbeat(rx);
  EXPECT_FALSE(hb.ok);
  EXPECT_EQ(hb.latency_ms, 0u);
  EXPECT_EQ(hb.detail, "chat request → could not connect: network is unreachable");
  std::lock_guard lk(core->provider_status_mu);
  ASSERT_TRUE(core->provider_status);
  EXPECT_FALSE(core->provider_status->online);
  EXPECT_EQ(core->provider_status->round_trip_ms, 0u);
}

}  // namespace
}  // namespace tarnwick
