// The dispatcher's arms against a real core and the fake model server: the
// page's JSON goes through the protocol into `handle_page_msg`, and what the
// arms start is followed on the core's bus and in the task channel.
#include "gui/dispatch.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/approvals_store.h"
#include "gui/composer.h"
#include "gui/gui_fixture.h"
#include "gui/payload.h"
#include "gui/window.h"
#include "support/fake_llm.h"
#include "frontend/command_bodies.h"
#include "util/utf8.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fake_llm::text_response;
using fake_llm::tool_response;

using testing::read_file;
using testing::stand_in;
using testing::wait_for_file;

// Each test gets its own fake model server and its own core. A page message goes in through
// `page`, and its result is checked every time: false is expected where the view has nothing new
// to show yet, often because the work was left to a queued task that the test then runs itself.
class DispatchTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  // The core is opened on the server's address, so the server has to be running first. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    open(llm_.base_url() + "/v1");
  }
  // Runs before the destructors of the members and of `GuiFixture`, so the server stops while the
  // fixture still exists.
  void TearDown() override { llm_.stop(); }

  // Yields an empty string if no chat became current. The check is an EXPECT because the fatal
  // kind cannot be used in a function that returns a value.
  std::string fresh_chat() {
    EXPECT_TRUE(page(R"({"type":"new"})"));
    return s().current_chat.value_or("");
  }

  // Sends a message whose run calls `bash` with `command`, and shows the
  // approval the call waits for.
  std::optional<ev::ApprovalNeeded> ask_for(const std::string& command) {
    // The rule must be in place before the message is sent, since the run may reach the model at
    // once. The arguments are dumped as JSON text, so quotes in `command` stay escaped.
    llm_.add_rule(fake_llm::chat_once(tool_response("bash", json{{"command", command}}.dump())));
    EXPECT_TRUE(page(json{{"type", "send"}, {"text", "please " + command}}.dump()));
    auto asked = next_event<ev::ApprovalNeeded>();
    // Without an event there is nothing to show and the result is empty, so callers assert on it
    // before they use the approval id.
    if (asked) show_approval(*asked);
    return asked;
  }
  // The page answers, and the task that settles the view runs.
  void answer(const std::string& message) {
    // The answer itself leaves the view alone; the queued task changes it. Tests that go on to
    // another approval need that task run first, or the old one would still be on screen.
    EXPECT_FALSE(page(message));
    EXPECT_TRUE(run_next_task());
  }

  // Declared before `llm_`, which is built from it: members are initialised in the order of
  // declaration.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(DispatchTest, SendRunsTheTextInTheChatOnScreen) {
  llm_.add_rule(fake_llm::chat_once(text_response("Hello from the model.")));
  const std::string chat = fresh_chat();
  // Leftovers of an earlier turn are planted here, so the checks after the send prove they were
  // cleared and not merely empty from the start.
  s().ghost = Preview{};
  s().question = std::vector<AskItem>{{"q", "", {}, false}};
  s().followups = {{"Try again", "x"}};
  EXPECT_TRUE(page(R"({"type":"send","text":"  say hello  "})"));
  // The spaces around the text are trimmed before it is shown, stored as the title or sent to the
  // model. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(s().lines.back(), (ChatLine{LineKind::user, "› say hello"}));
  EXPECT_TRUE(s().busy);
  EXPECT_EQ(s().running.count(chat), 1u);
  EXPECT_FALSE(s().ghost);
  EXPECT_EQ(s().ghost_seq, 1u);
  EXPECT_FALSE(s().question);
  EXPECT_TRUE(s().followups.empty());
  EXPECT_EQ(stored(chat)->title, "say hello");
  // Waiting for the end of the run guarantees that its request has reached the server before the
  // recorded requests are read.
  auto done = run_finished(chat);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->message.value_or("");
  ASSERT_FALSE(llm_.requests().empty());
  EXPECT_EQ(llm_.requests().back().last_user(), "say hello");

  // A slash and a word that is no command of the window: the whole text goes
  // to the agent.
  llm_.add_rule(fake_llm::chat_once(text_response("ok")));
  EXPECT_TRUE(page(R"({"type":"send","text":"/frobnicate the widget"})"));
  ASSERT_TRUE(run_finished(chat));
  EXPECT_EQ(llm_.requests().back().last_user(), "/frobnicate the widget");
}

