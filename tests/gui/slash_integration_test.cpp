// The window's slash commands through `send`, against a real core and the
// fake model server: the replies of the command table, and the tasks the
// slow commands start (their notes on the core's bus, the runs they
// register, the busy view).
#include "gui/slash.h"

#include <thread>

#include <gtest/gtest.h>

#include "agents/mission_checklist.h"
#include "engine/approvals.h"
#include "engine/brivane.h"
#include "engine/gaps.h"
#include "engine/run.h"
#include "gui/actions.h"
#include "gui/gui_fixture.h"
#include "platform/fs.h"
#include "provider/models.h"
#include "support/fake_llm.h"
#include "frontend/command_bodies.h"
#include "frontend/session_commands.h"
#include "workspace/snapshot.h"
#include "util/utf8.h"
#include "workspace/test_repo.h"

namespace tarnwick::gui::slash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fake_llm::text_response;

// Joins gtest's fixture to the window fixture: a test acts as the page does, then reads the window
// state through `s()`. Each test gets its own fake model server, core and current chat, so state
// carries over only between the commands of one test.
class SlashTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override {
    // A fatal assertion, because it leaves SetUp at once: `open` must not be given the address of
    // a server that did not start.
    ASSERT_TRUE(llm_.start());
    open(llm_.base_url() + "/v1");
    chat_ = fresh_chat();
  }
  void TearDown() override { llm_.stop(); }

  // Sends the page's "new" message and reads the id of the chat that is current afterwards, so it
  // also moves the window to that chat. Gives an empty string when no chat is current.
  std::string fresh_chat() {
    EXPECT_TRUE(page(R"({"type":"new"})"));
    return s().current_chat.value_or("");
  }
  // The page sends `text` from the composer; the dispatcher's answer.
  bool send(const std::string& text) { return page(json{{"type", "send"}, {"text", text}}.dump()); }
  // Sends the command and gives its reply line.
  std::string reply_to(const std::string& text) {
    // The reply is read right after `send` returns, so this suits commands that append their line
    // during the call. A slow command yields its first line here, such as "Compacting…", and its
    // outcome comes later through `note_of`. An empty transcript gives an empty string.
    EXPECT_TRUE(send(text)) << text;
    return s().lines.empty() ? std::string() : s().lines.back().text;
  }
  // Takes the next note on the core's bus that carries this chat's id. It gives nullopt when none
  // is found, which then fails any comparison with an expected text.
  std::optional<std::string> note_of(const std::string& chat) {
    auto n = next_event<ev::Note>([&](const ev::Note& e) { return e.session_id == chat; });
    return n ? std::optional<std::string>(n->text) : std::nullopt;
  }
  // The run a command registered ends, stopped when it still goes.
  void stop_run(const std::string& chat) {
    // Abort first, then wait: the caller need not script a model answer that would let the run end
    // by itself.
    server::run::abort_run(core(), chat);
    EXPECT_TRUE(run_finished(chat)) << "the command's run ended";
  }

  // Must stay above `llm_`: members are constructed in declaration order, and the server is built
  // from this script.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::string chat_;
};

TEST_F(SlashTest, HelpListsTheTableAndEveryCommandEchoesItsLine) {
  EXPECT_EQ(command_table().size(), 33u);
  EXPECT_TRUE(send("/help"));
  // The chat is new, so the transcript holds just the echo and the reply. The assertion is fatal
  // because the lines are indexed next.
  ASSERT_EQ(s().lines.size(), 2u);
  EXPECT_EQ(s().lines[0], (ChatLine{LineKind::user, "› /help"}));
  EXPECT_EQ(s().lines[1].kind, LineKind::note);
  const auto lines = util::utf8::lines(s().lines[1].text);
  // One heading, 33 commands and one closing line make 35. The first command is therefore at index
  // 1, the last at 33 and the closing line at 34; a new command shifts these numbers and the table
  // size above.
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[0], "Commands:");
  EXPECT_EQ(lines[1], "/help — List these commands");
  EXPECT_EQ(lines[6], "/model [id] — Show the model, or switch to another one");
  EXPECT_EQ(lines[9], "/permissions [revoke <n> | clear] — List or take back saved \"always allow\" answers");
  EXPECT_EQ(lines[33], "/quit — Close the window to quit");
  EXPECT_EQ(lines[34], "Project commands from .tarnwick/commands work too.");
}

