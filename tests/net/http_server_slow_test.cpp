// The request head's real deadline: ten seconds from the connection's start,
// however steadily the bytes come.
#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_server.h"
#include "raw_http_client.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpServerSlow, AHeadIsCutTenSecondsAfterTheConnectionStarts) {
  HttpServer server;  // the real limits
  server.route("GET", "/hello", [](const ServerRequest&, ServerResponse& res) { res.set_content("hi", "text/plain"); });
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().one_line();
  server.start();
  const auto started = Clock::now();
  testsupport::SlowHeads slow(*port, 1, Clock::now() + 10s);
  ASSERT_EQ(slow.started(), 1u);
  // A byte every 200 ms: each read is well within the read timeout.
  ASSERT_TRUE(slow.step_until([&] { return slow.closed() == 1; }, 200ms, started + 20s));
  const auto lasted = Clock::now() - started;
  EXPECT_GE(lasted, 10s - 250ms);
  EXPECT_LT(lasted, 12s);
  server.stop();
}

}  // namespace
}  // namespace tarnwick::net