// The next-step buttons are the last run's of the chat on screen: another
// chat, a new one or a task started by a command does not show them.
TEST_F(DispatchTest, NextStepButtonsStayWithTheChatTheyCameFrom) {
  llm_.add_rule(fake_llm::chat_once(text_response("done")));
  const std::string first = fresh_chat();
  EXPECT_TRUE(page(R"({"type":"send","text":"make it"})"));
  ASSERT_TRUE(run_finished(first));
  // The state is set back to idle by hand, so switching chats and starting the review begin from a
  // window with nothing running.
  s().busy = false;
  s().running.erase(first);
  const std::vector<std::pair<std::string, std::string>> buttons = {{"Try again", "make it"}};
  s().followups = buttons;

  const std::string second = fresh_chat();
  ASSERT_NE(second, first);
  EXPECT_TRUE(s().followups.empty());
  // The buttons are put back before every step, because the step before has emptied them and the
  // next check would otherwise pass without the arm doing anything.
  s().followups = buttons;
  EXPECT_TRUE(page(R"({"type":"load","id":")" + first + R"("})"));
  EXPECT_TRUE(s().followups.empty());
  s().followups = buttons;
  llm_.add_rule(fake_llm::chat_once(text_response("reviewed")));
  // The load above made the first chat current again, so the review runs there and its end is
  // awaited under `first`, not `second`.
  EXPECT_TRUE(page(R"({"type":"send","text":"/review"})"));
  EXPECT_TRUE(s().busy);
  EXPECT_TRUE(s().followups.empty());
  ASSERT_TRUE(run_finished(first));
}

TEST_F(DispatchTest, ReviewCommentsBecomeOnePrompt) {
  const std::string chat = fresh_chat();
  // An empty list makes no prompt and starts no run.
  EXPECT_FALSE(page(R"({"type":"review_comments","comments":[]})"));
  EXPECT_TRUE(page(R"({"type":"review_comments","comments":[{"path":"app.js","line":12,"text":"  use const here "},)"
                   R"({"path":"b.js","line":3,"text":"and here"}]})"));
  ASSERT_TRUE(run_finished(chat));
  const std::string sent = llm_.requests().back().last_user();
  EXPECT_EQ(sent, "Review comments on your changes — address each one:\n- app.js:12: use const here\n- b.js:3: and here");
  // Index 0 is the heading, so the first comment is at index 1.
  EXPECT_EQ(util::utf8::lines(sent)[1], "- app.js:12: use const here");
}

TEST_F(DispatchTest, StopWithoutARunEndsTheBusyStateWithStopped) {
  EXPECT_FALSE(page(R"({"type":"stop"})")) << "no chat, nothing to stop";
  const std::string chat = fresh_chat();
  // Shortens the wait between attempts so the test stays quick. Ten attempts have nine pauses
  // between them, hence the lower bound of 9 × 30 ms = 270 ms below.
  s().timings.stop_retry_pause = 30ms;
  // Taken before the first press, so the measured time covers all the pauses. Only a lower bound
  // is checked, which a slow machine cannot break.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(page(R"({"type":"stop"})"));
  EXPECT_TRUE(page(R"({"type":"stop"})"));
  EXPECT_EQ(lines_of(LineKind::note), std::vector<std::string>{"Stopping…"}) << "one line for two presses";
  auto stopped = run_finished(chat);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->ok);
  EXPECT_EQ(stopped->message, "Stopped.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9 * 30ms) << "it asked ten times before giving up";
}