// The rows run in order in one chat, and some depend on an earlier one: `/brivane` reports the
// level that `/brivane lite` set, the second `/init` finds the file the first one wrote, and
// `/build` takes back `/plan`.
TEST_F(SlashTest, TheFixedRepliesOfTheTable) {
  struct Case {
    const char* line;
    std::string want;
  };
  const Case cases[] = {
      {"/team", "Usage: /team <goal>."},
      {"/company   ", "Usage: /company <goal>."},
      {"/resume", "Usage: /resume <id|n>."},
      {"/deep", "Usage: /deep [n] <task> (n from 1 to 5, default 3), or /parallel <task>."},
      {"/deep 9 too many", "Usage: /deep [n] <task> (n from 1 to 5, default 3), or /parallel <task>."},
      {"/parallel", "Usage: /deep [n] <task> (n from 1 to 5, default 3), or /parallel <task>."},
      {"/mission", "Usage: /mission <goal>, or /mission status | stop | resume."},
      {"/skill", "Usage: /skill install <path|url>."},
      {"/skill remove x", "Usage: /skill install <path|url>."},
      {"/brivane loud", "Usage: /brivane [lite | full | ultra | off]."},
      {"/edit a.js add it",
       "/edit is the terminal app's quick-edit preview. Here, ask the agent in the chat, e.g. \"in src/app.js, add a "
       "log line\"."},
      {"/quit", "Close the window to quit."},
      {"/plan", "Plan mode for this chat."},
      {"/build", "Build mode for this chat."},
      {"/skills", "No skills found in .tarnwick/skills or ~/.config/tarnwick/skills."},
      {"/model", "Model: m1. Switch with /model <id>, or open Settings (Ctrl+,)."},
      {"/brivane lite", "Brivane level: lite. Choose with /brivane lite | full | ultra | off."},
      {"/brivane", "Brivane level: lite. Choose with /brivane lite | full | ultra | off."},
      {"/init", fmt::format("Wrote {} — edit it to tell agents how this project works.",
                            (workspace() / "AGENTS.md").string())},
      {"/init", "This project already has an AGENTS.md."},
  };
  // Set by hand so that the `/model` row has a known name to report.
  s().settings.model = "m1";
  for (const auto& c : cases) {
    // Counted before the command because one command must add exactly two lines, its echo at index
    // `before` and its reply after it.
    const auto before = s().lines.size();
    EXPECT_EQ(reply_to(c.line), c.want) << c.line;
    EXPECT_EQ(s().lines.size(), before + 2) << c.line;
    // The echo is trimmed: "/company   " with its trailing blanks shows as "› /company".
    EXPECT_EQ(s().lines[before], (ChatLine{LineKind::user, fmt::format("› {}", util::utf8::trim(c.line))}));
    EXPECT_EQ(s().lines.back().kind, LineKind::note) << c.line;
  }
  EXPECT_FALSE(s().busy) << "no command with its usage line starts anything";
  // Checked once after the whole table, so a row that queued a task or registered a run shows up
  // here. "/deep 9 too many" is the closest case: 9 is outside 1 to 5, so it gets the usage line
  // and no run.
  EXPECT_EQ(queued_tasks(), 0u);
  EXPECT_EQ(core().runs.lookup(chat_), std::nullopt);
  // Build mode holds because `/build` comes after `/plan` in the table; swapping those rows would
  // turn this around.
  EXPECT_TRUE(server::session_is_build_mode(core(), chat_));

  // The bodies the table shares with the other front ends.
  EXPECT_EQ(reply_to("/gaps"), gaps::report(core().data_dir));
  EXPECT_EQ(reply_to("/permissions"), permissions::run_permissions_command(core(), chat_, ""));
  EXPECT_EQ(reply_to("/todos"), commands::todos_report(core().todos, chat_));
  EXPECT_EQ(reply_to("/debt"), commands::debt_report(core(), chat_));
}

TEST_F(SlashTest, AWordOutsideTheTableGoesToTheAgent) {
  // nullopt means "not a command". Names match whole and by case: "/Help" differs in one letter's
  // case, and "/helpme" merely begins with a command's name.
  for (const char* text : {"/Help", "/frobnicate now", "/helpme"}) EXPECT_EQ(run_slash_command(s(), text), std::nullopt) << text;
  // A refused word leaves no echo behind, so the caller can still treat the text as an ordinary
  // prompt.
  EXPECT_TRUE(s().lines.empty());
  // The rule is added before the prompt is sent, since the run may ask the model at once.
  llm_.add_rule(fake_llm::chat_once(text_response("ok")));
  EXPECT_TRUE(send("/Help me"));
  ASSERT_TRUE(run_finished(chat_));
  // The agent gets the text as typed, slash included.
  EXPECT_EQ(llm_.requests().back().last_user(), "/Help me");
}

