// The undo store as start-up wires it, in an established project (twenty
// snapshots already on the undo stack): every run over the API leaves
// exactly twenty, the oldest gone, each folder whole, and an undo right after
// a run restores from it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/sessions.h"
#include "engine/http_api.h"
#include "engine/startup.h"
#include "engine/startup_core.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "workspace/gitsnap.h"
#include "workspace/snapshot.h"
#include "workspace/undo.h"

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = gitsnap::git(dir, args);
  ASSERT_TRUE(r) << r.error().one_line();
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The snapshot folders in the store, by name.
std::set<std::string> folders_in(const fs::path& store) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) {
    if (e.is_directory()) names.insert(e.path().filename().string());
  }
  return names;
}

// Sends `prompt` to the session over the API and waits for its run to finish.
bool run_prompt(CoreState& core, std::uint16_t port, const std::string& session_id, const std::string& prompt) {
  auto rx = core.events.subscribe();
  namespace ct = fake_llm::curl_test;
  ct::CurlClient client;
  ct::FetchOptions o;
  o.method = "POST";
  o.body = fmt::format(R"({{"content":"{}"}})", prompt);
  o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  const auto r = client.request(fmt::format("http://127.0.0.1:{}/api/sessions/{}/prompt", port, session_id), o);
  if (r.status != 202) return false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    auto e = rx.recv(deadline);
    if (!e.ok()) return false;
    if (auto f = e.item->get<ev::RunFinished>(); f && f->session_id == session_id) return true;
  }
}

TEST(SnapshotStoreHooks, EveryRunKeepsTwentyWholeSnapshotsAndAnUndoRightAfterRestores) {
  testsupport::TempDir tmp("snapshot-store");
  const auto ws = tmp.path() / "ws";
  fs::create_directories(ws);
  git(ws, {"init", "-q", "-b", "main"});
  git(ws, {"config", "user.name", "Test User"});
  git(ws, {"config", "user.email", "test@example.com"});
  git(ws, {"config", "commit.gpgsign", "false"});
  std::ofstream(ws / "a.txt") << "one\n";
  git(ws, {"add", "-A"});
  git(ws, {"commit", "-q", "-m", "first"});

  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  ASSERT_TRUE(llm.start());
  llm.add_rule(fake_llm::chat_once(fake_llm::tool_response("write", R"({"path":"a.txt","content":"two\n"})")));
  llm.add_rule(fake_llm::chat_once(fake_llm::text_response("Changed a.txt.")));
  llm.add_rule(fake_llm::chat_once(fake_llm::text_response("Nothing to change.")));

  auto cfg = config::default_config();
  cfg.provider.base_url = llm.base_url() + "/v1";
  cfg.provider.model = "fake-model";
  cfg.permissions.defaults["write"] = "allow";
  cfg.decision.enabled = false;
  cfg.agent.auto_review = false;
  auto core = ::testsupport::open_core_in(tmp.path() / "data", cfg, ws);
  ASSERT_TRUE(core) << core.error().one_line();
  const fs::path data_dir = (*core)->data_dir;
  const fs::path store = gitsnap::snapshot_root(data_dir, ws);
  const auto stacks = gitsnap::stack_files(store);
  for (std::size_t i = 0; i < gitsnap::kMaxStackEntries; ++i) {
    auto taken = gitsnap::take_snapshot(ws, data_dir, "pre-edit");
    ASSERT_TRUE(taken && *taken);
  }
  const auto established = gitsnap::read_stack(stacks.undo);
  ASSERT_EQ(established.size(), gitsnap::kMaxStackEntries);

  http::ApiOptions opts;
  opts.env_token = "tok";
  auto api = http::start_api(*core, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();
  auto session = db::create_session((*core)->db, "t", std::nullopt);
  ASSERT_TRUE(session);

  // The twenty-first snapshot pushes the oldest out; the run's record is on
  // the newest.
  ASSERT_TRUE(run_prompt(**core, api->port, session->id, "change a.txt"));
  auto undo = gitsnap::read_stack(stacks.undo);
  ASSERT_EQ(undo.size(), gitsnap::kMaxStackEntries);
  EXPECT_EQ(std::vector<std::string>(undo.begin(), undo.end() - 1),
            std::vector<std::string>(established.begin() + 1, established.end()));
  EXPECT_EQ(folders_in(store), std::set<std::string>(undo.begin(), undo.end()));
  for (const auto& id : undo) EXPECT_TRUE(gitsnap::read_manifest(store, id)) << id;
  EXPECT_TRUE(fs::exists(gitsnap::snapshot_dir(store, undo.back()) / "after.json"));
  EXPECT_EQ(slurp(ws / "a.txt"), "two\n");

  // An undo right after the run restores the run's snapshot and puts the
  // present state on the redo stack.
  auto undone = gitsnap::undo_redo_task(ws, data_dir, false, false);
  ASSERT_TRUE(undone) << undone.error().one_line();
  ASSERT_TRUE(*undone);
  EXPECT_EQ((*undone)->id, undo.back());
  EXPECT_EQ(slurp(ws / "a.txt"), "one\n");
  const auto redo = gitsnap::read_stack(stacks.redo);
  ASSERT_EQ(redo.size(), 1u);

  // The next run's snapshot empties the redo stack: its folder goes too, and
  // the store again holds exactly the twenty on the undo stack.
  ASSERT_TRUE(run_prompt(**core, api->port, session->id, "look at a.txt"));
  undo = gitsnap::read_stack(stacks.undo);
  EXPECT_EQ(undo.size(), gitsnap::kMaxStackEntries);
  EXPECT_TRUE(gitsnap::read_stack(stacks.redo).empty());
  EXPECT_EQ(folders_in(store), std::set<std::string>(undo.begin(), undo.end()));
  EXPECT_TRUE(fs::exists(gitsnap::snapshot_dir(store, undo.back()) / "after.json"));

  api->server->stop();
  (void)(*core)->runs.wait_gone(session->id, std::chrono::steady_clock::now() + 20s);
  llm.stop();
}

}  // namespace
}  // namespace tarnwick::server
