// One-shot completions against the fake model server and a real store.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/sessions.h"
#include "core/usage.h"
#include "engine/core_state.h"
#include "engine/oneshot.h"
#include "provider/provider.h"
#include "support/fake_llm.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;

// Runs complete_once and its scoped forms against a fake model server and a real store in a
// temporary folder, then checks the returned text or error, the request that arrived and the usage
// rows that were written. SetUp only starts the server; a test has to call make_core before its
// first completion, because that opens the store and points the provider at the server. Replies
// are set up with reply() before the call that needs them, and booked() reads the usage log back
// afterwards. The TextOps tests at the end check two helpers without server or store.
class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id and the counter together give each test its own folder, also when several
    // test processes run at the same time.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tarnwick-oneshot-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(llm_.start());
  }
  // An empty endpoint means the fake server's address with /v1. A second call within a test
  // replaces core_ and opens the same data folder again, which lets one test compare two
  // endpoints.
  void make_core(Config cfg = config::default_config(), std::string endpoint = {}) {
    core_ = new_core_state(cfg);
    core_->data_dir = dir_ / "data";
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    auto pcfg = provider::default_provider_cfg();
    // The provider's own model is fixed here, whatever cfg says, so "big" in a request means that
    // the small model was not used.
    pcfg.model = "big";
    auto p = provider::from_config(endpoint.empty() ? llm_.base_url() + "/v1" : endpoint, pcfg);
    ASSERT_TRUE(p) << p.error().one_line();
    core_->provider = std::make_shared<provider::ProviderSlot>(std::move(*p));
  }
  void TearDown() override {
    llm_.stop();
    std::error_code ec;
    // The error code overload does not throw on a file system error, so a leftover file cannot
    // fail a test that has already passed.
    std::filesystem::remove_all(dir_, ec);
  }
  // (purpose, session, model) of every booked call.
  std::vector<std::tuple<std::string, std::string, std::string>> booked() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    // The connection lock is held until the last row has been read, because the statement works on
    // the shared connection.
    auto g = db::lock_connection(core_->db);
    SQLite::Statement st(g.get(), "SELECT purpose, session_id, model FROM usage_log ORDER BY id");
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString(),
                                              st.getColumn(2).getString());
    return out;
  }
  void reply(fake_llm::Response r, std::size_t times = 1) {
    fake_llm::Rule rule;
    rule.response = std::move(r);
    rule.times = times;
    llm_.add_rule(rule);
  }

  std::filesystem::path dir_;
  // Must stay declared before llm_: members are initialised in declaration order and llm_ is built
  // from script_.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
};

TEST_F(OneShotTest, ReplyAsReceivedWithMessagesAndUsage) {
  make_core();
  auto r = fake_llm::text_response("  two words \n", 3);
  r.reply.reasoning = "hidden";
  r.reply.usage = fake_llm::Usage{10, 4, 0, 0};
  reply(r);
  util::AbortFlag abort;
  auto out = complete_once(*core_, "SYS", "USER", false, abort);
  ASSERT_TRUE(out) << out.error().one_line();
  // Spaces and the line break come back untouched, so trimming is left to the caller, and the
  // reasoning does not show up in the text.
  EXPECT_EQ(*out, "  two words \n");
  const auto reqs = llm_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = *reqs[0].body_json;
  EXPECT_EQ(body.at("model"), "big");
  // The expected text has its keys in alphabetical order, content before role.
  EXPECT_EQ(body.at("messages").dump(), R"([{"content":"SYS","role":"system"},{"content":"USER","role":"user"}])");
  EXPECT_FALSE(body.contains("tools"));
  // With no usage scope open, the call is booked under the purpose "chat" and an empty session.
  EXPECT_EQ(booked(), (std::vector<std::tuple<std::string, std::string, std::string>>{{"chat", "", "big"}}));
}

TEST_F(OneShotTest, CutOffByLengthGivesTheErrorNotTheText) {
  make_core();
  auto r = fake_llm::text_response("partial answer");
  // The finish reason "length" alone turns the reply into an error; the partial text was received
  // but is not handed out.
  r.reply.finish_reason = "length";
  reply(r);
  util::AbortFlag abort;
  auto out = complete_once(*core_, "S", "U", false, abort);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), kOneShotCutOff);
}

TEST_F(OneShotTest, AbortWhileStreamingEndsWithAborted) {
  make_core();
  auto r = fake_llm::text_response("slow reply text", 3);
  r.stall_after_bytes = 10;  // hold the stream until the client leaves
  reply(r);
  util::AbortFlag abort;
  // Waiting for the request and then a little longer makes the abort arrive while the reply is
  // being read, not before the call has begun. The 20 seconds only bound the wait.
  std::thread stopper([&] {
    llm_.wait_for_requests(1, 20s);
    std::this_thread::sleep_for(50ms);
    abort.abort();
  });
  auto out = complete_once(*core_, "S", "U", false, abort);
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), "aborted");
}

