// The desktop window's work actions in the real window on a display
// (desktop_window.h): the slash commands typed into the message box and
// sent with Enter, the tasks they start, a new branch from the branch chip,
// the changes list with a line comment, and the read-ahead line while
// typing. Screenshots are kept in build/screenshots/ (window-actions-*.png).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/mission_checklist.h"
#include "agents/startup.h"
#include "engine/approvals.h"
#include "engine/extensions.h"
#include "engine/gaps.h"
#include "engine/startup_core.h"
#include "frontend/command_bodies.h"
#include "frontend/session_commands.h"
#include "gui/gui_fixture.h"
#include "gui/read_ahead.h"
#include "gui/slash.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "util/utf8.h"
#include "workspace/gitsnap.h"
#include "workspace/test_repo.h"
// Last: the X headers it brings define names (Success, Status) others use.
#include "gui/desktop_window.h"

namespace tarnwick::gui {
namespace {

#if defined(TARNWICK_TEST_GTK) && defined(TARNWICK_GTK_MODULE_PATH)

using namespace window_test;
using ::tarnwick::gui::testing::read_file;

// `text` typed into the message box and sent with Enter, as a person does:
// when the Enter took the completion menu's pick, the next one sends.
std::string typed_and_sent(const std::string& text) {
  // Builds one script whose value is the box's text after sending, so callers compare it with ""
  // to prove the message left. The input event has to come before Enter, since setting `value`
  // from a script fires none and the page would not see the text. The second Enter goes out only
  // when the box still holds something other than blanks. `json(text).dump()` turns the text into
  // a quoted, escaped JavaScript literal, so quotes and line breaks in it cannot end the script
  // early.
  return "(function (t) { const b = document.getElementById('box'); b.focus(); b.value = t; "
         "b.setSelectionRange(t.length, t.length); b.dispatchEvent(new Event('input', {bubbles: true})); "
         "const enter = () => b.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, "
         "cancelable: true})); enter(); if (b.value.trim()) enter(); return b.value; })(" +
         json(text).dump() + ")";
}

// A chat call held open until the run is stopped: a run that goes on.
fake_llm::Rule held_chat_calls() {
  // The stall at byte 0 holds the answer from its start. `chat_once` gives a rule for one call;
  // setting `times` to forever makes it hold later calls too, which a task that asks the model
  // more than once needs.
  fake_llm::Response r = fake_llm::text_response("working on it");
  r.stall_after_bytes = 0;
  fake_llm::Rule rule = fake_llm::chat_once(std::move(r));
  rule.times = fake_llm::Rule::forever;
  return rule;
}

// Helpers for driving the window as a user would and reading back what it holds. They copy state
// out of `GuiState` inside `on_loop` into locals captured by reference and read those straight
// after, so they depend on the callback having run by the time `on_loop` returns.
class DesktopActions : public DesktopWindow_ {
 protected:
  // Gives an empty string when no chat is open, so a caller can compare ids without handling an
  // optional.
  std::string chat(Driver& d) {
    std::string id;
    d.on_loop([&](GuiState& s) { id = s.current_chat.value_or(""); });
    return id;
  }
  // The view's lines, one a line, for a failure's message.
  std::string view_text(Driver& d) {
    std::string all;
    d.on_loop([&](GuiState& s) {
      for (const auto& l : s.lines) all += l.text + "\n";
    });
    return all;
  }
  // Reads the flag once and does not wait; callers that need the end of a run poll it through
  // `eventually`.
  bool chat_busy(Driver& d) {
    bool busy = false;
    d.on_loop([&](GuiState& s) { busy = s.busy; });
    return busy;
  }
  // Types the command and gives the first line after its echo that is not
  // the user's (a note, or a task's line), once there.
  std::optional<std::string> reply_to(Driver& d, const std::string& line) {
    // The line count before sending keeps the search off older echoes. `/turbo` is sent twice in
    // one chat: without this mark the second call would find the first echo and return "Turbo on"
    // again.
    std::size_t before = 0;
    d.on_loop([&](GuiState& s) { before = s.lines.size(); });
    EXPECT_EQ(d.eval(typed_and_sent(line)), json("")) << line << ": the box is empty after the send";
    std::optional<std::string> got;
    // The result of the poll is not checked here, because `got` says the same and the failure
    // below can then print the whole view.
    eventually([&] {
      d.on_loop([&](GuiState& s) {
        // If the command swapped the view for a shorter one, the scan starts at its end and finds
        // nothing. Commands that replace the view, such as `/fork`, `/clear` and `/new`, are
        // therefore checked by their own polls and not through this helper.
        for (std::size_t i = std::min(before, s.lines.size()); i < s.lines.size(); ++i) {
          // Kind and text must both match, so a reply that merely quotes the command is not taken
          // for its echo.
          if (s.lines[i] != ChatLine{LineKind::user, "› " + line}) continue;
          for (std::size_t j = i + 1; j < s.lines.size(); ++j)
            if (s.lines[j].kind != LineKind::user) {
              // The return leaves the callback only; `got` then ends the poll. The first line
              // after the echo wins, so for a task that reports twice, like `/compact`, this is
              // the opening line and not the result.
              got = s.lines[j].text;
              return;
            }
        }
      });
      return got.has_value();
    });
    // A non-fatal failure: the caller gets an empty optional and goes on, which is why callers use
    // `value_or` or compare the optional directly.
    if (!got) ADD_FAILURE() << line << ": no reply in the view:\n" << view_text(d);
    if (got) {
      // The page shows it too (its first line, as the page wraps the rest).
      const auto split = util::utf8::lines(*got);
      const std::string first = split.empty() ? *got : std::string(split.front());
      EXPECT_TRUE(d.page_shows(first)) << line << ": " << first;
    }
    return got;
  }
};

// Runs the table of commands in one window and one after another, then the commands that create,
// copy, switch or empty chats. What a command leaves behind carries over to the next, so the order
// of the rows is part of the test.
TEST_F(DesktopActions, EveryCommandTypedIntoTheMessageBoxAnswers) {
  struct Row {
    std::string line;
    // A function and not a string, because some replies depend on the state at that moment. It is
    // called on the loop after the reply has come.
    std::function<std::string(GuiState&)> want;  // the exact reply
  };
  // The inner lambda holds its own copy of the text, as the parameter is gone by the time the row
  // is checked.
  const auto text = [](std::string t) { return [t](GuiState&) { return t; }; };
  const auto current = [](GuiState& s) { return s.current_chat.value_or(""); };
  // Order matters here: `/brivane` expects the level that `/brivane full` set, and the two
  // `/turbo` rows expect on and then off, since the command toggles. Rows that call a report
  // function check that the window gives that function's exact text, not what the text says.
  const std::vector<Row> rows = {
      {"/help", text(slash::help_text())},
      {"/model", [](GuiState& s) {
         // Takes the name from the settings, so the row holds whatever model the fixture
         // configured.
         return fmt::format("Model: {}. Switch with /model <id>, or open Settings (Ctrl+,).", s.settings.model);
       }},
      {"/model fake-model", text("Model switched to fake-model (until restart; Settings keeps it).")},
      {"/usage", [&](GuiState& s) { return commands::usage_report(s.core, current(s)); }},
      {"/gaps", [](GuiState& s) { return gaps::report(s.core->data_dir); }},
      {"/permissions", [&](GuiState& s) { return permissions::run_permissions_command(*s.core, current(s), ""); }},
      {"/todos", [&](GuiState& s) { return commands::todos_report(s.core->todos, current(s)); }},
      {"/debt", [&](GuiState& s) { return commands::debt_report(*s.core, current(s)); }},
      {"/brivane full", text("Brivane level: full. Choose with /brivane lite | full | ultra | off.")},
      {"/brivane", text("Brivane level: full. Choose with /brivane lite | full | ultra | off.")},
      {"/skills", text("No skills found in .tarnwick/skills or ~/.config/tarnwick/skills.")},
      {"/skill", text("Usage: /skill install <path|url>.")},
      {"/plan", text("Plan mode for this chat.")},
      {"/build", text("Build mode for this chat.")},
      {"/init", text(fmt::format("Wrote {} — edit it to tell agents how this project works.",
                                 (tmp_.path() / "ws" / "AGENTS.md").string()))},
      {"/stop", text("Nothing is running.")},
      {"/undo", text("Nothing to undo (or this project is not a git repository).")},
      {"/redo", text("Nothing to redo (or this project is not a git repository).")},
      {"/mission status", text(std::string(server::mission_run::kNoMission))},
      {"/mission stop", text("Stopping the mission — /mission resume carries on.")},
      {"/diff", [&](GuiState& s) { return sessions::diff_sessions(*s.core, current(s), std::nullopt); }},
      {"/edit a.js add a log line",
       text("/edit is the terminal app's quick-edit preview. Here, ask the agent in the chat, e.g. \"in src/app.js, "
            "add a log line\".")},
      {"/quit", text("Close the window to quit.")},
      {"/turbo", text("Turbo on: full access, no approvals; I keep working on my own.")},
      {"/turbo", text("Turbo off: I ask again before anything risky.")},
      {"/team", text("Usage: /team <goal>.")},
      {"/company", text("Usage: /company <goal>.")},
      {"/deep", text("Usage: /deep [n] <task> (n from 1 to 5, default 3), or /parallel <task>.")},
      {"/parallel", text("Usage: /deep [n] <task> (n from 1 to 5, default 3), or /parallel <task>.")},
      {"/resume", text("Usage: /resume <id|n>.")},
  };
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    // The page's script must have loaded before anything is typed; until then there may be no box
    // or no key handler to take the text.
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    for (const auto& row : rows) {
      SCOPED_TRACE(row.line);
      const auto got = reply_to(d, row.line);
      // Worked out after the reply, so the expected text reflects the state the command left.
      std::string want;
      d.on_loop([&](GuiState& s) { want = row.want(s); });
      EXPECT_EQ(got.value_or("(no reply)"), want);
      if (row.line == "/help") d.screenshot("window-actions-help.png");
      if (row.line == "/usage") d.screenshot("window-actions-usage.png");
    }

    // The chat commands, on a chat with a run behind it.
    llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Hello back.")));
    EXPECT_EQ(d.eval(typed_and_sent("say hello")), json(""));
    EXPECT_TRUE(d.page_shows("Hello back."));
    // The send button carries the `stop` class while a run goes. Waiting for it to drop keeps
    // `/export` and `/fork` from being typed into a chat that is still busy.
    EXPECT_TRUE(d.wait_for("document.getElementById('sendBtn').classList.contains('stop')",
                           [](const json& v) { return v == false; }));
    // Kept so that the copy, the list, `/resume` and `/new` can each be checked against the
    // original chat.
    const std::string first = chat(d);
    // Only the start is compared, as the rest of the line depends on where the export went.
    EXPECT_TRUE(reply_to(d, "/export").value_or("").starts_with("Chat exported to "));
    // The copy's view replaces the one the command was typed in.
    EXPECT_EQ(d.eval(typed_and_sent("/fork")), json(""));
    // Looks at the last line of whatever view is current, because the echo of `/fork` may be gone
    // along with the old view.
    EXPECT_TRUE(eventually([&] {
      std::string last;
      d.on_loop([&](GuiState& s) { last = s.lines.empty() ? "" : s.lines.back().text; });
      return last == "Forked: you are in the copy now; the original chat is unchanged.";
    }));
    EXPECT_TRUE(d.page_shows("Forked: you are in the copy now; the original chat is unchanged."));
    const std::string copy = chat(d);
    EXPECT_NE(copy, first);
    // Both ids must be listed: the fork adds a chat and does not take the place of the one it was
    // made from.
    const std::string listed = reply_to(d, "/sessions").value_or("");
    EXPECT_TRUE(listed.starts_with("Chats:\n  1. ")) << listed;
    EXPECT_NE(listed.find(first), std::string::npos) << listed;
    EXPECT_NE(listed.find(copy), std::string::npos) << listed;
    EXPECT_EQ(d.eval(typed_and_sent("/resume " + first)), json(""));
    EXPECT_TRUE(eventually([&] { return chat(d) == first; })) << "/resume opens the chat";
    EXPECT_EQ(d.eval(typed_and_sent("/clear")), json(""));
    std::vector<ChatLine> lines;
    // Compares the whole view, so it also proves that the echo of `/clear` and the older lines are
    // gone, and not only that the note was added.
    EXPECT_TRUE(eventually([&] {
      d.on_loop([&](GuiState& s) { lines = s.lines; });
      return lines == std::vector<ChatLine>{{LineKind::note, "View cleared — the chat's history is kept."}};
    }));
    EXPECT_TRUE(d.page_shows("View cleared — the chat's history is kept."));
    EXPECT_EQ(d.eval(typed_and_sent("/new")), json(""));
    EXPECT_TRUE(eventually([&] {
      // Starts at 1 so that the empty view has to be read from the state and is not the default.
      std::size_t n = 1;
      std::string id;
      d.on_loop([&](GuiState& s) {
        n = s.lines.size();
        id = s.current_chat.value_or("");
      });
      // An empty view alone would also fit a window with no chat; the id must exist and differ
      // from both earlier chats.
      return n == 0 && !id.empty() && id != first && id != copy;
    })) << "/new opens an empty chat";
  });
  // Tells only whether the window itself ran. Expectations that failed inside the callback are
  // recorded on their own.
  ASSERT_TRUE(ran) << ran.error().one_line();
}