TEST_F(DispatchTest, StopAbortsTheRunThatIsGoing) {
  fake_llm::Response slow = text_response("never finished");
  // The reply stalls before its first byte, so the run cannot end by itself and only the stop can
  // finish it.
  slow.stall_after_bytes = 0;
  llm_.add_rule(fake_llm::chat_once(slow));
  const std::string chat = fresh_chat();
  EXPECT_TRUE(page(R"({"type":"send","text":"take your time"})"));
  // The stop must come after the run has reached the model; otherwise the test would not show that
  // a request under way is aborted.
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  EXPECT_TRUE(page(R"({"type":"stop"})"));
  auto stopped = run_finished(chat);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->ok);
  EXPECT_EQ(stopped->message, "Stopped.");
  // The finished event alone does not show that the core has let go of the run, so its removal is
  // awaited separately, with a deadline.
  EXPECT_TRUE(core().runs.wait_gone(chat, std::chrono::steady_clock::now() + 10s));
}

TEST_F(DispatchTest, ApprovalsAreAnsweredAndSettledInTheView) {
  const std::string chat = fresh_chat();
  // The command leaves a file behind, which shows whether it really ran. The same trick serves the
  // denied case below.
  auto asked = ask_for("touch approved.txt");
  ASSERT_TRUE(asked);
  // Doubled braces are how fmt writes a literal brace; the single pair takes the approval id.
  EXPECT_FALSE(page(fmt::format(R"({{"type":"approve","id":"{}"}})", asked->approval_id)))
      << "the answer settles the view when the core has taken it";
  EXPECT_TRUE(run_next_task());
  EXPECT_FALSE(s().approval);
  EXPECT_FALSE(s().approval_open);
  auto resolved = next_event<ev::ApprovalResolved>();
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->allowed);
  ASSERT_TRUE(run_finished(chat));
  EXPECT_TRUE(fs::exists(workspace() / "approved.txt"));

  // The same approval again: it has gone.
  EXPECT_FALSE(page(fmt::format(R"({{"type":"deny","id":"{}"}})", asked->approval_id)));
  // The task finds no approval under this id any more, so the late answer ends in a note instead
  // of a second resolution.
  EXPECT_TRUE(run_next_task());
  EXPECT_EQ(lines_of(LineKind::note), std::vector<std::string>{"That approval had already expired."});

  // Denied: the command does not run.
  asked = ask_for("touch denied.txt");
  ASSERT_TRUE(asked);
  answer(fmt::format(R"({{"type":"deny","id":"{}"}})", asked->approval_id));
  resolved = next_event<ev::ApprovalResolved>();
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->allowed);
  ASSERT_TRUE(run_finished(chat));
  EXPECT_FALSE(fs::exists(workspace() / "denied.txt"));

  // Always: the same command is not asked about again.
  asked = ask_for("touch always.txt");
  ASSERT_TRUE(asked);
  answer(fmt::format(R"({{"type":"approve","id":"{}","always":true}})", asked->approval_id));
  ASSERT_TRUE(run_finished(chat));
  // The same command as before, this time sent without `ask_for`, which would wait for an approval
  // that should not come.
  llm_.add_rule(fake_llm::chat_once(tool_response("bash", R"({"command":"touch always.txt"})")));
  EXPECT_TRUE(page(R"({"type":"send","text":"once more"})"));
  // Whichever of the two events comes first decides the test. A run that asks again would publish
  // the approval before it could finish, so a finished run as the first match proves that nothing
  // was asked.
  auto next = next_event<ServerEvent>([&](const ServerEvent& e) {
    return e.get<ev::ApprovalNeeded>() != nullptr ||
           (e.get<ev::RunFinished>() != nullptr && e.get<ev::RunFinished>()->session_id == chat);
  });
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->get<ev::RunFinished>()) << "the remembered answer allowed the call";
}

