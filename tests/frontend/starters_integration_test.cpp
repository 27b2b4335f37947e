// Every way a front end starts background work ends that work's run: a body
// that throws still publishes the run's end and releases the run, so no
// front end stays busy and no stale entry stays registered. The starters and
// the command runner's slow work (compaction, an edit proposal) alike.
#include "frontend/starters.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "agents/mission_starter.h"
#include "agents/run_starters.h"
#include "core/config.h"
#include "engine/run.h"
#include "engine/test_core.h"
#include "frontend/command_runner.h"
#include "support/temp_dir.h"

namespace tarnwick::frontend {
namespace {

using namespace std::chrono_literals;

using Starter = std::function<void(const std::shared_ptr<CoreState>&, const std::string&)>;

// A front end whose slow command work runs as registered runs of its own.
CommandContext in_background(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  Surface surface;
  surface.works_in_background = true;
  const AnswerSink ignore = [](const commands::Command&, const std::string&, Answer) {};
  return {core, session_id, surface, ignore, ignore};
}

TEST(Starters, ABodyThatThrowsStillEndsItsRun) {
  struct Case {
    const char* name;
    Starter start;
  };
  const Case cases[] = {
      {"message", [](auto& c, auto& s) { server::run::start_run(c, s, "hi"); }},
      {"review", [](auto& c, auto& s) { start_review(c, s); }},
      {"deep", [](auto& c, auto& s) { start_deep(c, s, "try it", 2u); }},
      {"mission", [](auto& c, auto& s) { start_mission_run(c, s, std::string("ship it")); }},
      {"mission resume", [](auto& c, auto& s) { start_mission_run(c, s, std::nullopt); }},
      {"commit mission", [](auto& c, auto& s) { start_mission(c, s, "tidy", commands::MissionKind::Commit, 2, false); }},
      {"explore mission", [](auto& c, auto& s) { start_mission(c, s, "look", commands::MissionKind::Explore, 2, false); }},
      {"team", [](auto& c, auto& s) { start_team(c, s, "build it"); }},
      {"company", [](auto& c, auto& s) { start_company(c, s, "build it all"); }},
      {"skill install", [](auto& c, auto& s) { start_skill_install(c, s, "s.md"); }},
      {"background compaction", [](auto& c, auto& s) { run_command(in_background(c, s), commands::Compact{}); }},
      {"background edit", [](auto& c, auto& s) { run_command(in_background(c, s), commands::Edit{"a.txt", "b"}); }},
  };
  testsupport::TempDir tmp;
  auto made = ::testsupport::make_core(config::default_config(), tmp.path() / "data", tmp.path() / "ws",
                                     "http://127.0.0.1:9/v1");
  ASSERT_TRUE(made) << made.error().one_line();
  auto core = *made;
  core->run_body_probe = [](const std::string&) { throw std::runtime_error("the body broke"); };
  for (const auto& c : cases) {
    const std::string session = std::string("ses_") + c.name;
    auto rx = core->events.subscribe();
    c.start(core, session);
    std::optional<ev::RunFinished> finished;
    for (const auto until = std::chrono::steady_clock::now() + 10s; !finished;) {
      auto got = rx.recv(until);
      if (!got.ok()) break;
      if (const auto* f = got.item->get<tarnwick::ev::RunFinished>(); f && f->session_id == session) finished = *f;
    }
    ASSERT_TRUE(finished) << c.name;
    EXPECT_FALSE(finished->ok) << c.name;
    EXPECT_EQ(finished->message, std::string("error: the body broke")) << c.name;
    EXPECT_TRUE(core->runs.wait_gone(session, std::chrono::steady_clock::now() + 10s)) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::frontend