// Puts a git repository with one committed file in the workspace directory, so that changes,
// branches and undo have a known starting point. Tests call `open_program_core` before
// `run_window`, which replaces the base fixture's core with one opened on this repository.
class DesktopActionsInARepository : public DesktopActions {
 protected:
  void SetUp() override {
    DesktopActions::SetUp();
    // A skip in the base `SetUp` only returns from that function, so this one has to stop by
    // itself before it touches the repository.
    if (IsSkipped()) return;
    repo_.init();
    repo_.write("tracked.txt", "first line\noriginal\nlast line\n");
    repo_.commit();
  }
  // The core as the program opens it, with its start-up seams.
  void open_program_core(Config cfg) {
    // The seams have to be in the extensions before the core is opened, since they are handed over
    // in the opening call. `cfg` is taken by value because callers pass `core_->config`, and
    // `core_` is replaced at the end.
    server::Extensions extensions;
    extensions.startup_seams.push_back(&subagent::startup_seam);
    extensions.startup_seams.push_back(&read_ahead::startup_seam);
    auto opened = ::testsupport::open_core_in(tmp_.path() / "share", cfg, repo_.dir(), extensions);
    ASSERT_TRUE(opened) << opened.error().one_line();
    core_ = *opened;
  }
  // Once the page is up: sends `text`, allows the step the run asks for,
  // and waits for the run's `reply` and its end.
  void send_and_allow(Driver& d, const std::string& text, const std::string& reply) {
    // The order follows the run: the model's tool call raises the approval panel, the click lets
    // the step go on, and only then can the second model answer appear. The caller must have added
    // both model rules beforehand, the tool call first.
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    EXPECT_EQ(d.eval(typed_and_sent(text)), json(""));
    EXPECT_TRUE(d.wait_for("!document.getElementById('approval').hidden", [](const json& v) { return v == true; }));
    // The closing `1` gives the script a plain value as its result; `click()` returns undefined.
    EXPECT_TRUE(d.eval("document.getElementById('apAllow').click(); 1"));
    EXPECT_TRUE(d.page_shows(reply));
    // The reply can be on the page before the run is over, so the end is awaited separately;
    // otherwise a following `/undo` could meet a busy chat.
    EXPECT_TRUE(eventually([&] { return !chat_busy(d); }));
  }
  // A failed git call comes back as its error in parentheses, so a comparison fails with the
  // reason in view and needs no separate check.
  std::string git_out(std::vector<std::string> args) {
    auto out = gitsnap::git(repo_.dir(), std::move(args));
    return out ? std::string(util::utf8::trim(*out)) : "(" + out.error().one_line() + ")";
  }

