// Chats and projects of the window on a real store: the sidebar rows, the
// chat on screen, and the sidebar's actions with their refusals.
#include "gui/chats.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/todo.h"
#include "gui/gui_fixture.h"
#include "gui/payload.h"
#include "util/utf8.h"

namespace tarnwick::gui {
namespace {

using testing::GuiFixture;
namespace fs = std::filesystem;

class ChatsTest : public ::testing::Test, public GuiFixture {
 protected:
  void SetUp() override { open(); }
};

// Each of the chats here differs in one reason for not being empty: a stored message, a run, a
// kept transcript, or lines on screen. Only "idle" has none. The flag is worked out when the list
// is reloaded, so changes to the state need a reload to show.
TEST_F(ChatsTest, EmptyRowsAreChatsWithNothingStoredRunningOrOnScreen) {
  const std::string stored = add_chat("stored");
  add_message(stored, "user", {db::Part::text("hi")});
  const std::string idle = add_chat("idle");
  const std::string running = add_chat("running");
  const std::string kept = add_chat("kept off screen");
  const std::string shown = add_chat("on screen");
  const std::string child = add_chat("sub:worker", std::nullopt, stored);
  s().running.insert(running);
  s().stash[kept] = {{LineKind::user, "› go"}};
  s().current_chat = shown;
  s().lines = {{LineKind::note, "hello"}};
  chats::reload_chat_list(s());

  EXPECT_EQ(row(child), nullptr) << "a chat with a parent is no sidebar row";
  // Six chats were added; the child is left out.
  ASSERT_EQ(s().chats.size(), 5u);
  EXPECT_FALSE(row(stored)->empty);
  EXPECT_TRUE(row(idle)->empty);
  EXPECT_FALSE(row(running)->empty);
  EXPECT_FALSE(row(kept)->empty);
  EXPECT_FALSE(row(shown)->empty);
  // Being the current chat is not enough to keep a row from being empty: without lines, and with
  // nothing stored, it counts as empty again.
  s().lines.clear();
  chats::reload_chat_list(s());
  EXPECT_TRUE(row(shown)->empty);
}

TEST_F(ChatsTest, LoadingAChatRebuildsItsLinesAndTheQuestionStillWaiting) {
  const std::string chat = add_chat("asks");
  add_message(chat, "user", {db::Part::text("pick one")});
  // Long enough to force the cut: the arguments come to 511 characters as JSON, 500 of them from
  // this string.
  const std::string long_arg(500, 'x');
  add_message(chat, "assistant",
              {db::Part::reasoning("hm"), db::Part::text("Let me look."),
               db::Part::tool_call("c1", "read", ordered_json{{"path", long_arg}})});
  add_message(chat, "tool", {db::Part::tool_result("c1", "file text", false)});
  add_message(chat, "assistant",
              {db::Part::tool_call("c2", "ask_user",
                                   ordered_json{{"question", "Which colour?"}, {"options", {"red", "blue"}}})});
  // Stored with the role of the user, but its "[app]" start means it does not count as the user's
  // answer to the question above.
  add_message(chat, "user", {db::Part::text("[app] the window was reopened")});
  add_message(chat, "system", {db::Part::text("a summary")});

  chats::load_chat(s(), chat);
  EXPECT_EQ(s().current_chat, chat);
  EXPECT_FALSE(s().busy);
  const std::string call = "⏺ read(" + state::truncate_chars(util::json::dump(ordered_json{{"path", long_arg}}), 160) + ")";
  // One stored message can give several lines, one for each part. Stored user texts appear without
  // the "› " that a message sent from the window gets, and the system message becomes a note.
  EXPECT_EQ(s().lines, (std::vector<ChatLine>{{LineKind::user, "pick one"},
                                              {LineKind::reasoning, "✻ hm"},
                                              {LineKind::assistant, "Let me look."},
                                              {LineKind::tool, call},
                                              {LineKind::tool, "  ✓ file text"},
                                              {LineKind::tool, R"(⏺ ask_user({"question":"Which colour?","options":["red","blue"]}))"},
                                              {LineKind::user, "[app] the window was reopened"},
                                              {LineKind::note, "a summary"}}));
  // "⏺ read(", 160 characters of the arguments and "…", then ")".
  EXPECT_EQ(util::utf8::count(s().lines[3].text), 7u + 161u + 1u);
  EXPECT_TRUE(s().lines[3].text.ends_with("…)"));
  // The waiting question is read back from the arguments of the call c2, so it survives a restart
  // of the window. Options given as plain strings become the labels.
  ASSERT_TRUE(s().question);
  ASSERT_EQ(s().question->size(), 1u);
  EXPECT_EQ((*s().question)[0].question, "Which colour?");
  ASSERT_EQ((*s().question)[0].options.size(), 2u);
  EXPECT_EQ((*s().question)[0].options[1].label, "blue");
  EXPECT_TRUE(s().usage.count(chat));

  // A later answer of the user means the question was answered.
  add_message(chat, "user", {db::Part::text("blue")});
  // Cleared by hand first, so that a question found after the load could only have come from the
  // stored messages.
  s().question.reset();
  chats::load_chat(s(), chat);
  EXPECT_FALSE(s().question);
}

TEST_F(ChatsTest, AChatThatStillRunsComesBackWithItsLiveTranscript) {
  const std::string a = add_chat("a");
  const std::string b = add_chat("b");
  add_message(a, "user", {db::Part::text("stored text")});
  chats::load_chat(s(), a);
  // These lines differ from the stored "stored text" on purpose: seeing them again later proves
  // that they came from the stash and not from the store.
  s().lines = {{LineKind::user, "› live"}, {LineKind::assistant, "streaming"}};
  s().running.insert(a);
  // Leaving a chat that is marked as running moves its lines to the stash. The new chat has
  // nothing stored, so the screen is empty.
  chats::load_chat(s(), b);
  EXPECT_EQ(s().stash.count(a), 1u);
  EXPECT_TRUE(s().lines.empty());
  // Coming back takes the lines out of the stash and sets busy again, since the run is still going
  // on.
  chats::load_chat(s(), a);
  EXPECT_EQ(s().lines, (std::vector<ChatLine>{{LineKind::user, "› live"}, {LineKind::assistant, "streaming"}}));
  EXPECT_TRUE(s().busy);
  EXPECT_EQ(s().stash.count(a), 0u) << "a kept transcript exists only while its chat is off screen";
}

TEST_F(ChatsTest, NewChatKeepsAFreshIdleChatOfTheSameProject) {
  const auto p1 = add_project("one");
  const auto p2 = add_project("two");
  dispatch::new_chat(s(), p1.id);
  const auto first = s().current_chat;
  ASSERT_TRUE(first);
  EXPECT_EQ(stored(*first)->project_id, p1.id);
  EXPECT_EQ(stored(*first)->title, "New chat");
  // The chat on screen is fresh and in the wanted project, so it is kept and no second empty chat
  // is made.
  dispatch::new_chat(s(), p1.id);
  EXPECT_EQ(s().current_chat, first);
  // The current chat is just as fresh, but it belongs to the other project and so cannot be
  // reused.
  dispatch::new_chat(s(), p2.id);
  EXPECT_NE(s().current_chat, first);
  const auto second = s().current_chat;
  s().lines = {{LineKind::note, "x"}};
  dispatch::new_chat(s(), p2.id);
  EXPECT_NE(s().current_chat, second) << "a chat with lines on screen is not fresh";
}

TEST_F(ChatsTest, TheFirstMessageNamesTheChatAndTheSecondDoesNot) {
  dispatch::new_chat(s(), std::nullopt);
  const std::string chat = *s().current_chat;
  // A draft of white space only is no message: nothing is returned, and the next message still
  // counts as the first one.
  s().draft = "   ";
  EXPECT_FALSE(dispatch::submit_draft(s()));
  const std::string fifty = std::string(50, 'w');
  // The blanks at the start are trimmed and the line break is kept in the message. The title takes
  // the first line only, cut from 50 characters to 40 and followed by "…".
  s().draft = "  " + fifty + "\nsecond line";
  EXPECT_EQ(dispatch::submit_draft(s()), fifty + "\nsecond line");
  EXPECT_EQ(s().draft, "");
  EXPECT_TRUE(s().busy);
  EXPECT_EQ(s().running.count(chat), 1u);
  EXPECT_EQ(s().lines.back(), (ChatLine{LineKind::user, "› " + fifty + "\nsecond line"}));
  EXPECT_EQ(stored(chat)->title, std::string(40, 'w') + "…");
  EXPECT_EQ(payload::chat_title(s()), std::string(40, 'w') + "…");
  EXPECT_FALSE(row(chat)->empty);
  s().draft = "another message";
  EXPECT_TRUE(dispatch::submit_draft(s()));
  EXPECT_EQ(stored(chat)->title, std::string(40, 'w') + "…");

  // Called directly, without a draft, the title still stays: title_from_text itself guards a chat
  // that already has its name.
  dispatch::title_from_text(s(), chat, "not again");
  EXPECT_EQ(stored(chat)->title, std::string(40, 'w') + "…");
}

TEST_F(ChatsTest, ChatsWithARunAreNotMovedOrDeletedAndNotArchived) {
  const auto project = add_project("proj");
  const std::string chat = add_chat("busy one");
  s().running.insert(chat);
  chats::move_chat(s(), chat, project.id);
  chats::delete_chat(s(), chat);
  // Archiving a running chat is refused without a note, which is why only two notes are expected
  // after three refusals.
  chats::archive_chat(s(), chat, true);
  EXPECT_EQ(lines_of(LineKind::note), (std::vector<std::string>{"Stop the run first, then move this chat.",
                                                                 "Stop the run first, then delete this chat."}));
  // From here on this local name hides the fixture's row() helper. It holds the stored chat, so
  // the checks below are about the database and not the sidebar list.
  auto row = stored(chat);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->project_id);
  EXPECT_FALSE(row->archived);
}

TEST_F(ChatsTest, ArchivingTheChatOnScreenOpensANewOneAndDropsThePin) {
  const auto project = add_project("proj");
  const std::string chat = add_chat("old", project.id);
  add_message(chat, "user", {db::Part::text("hi")});
  chats::reload_chat_list(s());
  chats::load_chat(s(), chat);
  chats::pin_chat(s(), chat, true);
  EXPECT_TRUE(row(chat)->pinned);
  chats::archive_chat(s(), chat, true);
  EXPECT_TRUE(row(chat)->archived);
  EXPECT_FALSE(row(chat)->pinned);
  // The screen may not stay on an archived chat, so a new one takes its place, in the same project
  // as the old one.
  ASSERT_TRUE(s().current_chat);
  EXPECT_NE(*s().current_chat, chat);
  EXPECT_EQ(stored(*s().current_chat)->project_id, project.id);
  chats::archive_chat(s(), chat, false);
  EXPECT_FALSE(row(chat)->archived);
}

TEST_F(ChatsTest, RenameMoveAndAdoptFileChatsAndClearTheFolderCache) {
  const auto project = add_project("proj");
  const std::string chat = add_chat("first");
  const std::string other = add_chat("second");
  const std::string child = add_chat("sub", std::nullopt, other);
  chats::rename_chat(s(), chat, "Renamed");
  EXPECT_EQ(row(chat)->title, "Renamed");
  // The other chat was added later, so only the rename can have put this one in front.
  EXPECT_EQ(s().chats.front().id, chat) << "a rename moves the chat to the top";

  // Put into the cache by hand, so that its absence after the move shows that moving clears it. An
  // entry that stayed would keep pointing the chat at its former folder.
  core().workspace_roots.cache_session_project(chat, std::string("/somewhere"));
  chats::move_chat(s(), chat, project.id);
  EXPECT_EQ(row(chat)->project, project.id);
  EXPECT_FALSE(core().workspace_roots.cached_session_workspace(chat)) << "the cache is emptied";
  chats::move_chat(s(), chat, std::nullopt);
  EXPECT_FALSE(row(chat)->project);

  // The cache can also record that a chat has no project. Such an entry must go too once the chat
  // is filed.
  core().workspace_roots.cache_session_project(other, std::nullopt);
  // Both chats are without a project at this point, the first because of the move just before. The
  // child is unfiled as well, but it has a parent and is passed over.
  chats::adopt_unfiled(s(), project.id);
  EXPECT_EQ(row(chat)->project, project.id);
  EXPECT_EQ(row(other)->project, project.id);
  EXPECT_FALSE(stored(child)->project_id) << "a child chat is not filed";
  EXPECT_FALSE(core().workspace_roots.cached_session_workspace(other));
}

TEST_F(ChatsTest, DeleteForgetsTheChatEverywhereAndOpensAFreshChat) {
  const auto project = add_project("start");
  // The doomed chat has no project of its own, so the project of the fresh chat can only come from
  // this setting.
  s().new_chat_project = project.id;
  const std::string chat = add_chat("doomed");
  add_message(chat, "user", {db::Part::text("hi")});
  chats::reload_chat_list(s());
  chats::load_chat(s(), chat);
  core().session_modes.set(chat, false);
  core().stats.set(chat, SessionStats{1, 2, 3, 4, 5, 6});
  ASSERT_EQ(todo::apply_op(core().todos, chat, todo::TodoOp::add("write tests")).kind, todo::TodoResult::Kind::added);

  chats::delete_chat(s(), chat);
  EXPECT_FALSE(stored(chat));
  EXPECT_FALSE(core().session_modes.contains(chat));
  EXPECT_FALSE(core().stats.contains(chat));
  auto todos = todo::list_todos(core().todos, chat);
  ASSERT_TRUE(todos);
  EXPECT_TRUE(todos->empty());
  EXPECT_EQ(row(chat), nullptr);
  ASSERT_TRUE(s().current_chat);
  EXPECT_NE(*s().current_chat, chat);
  EXPECT_EQ(stored(*s().current_chat)->project_id, project.id) << "the fresh chat opens in the start-up project";
  EXPECT_TRUE(s().lines.empty());
}

TEST_F(ChatsTest, ProjectsAreAddedAndRemovedInOneTransaction) {
  // The request returns at once, and the window holds the callback that the lines below answer.
  // The answers return false for a cancel, and true both when a project was added and when an
  // error line was.
  EXPECT_FALSE(chats::add_project(s(), std::nullopt)) << "the folder chooser answers later";
  ASSERT_EQ(window.calls, std::vector<std::string>{"choose_folder"});
  EXPECT_FALSE(window.folder_answer(s(), std::nullopt)) << "a cancelled chooser changes nothing";
  EXPECT_TRUE(window.folder_answer(s(), path("chosen")));
  EXPECT_EQ(lines_of(LineKind::error), std::vector<std::string>{"not a folder: " + path("chosen").string()});
  // The same path was refused a moment ago because the folder did not exist yet; the refusal
  // leaves nothing behind that would stop a second attempt.
  fs::create_directories(path("chosen"));
  EXPECT_TRUE(window.folder_answer(s(), path("chosen")));
  ASSERT_EQ(s().projects.size(), 1u);
  EXPECT_EQ(s().projects[0].name, "chosen");
  EXPECT_EQ(stored(*s().current_chat)->project_id, s().projects[0].id) << "a new chat opens in the project";

  const auto a = add_project("a");
  const auto b = add_project("b");
  const auto c = add_project("c");
  const std::string in_a = add_chat("in a", a.id);
  const std::string in_b = add_chat("in b", b.id);
  const std::string in_c = add_chat("in c", c.id);
  {
    // b cannot be deleted: its unfiling must be rolled back with it.
    auto conn = db::lock_connection(core().db);
    // In SQLite, RAISE(ABORT) undoes only the statement that failed and leaves the transaction
    // open, so changes made before it, such as taking chats out of the project, need a rollback of
    // their own. The connection is given back at the end of this block, before the removal needs
    // the database.
    conn->exec("CREATE TRIGGER keep_b BEFORE DELETE ON projects WHEN OLD.id = '" + b.id +
               "' BEGIN SELECT RAISE(ABORT, 'b stays'); END");
  }
  s().lines.clear();
  // The failing project stands in the middle on purpose: a and c must both be removed, so one
  // failure may not end the work or undo the others. The chat in b shows the rollback, as it still
  // has its project.
  chats::remove_projects(s(), {a.id, b.id, c.id});
  EXPECT_EQ(lines_of(LineKind::error), std::vector<std::string>{"1 of 3 projects could not be removed"});
  EXPECT_FALSE(stored(in_a)->project_id);
  EXPECT_EQ(stored(in_b)->project_id, b.id);
  EXPECT_FALSE(stored(in_c)->project_id);
  std::vector<std::string> names;
  for (const auto& p : s().projects) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "chosen"}));

  // The trigger is still there. Removing a single project reports the database's own message,
  // where the removal of several gives only a count.
  chats::remove_one_project(s(), b.id);
  ASSERT_EQ(lines_of(LineKind::error).size(), 2u);
  EXPECT_TRUE(lines_of(LineKind::error)[1].starts_with("remove project failed: ")) << lines_of(LineKind::error)[1];
  EXPECT_NE(lines_of(LineKind::error)[1].find("b stays"), std::string::npos);
}