TEST_F(DispatchTest, TurboReleasesEveryPendingApproval) {
  const std::string first = fresh_chat();
  fake_llm::Rule a = fake_llm::chat_once(tool_response("bash", R"({"command":"touch one.txt"})"));
  // Each rule answers only its own message, so each chat gets its own command whatever the order
  // of the requests.
  a.match.last_user = "first";
  fake_llm::Rule b = fake_llm::chat_once(tool_response("bash", R"({"command":"touch two.txt"})"));
  b.match.last_user = "second";
  llm_.add_rule(a);
  llm_.add_rule(b);
  EXPECT_TRUE(page(R"({"type":"send","text":"first"})"));
  auto one = next_event<ev::ApprovalNeeded>();
  ASSERT_TRUE(one);
  show_approval(*one);
  const std::string project_chat = add_chat("other");
  // The chat was added behind the window's back, so the list is read again before the page loads
  // it.
  chats::reload_chat_list(s());
  EXPECT_TRUE(page(fmt::format(R"({{"type":"load","id":"{}"}})", project_chat)));
  EXPECT_TRUE(page(R"({"type":"send","text":"second"})"));
  auto two = next_event<ev::ApprovalNeeded>();
  ASSERT_TRUE(two);
  show_approval(*two);
  // The first approval is still on display, so the second waits in the queue. Turbo therefore has
  // one of each kind to release.
  ASSERT_EQ(s().approval_queue.size(), 1u);

  // The page's word "Auto" selects turbo, and the change must reach both the window's state and
  // the core.
  EXPECT_TRUE(page(R"({"type":"mode","mode":"Auto"})"));
  EXPECT_EQ(s().perm_mode, PermissionMode::turbo);
  EXPECT_EQ(server::permission_mode(core()), PermissionMode::turbo);
  EXPECT_FALSE(s().approval);
  EXPECT_TRUE(s().approval_queue.empty());
  EXPECT_FALSE(s().approval_open);
  EXPECT_EQ(s().lines.back(), (ChatLine{LineKind::note, "mode: turbo — full access, no prompts; I'll keep working on my own"}));
  // Neither approval was answered by the page; both runs can finish only because the change of
  // mode let their calls through.
  ASSERT_TRUE(runs_finished({first, project_chat}));
  EXPECT_TRUE(fs::exists(workspace() / "one.txt"));
  EXPECT_TRUE(fs::exists(workspace() / "two.txt"));

  EXPECT_TRUE(page(R"({"type":"mode","mode":"manual"})"));
  EXPECT_EQ(s().lines.back().text, "mode: manual — every tool call waits for your approval");
  EXPECT_TRUE(page(R"({"type":"mode","mode":"default"})"));
  EXPECT_EQ(s().lines.back().text, "mode: default — reads run, writes and commands ask first");
}

TEST_F(DispatchTest, UsageAndPricesGoToTheUsagePanel) {
  EXPECT_TRUE(page(R"({"type":"load_usage","days":7})"));
  EXPECT_EQ(s().usage_days, 7);
  // The arm only changes the state; the payload reaches the view with the next push, so each count
  // of payloads follows one.
  window::push_state(s());
  auto usage = view.payloads("showUsage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["days"], 7);

  EXPECT_TRUE(page(R"({"type":"set_price","model":" gpt-x ","input":2.5,"cached":0.25,"output":10})"));
  window::push_state(s());
  usage = view.payloads("showUsage");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1]["days"], 7) << "the stored day count is kept";
  EXPECT_NE(usage[1]["prices"].dump().find("gpt-x"), std::string::npos) << usage[1]["prices"].dump();
  EXPECT_TRUE(page(R"({"type":"set_price","model":"gpt-x","input":3,"cached":0,"output":12})"));
  EXPECT_TRUE(lines_of(LineKind::error).empty()) << "an existing model's prices are updated";

  {
    // The scope gives the locked connection back before the next message needs the database. The
    // trigger makes every insert into `prices` fail from here on.
    auto conn = db::lock_connection(core().db);
    conn->exec("CREATE TRIGGER no_prices BEFORE INSERT ON prices BEGIN SELECT RAISE(ABORT, 'read only'); END");
  }
  EXPECT_TRUE(page(R"({"type":"set_price","model":"other","input":1,"cached":1,"output":1})"));
  ASSERT_EQ(lines_of(LineKind::error).size(), 1u);
  EXPECT_TRUE(lines_of(LineKind::error)[0].starts_with("saving the price failed: ")) << lines_of(LineKind::error)[0];
  EXPECT_TRUE(s().pushed.usage) << "the panel is refreshed all the same";
}