TEST_F(SlashTest, ChatCommandsClearResumeForkSessionsAndNew) {
  add_message(chat_, "user", {db::Part::text("hello")});
  add_message(chat_, "assistant", {db::Part::text("hi")});
  EXPECT_EQ(reply_to("/clear"), "View cleared — the chat's history is kept.");
  // One line, not two: the echo of `/clear` goes with the rest of the view and the reply alone
  // remains.
  EXPECT_EQ(s().lines.size(), 1u);
  EXPECT_EQ(reply_to("/fork"), "Forked: you are in the copy now; the original chat is unchanged.");
  // Forking moves the window to the copy, so the current chat now has a new id. `chat_` still
  // names the original, which the resume below needs.
  const std::string copy = s().current_chat.value_or("");
  ASSERT_NE(copy, chat_);
  EXPECT_EQ(stored(copy)->title, "New chat (fork)");
  EXPECT_EQ(s().lines.size(), 3u) << "the copy's two messages and the reply";

  const std::string listed = reply_to("/sessions");
  // The expected list is built from the same query the program uses, so the test does not depend
  // on which of the two chats comes first.
  const auto all = commands::list_sessions(core().db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(listed, fmt::format("Chats:\n  1. {}  {}\n  2. {}  {}\nOpen one with /resume <n>.", all[0].title, all[0].id,
                                all[1].title, all[1].id));

  // Only the start is compared, because the reason after the colon comes from the failed lookup.
  EXPECT_TRUE(reply_to("/resume nothing-like-it").starts_with("Could not open that chat: ")) << s().lines.back().text;
  // Uses `send` instead of `reply_to`: a successful resume replaces the view with the stored
  // messages and adds no reply, so the last line would be the chat's own text.
  EXPECT_TRUE(send("/resume " + chat_));
  EXPECT_EQ(s().current_chat, chat_);
  EXPECT_EQ(s().lines.size(), 2u) << "the chat's whole history is back after /clear";

  // Without a stored chat there is nothing to fork.
  s().current_chat.reset();
  EXPECT_EQ(reply_to("/fork"), "Fork failed: this chat is not saved yet.");

  // Taken after the current chat was reset, so the first `/new` has no empty chat to reuse and
  // must store one more. The second `/new` finds that empty chat current and leaves the count as
  // it is.
  const auto chats_before = commands::list_sessions(core().db).size();
  EXPECT_TRUE(send("/new"));
  EXPECT_TRUE(s().current_chat);
  EXPECT_TRUE(s().lines.empty()) << "a new chat starts with an empty view";
  EXPECT_EQ(commands::list_sessions(core().db).size(), chats_before + 1);
  EXPECT_TRUE(send("/new"));
  EXPECT_EQ(commands::list_sessions(core().db).size(), chats_before + 1) << "an empty new chat is kept";
}

// Bare `/turbo` is a toggle, while `/turbo` with a prompt turns the mode on and sends the rest as
// an ordinary prompt.
TEST_F(SlashTest, TurboSwitchesOnAndOffAndAPromptStartsItsRun) {
  EXPECT_EQ(reply_to("/turbo"), "Turbo on: full access, no approvals; I keep working on my own.");
  // The window keeps its own copy of the mode beside the core's, and both must change together:
  // one is drawn, the other is what the core holds.
  EXPECT_EQ(s().perm_mode, PermissionMode::turbo);
  EXPECT_EQ(server::permission_mode(core()), PermissionMode::turbo);
  EXPECT_EQ(reply_to("/turbo"), "Turbo off: I ask again before anything risky.");
  EXPECT_EQ(s().perm_mode, PermissionMode::default_mode);
  EXPECT_FALSE(s().busy);

  llm_.add_rule(fake_llm::chat_once(text_response("done")));
  EXPECT_TRUE(send("/turbo tidy the imports"));
  EXPECT_EQ(server::permission_mode(core()), PermissionMode::turbo) << "a prompt always turns it on";
  // Read from the end because the two toggles above already left lines. The last three must be the
  // echo, the notice and then the prompt as its own user line.
  const auto n = s().lines.size();
  EXPECT_EQ(s().lines[n - 3], (ChatLine{LineKind::user, "› /turbo tidy the imports"}));
  EXPECT_EQ(s().lines[n - 2], (ChatLine{LineKind::note, "Turbo on: full access, no approvals; I keep working on my own."}));
  EXPECT_EQ(s().lines[n - 1], (ChatLine{LineKind::user, "› tidy the imports"}));
  EXPECT_TRUE(s().busy);
  // The chat is named after the prompt alone, without the command word; the model's last user
  // message below follows the same rule.
  EXPECT_EQ(stored(chat_)->title, "tidy the imports");
  ASSERT_TRUE(run_finished(chat_));
  EXPECT_EQ(llm_.requests().back().last_user(), "tidy the imports");
}

TEST_F(SlashTest, ModelSwitchesTheSharedProvider) {
  s().settings.model = "fake-model";
  EXPECT_EQ(reply_to("/model"), "Model: fake-model. Switch with /model <id>, or open Settings (Ctrl+,).");
  EXPECT_EQ(reply_to("/model other-model"), "Model switched to other-model (until restart; Settings keeps it).");
  EXPECT_EQ(s().settings.model, "other-model");
  // The window's setting changes during the command, but the shared provider may follow later. The
  // loop polls every 2 ms for up to 10 seconds, and the check after it turns a timeout into a
  // failure that shows the model still in use.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server::session_view::current_model(*core().provider) != "other-model" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server::session_view::current_model(*core().provider), "other-model");
}

// A slow command answers in two steps: `send` returns early, and the outcome arrives as a note for
// the chat. Each note is taken before the next command is sent, so that an outcome is matched with
// its own command.
TEST_F(SlashTest, NotesOfTheTasks) {
  // /compact on a short chat, then on one long enough.
  EXPECT_EQ(reply_to("/compact"), "Compacting…");
  auto note = note_of(chat_);
  ASSERT_TRUE(note);
  // The count covers stored messages, not transcript lines: the echo and "Compacting…" are on
  // screen, yet it is 0.
  EXPECT_EQ(*note, "Not compacted: nothing to compact — only 0 message(s) (need > 10), or no safe split point");
  // Six rounds of two messages make 12, just over the limit of 10. The compaction then summarizes
  // the 6 oldest and keeps 6, as the note below says.
  for (int i = 0; i < 6; ++i) {
    add_message(chat_, "user", {db::Part::text(fmt::format("question {}", i))});
    add_message(chat_, "assistant", {db::Part::text(fmt::format("answer {}", i))});
  }
  llm_.add_rule(fake_llm::chat_once(text_response("the summary")));
  EXPECT_EQ(reply_to("/compact"), "Compacting…");
  note = note_of(chat_);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "Compacted: 6 old message(s) summarized, 6 kept.");
  EXPECT_EQ(core().runs.lookup(chat_), std::nullopt) << "the compaction's run is released";

  EXPECT_TRUE(send("/mission status"));
  EXPECT_FALSE(s().busy);
  EXPECT_EQ(note_of(chat_), std::string(server::mission_run::kNoMission));

  EXPECT_TRUE(send("/stop"));
  EXPECT_EQ(note_of(chat_), "Nothing is running.");

  EXPECT_TRUE(send("/undo"));
  EXPECT_EQ(note_of(chat_), "Nothing to undo (or this project is not a git repository).");

  EXPECT_TRUE(send("/usage"));
  // The report is built again after the note arrived, which works because nothing in between uses
  // the model.
  EXPECT_EQ(note_of(chat_), actions::usage_report(core_ptr(), chat_));

  EXPECT_TRUE(send("/diff"));
  note = note_of(chat_);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, sessions::diff_sessions(core(), chat_, std::nullopt));

  EXPECT_TRUE(send("/export"));
  // Export differs from the commands above: its work waits in the window's task queue, so the test
  // runs that task itself, and the result is a transcript line instead of a note on the bus.
  EXPECT_TRUE(run_next_task());
  EXPECT_TRUE(s().lines.back().text.starts_with("Chat exported to ")) << s().lines.back().text;
  EXPECT_EQ(s().lines.back().kind, LineKind::note);
}