TEST_F(OneShotTest, SmallModelOnlyOnTheConfiguredEndpoint) {
  Config cfg = config::default_config();
  // The slash at the end is deliberate: the configured URL has to match the endpoint without it.
  // Another address, or no configured URL at all, gives no small model.
  cfg.provider.base_url = llm_.base_url() + "/v1/";
  cfg.provider.small_model = "tiny";
  EXPECT_EQ(small_model_for_endpoint(cfg, llm_.base_url() + "/v1"), "tiny");
  EXPECT_EQ(small_model_for_endpoint(cfg, "http://127.0.0.1:9/v1"), std::nullopt);
  Config none = cfg;
  none.provider.base_url.clear();
  EXPECT_EQ(small_model_for_endpoint(none, llm_.base_url() + "/v1"), std::nullopt);

  reply(fake_llm::text_response("ok"), fake_llm::Rule::forever);
  make_core(cfg);
  util::AbortFlag abort;
  // The fourth argument asks for the small model. These two calls differ only in it, so the first
  // request names "tiny" and the second "big".
  ASSERT_TRUE(complete_once(*core_, "S", "U", true, abort));
  ASSERT_TRUE(complete_once(*core_, "S", "U", false, abort));
  // Same server under another base URL: its own model.
  make_core(cfg, llm_.base_url());
  ASSERT_TRUE(complete_once(*core_, "S", "U", true, abort));
  const auto reqs = llm_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body_json->at("model"), "tiny");
  EXPECT_EQ(reqs[1].body_json->at("model"), "big");
  EXPECT_EQ(reqs[2].body_json->at("model"), "big");
}

TEST_F(OneShotTest, ScopedCallsBookUnderTheirPurposeAndSession) {
  make_core();
  auto s = db::create_session(core_->db, "t");
  ASSERT_TRUE(s);
  auto r = fake_llm::text_response("ok");
  r.reply.usage = fake_llm::Usage{5, 1, 0, 0};
  reply(r, fake_llm::Rule::forever);
  util::AbortFlag abort;
  ASSERT_TRUE(scoped_complete_once("spec", s->id, *core_, "S", "U", false, abort));
  {
    // An outer scope is open while the inner call names an empty session. The inner values replace
    // both outer ones, so the row reads "check" with no session and not "outer" or s->id.
    usage::UsageScope outer("outer", s->id);
    ASSERT_TRUE(scoped_complete_once_2("check", "", *core_, "S", "U", false, abort));
  }
  EXPECT_EQ(booked(), (std::vector<std::tuple<std::string, std::string, std::string>>{{"spec", s->id, "big"},
                                                                                        {"check", "", "big"}}));
}

TEST_F(OneShotTest, NoSystemRoleSendsInstructionsAsUserNote) {
  make_core();
  // Set after make_core, which creates the provider slot. The instructions then travel as a second
  // user message behind the real one.
  core_->provider->system_role = provider::SystemRole::dropped;
  reply(fake_llm::text_response("ok"));
  util::AbortFlag abort;
  ASSERT_TRUE(complete_once(*core_, "SYS", "USER", false, abort));
  EXPECT_EQ(llm_.requests()[0].body_json->at("messages").dump(),
            R"([{"content":"USER","role":"user"},{"content":"[app] Instructions for this chat, sent here because this server has no system role:\n\nSYS","role":"user"}])");
}

TEST(TextOps, NormalizeAndCut) {
  EXPECT_EQ(normalize_and_cut("  a \t b\n\nc  ", 100), "a b c");
  // Runs of white space become one space and the ends are trimmed before the cut, and the cut
  // counts characters: 7 of "héllo wörld" are "héllo w", with é counted once.
  EXPECT_EQ(normalize_and_cut("  héllo   wörld ", 7), "héllo w");
  EXPECT_EQ(normalize_and_cut("\n\t ", 5), "");
}

TEST(TextOps, FirstVisibleEntry) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tarnwick-entries-{}", ::getpid());
  std::filesystem::create_directories(dir / ".git");
  std::ofstream(dir / ".hidden") << "x";
  {
    // The folder holds only .git and .hidden at this point, and names with a leading dot are
    // skipped, so it counts as empty.
    std::filesystem::directory_iterator it(dir);
    EXPECT_EQ(first_visible_entry(it), std::nullopt);
  }
  std::ofstream(dir / "main.rs") << "x";
  {
    // A fresh iterator is needed, because the first one has been used up. The helper advances the
    // iterator it is given: the second call goes on behind main.rs and finds nothing more.
    std::filesystem::directory_iterator it(dir);
    EXPECT_EQ(first_visible_entry(it), "main.rs");
    EXPECT_EQ(first_visible_entry(it), std::nullopt);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::server