TEST_F(DispatchTest, ExportWritesTheChatAndSaysWhere) {
  // With no chat on screen there is nothing to export, and no task is queued either.
  EXPECT_FALSE(page(R"({"type":"export"})"));
  EXPECT_EQ(queued_tasks(), 0u);
  const std::string chat = fresh_chat();
  add_message(chat, "user", {db::Part::text("what is up")});
  add_message(chat, "assistant", {db::Part::text("not much")});
  EXPECT_FALSE(page(R"({"type":"export"})"));
  // The file is written and the note added by the task, not by the message, so both are checked
  // after it has run.
  EXPECT_TRUE(run_next_task());
  const auto notes = lines_of(LineKind::note);
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_TRUE(notes[0].starts_with("Chat exported to ")) << notes[0];
  // The path is taken from the note itself, which also proves that the note names the real file.
  const fs::path written = notes[0].substr(std::string("Chat exported to ").size());
  EXPECT_TRUE(read_file(written).starts_with(commands::kExportMarker));
  EXPECT_NE(read_file(written).find("not much"), std::string::npos);
}

TEST_F(DispatchTest, LinksOpenOnlyPlainHttpsAddresses) {
  const fs::path bin = path("bin");
  const fs::path out = path("opened.txt");
  stand_in(bin, "xdg-open", out);
  const std::string search = bin.string() + ":/usr/bin:/bin";
  // These fail for their scheme or for a space, quote or tab inside. The scheme is compared with
  // case, so "HTTPS" is refused too.
  for (const char* bad : {"http://example.com", "HTTPS://example.com", "https://exa mple.com", "https://a\"b",
                          "https://a\tb", "javascript:alert(1)"}) {
    auto r = dispatch::open_link(bad, search);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().one_line(), "not a web link") << bad;
  }
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(dispatch::open_link("https://example.com/a?b=1&c=2", search));
  EXPECT_EQ(wait_for_file(out), "1\nhttps://example.com/a?b=1&c=2\n") << "the address is the one argument";

  // No opener on the path: the system's reason under "opening the browser".
  auto missing = dispatch::open_link("https://example.com", path("empty").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().one_line().starts_with("opening the browser: ")) << missing.error().one_line();

  // An ad whose link is not https opens nothing.
  fs::remove(out);
  s().program_path = search;
  // Ad 7 has a plain http link and ad 8 is not in the list; neither click opens anything.
  s().ads = {{7, "t", "b", "http://plain.example", "right", std::nullopt}};
  EXPECT_FALSE(page(R"({"type":"ad_click","id":7})"));
  EXPECT_FALSE(page(R"({"type":"ad_click","id":8})"));
  EXPECT_TRUE(page(R"({"type":"open_signup"})"));
  EXPECT_EQ(s().login_error, std::string(vesk_site::kSiteNotConfigured)) << "no website configured";
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DispatchTest, OpenInEditorStartsTheEditorFoundOnThePath) {
  s().program_path = path("nothing").string();
  EXPECT_TRUE(page(R"({"type":"open_in_editor"})"));
  EXPECT_EQ(s().lines.back().text, "Open in editor: no VS Code, Cursor or Zed found on PATH");

  const fs::path bin = path("bin");
  const fs::path out = path("editor.txt");
  stand_in(bin, "cursor", out);
  s().program_path = bin.string() + ":/usr/bin:/bin";
  EXPECT_TRUE(page(R"({"type":"open_in_editor","editor":"Zed"})")) << "not found: the first editor found";
  EXPECT_EQ(s().lines.back().text, fmt::format("Opened {} in Cursor.", workspace().string()));
  EXPECT_EQ(wait_for_file(out), "1\n" + workspace().string() + "\n");
}

