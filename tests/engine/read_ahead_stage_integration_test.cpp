// The read-ahead stage of the run pipeline asks its hook before it reads
// the chat's transcript, so a run without an entry reads no store there.
#include <atomic>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/pipeline.h"
#include "support/temp_dir.h"
#include "test_core.h"

namespace tarnwick::server::run {
namespace {

using namespace std::chrono_literals;

TEST(ReadAheadStage, ARunWithoutAnEntryReadsNoStore) {
  testsupport::TempDir tmp("read-ahead-stage");
  auto made = ::testsupport::make_core(config::default_config(), tmp.path() / "data", tmp.path() / "ws",
                                       "http://127.0.0.1:9/v1");
  ASSERT_TRUE(made) << made.error().one_line();
  const auto core = *made;
  auto session = db::create_session(core->db, "t", std::nullopt);
  ASSERT_TRUE(session);

  std::atomic<int> asked{0};
  auto env = std::make_shared<PipelineEnv>();
  env->core = core;
  env->hooks.take_read_ahead = [&](const std::string&, const std::string&) -> std::optional<ReadAheadEntry> {
    ++asked;
    return std::nullopt;
  };
  PipelineState st;
  st.env = env;
  st.session_id = session->id;
  st.text = "fix the login form";
  st.plain = true;

  // The store's connection is held elsewhere the whole time: a read would
  // wait for it.
  std::optional<db::ConnectionGuard> held;
  held.emplace(db::lock_connection(core->db));
  auto done = std::async(std::launch::async, [&] { stage_read_ahead(*core, st); });
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  held.reset();
  done.wait();
  EXPECT_TRUE(finished) << "the stage read the store although there was no entry";
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(st.read_ahead);
}

}  // namespace
}  // namespace tarnwick::server::run