// Walks one change back, forward and back again. The file holds "0" before the pretended run and
// "1" after it, so its content tells which snapshot was restored.
TEST_F(SlashTest, UndoAndRedoSayWhichSnapshotCameBack) {
  testsupport::TestRepo repo(workspace());
  repo.init();
  repo.write("f.txt", "0");
  repo.commit();
  auto snap = gitsnap::take_snapshot(workspace(), core().data_dir, "pre-run");
  // Two checks in one: the call must have succeeded, and it must have produced a snapshot. Both
  // are needed before `(*snap)->id` is read.
  ASSERT_TRUE(snap && *snap);
  repo.write("f.txt", "1");
  // Stands for the end of a run. It must follow the write of "1", so that what is recorded is the
  // state the run left behind.
  ASSERT_TRUE(gitsnap::record_after_run(workspace(), core().data_dir));

  EXPECT_TRUE(send("/undo"));
  EXPECT_EQ(note_of(chat_), fmt::format("Undo done: files are back as of snapshot {}.", (*snap)->id));
  EXPECT_EQ(platform::read_file(workspace() / "f.txt").value_or(""), "0");
  // The undo itself makes the redo entry, so its id is not known here and is read from the stack
  // on disk. That has to happen before `/redo` is sent.
  const auto redo_top = gitsnap::read_stack(gitsnap::stack_files(gitsnap::snapshot_root(core().data_dir, workspace())).redo);
  ASSERT_EQ(redo_top.size(), 1u);
  EXPECT_TRUE(send("/redo"));
  EXPECT_EQ(note_of(chat_), fmt::format("Redo done: files are back as of snapshot {}.", redo_top.back()));
  EXPECT_EQ(platform::read_file(workspace() / "f.txt").value_or(""), "1");

  // The redo made the change undoable again, so the forced form has something to take back and the
  // file returns to "0".
  EXPECT_TRUE(send("/undo force"));
  EXPECT_TRUE(note_of(chat_).value_or("").starts_with("Undo done: "));
  EXPECT_EQ(platform::read_file(workspace() / "f.txt").value_or(""), "0");
}

