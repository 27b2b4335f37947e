// The window's work actions against a real core, real git repositories and
// the snapshot store: the rewind over the folder's undo stack, a new branch,
// the changes list, and the /usage and /diff notes.
#include "gui/actions.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/run.h"
#include "gui/gui_fixture.h"
#include "gui/window.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "frontend/session_commands.h"
#include "workspace/snapshot.h"
#include "workspace/test_repo.h"

namespace tarnwick::gui::actions {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TestRepo;

// A file that cannot be read comes back as empty text, so comparing with the expected contents
// fails instead of throwing.
std::string read_file(const fs::path& p) { return platform::read_file(p).value_or(""); }

// The tests build chats whose messages and folder snapshots match what real runs leave behind,
// then rewind them either directly through rewind() or through page messages and the task queue.
class ActionsTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    open(llm_.base_url() + "/v1");
  }
  void TearDown() override { llm_.stop(); }

  // A git repository for a chat of its own: a project folder, committed
  // with f.txt holding "0".
  struct Repo {
    std::string chat;
    fs::path dir;
  };
  Repo project_repo(const std::string& name) {
    const db::Project p = add_project(name);
    TestRepo repo(p.root);
    repo.init();
    repo.write("f.txt", "0");
    repo.write("g.txt", "0");
    repo.commit();
    return {add_chat("New chat", p.id), p.root};
  }

  // What a run does to the store and the folder, in the pipeline's order:
  // the pre-run snapshot, the user's message, the run's edits, the
  // after-run record and the answer.
  void run_in(const std::string& chat, const fs::path& folder, const std::string& prompt,
              const std::function<void()>& edits) {
    auto snap = gitsnap::take_snapshot(folder, core().data_dir, "pre-run");
    // Both layers are checked: the call may fail, or succeed without taking a snapshot. A run
    // without one would throw off the step counts the tests rely on.
    ASSERT_TRUE(snap && *snap);
    add_message(chat, "user", {db::Part::text(prompt)});
    edits();
    ASSERT_TRUE(gitsnap::record_after_run(folder, core().data_dir));
    add_message(chat, "assistant", {db::Part::text("done: " + prompt)});
  }
  void write_to(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }
  void runs_writing(const Repo& r, const std::string& prompt, std::initializer_list<const char*> contents) {
    // Each content is a run of its own with the same prompt. {"1", "2", "3"} therefore leaves
    // three snapshots and six messages, with "3" in f.txt.
    for (const char* c : contents) run_in(r.chat, r.dir, prompt, [&] { write_to(r.dir / "f.txt", c); });
  }

  // A chat of the default workspace, opened on screen.
  std::string fresh_chat_in_workspace() {
    const std::string id = add_chat("New chat");
    // The new chat is written straight to the database, so the window's list is read again before
    // the chat is opened by its id.
    chats::reload_chat_list(s());
    EXPECT_TRUE(page(fmt::format(R"({{"type":"load","id":"{}"}})", id)));
    return id;
  }

  std::size_t message_count(const std::string& chat) {
    auto m = db::load_messages(core().db, chat);
    return m ? m->size() : 0;
  }

  RewindOutcome rewind(const std::string& chat, const std::string& text, std::uint64_t skip,
                       const RewindProbe& probe = {}) {
    // A rewind counts as a run of its chat, and the flag is how a stop reaches it. It has to be
    // released afterwards, or the chat would stay registered as running. The probe lets a test
    // step in at chosen points of the rewind.
    const util::AbortFlag flag = server::run::register_run(core(), chat);
    RewindOutcome out = rewind_chat(core(), chat, text, skip, flag, probe);
    server::run::unregister_run(core(), chat, flag);
    return out;
  }

  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(ActionsTest, TheSkipChoosesTheMatchCountedFromTheNewest) {
  struct Case {
    std::uint64_t skip;
    std::string file;  // f.txt afterwards
    std::size_t steps, removed, left;
    bool fails;
  };
  // Three runs share one prompt. Skip 1 picks the second newest: two undo steps take f.txt from 3
  // to 2 to 1, and the messages of runs 2 and 3 go, 4 of 6. Skip 3 finds no match and must leave
  // files and messages as they are.
  const Case cases[] = {
      {0, "2", 1, 2, 4, false},
      {1, "1", 2, 4, 2, false},
      {2, "0", 3, 6, 0, false},
      {3, "3", 0, 0, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    const Repo r = project_repo("skip" + std::to_string(c.skip));
    runs_writing(r, "do it", {"1", "2", "3"});
    // The text carries the "› " mark while the stored prompt is plain "do it", so the mark has to
    // be taken off before matching.
    const RewindOutcome out = rewind(r.chat, "› do it", c.skip);
    EXPECT_EQ(out.error.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(out.error.value_or(""), "that message is not in this chat's history any more");
    }
    EXPECT_EQ(out.undo_steps, c.steps);
    EXPECT_FALSE(out.undo_error) << out.undo_error.value_or("");
    EXPECT_EQ(out.removed, c.removed);
    EXPECT_EQ(message_count(r.chat), c.left);
    EXPECT_EQ(read_file(r.dir / "f.txt"), c.file);
  }
}

TEST_F(ActionsTest, AStackOfMoreSnapshotsThanItHoldsIsFollowedToItsEnd) {
  const Repo r = project_repo("long");
  // With 22 runs and room for 20, the snapshots of runs 1 and 2 are gone. The oldest one left was
  // taken before run 3, when f.txt held "2". All 22 × 2 = 44 messages go, which also shows that
  // "step 1" does not match the newer "step 19" or "step 10".
  for (int i = 1; i <= 22; ++i)
    run_in(r.chat, r.dir, "step " + std::to_string(i), [&] { write_to(r.dir / "f.txt", std::to_string(i)); });
  const RewindOutcome out = rewind(r.chat, "step 1", 0);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.undo_steps, gitsnap::kMaxStackEntries) << "the stack held the newest 20";
  EXPECT_FALSE(out.undo_error);
  EXPECT_EQ(out.removed, 44u);
  EXPECT_EQ(read_file(r.dir / "f.txt"), "2") << "back to before the oldest run the stack still held";
}

