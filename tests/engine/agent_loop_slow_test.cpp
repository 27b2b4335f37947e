// The real pause before the loop asks again after a broken stream (1 s).
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/core_log.h"
#include "core/db.h"
#include "core/sessions.h"
#include "engine/agent_loop.h"
#include "provider/provider.h"
#include "support/fake_llm.h"

namespace tarnwick::server::agent_loop {
namespace {

namespace fs = std::filesystem;
namespace fl = fake_llm;
using namespace std::chrono_literals;

// The fake server breaks the first reply part-way and answers the second request in full, so the
// turn can end with "again" only if the loop repeats the request itself. The gap between the two
// recorded requests then shows the pause.
TEST(AgentLoopSlow, ABrokenStreamIsAskedAgainAfterOneSecond) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-loop-slow-{}", ::getpid());
  // A folder left by an earlier process with the same id would bring its old store along, so it
  // goes first.
  fs::remove_all(dir);
  fs::create_directories(dir / "ws");
  corelog::set_path_source([dir] { return dir / "core.log"; });
  const fl::Script script;
  fl::FakeLlm llm(script);
  ASSERT_TRUE(llm.start());
  fl::Response broken = fl::text_response(std::string(400, 'x'), 8);
  // The text alone is 400 characters, so a stall after 300 bytes leaves a reply that has started
  // but cannot be complete.
  broken.stall_after_bytes = 300;
  llm.add_rule({.match = {.request_index = 0}, .response = broken});
  llm.add_rule({.match = {.request_index = 1}, .response = fl::text_response("again")});

  Config cfg = config::default_config();
  cfg.provider.base_url = llm.base_url() + "/v1";
  cfg.provider.model = "fake-model";
  auto core = new_core_state(cfg);
  core->data_dir = dir / "data";
  core->workspace = dir / "ws";
  auto db = db::open_store(core->data_dir);
  ASSERT_TRUE(db);
  core->db = *db;
  auto p = provider::from_config(cfg.provider.base_url, cfg.provider);
  ASSERT_TRUE(p);
  // With no retries inside the provider, the second request can come only from the loop.
  p->max_retries = 0;
  // The stalled stream is given up after 200 ms of silence, which keeps the test short. The gap
  // measured below covers this wait and the pause, about 200 + 1000 ms, so it is checked as a
  // lower bound only.
  p->stream_idle_limit = 200ms;
  core->provider = std::make_shared<provider::ProviderSlot>(std::move(*p));
  ASSERT_EQ(core->timings.reply_retry_pause, 1000ms);  // the real value
  auto s = db::create_session(core->db, "t");
  ASSERT_TRUE(s);
  ASSERT_TRUE(save_message(*core, s->id, "user", {db::Part::text("go")}));

  util::AbortFlag abort;
  TurnOptions opts;
  opts.system_prompt = "You are a test agent.";
  auto out = agent_loop(*core, s->id, opts, abort);
  ASSERT_TRUE(out.text()) << (out.error() ? out.error()->one_line() : "");
  EXPECT_EQ(*out.text(), "again");
  const auto reqs = llm.requests_to(fl::Endpoint::chat_completions);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].time - reqs[0].time, 1000ms);
  llm.stop();
  // The path source goes before the folder does, so that it no longer names a log file in a
  // removed folder.
  corelog::set_path_source({});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