  // Uses `tmp_` from the base fixture, which is already constructed when this member is
  // initialised.
  testsupport::TestRepo repo_{tmp_.path() / "ws"};
};

// In a repository: the attempts of /deep and /parallel work in copies of it.
TEST_F(DesktopActionsInARepository, CommandsThatNeedTheModelStartTheirTasksAndStopEndsThem) {
  // Reopens the core with its own settings unchanged; what differs is the repository and the
  // start-up seams.
  open_program_core(core_->config);
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    // A review of the changes: a run of its own, answered by the model.
    llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("The review found nothing to fix.")));
    EXPECT_EQ(d.eval(typed_and_sent("/review")), json(""));
    EXPECT_TRUE(d.page_shows("The review found nothing to fix."));
    EXPECT_TRUE(eventually([&] { return !chat_busy(d); }));

    // A compaction of a chat long enough for one.
    const std::string id = chat(d);
    // Written straight to the database, so no model call is needed. Six rounds of two messages
    // make 12, and the review before left 2, so the chat holds 14: with 6 kept, 8 are summarized.
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(db::append_message(core_->db, id, "user", {db::Part::text(fmt::format("question {}", i))}));
      ASSERT_TRUE(db::append_message(core_->db, id, "assistant", {db::Part::text(fmt::format("answer {}", i))}));
    }
    llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("the summary")));
    // This is only the first line. The result comes later as a line of its own, hence the poll on
    // the last line below.
    EXPECT_EQ(reply_to(d, "/compact"), "Compacting…");
    std::string compacted;
    EXPECT_TRUE(eventually([&] {
      d.on_loop([&](GuiState& s) { compacted = s.lines.empty() ? "" : s.lines.back().text; });
      return compacted.starts_with("Compacted");
    })) << compacted;
    EXPECT_EQ(compacted, "Compacted: 8 old message(s) summarized, 6 kept.") << "the review's two messages and the 12";

    // A turbo prompt: turbo on, and the prompt's run.
    llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Imports tidied.")));
    EXPECT_EQ(reply_to(d, "/turbo tidy the imports"), "Turbo on: full access, no approvals; I keep working on my own.");
    EXPECT_TRUE(d.page_shows("Imports tidied."));
    EXPECT_TRUE(eventually([&] { return !chat_busy(d); }));
    // Turbo is a toggle that outlasts the prompt, so it is turned off again before the tasks that
    // follow.
    EXPECT_EQ(reply_to(d, "/turbo"), "Turbo off: I ask again before anything risky.");

    // The commands whose runs go on: each starts in a new chat, and /stop
    // typed while it goes stops it.
    llm_.add_rule(held_chat_calls());
    // Gives each task an empty chat, so that an echo or a "Stopping…" from the task before cannot
    // satisfy the checks.
    const auto new_chat = [&] {
      EXPECT_EQ(d.eval(typed_and_sent("/new")), json(""));
      EXPECT_TRUE(eventually([&] {
        std::size_t n = 1;
        d.on_loop([&](GuiState& s) { n = s.lines.size(); });
        return n == 0;
      }));
    };
    // `/mission` comes last on purpose of the check after the loop: `/mission resume` is then
    // typed in the chat whose mission was just stopped.
    for (const std::string line : {"/deep 2 make the page faster", "/parallel try both ways", "/team plan the release",
                                   "/company build the shop", "/mission write the docs"}) {
      SCOPED_TRACE(line);
      new_chat();
      const std::string fresh = chat(d);
      // Counted before sending, so that one more request than this must come from the new task and
      // not from earlier ones.
      const std::size_t asked = llm_.request_count();
      EXPECT_EQ(d.eval(typed_and_sent(line)), json(""));
      EXPECT_TRUE(llm_.wait_for_requests(asked + 1, 20s)) << "the task asks the model:\n" << view_text(d);
      EXPECT_TRUE(chat_busy(d)) << "the task's run goes";
      // Checks the core's own record besides the window's busy flag. The lookup uses the id read
      // before the command, so the run must belong to this chat.
      EXPECT_TRUE(core_->runs.lookup(fresh).has_value()) << "the chat's run is registered";
      if (line == "/team plan the release") d.screenshot("window-actions-task-running.png");
      // The stop task says "Stopping…" once the abort was asked, so the run's
      // own end may come first.
      EXPECT_EQ(d.eval(typed_and_sent("/stop")), json(""));
      // Searches from the echo of `/stop` onward for the note at any position, since other lines
      // may come in between. Without an echo the search counts as not found.
      EXPECT_TRUE(eventually([&] {
        bool said = false;
        d.on_loop([&](GuiState& s) {
          const auto asked = std::find(s.lines.begin(), s.lines.end(), ChatLine{LineKind::user, "› /stop"});
          said = asked != s.lines.end() &&
                 std::find_if(asked, s.lines.end(), [](const ChatLine& l) { return l.text == "Stopping…"; }) != s.lines.end();
        });
        return said;
      })) << view_text(d);
      // Both records must clear before the next round, or its `/new` would be typed while this
      // task still runs.
      EXPECT_TRUE(eventually([&] { return !chat_busy(d) && !core_->runs.lookup(fresh); })) << "the run ended";
    }
    // The mission was stopped while it planned its steps: nothing to carry on.
    EXPECT_EQ(reply_to(d, "/mission resume"),
              "mission: this chat has no mission to resume; start one with /mission <goal>");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  // Lets go of the answers that `held_chat_calls` kept open, once the window no longer needs them
  // held.
  llm_.release_stalls();
}

