// A scripted page session: the page's own JSON goes through the protocol
// and the dispatcher, against a real core and the fake model server, and
// every push is read back as the page would draw it. The run events are
// folded into the view the way the window's loop folds them.
#include <gtest/gtest.h>

#include "gui/dispatch.h"
#include "gui/events.h"
#include "gui/gui_fixture.h"
#include "gui/window.h"
#include "support/fake_llm.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fake_llm::text_response;
using fake_llm::tool_response;

class PageSession : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    open(llm_.base_url() + "/v1");
    chats::reload_chat_list(s());
  }
  void TearDown() override { llm_.stop(); }

  // The page posts a message; a yes from the dispatcher, or a task that
  // changed the view, is followed by a push, as the loop does it.
  json post(const std::string& message) {
    if (page(message) || run_queued_tasks()) window::push_state(s());
    return view.last_render();
  }
  json push() {
    window::push_state(s());
    return view.last_render();
  }

  // Folds the bus into the view, as the window's loop does, until `chat`'s
  // run has ended or asks for an approval (the page answers it).
  void follow_run(const std::string& chat) {
    for (;;) {
      auto e = next_event<ServerEvent>();
      ASSERT_TRUE(e) << "the run of " << chat << " did not end";
      events::route_run_event(s(), *e);
      if (e->get<ev::ApprovalNeeded>()) return;
      if (const auto* f = e->get<ev::RunFinished>(); f && f->session_id == chat) return;
    }
  }

  static const json* session_row(const json& render, const std::string& id) {
    for (const auto& r : render["sessions"])
      if (r["id"] == id) return &r;
    return nullptr;
  }
  static std::vector<std::string> entry_texts(const json& render) {
    std::vector<std::string> out;
    for (const auto& e : render["entries"]) out.push_back(e["k"].get<std::string>() + ":" + e["t"].get<std::string>());
    return out;
  }

  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(PageSession, ChatsProjectsRunsStopsAndApprovals) {
  // A first chat.
  json r = post(R"({"type":"new"})");
  const std::string first = r["session"];
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(r["title"], "New chat");
  ASSERT_NE(session_row(r, first), nullptr);
  EXPECT_EQ((*session_row(r, first))["active"], true);
  EXPECT_EQ((*session_row(r, first))["empty"], true);

  // A project: a new chat opens inside it.
  fs::create_directories(path("site"));
  r = post(json{{"type", "add_project"}, {"path", path("site").string()}}.dump());
  ASSERT_EQ(r["projects"].size(), 1u);
  const std::string project = r["projects"][0]["id"];
  EXPECT_EQ(r["projects"][0]["name"], "site");
  EXPECT_EQ(r["projects"][0]["missing"], false);
  EXPECT_EQ(r["current_project"], project);
  const std::string work = r["session"];
  EXPECT_NE(work, first);
  EXPECT_EQ((*session_row(r, work))["project"], project);

  // A message: the user's line, the chat named after it, the answer.
  llm_.add_rule(fake_llm::chat_once(text_response("The readme is written.")));
  r = post(R"({"type":"send","text":"write the readme"})");
  EXPECT_EQ(r["busy"], true);
  EXPECT_EQ(r["title"], "write the readme");
  EXPECT_EQ((*session_row(r, work))["running"], true);
  EXPECT_EQ(entry_texts(r), std::vector<std::string>{"u:› write the readme"});
  follow_run(work);
  r = push();
  EXPECT_EQ(r["busy"], false);
  EXPECT_EQ(r["entries_from"], 1) << "only the new line goes out";
  EXPECT_EQ(entry_texts(r), std::vector<std::string>{"a:The readme is written."});

  // Rename, then switch away and back: the whole transcript, rebuilt from
  // the store.
  r = post(json{{"type", "rename"}, {"id", work}, {"title", "  Readme work "}}.dump());
  EXPECT_EQ(r["title"], "Readme work");
  r = post(json{{"type", "load"}, {"id", first}}.dump());
  EXPECT_EQ(r["session"], first);
  EXPECT_EQ(r["entries"], json::array());
  r = post(json{{"type", "load"}, {"id", work}}.dump());
  EXPECT_EQ(r["entries_from"], 0);
  EXPECT_EQ(entry_texts(r), (std::vector<std::string>{"u:write the readme", "a:The readme is written."}));

  // Move the first chat into the project.
  r = post(json{{"type", "move"}, {"id", first}, {"project", project}}.dump());
  EXPECT_EQ((*session_row(r, first))["project"], project);

  // An approval: shown in the push, answered, gone.
  llm_.add_rule(fake_llm::chat_once(tool_response("bash", R"({"command":"touch made.txt"})")));
  llm_.add_rule(fake_llm::chat_once(text_response("Made it.")));
  post(R"({"type":"send","text":"make the file"})");
  follow_run(work);
  r = push();
  ASSERT_TRUE(r["approval"].is_object()) << r.dump();
  EXPECT_EQ(r["approval"]["tool"], "bash");
  EXPECT_EQ(r["approval"]["other_chat"], false);
  EXPECT_EQ((*session_row(r, work))["needs"], true);
  page(json{{"type", "approve"}, {"id", r["approval"]["id"]}}.dump());
  EXPECT_TRUE(run_next_task());
  r = push();
  EXPECT_TRUE(r["approval"].is_null());
  follow_run(work);
  EXPECT_TRUE(fs::exists(path("site") / "made.txt")) << "the chat works in its project's folder";

  // A run that hangs: delete is refused while it goes, Stop ends it.
  fake_llm::Response slow = text_response("never");
  slow.stall_after_bytes = 0;
  llm_.add_rule(fake_llm::chat_once(slow));
  post(R"({"type":"send","text":"think for a long time"})");
  ASSERT_TRUE(llm_.wait_for_requests(4, 10s));
  r = post(json{{"type", "delete"}, {"id", work}}.dump());
  EXPECT_EQ(entry_texts(r).back(), "s:Stop the run first, then delete this chat.");
  r = post(R"({"type":"stop"})");
  EXPECT_EQ(entry_texts(r).back(), "s:Stopping…");
  follow_run(work);
  r = push();
  EXPECT_EQ(r["busy"], false);
  EXPECT_EQ(entry_texts(r).back(), "s:Stopped.");

  // Delete the chat on screen: a fresh chat takes its place.
  r = post(json{{"type", "delete"}, {"id", work}}.dump());
  EXPECT_EQ(session_row(r, work), nullptr);
  EXPECT_NE(r["session"], work);
  EXPECT_EQ(r["title"], "New chat");
  EXPECT_EQ(r["entries"], json::array());
  EXPECT_EQ(r["entries_from"], 0);

  // Remove the project: its chats stay, unfiled.
  r = post(json{{"type", "remove_project"}, {"id", project}}.dump());
  EXPECT_EQ(r["projects"], json::array());
  EXPECT_TRUE((*session_row(r, first))["project"].is_null());

  // Messages the page gets wrong change nothing and push nothing.
  const std::size_t renders = view.payloads("render").size();
  EXPECT_FALSE(read_page_msg(R"({"type":"rename","id":"x","title":"  "})"));
  EXPECT_FALSE(read_page_msg(R"({"type":"teleport"})"));
  EXPECT_EQ(view.payloads("render").size(), renders);
}

}  // namespace
}  // namespace tarnwick::gui