TEST_F(DispatchTest, FindFilesKeepsOnlyTheLatestAnswer) {
  for (const char* f : {"b.py", "a.py", "ab.py", "src/main.py", "src/other.txt", "deep/x/y/z.py"}) {
    fs::create_directories((workspace() / f).parent_path());
    std::ofstream(workspace() / f) << "x";
  }
  std::ofstream(workspace() / ".gitignore") << "ignored.py\n";
  std::ofstream(workspace() / "ignored.py") << "x";
  EXPECT_FALSE(page(R"({"type":"find_files","query":"nothing matches this"})"));
  // The task is taken without being run, so the two answers can be delivered in reverse order.
  GuiTask older = take_task();
  EXPECT_FALSE(page(R"({"type":"find_files","query":"SRC\\Main"})"));
  GuiTask newer = take_task();
  EXPECT_TRUE(newer(s()));
  EXPECT_FALSE(older(s())) << "an answer to an older search arriving late is dropped";
  // The query is kept as typed, while matching ignores case and reads a backslash as a slash:
  // SRC\Main finds src/main.py.
  EXPECT_EQ(s().file_query, "SRC\\Main");
  EXPECT_EQ(s().file_items, std::vector<std::string>{"src/main.py"});

  // Ordered by length: 4, 4, 5, 11 and 13 characters, with the tie between a.py and b.py settled
  // by bytes.
  EXPECT_EQ(dispatch::find_file_matches(workspace(), ".py"),
            (std::vector<std::string>{"a.py", "b.py", "ab.py", "src/main.py", "deep/x/y/z.py"}));
  // The six files of the loop and .gitignore itself make seven.
  EXPECT_EQ(dispatch::find_file_matches(workspace(), "").size(), 7u) << "every file, the ignored one left out";
}

TEST_F(DispatchTest, WindowArmsAndTheCloseQuestion) {
  EXPECT_FALSE(page(R"({"type":"min"})"));
  EXPECT_FALSE(page(R"({"type":"max"})"));
  EXPECT_FALSE(page(R"({"type":"close"})"));
  EXPECT_TRUE(control.exit) << "nothing works: it closes without asking";
  EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "toggle_maximize"}));

  control.exit = false;
  // An id in the running set is enough to make the window count as busy; no real run is needed.
  s().running.insert("ses_busy");
  page(R"({"type":"close"})");
  EXPECT_FALSE(control.exit);
  EXPECT_EQ(window.calls.back(), "ask Vesk Code: An agent is still working. Close anyway? Its run will stop.");
  window.answer_yes = true;
  page(R"({"type":"close"})");
  EXPECT_TRUE(control.exit);

  log_error(&window, "Vesk Code is already running", "Another window is open.");
  EXPECT_EQ(window.calls.back(), "error_box Vesk Code is already running: Another window is open.");
}

