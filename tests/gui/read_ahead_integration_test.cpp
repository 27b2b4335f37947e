// Read-ahead through the page messages against a real core with the run
// pipeline and the fake model server: the preview of a draft, the user's
// pick of the kind, the run that reuses the decision and gets the named
// files, and the file matching and reading on real folders.
#include "gui/read_ahead.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/frontend_calls.h"
#include "engine/http_api.h"
#include "frontend/ghost_text.h"
#include "gui/gui_fixture.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/utf8.h"

namespace tarnwick::gui::read_ahead {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fake_llm::Endpoint;

using testing::write_file;

// Each draft exercises one way to name a file: its file name, its stem, its path, or a symbol from
// its outline. The results are paths from the project root, best match first.
TEST(NamedFiles, TheDraftsNamesPathsAndStemsPickAtMostFour) {
  testsupport::TempDir tmp("named-files");
  const fs::path root = tmp.path() / "proj";
  write_file(root / "src/main.py", "def main():\n    pass\n");
  write_file(root / "tools/main.py", "x = 1\n");
  write_file(root / "src/login.js", "let a;\n");
  write_file(root / "app.js", "let b;\n");
  write_file(root / "lib/util.py", "def helper():\n    pass\n");
  write_file(root / "lib/other.py", "def renderWidget():\n    pass\n");
  const fs::path state = tmp.path() / "state";

  const auto mains = match_named_files(root, state, "please fix main.py");
  ASSERT_EQ(mains.size(), 2u);
  // Compared as a set, so this check is about which files match; the order is checked on its own
  // in the next line.
  EXPECT_EQ((std::set<std::string>{mains.begin(), mains.end()}), (std::set<std::string>{"src/main.py", "tools/main.py"}));
  EXPECT_EQ(mains[0], "src/main.py") << "its outline names main too: it scores higher";
  // The stem "login" is enough without the extension, while "app" below is too short to count.
  EXPECT_EQ(match_named_files(root, state, "the login form is broken"), std::vector<std::string>{"src/login.js"});
  EXPECT_TRUE(match_named_files(root, state, "the app is slow").empty()) << "a stem of three letters is not enough";
  EXPECT_EQ(match_named_files(root, state, "look at lib/util.py now"), std::vector<std::string>{"lib/util.py"});
  EXPECT_EQ(match_named_files(root, state, "the widget is drawn twice"), std::vector<std::string>{"lib/other.py"})
      << "a symbol of the outline";
  // Together with the two from before there are now eight files called main.py, so the result of
  // four below comes from the cap.
  for (int i = 0; i < 6; ++i) write_file(root / fmt::format("d{}/main.py", i), "y = 2\n");
  EXPECT_EQ(match_named_files(root, state, "fix main.py").size(), 4u);
}

TEST(NamedFiles, TheNoteKeepsItsBudgetsAndLeavesOutWhatCannotBeRead) {
  testsupport::TempDir tmp("named-read");
  const fs::path root = tmp.path() / "proj";
  std::string lines;
  // Each line is 11 bytes with its line break. The 2182 lines expected below mark a cut near 24000
  // bytes: 2181 whole lines take 23991, and the rest falls into the next one.
  for (int i = 0; i < 3000; ++i) lines += "0123456789\n";  // 33000 bytes, 3000 lines
  write_file(root / "big.py", lines);
  // The zero bytes begin only after 15000 ordinary letters, so a check of just the start of the
  // file would take it for text.
  write_file(root / "wide.txt", std::string(15000, 'x') + std::string(10000, '\0'));
  std::string accents;
  for (int i = 0; i < 20000; ++i) accents += "é";  // 40000 bytes
  write_file(root / "accents.markdown", accents);
  write_file(root / "small.rs", "fn main() {}\n");
  write_file(tmp.path() / "outside.txt", "secret\n");
  // By its path the link lies inside the project, but it leads outside. It must be left out just
  // like the plain "../outside.txt".
  fs::create_symlink(tmp.path() / "outside.txt", root / "link.txt");

  NamedFiles got = read_named_files(root, {"big.py", "wide.txt", "link.txt", "../outside.txt"});
  ASSERT_TRUE(got.note);
  EXPECT_EQ(got.read, std::vector<std::string>{"big.py"}) << "binary and outside files are left out";
  const std::string head =
      "[ghost run] The request names these files; they were read just now, so you need not `read` them again "
      "before working on them:\n";
  EXPECT_TRUE(got.note->starts_with(head + "\n### big.py (first 2182 of 3000 lines; `read` it for the rest)\n```py\n"))
      << got.note->substr(0, 300);
  EXPECT_TRUE(got.note->ends_with("\n```\n"));

  // The first two files are both over the limit for one file and use up nearly all of the shared
  // budget, so small.rs is left out although it could be read.
  got = read_named_files(root, {"accents.markdown", "big.py", "small.rs", "nothing.txt"});
  ASSERT_EQ(got.read, (std::vector<std::string>{"accents.markdown", "big.py"})) << "little budget is left for a third";
  EXPECT_TRUE(util::utf8::is_valid(*got.note)) << "cut at a character boundary";
  EXPECT_NE(got.note->find("### accents.markdown (first 1 of 1 lines; `read` it for the rest)\n```\n"), std::string::npos)
      << "no fence language for a long extension";
  // 48000 bytes is the budget for the content of all files together; the opening text and about
  // 200 bytes of headings and fences come on top.
  EXPECT_LE(got.note->size(), head.size() + 48'000u + 200u);
  // The transcript shows one short line in place of the whole note, so the user sees which files
  // were sent but not their content.
  EXPECT_EQ(ghost::display_text("Please fix\n\n" + *got.note),
            "Please fix\n\n[ghost run] The model got accents.markdown, big.py up front, read when you sent the message.");

  // When no file can be read there is no note at all, rather than an opening text with nothing
  // under it.
  EXPECT_FALSE(read_named_files(root, {"nothing.txt", "wide.txt"}).note);
}

// Opens the window on a real core whose chat and decision requests both go to one fake server. The
// tests send page messages and then count what arrived at that server.
class ReadAheadTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override {
    // The server comes first, because its address goes into the config, and the config is moved
    // into the core by open().
    ASSERT_TRUE(llm_.start());
    fake_llm::DecisionAnswer answer;
    answer.kind = "fix";
    llm_.set_decision(answer);
    Config cfg = config::default_config();
    cfg.decision.enabled = true;
    cfg.decision.while_typing = true;
    cfg.decision.base_url = llm_.base_url();
    cfg.decision.model = "dm";
    // With no fallbacks there is just the one model to ask, which keeps the number of decision
    // requests easy to predict.
    cfg.decision.fallback_models = {};
    cfg.decision.api_key = "dk";
    open(llm_.base_url() + "/v1", std::move(cfg));
    server::run::PipelineHooks hooks;
    // Fills in the hooks that connect the run to read-ahead. It has to come before
    // install_pipeline, which takes the hooks over by move.
    startup_seam(core_ptr(), hooks);
    server::run::install_pipeline(core_ptr(), std::move(hooks));
    write_file(workspace() / "src/login.js", "function login() { return 1; }\n");
    EXPECT_TRUE(page(R"({"type":"new"})"));
    chat_ = s().current_chat.value_or("");
  }
  void TearDown() override { llm_.stop(); }

  std::size_t decisions() const { return llm_.requests_to(Endpoint::decisions).size(); }
  // The page reports the draft and the read-ahead's answer is applied.
  bool type(const std::string& draft) {
    // Reporting a draft changes nothing on screen yet, hence false. The answer comes as a queued
    // task, and its return value tells whether the view changed.
    EXPECT_FALSE(page(json{{"type", "ghost"}, {"text", draft}}.dump()));
    return run_next_task();
  }

  // Declared before llm_, which is built from it: members are constructed in the order of their
  // declaration.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::string chat_;
};

// Follows one draft from typing to the finished run. The count of decision requests stays at 1
// throughout, which shows that retyping and sending both reuse the first answer.
TEST_F(ReadAheadTest, TheRunTakesTheDecisionMadeWhileTypingAndTheNamedFiles) {
  add_message(chat_, "user", {db::Part::text("hello")});
  add_message(chat_, "assistant", {db::Part::text("the reply before the draft")});
  EXPECT_TRUE(type("fix  the   login.js   form"));
  ASSERT_TRUE(s().ghost);
  // Runs of spaces are reduced to one before the draft is stored, so the same words typed or sent
  // with other spacing find the same entry.
  EXPECT_EQ(s().ghost->text, "fix the login.js form");
  EXPECT_EQ(s().ghost->kind, "fix");
  EXPECT_TRUE(s().ghost->plan);
  EXPECT_EQ(s().ghost->files, std::vector<std::string>{"src/login.js"});
  EXPECT_FALSE(s().ghost->chosen);
  EXPECT_EQ(decisions(), 1u);

  // The same words retyped: the stored result, no new question.
  EXPECT_TRUE(type("fix the login.js form "));
  EXPECT_EQ(decisions(), 1u);

  // An unknown kind is refused and leaves the preview alone. A valid pick replaces the decided
  // kind, and the plan goes with it, since a question needs none while a fix does.
  EXPECT_FALSE(page(R"({"type":"ghost_kind","kind":"bogus"})"));
  EXPECT_TRUE(page(R"({"type":"ghost_kind","kind":"question"})"));
  EXPECT_EQ(s().ghost->kind, "question");
  EXPECT_TRUE(s().ghost->chosen);
  EXPECT_FALSE(s().ghost->plan);

  // The model's reply has to be in place before the send, because the run starts from that
  // message.
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("fixed")));
  EXPECT_TRUE(page(R"({"type":"send","text":"fix the login.js form"})"));
  EXPECT_FALSE(s().ghost) << "a send clears the preview";
  auto done = run_finished(chat_);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->message.value_or("");
  EXPECT_EQ(decisions(), 1u) << "the run asked no second decision";
  const auto chats = llm_.requests_to(Endpoint::chat_completions);
  ASSERT_FALSE(chats.empty());
  EXPECT_NE(chats.back().body.find("[ghost run] The request names these files"), std::string::npos);
  EXPECT_NE(chats.back().body.find("function login()"), std::string::npos) << "the file came up front";
  // Taking the entry also removes it, so a later run in this chat cannot pick it up again.
  EXPECT_EQ(core().read_ahead->find(chat_), std::nullopt) << "the run took the entry";
}