TEST_F(ActionsTest, AFailingUndoStepStopsTheStepsButNotTheDeletion) {
  const Repo r = project_repo("edited");
  runs_writing(r, "first", {"1"});
  // Undoing "third" gives "2", and undoing "second" gives this edited text. The step for "first"
  // then finds something other than the "1" recorded after that run, so it stops rather than
  // overwrite the user's line. The count of 3 includes that failed step.
  write_to(r.dir / "f.txt", "1 and the user's own line");  // between the runs
  runs_writing(r, "second", {"2"});
  runs_writing(r, "third", {"3"});
  const RewindOutcome out = rewind(r.chat, "first", 0);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.undo_steps, 3u);
  ASSERT_TRUE(out.undo_error);
  EXPECT_TRUE(out.undo_error->starts_with("undo stopped, nothing was changed")) << *out.undo_error;
  EXPECT_EQ(read_file(r.dir / "f.txt"), "1 and the user's own line") << "the user's edit is kept";
  EXPECT_EQ(out.removed, 6u);
  EXPECT_EQ(message_count(r.chat), 0u);
}

TEST_F(ActionsTest, AnotherChatsNewerSnapshotOfTheFolderIsUndoneToo) {
  const Repo a = project_repo("shared");
  // The second chat is put in the first one's project, so both work in the same folder and share
  // its undo stack.
  const std::string b = add_chat("other", stored(a.chat)->project_id);
  runs_writing(a, "a one", {"1"});
  run_in(b, a.dir, "b one", [&] { write_to(a.dir / "g.txt", "b"); });
  runs_writing(a, "a two", {"2"});
  const RewindOutcome out = rewind(a.chat, "a two", 0);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.undo_steps, 2u);
  EXPECT_EQ(read_file(a.dir / "f.txt"), "1");
  EXPECT_EQ(read_file(a.dir / "g.txt"), "0") << "the stack belongs to the folder";
  EXPECT_EQ(out.removed, 2u);
  EXPECT_EQ(message_count(b), 2u) << "the other chat keeps its messages";
}