TEST_F(DispatchTest, ReadySendsTheWholeTranscriptAndTheWebsiteListsAgain) {
  fresh_chat();
  state::append_line(s(), LineKind::note, "one");
  state::append_line(s(), LineKind::note, "two");
  window::push_state(s());
  // The first push delivers both lines and the second has nothing new, hence the empty list of
  // entries. Only after "ready" do the same two lines come again.
  window::push_state(s());
  EXPECT_EQ(view.last_render()["entries"].size(), 0u);
  s().site_models = {{"m1", "Model One", 0.5, 2}};
  EXPECT_TRUE(page(R"({"type":"ready"})"));
  window::push_state(s());
  EXPECT_EQ(view.last_render()["entries"].size(), 2u);
  EXPECT_EQ(view.payloads("showModels"),
            std::vector<json>{json::parse(R"([{"id":"m1","name":"Model One","in":0.5,"out":2.0}])")});
  // With no ads the page is still sent a list, an empty one.
  EXPECT_EQ(view.payloads("showAds"), std::vector<json>{json::array()});
}

TEST_F(DispatchTest, WebsiteModelPickChangesOnlyAListedOtherModel) {
  s().site_models = {{"m1", "One", 1, 1}, {"m2", "Two", 1, 1}};
  s().settings.model = "m1";
  // An unlisted id and the model already in use both change nothing; only m2 is a real switch.
  EXPECT_FALSE(page(R"({"type":"pick_model","id":"m9"})"));
  EXPECT_FALSE(page(R"({"type":"pick_model","id":"m1"})"));
  EXPECT_TRUE(page(R"({"type":"pick_model","id":"m2"})"));
  EXPECT_EQ(dispatch::find_listed_model(s().site_models, "m2")->name, "Two");
  EXPECT_EQ(dispatch::find_listed_model(s().site_models, "M2"), nullptr);
}

TEST_F(DispatchTest, RewindWaitsForTheRunAndBranchNamesAreChecked) {
  const std::string chat = fresh_chat();
  // Set by hand, because the arm looks at the flag and needs no real run for its refusal.
  s().busy = true;
  EXPECT_TRUE(page(R"({"type":"rewind","text":"hi"})"));
  EXPECT_EQ(s().lines.back().text, "Stop the run first, then rewind.");
  s().busy = false;
  EXPECT_FALSE(page(R"({"type":"rewind","text":"hi"})"));

  EXPECT_TRUE(page(R"({"type":"new_branch","name":" feature/x.lock "})"));
  // The name is trimmed before it is checked and quoted, and the reason is the text that
  // `branch_name_problem` gives for it.
  EXPECT_EQ(s().lines.back().text,
            "\"feature/x.lock\" is not a usable branch name: no part between / may start with . or end with .lock.");
  EXPECT_FALSE(page(R"({"type":"new_branch","name":"feature/login"})"));
}

TEST(BranchNames, TheFirstBrokenRuleGivesTheReason) {
  struct Case {
    const char* name;
    // Empty means that the name is usable.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", "it is empty"},
      {"a b", "use only letters, digits, - _ / ."},
      {"fix:thing", "use only letters, digits, - _ / ."},
      {"-x", "it cannot start with -"},
      {"/x", "it cannot start or end with /, or have // in it"},
      {"x/", "it cannot start or end with /, or have // in it"},
      {"a//b", "it cannot start or end with /, or have // in it"},
      {"a..b", "it cannot contain .."},
      {"x.", "it cannot end with ."},
      {"feature/x.lock", "no part between / may start with . or end with .lock"},
      {"a/.hidden", "no part between / may start with . or end with .lock"},
      {"feature/login-2_v1.0", std::nullopt},
      {"ñandú/größe", std::nullopt},
  };
  // A failed EXPECT does not end the loop, so one bad case does not hide the others; the name
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(dispatch::branch_name_problem(c.name), c.want) << c.name;
}

TEST(FileMatches, ShorterPathsFirstThenByteOrder) {
  std::vector<std::string> v{"b.py", "a.py", "ab.py"};
  // Plain byte order would put ab.py before b.py; comparing lengths first moves it to the end.
  std::sort(v.begin(), v.end(), dispatch::file_match_before);
  EXPECT_EQ(v, (std::vector<std::string>{"a.py", "b.py", "ab.py"}));
}

}  // namespace
}  // namespace tarnwick::gui
