// Shared scaffolding of the tests that run agents on a real core: the
// committed project they work on, and the end of a test that installed the
// agents.
//
// Thread-safety: the test thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../workspace/test_repo.h"
#include "agents/registry.h"
#include "support/fake_llm.h"
#include "util/abort.h"

namespace tarnwick::subagent {

// Makes `ws` a repository whose one commit holds README.md; a git failure
// fails the test.
inline void commit_project(const std::filesystem::path& ws) {
  testsupport::TestRepo repo(ws);
  repo.init();
  repo.write("README.md", "hello\n");
  repo.commit();
}

// Every agent is told to stop, replies the fake model holds back are let go
// so no agent waits on them, and the agents' tasks must end before the model
// server stops (a task still running fails the test). `agents` is empty when
// the test ended before installing them.
inline void stop_agents_then_model(const std::shared_ptr<AgentRegistry>& agents, fake_llm::FakeLlm& llm) {
  if (agents) {
    auto flags = agents->with([](AgentRegistry::Entries& entries) {
      std::vector<util::AbortFlag> out;
      for (auto& [id, e] : entries) out.push_back(e.stop);
      return out;
    });
    for (auto& f : flags) f.abort();
  }
  llm.release_stalls();
  if (agents) {
    EXPECT_TRUE(agents->wait_tasks_ended(util::deadline_after(std::chrono::seconds(30))));
  }
  llm.stop();
}

}  // namespace tarnwick::subagent
