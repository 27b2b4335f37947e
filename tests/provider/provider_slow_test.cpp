// The real values of the limits the other tests shorten: the 1.5 s grace
// after a finish, and the watch's 1.5 s / 2.5 s rhythm.
#include <gtest/gtest.h>

#include "quiet_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "provider/netwatch.h"
#include "provider/send.h"
#include "support/fake_llm.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fl = fake_llm;

TEST(ProviderSlow, FinishGraceIsOneAndAHalfSeconds) {
  fl::Script script;
  fl::FakeLlm llm{script};
  ASSERT_TRUE(llm.start());
  fl::Response held = fl::text_response("held");
  held.reply.omit_done = true;
  held.end = fl::End::hold;
  llm.add_rule({.response = held, .times = 1});
  auto p = new_provider(llm.base_url(), "", "m", 60).value();
  const auto t0 = Clock::now();
  auto r = stream_chat(p, "m", {ChatMsg::user("hi")}, {});
  ASSERT_TRUE(r) << r.error().one_line();
  std::optional<Clock::time_point> finish_at;
  bool error = false;
  while (auto item = (*r)->next()) {
    if (!*item) error = true;
    else if (std::holds_alternative<Finish>(**item) && !finish_at) finish_at = Clock::now();
  }
  const auto ended = Clock::now();
  EXPECT_FALSE(error);
  ASSERT_TRUE(finish_at);
  // The finish is held back until the grace ends, ~1.5 s after the last line.
  EXPECT_GE(*finish_at - t0, 1400ms);
  EXPECT_LT(ended - t0, 20s);
}

TEST(ProviderSlow, WatchVerdictWithRealTimers) {
  // A port that was just closed refuses at once: two probes after two
  // 1.5 s sleeps.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  ::close(fd);
  util::AbortFlag abort;
  const auto t0 = Clock::now();
  auto verdict = netwatch::watch_connection(netwatch::Endpoint{"127.0.0.1", port}, abort);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(verdict);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace tarnwick::provider