// One run changes a tracked file and adds a new one, a comment on the changed line goes back to
// the model as a message, and a branch is made from the header. Page, files, git and the request
// sent are each checked.
TEST_F(DesktopActionsInARepository, TheChangesListTakesALineCommentAndANewBranchShowsInTheHeader) {
  open_program_core(core_->config);
  const fs::path tracked = repo_.dir() / "tracked.txt";
  // The three rules answer one chat call each, in this order: the tool call, the text after the
  // tool ran, and the reply to the line comment.
  llm_.add_rule(fake_llm::chat_once(
      fake_llm::tool_response("bash", R"({"command":"sed -i s/original/changed/ tracked.txt && echo new > added.txt"})")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Changed it.")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Comment taken.")));
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    send_and_allow(d, "change the file", "Changed it.");
    EXPECT_EQ(read_file(tracked), "first line\nchanged\nlast line\n");

    // The changes list: both files, and a comment on the changed line.
    EXPECT_TRUE(d.eval("document.getElementById('btnChanges').click(); 1"));
    // The list fills in after the click, so the headers are polled until both names are there.
    // `added.txt` was never added to git, so this also covers untracked files.
    EXPECT_TRUE(d.wait_for("[...document.querySelectorAll('#chFiles .chHead')].map(h => h.innerText).join('|')",
                           [](const json& v) {
                             return v.is_string() && v.get<std::string>().find("tracked.txt") != std::string::npos &&
                                    v.get<std::string>().find("added.txt") != std::string::npos;
                           }))
        << d.eval("document.getElementById('chFiles').innerText").value_or(json()).dump();
    // Picks the added row by its text, `+changed`, as the removed row holds `original`. Clicking
    // the row opens the comment editor, so the click must come before the textarea is looked up.
    EXPECT_TRUE(d.eval("const r = [...document.querySelectorAll('#chFiles .dl.add')].find(r => "
                       "r.innerText.includes('+changed')); r.click(); "
                       "document.querySelector('#chFiles .cmt.edit textarea').value = 'say why it changed'; "
                       "[...document.querySelectorAll('#chFiles .cmt.edit button')].find(b => "
                       "b.textContent === 'Add comment').click(); 1"));
    // The count in the button shows that the comment is queued; nothing goes to the model until
    // the button is clicked.
    EXPECT_TRUE(d.wait_for("document.getElementById('chSend').textContent",
                           [](const json& v) { return v == "Send 1 comment to Vesk"; }));
    EXPECT_TRUE(d.page_shows("say why it changed"));
    d.screenshot("window-actions-changes.png");
    EXPECT_TRUE(d.eval("document.getElementById('chSend').click(); 1"));
    EXPECT_TRUE(d.page_shows("Comment taken."));

    // A new branch from the branch chip.
    EXPECT_TRUE(d.wait_for("document.getElementById('gitText').innerText", [&](const json& v) {
      // Git is asked for the branch's name because the name a new repository starts with depends
      // on its setup. Only the start is compared, which leaves room for more text in the chip.
      return v.is_string() && v.get<std::string>().starts_with(git_out({"branch", "--show-current"}));
    }));
    EXPECT_TRUE(d.eval("document.getElementById('gitChip').click(); "
                       "const i = document.querySelector('input[placeholder=\"new-branch-name\"]'); "
                       "i.value = 'try-the-window'; i.dispatchEvent(new KeyboardEvent('keydown', "
                       "{key: 'Enter', bubbles: true, cancelable: true})); 1"));
    EXPECT_TRUE(d.page_shows("Now on a new branch: try-the-window"));
    EXPECT_TRUE(d.wait_for("document.getElementById('gitText').innerText", [](const json& v) {
      return v.is_string() && v.get<std::string>().starts_with("try-the-window");
    })) << "the header's branch";
    d.screenshot("window-actions-new-branch.png");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  // Asks git itself after the window has closed, so the branch must exist in the repository and
  // not only in the header.
  EXPECT_EQ(git_out({"branch", "--show-current"}), "try-the-window");
  const auto requests = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  ASSERT_FALSE(requests.empty());
  // The last chat call is the one the comment caused. Its user message must carry both the file's
  // name and the comment's words, or the model could not tell what is meant.
  const std::string sent = requests.back().last_user();
  EXPECT_NE(sent.find("tracked.txt"), std::string::npos) << sent;
  EXPECT_NE(sent.find("say why it changed"), std::string::npos) << sent;
}