// The text sent is exactly the text read ahead, so only the reply that arrived in between can make
// the entry stale.
TEST_F(ReadAheadTest, AnEntryMadeAgainstAnotherReplyIsNotReused) {
  EXPECT_TRUE(type("fix the login.js form"));
  EXPECT_EQ(decisions(), 1u);
  add_message(chat_, "user", {db::Part::text("meanwhile")});
  add_message(chat_, "assistant", {db::Part::text("a reply the decision never saw")});
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("fixed")));
  EXPECT_TRUE(page(R"({"type":"send","text":"fix the login.js form"})"));
  ASSERT_TRUE(run_finished(chat_));
  EXPECT_EQ(decisions(), 2u) << "the run asked again";
  const auto asked = llm_.requests_to(Endpoint::decisions);
  // The second question has to carry the new reply; asking again with the old context would gain
  // nothing.
  EXPECT_NE(asked.back().body.find("a reply the decision never saw"), std::string::npos);
}

TEST_F(ReadAheadTest, OnlyTheNewestAnswerForTheChatOnScreenIsShown) {
  EXPECT_FALSE(page(R"({"type":"ghost","text":"fix the login.js form"})"));
  // Takes the queued task out without running it, so the test can decide in which order the
  // answers arrive.
  GuiTask older = take_task();
  EXPECT_FALSE(page(R"({"type":"ghost","text":"fix the login.js form again"})"));
  GuiTask newer = take_task();
  // The older answer is applied first and must still be refused. What counts is whether a newer
  // draft has been reported, not whether its answer is already there.
  EXPECT_FALSE(older(s())) << "a newer draft was reported since";
  EXPECT_TRUE(newer(s()));
  EXPECT_EQ(s().ghost->text, "fix the login.js form again");

  // A draft of another chat is not shown after the switch.
  EXPECT_FALSE(page(R"({"type":"ghost","text":"rename the login.js helper"})"));
  GuiTask late = take_task();
  const std::string other = add_chat("other");
  chats::reload_chat_list(s());
  EXPECT_TRUE(page(fmt::format(R"({{"type":"load","id":"{}"}})", other)));
  EXPECT_FALSE(late(s()));
  // The refused answer leaves the preview exactly as it was.
  EXPECT_EQ(s().ghost->text, "fix the login.js form again");

  // An ineligible draft drops the chat's entry and the preview.
  EXPECT_TRUE(type("fix the login.js form"));
  // Makes sure there is an entry under the new chat, so that finding none after the next message
  // proves it was dropped.
  ASSERT_TRUE(core().read_ahead->find(other));
  // Two short words are too little to read ahead. The message reports a change because a preview
  // had to be taken down; the empty draft further on finds none and reports nothing.
  EXPECT_TRUE(page(R"({"type":"ghost","text":"fix it"})"));
  EXPECT_FALSE(s().ghost);
  EXPECT_EQ(core().read_ahead->find(other), std::nullopt);
  EXPECT_FALSE(page(R"({"type":"ghost","text":""})")) << "nothing was shown";

  // A deleted chat's entry goes with it.
  EXPECT_TRUE(type("fix the login.js form"));
  // The read-ahead map lives in the core and not in the view, so forgetting a session there has to
  // clear its entry as well.
  server::frontend::forget_session(core(), other);
  EXPECT_EQ(core().read_ahead->find(other), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::gui::read_ahead