TEST_F(ActionsTest, ARunStartedMeanwhileKeepsItsMessage) {
  const Repo r = project_repo("meanwhile");
  runs_writing(r, "do it", {"1", "2"});
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("new answer")));
  // The new run starts after the undo step and just before the messages are deleted. The undo step
  // stays done, but the deletion must not take the new message with it.
  const RewindOutcome out = rewind(r.chat, "do it", 0, [&](RewindPoint point) {
    if (point != RewindPoint::before_delete) return;
    server::run::start_run(core_ptr(), r.chat, "a newer message");
    // Waiting for the model request makes sure the new message is already stored when the rewind
    // goes on to delete. Without it the outcome would depend on timing.
    ASSERT_TRUE(llm_.wait_for_requests(1, 10s)) << "the new run has stored its message and asks the model";
  });
  ASSERT_TRUE(run_finished(r.chat));
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(out.removed, 0u) << "the deletion was rolled back";
  EXPECT_EQ(out.undo_steps, 1u);
  auto messages = db::load_messages(core().db, r.chat);
  ASSERT_TRUE(messages);
  // Two earlier runs left 4 messages, and the new run adds its prompt at index 4 and its answer.
  // The run has to be finished before counting, or the answer might still be missing.
  ASSERT_EQ(messages->size(), 6u);
  EXPECT_EQ(message_text((*messages)[4]), "a newer message");

  // Stop reaches the rewind's run: no undo step after it.
  runs_writing(r, "later", {"3", "4"});
  std::size_t asked = 0;
  const RewindOutcome stopped = rewind(r.chat, "later", 1, [&](RewindPoint point) {
    if (point == RewindPoint::before_undo_step && ++asked == 2) {
      EXPECT_TRUE(server::run::abort_run(core(), r.chat));
    }
  });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.undo_steps, 1u);
  EXPECT_EQ(stopped.removed, 0u);
  EXPECT_EQ(read_file(r.dir / "f.txt"), "3");
}

TEST_F(ActionsTest, TheRewindOnScreenReloadsTheChatAndPutsTheMessageBack) {
  const Repo r = project_repo("screen");
  runs_writing(r, "do it", {"1"});
  runs_writing(r, "again", {"2"});
  chats::reload_chat_list(s());
  ASSERT_TRUE(page(fmt::format(R"({{"type":"load","id":"{}"}})", r.chat)));
  ASSERT_EQ(s().lines.size(), 4u);
  // compose_seq goes up by one each time text is put into the message box, so the checks below can
  // tell a new fill from an old one even when the text is the same.
  const auto seq = s().compose_seq;
  // The message itself changes nothing on screen and returns false. The rewind's outcome comes
  // with the task.
  EXPECT_FALSE(page(R"({"type":"rewind","text":"› again"})"));
  EXPECT_TRUE(run_next_task());
  EXPECT_TRUE(s().scan_due);
  EXPECT_EQ(s().compose_text, "again");
  EXPECT_EQ(s().compose_seq, seq + 1);
  // Two of the four messages are left, and the note about the rewind makes the third line.
  ASSERT_EQ(s().lines.size(), 3u) << "the chat was reloaded";
  EXPECT_EQ(s().lines.back(),
            (ChatLine{LineKind::note, "Rewound: 2 message(s) removed, files put back to before it (1 undo step(s); "
                                      "/redo brings them back). Your message is back in the box to edit."}));
  EXPECT_EQ(read_file(r.dir / "f.txt"), "1");
  EXPECT_EQ(core().runs.lookup(r.chat), std::nullopt) << "the rewind's run is released";

  // Gone from the history now.
  EXPECT_FALSE(page(R"({"type":"rewind","text":"again"})"));
  EXPECT_TRUE(run_next_task());
  EXPECT_EQ(s().lines.back().text, "Could not rewind: that message is not in this chat's history any more");
  // A failed rewind must leave the box alone, so the number has not moved.
  EXPECT_EQ(s().compose_seq, seq + 1);

  // A folder without snapshots: nothing to put back.
  const std::string plain = fresh_chat_in_workspace();
  add_message(plain, "user", {db::Part::text("hello")});
  EXPECT_FALSE(page(R"({"type":"rewind","text":"hello"})"));
  EXPECT_TRUE(run_next_task());
  EXPECT_EQ(s().lines.back().text,
            "Rewound: 1 message(s) removed, no file changes to put back. Your message is back in the box to edit.");

  // The chat on screen changed before the result came: nothing is shown.
  add_message(plain, "user", {db::Part::text("hello")});
  EXPECT_FALSE(page(R"({"type":"rewind","text":"hello"})"));
  // The finished result is held back while another chat is opened, which makes it arrive late. It
  // must not add lines to the wrong chat or fill its box: seq + 2 counts the two rewinds that
  // succeeded on screen before.
  GuiTask late = take_task();
  ASSERT_TRUE(page(fmt::format(R"({{"type":"load","id":"{}"}})", r.chat)));
  const auto lines = s().lines;
  // Cleared here so that the true checked at the end can come from the late task alone. The files
  // may have changed whichever chat is on screen.
  s().scan_due = false;
  EXPECT_FALSE(late(s()));
  EXPECT_EQ(s().lines, lines);
  EXPECT_EQ(s().compose_seq, seq + 2);
  EXPECT_TRUE(s().scan_due) << "the scan is asked for all the same";
}