TEST_F(SlashTest, RunCommandsSetTheViewBusyAndRegisterTheChatsRun) {
  struct Case {
    const char* line;
    std::optional<std::string> title;  // the chat's title afterwards, when the command names it
  };
  const Case cases[] = {
      {"/review", std::nullopt},
      {"/deep 2 make the page faster", "make the page faster"},
      {"/parallel try both ways", "try both ways"},
      {"/team plan the release", "plan the release"},
      {"/company build the shop", "build the shop"},
      {"/mission effort=low write the docs", "write the docs"},
      {"/mission resume", std::nullopt},
      {"/skill install ./nowhere", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new chat for each row, so that the title starts as "New chat" and no earlier row's run is
    // registered for it.
    const std::string chat = fresh_chat();
    EXPECT_TRUE(send(c.line));
    EXPECT_TRUE(s().busy);
    EXPECT_EQ(s().running.count(chat), 1u);
    // The title is the goal without the command's options: "/deep 2 make the page faster" drops
    // the count, and "/mission effort=low write the docs" drops the effort. Rows without a goal
    // leave the default title.
    EXPECT_EQ(stored(chat)->title, c.title.value_or("New chat"));
    // Ends this row's run before the next one starts, so that runs do not pile up in the shared
    // core.
    stop_run(chat);
  }

  // A mission stop answers at once and stops the chat's run.
  const std::string chat = fresh_chat();
  EXPECT_TRUE(send("/team ship it"));
  // `/team` set the flag, so it is cleared by hand; the check after `/mission stop` then shows
  // that stopping does not set it again.
  s().busy = false;
  EXPECT_EQ(reply_to("/mission stop"), "Stopping the mission — /mission resume carries on.");
  EXPECT_FALSE(s().busy);
  EXPECT_TRUE(run_finished(chat));
}

// Plan mode does not turn the command away with a reply: a run is registered and ends as failed,
// so whoever waits for the chat's run still gets an ending.
TEST_F(SlashTest, TeamInPlanModeStillRegistersARunThatFails) {
  EXPECT_EQ(reply_to("/plan"), "Plan mode for this chat.");
  EXPECT_TRUE(send("/team plan the release"));
  auto done = run_finished(chat_);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
}

TEST_F(SlashTest, AnExploreMissionIsAPlanModeRunOfTheBrief) {
  llm_.add_rule(fake_llm::chat_once(text_response("mapped")));
  EXPECT_TRUE(send("/mission explore map the code"));
  EXPECT_TRUE(s().busy);
  // Read before waiting for the run, to show that the command itself switched the mode. The chat
  // was in no way asked to plan by the user.
  EXPECT_FALSE(server::session_is_build_mode(core(), chat_)) << "plan mode before the run";
  auto done = run_finished(chat_);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->message.value_or("");
  // The model receives a built brief instead of the typed line: "explore" selects the heading, and
  // the words after it, "map the code", become the goal.
  const std::string brief = llm_.requests().back().last_user();
  EXPECT_TRUE(brief.starts_with("MISSION: Explore")) << brief;
  EXPECT_NE(brief.find("GOAL: map the code"), std::string::npos) << brief;
  // The mode is not put back when the run ends, so the next prompt in this chat is in plan mode
  // too.
  EXPECT_FALSE(server::session_is_build_mode(core(), chat_)) << "and after it";
}

}  // namespace
}  // namespace tarnwick::gui::slash