// Follows one file through three states: three lines as committed, the single line `changed` after
// the run, the three lines again after `/undo`, and the single line once more after `/redo`. The
// replies are compared by their start, as the snapshot's name varies.
TEST_F(DesktopActionsInARepository, UndoAndRedoTypedInTheWindowMoveTheRunsFilesBackAndForth) {
  open_program_core(core_->config);
  const fs::path tracked = repo_.dir() / "tracked.txt";
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("bash", R"({"command":"echo changed > tracked.txt"})")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Changed it.")));
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    send_and_allow(d, "change the file", "Changed it.");
    EXPECT_TRUE(reply_to(d, "/undo").value_or("").starts_with("Undo done: files are back as of snapshot "));
    EXPECT_EQ(read_file(tracked), "first line\noriginal\nlast line\n");
    EXPECT_TRUE(reply_to(d, "/redo").value_or("").starts_with("Redo done: files are back as of snapshot "));
    EXPECT_EQ(read_file(tracked), "changed\n");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
}

TEST_F(DesktopActionsInARepository, TheReadAheadLineShowsWhileTypingAndTheRunTakesItsDecisionAndFiles) {
  // The kind set here is the word looked for later in the line under the box.
  fake_llm::DecisionAnswer answer;
  answer.kind = "fix";
  llm_.set_decision(answer);
  // Edited as a copy and passed to `open_program_core` below, so the new core starts with these
  // settings.
  Config cfg = core_->config;
  cfg.decision.enabled = true;
  cfg.decision.while_typing = true;
  cfg.decision.typing_pause_ms = 200;
  // Decisions go to the same fake server as the chat calls; the counts below tell them apart by
  // endpoint.
  cfg.decision.base_url = llm_.base_url();
  cfg.decision.model = "dm";
  cfg.decision.fallback_models = {};
  cfg.decision.api_key = "dk";
  // The draft will say only `login.js`, while the line must name `src/login.js`, so this file has
  // to exist before the core is opened.
  repo_.write("src/login.js", "function login() { return 1; }\n");
  repo_.commit();
  open_program_core(cfg);
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Fixed the form.")));
  std::size_t decisions_while_typing = 0;
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    // The page reads drafts ahead only once it has the program's state (the
    // typing pause comes with it); the mode hint is drawn from that state.
    EXPECT_TRUE(d.wait_for("document.getElementById('modeHint').textContent",
                           [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); }));
    // Typed, not sent: the line under the box reads the draft ahead.
    EXPECT_TRUE(d.eval("(b => { b.focus(); b.value = 'fix the login.js form'; "
                       "b.dispatchEvent(new Event('input', {bubbles: true})); return 1; })(document.getElementById('box'))"));
    // Reads as empty while the line is hidden, so text left in a hidden element cannot pass the
    // check.
    EXPECT_TRUE(d.wait_for("(g => g.hidden ? '' : g.innerText)(document.getElementById('ghostLine'))",
                           [](const json& v) {
                             return v.is_string() && v.get<std::string>().find("fix") != std::string::npos &&
                                    v.get<std::string>().find("will read src/login.js") != std::string::npos;
                           }))
        << d.eval("document.getElementById('ghostLine').innerText").value_or(json()).dump();
    d.screenshot("window-actions-read-ahead.png");
    // Taken before Enter, to separate what typing asked from what the run asks. One here and still
    // one at the end means the run used the decision made for the draft.
    decisions_while_typing = llm_.requests_to(fake_llm::Endpoint::decisions).size();
    // Sends Enter alone. `typed_and_sent` would set the text again and fire another input event,
    // which could start a second read-ahead.
    EXPECT_TRUE(d.eval("document.getElementById('box').dispatchEvent(new KeyboardEvent('keydown', "
                       "{key: 'Enter', bubbles: true, cancelable: true})); 1"));
    EXPECT_TRUE(d.page_shows("Fixed the form."));
    EXPECT_TRUE(d.wait_for("document.getElementById('ghostLine').hidden", [](const json& v) { return v == true; }));
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  EXPECT_EQ(decisions_while_typing, 1u);
  EXPECT_EQ(llm_.requests_to(fake_llm::Endpoint::decisions).size(), 1u) << "the run asked no second decision";
  const auto chats = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  ASSERT_FALSE(chats.empty());
  EXPECT_NE(chats.back().body.find("[ghost run] The request names these files"), std::string::npos);
  // The function's text was never typed, and the model made no tool call for it, so it can only be
  // in the request if the run put the file there itself.
  EXPECT_NE(chats.back().body.find("function login()"), std::string::npos) << "the named file came up front";
}

#else
// Keeps the suite visible as skipped, with the reason, in builds where the window tests above are
// not compiled.
TEST(DesktopActions, NeedsTheGtkLayer) { GTEST_SKIP() << "built without the GTK layer or GTK3 for the tests"; }
#endif

}  // namespace
}  // namespace tarnwick::gui