TEST_F(ActionsTest, ANewBranchIsMadeOnceAndTheHeaderIsScannedAgain) {
  TestRepo repo(workspace());
  repo.init();
  repo.write("a.txt", "a");
  repo.commit();
  EXPECT_FALSE(page(R"({"type":"new_branch","name":"feature/login"})"));
  EXPECT_TRUE(run_next_task());
  EXPECT_EQ(s().lines.back(), (ChatLine{LineKind::note, "Now on a new branch: feature/login"}));
  EXPECT_TRUE(s().scan_due);
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "feature/login\n");

  // The same name again makes git refuse. The flag is cleared first to show that the header scan
  // is asked for after a failure as well.
  s().scan_due = false;
  EXPECT_FALSE(page(R"({"type":"new_branch","name":"feature/login"})"));
  EXPECT_TRUE(run_next_task());
  EXPECT_TRUE(s().lines.back().text.starts_with("Could not make the branch: git switch -c feature/login failed: "))
      << s().lines.back().text;
  EXPECT_NE(s().lines.back().text.find("already exists"), std::string::npos) << s().lines.back().text;
  EXPECT_TRUE(s().scan_due);
}

TEST_F(ActionsTest, TheChangesDocumentGoesToTheNextPush) {
  // The workspace is not a repository yet, so the document carries an error and an empty file
  // list. The page gets its answer in the same form either way.
  EXPECT_FALSE(page(R"({"type":"load_changes"})"));
  EXPECT_TRUE(run_next_task());
  window::push_state(s());
  auto docs = view.payloads("showChanges");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].dump(),
            json({{"error", "this project is not a git repository, so there is nothing to diff against"},
                  {"files", json::array()}})
                .dump());

  TestRepo repo(workspace());
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  repo.write("a.txt", "b\n");
  EXPECT_FALSE(page(R"({"type":"load_changes"})"));
  EXPECT_TRUE(run_next_task());
  window::push_state(s());
  docs = view.payloads("showChanges");
  // The view keeps all the calls it has received, so the second document is at index 1.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1]["root"], workspace().string());
  ASSERT_EQ(docs[1]["files"].size(), 1u);
  EXPECT_EQ(docs[1]["files"][0]["path"], "a.txt");
  EXPECT_NE(docs[1]["files"][0]["diff"].get<std::string>().find("+b"), std::string::npos);
  const auto& order = changes_document(workspace());
  EXPECT_EQ(order.begin().key(), "files") << "files first, then the folder";
}

TEST_F(ActionsTest, UsageAndDiffAnswerWithANoteOfTheChat) {
  const std::string parent = add_chat("parent");
  add_message(parent, "user", {db::Part::text("hello")});
  // The fork starts with the parent's history. The message added afterwards is what sets the two
  // chats apart, and is what the diff must show.
  auto fork = sessions::fork_session(core().db, parent, "child");
  ASSERT_TRUE(fork);
  add_message(fork->id, "user", {db::Part::text("only in the child")});

  usage_task(core_ptr(), fork->id);
  // The tasks are called directly and answer with a Note event that names the chat. Filtering by
  // that id keeps other chats' events from being taken for the answer.
  auto usage = next_event<ev::Note>([&](const ev::Note& n) { return n.session_id == fork->id; });
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->text, usage_report(core_ptr(), fork->id));

  diff_task(core_ptr(), fork->id, std::nullopt);
  auto diff = next_event<ev::Note>([&](const ev::Note& n) { return n.session_id == fork->id; });
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->text, sessions::diff_sessions(core(), fork->id, std::nullopt));
  EXPECT_NE(diff->text.find("only in the child"), std::string::npos) << diff->text;

  // A name that matches no chat must still produce a note, with the error in its text, so that the
  // person who typed the command gets a reply.
  diff_task(core_ptr(), fork->id, std::string("nothing-like-this"));
  diff = next_event<ev::Note>([&](const ev::Note& n) { return n.session_id == fork->id; });
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->text.starts_with("[error] diff: ")) << diff->text;
}

}  // namespace
}  // namespace tarnwick::gui::actions
