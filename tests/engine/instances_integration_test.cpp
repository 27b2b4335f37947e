// Several instances of the built program on one data folder: parallel starts
// on a fresh folder, and each instance's own token file beside the shared
// `api-token`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "run_program.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace ct = fake_llm::curl_test;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What an instance's start lines say.
struct StartLines {
  fs::path token_file;
  std::uint16_t port = 0;
};

std::optional<StartLines> start_lines(const std::string& err) {
  std::smatch file, brain;
  if (!std::regex_search(err, file, std::regex(R"(\[api\] API token file: (\S+)\n)")) ||
      !std::regex_search(err, brain, std::regex(R"(\[brain\] live view of what the agent does: http://127\.0\.0\.1:(\d+)/brain\n)")))
    return std::nullopt;
  return StartLines{fs::path(file[1].str()), static_cast<std::uint16_t>(std::stoi(brain[1].str()))};
}

long status_with_token(std::uint16_t port, const std::string& token) {
  ct::CurlClient client;
  ct::FetchOptions o;
  o.headers = {"Authorization: Bearer " + token};
  return client.request("http://127.0.0.1:" + std::to_string(port) + "/api/sessions", o).status;
}

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_.path() / "project";
    fs::create_directories(project_);
    // A home folder under the temp folder makes the project folder count as one.
    fs::create_directories(tmp_.path() / "home");
    Rule quick;
    quick.match = Match{.endpoint = Endpoint::chat_completions, .last_user = "quick"};
    quick.response = fake_llm::text_response("Done.");
    quick.times = Rule::forever;
    llm_.add_rule(quick);
    Rule hold;
    hold.match = Match{.endpoint = Endpoint::chat_completions, .last_user = "hold"};
    hold.response = fake_llm::text_response("Held until released.", 2);
    hold.response.stall_after_bytes = 40;
    hold.times = Rule::forever;
    llm_.add_rule(hold);
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override { llm_.stop(); }

  // No TARNWICK_API_TOKEN: every instance makes a random token and writes
  // the token files.
  std::vector<std::string> env(const fs::path& data) const {
    return testsupport::program_env(tmp_.path(), llm_.base_url(), {"XDG_DATA_HOME=" + data.string()},
                                    {"TARNWICK_API_TOKEN="});
  }

  testsupport::TempDir tmp_;
  fs::path project_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(Instances, ParallelStartsOnAFreshDataFolderAllSucceed) {
  constexpr int kRounds = 3;
  constexpr int kStarts = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path data = tmp_.path() / ("data-" + std::to_string(round));
    std::vector<testsupport::Outcome> outcomes(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        outcomes[i] = testsupport::run_program({"--port", "0", "--headless", "quick"}, env(data), project_);
      });
    }
    for (auto& t : starts) t.join();
    for (const auto& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;
    // The shared file holds one whole token; every instance took its own
    // file with it.
    const fs::path folder = data / "tarnwick";
    const std::string token = read_text(folder / "api-token");
    EXPECT_EQ(token.size(), 64u) << token;
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_NE(entry.path().filename().string().rfind("api-token-", 0), 0u) << entry.path();
  }
}

TEST_F(Instances, EachInstanceKeepsItsOwnTokenFile) {
  const fs::path data = tmp_.path() / "data";
  const fs::path folder = data / "tarnwick";
  ASSERT_TRUE(platform::ensure_private_dir(folder));
  // Left by instances that are gone (no listener on the port) and by a port
  // on which a listener of this user is live (the model server's).
  const fs::path stale = folder / ("api-token-" + std::to_string(unused_port()));
  const fs::path live = folder / ("api-token-" + std::to_string(llm_.port()));
  ASSERT_TRUE(platform::write_file_atomic(stale, "old"));
  ASSERT_TRUE(platform::write_file_atomic(live, "other"));

  testsupport::RunningProgram first({"--port", "0", "--headless", "hold on"}, env(data), project_);
  ASSERT_TRUE(first.wait_for_err("/brain\n")) << first.err();
  const auto a = start_lines(first.err());
  ASSERT_TRUE(a) << first.err();
  EXPECT_EQ(a->token_file, folder / ("api-token-" + std::to_string(a->port)));
  // The stale file goes beside the start, not before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(stale) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  const std::string token_a = read_text(a->token_file);
  EXPECT_EQ(token_a.size(), 64u);
  EXPECT_EQ(read_text(folder / "api-token"), token_a);
  struct stat st {};
  ASSERT_EQ(::stat(a->token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testsupport::RunningProgram second({"--port", "0", "--headless", "hold on"}, env(data), project_);
  ASSERT_TRUE(second.wait_for_err("/brain\n")) << second.err();
  const auto b = start_lines(second.err());
  ASSERT_TRUE(b) << second.err();
  ASSERT_NE(b->port, a->port);
  const std::string token_b = read_text(b->token_file);
  ASSERT_EQ(token_b.size(), 64u);
  EXPECT_NE(token_b, token_a);
  // The first instance's file still holds the token it accepts; the shared
  // file holds the newest instance's.
  EXPECT_EQ(read_text(a->token_file), token_a);
  EXPECT_EQ(status_with_token(a->port, read_text(a->token_file)), 200);
  EXPECT_EQ(status_with_token(a->port, token_b), 401);
  EXPECT_EQ(status_with_token(b->port, read_text(b->token_file)), 200);
  EXPECT_EQ(read_text(folder / "api-token"), token_b);

  // Each file goes with its instance, whichever way it ends (the parallel
  // starts above end normally).
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  const auto first_end = first.finish();
  EXPECT_EQ(first_end.status, -SIGTERM) << first_end.err;
  EXPECT_FALSE(fs::exists(a->token_file));
  EXPECT_TRUE(fs::exists(b->token_file));
  ASSERT_EQ(::kill(second.pid(), SIGINT), 0);
  const auto second_end = second.finish();
  EXPECT_EQ(second_end.status, -SIGINT) << second_end.err;
  EXPECT_FALSE(fs::exists(b->token_file));
  EXPECT_EQ(read_text(folder / "api-token"), token_b);
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace tarnwick