TEST_F(ChatsTest, StopWithRetryAsksUntilARunIsThere) {
  // Short timings keep the first case quick, in which no run ever appears and the attempts have to
  // run out before false comes back.
  GuiTimings fast{std::chrono::milliseconds(1), 3};
  EXPECT_FALSE(chats::stop_run_with_retry(core(), "ses_none", fast));
  // The returned flag is what a run watches; the stop request has to reach it, and not just return
  // true.
  auto flag = core().runs.register_run("ses_live");
  EXPECT_TRUE(chats::stop_run_with_retry(core(), "ses_live", fast));
  EXPECT_TRUE(flag.aborted());
}

TEST(FindEditors, SearchesThePathInTableOrder) {
  ::tarnwick::testsupport::TempDir tmp;
  // Creates a small script and makes it executable, so that the search can take it for a program.
  auto make = [&](const std::string& dir, const std::string& name) {
    fs::create_directories(tmp.path() / dir);
    const auto p = tmp.path() / dir / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p;
  };
  const auto code = make("first", "code");
  make("first", "notes.txt");
  const auto zed = make("second", "zed");
  // The same program in a later directory. Only the one from the first directory is expected
  // below, so an earlier directory wins and an editor is listed once. The file notes.txt is
  // executable too, but it is no known editor.
  make("second", "code");
  const std::string path = (tmp.path() / "first").string() + ":" + (tmp.path() / "second").string();
  EXPECT_EQ(dispatch::find_editors(path),
            (std::vector<dispatch::Editor>{{"VS Code", code}, {"Zed", zed}}));
  // Without a PATH there is nothing to search, and the list is empty.
  EXPECT_TRUE(dispatch::find_editors(std::nullopt).empty());
}

TEST(SplitCommand, SplitsAtTheFirstWhiteSpace) {
  using P = std::pair<std::string, std::string>;
  // Only the first white space splits, so the rest keeps its own blanks: "gpt-5 now" stays one
  // argument. White space outside ASCII, such as U+3000 below, splits as well, and a command
  // without an argument gives no pair.
  EXPECT_EQ(dispatch::split_command("model gpt-5 now"), (P{"model", "gpt-5 now"}));
  EXPECT_EQ(dispatch::split_command("deep\t3 task"), (P{"deep", "3 task"}));
  EXPECT_EQ(dispatch::split_command("x\u3000y"), (P{"x", "y"}));
  EXPECT_FALSE(dispatch::split_command("help"));
}

}  // namespace
}  // namespace tarnwick::gui
