/*
 * Checks how a Provider handle is built and how the helpers around sending a request decide. The
 * first tests turn a base URL and timeouts or a config into a handle and read the derived limits
 * back. The next one shows which state a cloned handle shares with its source: the rejected-key
 * flag and the rate gate. The rest feed fixed inputs to the backoff, retry, error-text and
 * auth-header helpers, and finally block on a gate until another thread aborts the wait.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>

#include "net/http_status.h"
#include "provider/send.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;

// Surrounding blanks and every trailing slash are removed. The last input mixes both: trimming
// blanks and then slashes once would leave "/ ", yet it must still count as no URL.
TEST(Provider, RequireBaseUrl) {
  EXPECT_EQ(require_base_url("  http://h:1/v1/ ").value(), "http://h:1/v1");
  EXPECT_EQ(require_base_url("http://h///").value(), "http://h");
  auto bad = require_base_url(" / // ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().one_line(), kNoProviderText);
}

// The idle limit is the request timeout kept within 5 s to 120 s, while the request limit only has
// a floor of 1 s. So 0 gives 5 s and 1 s, and 1000 gives 120 s and 1000 s.
TEST(Provider, LimitsFromRequestTimeout) {
  struct Case {
    std::uint64_t secs;
    Duration idle, request;
  };
  for (const auto& c : std::vector<Case>{{0, 5s, 1s}, {3, 5s, 3s}, {60, 60s, 60s}, {1000, 120s, 1000s}}) {
    SCOPED_TRACE(c.secs);
    auto p = new_provider("http://h///", "", "m", c.secs).value();
    EXPECT_EQ(p.base_url, "http://h");
    EXPECT_EQ(p.stream_idle_limit, c.idle);
    EXPECT_EQ(p.request_limit, c.request);
    EXPECT_EQ(p.first_byte_limit, c.request);
    EXPECT_EQ(p.keepalive_only_limit, 300s);
    EXPECT_EQ(p.backoff_base, 1s);
    EXPECT_EQ(p.rate_limit_wait, 0s);
    EXPECT_EQ(p.max_retries, 0u);
  }
}

// The expected numbers come from the default config, so changing a default there means changing
// them here.
TEST(Provider, FromConfig) {
  ProviderCfg cfg = provider::default_provider_cfg();
  cfg.model = "m";
  cfg.reasoning_effort = " high ";
  auto p = from_config("http://h", cfg).value();
  EXPECT_EQ(p.stream_idle_limit, 120s);
  EXPECT_EQ(p.request_limit, 600s);
  EXPECT_EQ(p.first_byte_limit, 90s);
  EXPECT_EQ(p.rate_limit_wait, 300s);
  EXPECT_EQ(p.max_retries, 3u);
  EXPECT_EQ(p.reasoning_effort, std::optional<std::string>(" high "));

  // An effort of blanks only becomes no effort, whereas " high " above keeps its blanks.
  cfg.reasoning_effort = "   ";
  // Zero switches the separate first-byte limit off, so the 600 s request limit takes its place;
  // 900 below is cut to the same 600 s.
  cfg.first_byte_timeout_secs = 0;
  auto q = from_config("http://h", cfg).value();
  EXPECT_FALSE(q.reasoning_effort);
  EXPECT_EQ(q.first_byte_limit, 600s);
  cfg.first_byte_timeout_secs = 900;
  EXPECT_EQ(from_config("http://h", cfg).value().first_byte_limit, 600s);
}

// Sharing is checked in both directions: the flag is set through the copy and read from the
// source, the gate is armed through the source and read from the copy.
TEST(Provider, CopiesShareStateAndNewHandlesDoNot) {
  auto p = new_provider("http://h", "", "m", 60).value();
  Provider copy = clone_provider(p);
  copy.key_rejected->store(true);
  EXPECT_TRUE(p.key_rejected->load());
  arm_rate_gate(*p.rate_gate, 1h);
  EXPECT_TRUE(copy.rate_gate->deadline().has_value());
  auto fresh = new_provider("http://h", "", "m", 60).value();
  EXPECT_FALSE(fresh.rate_gate->deadline().has_value());
  EXPECT_FALSE(fresh.key_rejected->load());
  // The gate never moves earlier.
  const auto late = *p.rate_gate->deadline();
  // One second from now lies almost an hour before the stored deadline, so this call must change
  // nothing.
  arm_rate_gate(*p.rate_gate, 1s);
  EXPECT_EQ(*p.rate_gate->deadline(), late);
}

// The delay doubles from the second retry on and stops at 30 s: n = 5 gives 16 s, n = 6 would give
// 32 s and is cut. Zero counts like one.
TEST(SendHelpers, BackoffDelay) {
  const std::vector<std::pair<std::uint64_t, Duration>> table = {{0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s},
                                                                  {5, 16s}, {6, 30s}, {40, 30s}};
  for (auto [n, d] : table) EXPECT_EQ(backoff_delay(1s, n), d) << n;
  // Doubling the largest duration would overflow, so the cap has to hold without that
  // multiplication being carried out.
  EXPECT_EQ(backoff_delay(Duration::max(), 20), 30s);
  EXPECT_EQ(backoff_delay(1ms, 3), 4ms);
}

// Only a plain count of seconds is accepted; a date, a sign or a stray byte after the digits
// yields nothing. Zero is a real answer and differs from a missing header.
TEST(SendHelpers, RetryAfterAndStatuses) {
  auto ra = [](std::string v) { return retry_after_secs({{"Retry-After", std::move(v)}}); };
  EXPECT_EQ(ra(" 5 "), std::optional<std::uint64_t>(5));
  EXPECT_EQ(ra("0"), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(ra("Wed, 21 Oct 2015 07:28:00 GMT"));
  EXPECT_FALSE(ra("-1"));
  EXPECT_FALSE(ra("5\x80"));
  EXPECT_FALSE(retry_after_secs({}));
  for (long s : {429, 500, 502, 503, 504, 529}) EXPECT_TRUE(is_retryable_status(s)) << s;
  // 501 and 505 show that being a 5xx status is not enough for a retry.
  for (long s : {400, 401, 403, 404, 501, 505}) EXPECT_FALSE(is_retryable_status(s)) << s;
  EXPECT_TRUE(is_temperature_rejection("provider returned 400 Bad Request: unsupported Temperature"));
  EXPECT_FALSE(is_temperature_rejection("provider returned 422 Unprocessable Entity: temperature"));
  EXPECT_EQ(net::status_text(404), "404 Not Found");
  EXPECT_EQ(net::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(net::status_text(529), "529 <unknown status code>");
}

TEST(SendHelpers, DescribeSendError) {
  EXPECT_EQ(describe_send_error({net::FailKind::timeout, 28, "Operation timed out"}), "timed out: Operation timed out");
  EXPECT_EQ(describe_send_error({net::FailKind::connect, 7, "Failed to connect"}), "could not connect: Failed to connect");
  EXPECT_EQ(describe_send_error({net::FailKind::request, 56, ""}), "request failed");
  EXPECT_TRUE(is_retryable_send_error({net::FailKind::connect, 7, "x"}));
  EXPECT_TRUE(is_retryable_send_error({net::FailKind::request, 52, "Empty reply from server"}));
  // This failure and the next share kind and code, so only the message tells a connect timeout,
  // which is retried, from a timeout of the whole operation, which is not.
  EXPECT_TRUE(is_retryable_send_error({net::FailKind::timeout, 28, "Connection timed out after 6001 milliseconds"}));
  EXPECT_FALSE(is_retryable_send_error({net::FailKind::timeout, 28, "Operation timed out after 5 ms"}));
}

TEST(SendHelpers, AuthHeaders) {
  net::Headers h;
  apply_auth_headers(h, ApiKind::openai, "");
  EXPECT_TRUE(h.empty());
  apply_auth_headers(h, ApiKind::openai, "k1");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "Authorization");
  EXPECT_EQ(h[0].value, "Bearer k1");
  net::Headers a;
  // Without a key this kind still gets its version header, while the openai kind gets no header at
  // all.
  apply_auth_headers(a, ApiKind::anthropic, "");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].value, "2023-06-01");
  apply_auth_headers(a, ApiKind::anthropic, "k2");
  EXPECT_EQ(a.back().name, "x-api-key");
}

// An unarmed gate lets the caller through at once. With a one-hour gate only the abort can end the
// wait early, and false reports that; the 5 s bound leaves room for slow machines.
TEST(SendHelpers, RateGateWaitHonoursAbort) {
  RateGate gate;
  EXPECT_TRUE(wait_rate_gate(gate));
  gate.arm(1h);
  util::AbortFlag abort;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    abort.abort();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_rate_gate(gate, &abort));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t.join();
}

}  // namespace
}  // namespace tarnwick::provider
