// Session commands and the shared command bodies against a real store and a
// real workspace folder: the reference resolver, the fork (all or nothing),
// the diff, transcript lines, the export's path rules, and the small texts.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/messages.h"
#include "core/sessions.h"
#include "core/todo.h"
#include "engine/test_core.h"
#include "frontend/command_bodies.h"
#include "frontend/ghost_text.h"
#include "frontend/session_commands.h"
#include "frontend/starters.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Gives each test a core of its own over a fresh temporary folder, with the database under data
// and the workspace beside it. Tests seed sessions and messages through the helpers, call the
// session functions or command bodies directly on core_, and then check the returned value
// together with the rows or files left behind. exec and count go around the store's functions with
// raw SQL, so a test can plant ids, times and triggers and count rows independently.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = tmp_.path() / "ws";
    auto made = ::testsupport::make_core(config::default_config(), tmp_.path() / "data", workspace_,
                                       "http://127.0.0.1:1/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
  }
  // The connection handle lives only for this call, so store functions called afterwards can take
  // the connection again. Bad SQL throws from SQLiteCpp, which fails the test.
  void exec(const std::string& sql) {
    auto conn = db::lock_connection(core_->db);
    conn->exec(sql);
  }
  // Writes the row directly because create_session takes only a title, while the resolver tests
  // need chosen ids and a known list order. The values are pasted into the SQL unescaped, so an id
  // must not contain a single quote.
  void add_session(const std::string& id, std::int64_t updated_at) {
    exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 't', 1, {})", id,
                     updated_at));
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  db::Session session(const std::string& title) {
    auto s = db::create_session(core_->db, title);
    EXPECT_TRUE(s);
    return *s;
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on, so look at the
  // first reported failure.
  void say(const std::string& sid, const std::string& role, std::string text) {
    ASSERT_TRUE(db::append_message(core_->db, sid, role, {db::Part::text(std::move(text))}));
  }
  // The query must yield a row, as COUNT(*) does even over an empty table. SQLiteCpp has no column
  // to read until executeStep has moved to that row.
  std::size_t count(const std::string& sql) {
    auto conn = db::lock_connection(core_->db);
    SQLite::Statement st(*conn, sql);
    st.executeStep();
    return static_cast<std::size_t>(st.getColumn(0).getInt64());
  }

  testsupport::TempDir tmp_;
  fs::path workspace_;
  std::shared_ptr<CoreState> core_;
};

// The resolver trims the reference and tries a full id, then a prefix, then a 1-based position in
// the list ordered by newest updated_at. Here the positions are 1 ses_abc, 2 ses_abcd, 3 ses_xy1
// and 4 the session whose id is the text 12.
TEST_F(SessionCommands, ReferencesResolveByIdThenPrefixThenListNumber) {
  add_session("ses_abc", 400);
  add_session("ses_abcd", 300);
  add_session("ses_xy1", 200);
  add_session("12", 100);
  struct Case {
    std::string ref;
    std::string want;  // an id, or the error's text
  };
  // Worked through: `2` starts no id, so it is read as position 2, ses_abcd, and `+3` is read as
  // position 3. `1` starts the id 12 and never gets as far as position 1. `0`, `5` and `-1` fall
  // outside 1 to 4. A prefix shared by two ids is an error and does not fall through to the list
  // number.
  const Case cases[] = {
      {"ses_abc", "ses_abc"},  // a full id, although also a prefix of ses_abcd
      {"ses_abcd", "ses_abcd"},
      {"ses_ab", "ambiguous session reference `ses_ab`"},
      {"ses_x", "ses_xy1"},
      {"  ses_x ", "ses_xy1"},
      {"2", "ses_abcd"},
      {"+3", "ses_xy1"},
      {"1", "12"},  // a prefix wins over a list number
      {"4", "12"},
      {"0", "no session matches `0`"},
      {"5", "no session matches `5`"},
      {"-1", "no session matches `-1`"},
      {"zz", "no session matches `zz`"},
      {" ", "usage: /resume <id|index> or /diff <id|index>"},
  };
  for (const auto& c : cases) {
    auto got = sessions::resolve_session_ref(core_->db, c.ref);
    // Folding the id and the error text into one string lets one table hold both outcomes; the
    // brackets make blanks in the reference visible on failure.
    EXPECT_EQ(got ? *got : got.error().one_line(), c.want) << "[" << c.ref << "]";
  }
}

TEST_F(SessionCommands, AForkCopiesEveryMessageWithItsTimesUnderTheSourceAsParent) {
  const auto src = session("work");
  say(src.id, "user", "hello");
  say(src.id, "assistant", "hi there");
  say(src.id, "critic", "hmm");
  auto fork = sessions::fork_session(core_->db, src.id, "work (fork)");
  ASSERT_TRUE(fork) << fork.error().one_line();
  EXPECT_EQ(fork->title, "work (fork)");
  EXPECT_EQ(fork->parent_id, src.id);
  // Reads the row back, since the returned struct alone would not prove that the parent was
  // stored.
  auto row = db::get_session(core_->db, fork->id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->parent_id, src.id);
  const auto a = *db::load_messages(core_->db, src.id);
  const auto b = *db::load_messages(core_->db, fork->id);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Copies need ids of their own because both sets live in the same messages table; role, parts
    // and creation time must come over unchanged.
    EXPECT_NE(a[i].id, b[i].id);
    EXPECT_EQ(a[i].role, b[i].role);
    EXPECT_EQ(a[i].parts, b[i].parts);
    EXPECT_EQ(a[i].created_at, b[i].created_at);
  }
  // A source without messages is still a valid fork and gives an empty one, whereas an unknown
  // source id is an error.
  const auto empty = session("empty");
  auto empty_fork = sessions::fork_session(core_->db, empty.id, "empty (fork)");
  ASSERT_TRUE(empty_fork);
  EXPECT_TRUE(db::load_messages(core_->db, empty_fork->id)->empty());
  auto missing = sessions::fork_session(core_->db, "ses_nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "no session `ses_nope`");
}

// The trigger leaves the source session alone and acts on the copies only. The first copy finds 0
// rows under the new session id and goes in; the second finds 1 and aborts. The failure therefore
// comes after part of the fork has been written, which is what makes the rollback visible.
TEST_F(SessionCommands, AForkThatFailsHalfwayLeavesNoSessionAndNoMessages) {
  const auto src = session("work");
  say(src.id, "user", "one");
  say(src.id, "assistant", "two");
  say(src.id, "user", "three");
  // The second copied message fails to insert.
  exec(fmt::format(
      "CREATE TRIGGER fail_second BEFORE INSERT ON messages WHEN NEW.session_id <> '{0}' AND "
      "(SELECT COUNT(*) FROM messages WHERE session_id = NEW.session_id) >= 1 BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); END",
      src.id));
  // Taken after the source is filled and before the fork, so any leftover session row or first
  // copied message shows up as a difference.
  const std::size_t sessions_before = count("SELECT COUNT(*) FROM sessions");
  const std::size_t messages_before = count("SELECT COUNT(*) FROM messages");
  auto fork = sessions::fork_session(core_->db, src.id, "work (fork)");
  ASSERT_FALSE(fork);
  EXPECT_TRUE(fork.error().mentions("disk full")) << fork.error().one_line();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), sessions_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), messages_before);
  // The trigger has to go first, or it would stop this fork at its second message as well. A
  // transaction left open by the failed attempt would also show here.
  exec("DROP TRIGGER fail_second");
  EXPECT_TRUE(sessions::fork_session(core_->db, src.id, "again"));  // the store is usable afterwards
}

TEST_F(SessionCommands, AForkOfAPlanModeChatStaysInPlanMode) {
  const auto src = session("read only");
  // The flag means build mode, so false puts the source in plan mode. The mode is set through the
  // core, which is why this fork function takes the whole core while fork_session takes only the
  // database.
  server::set_session_mode(*core_, src.id, false);
  auto fork = sessions::fork_session_keeping_mode(*core_, src.id, "read only (fork)");
  ASSERT_TRUE(fork);
  EXPECT_FALSE(server::session_is_build_mode(*core_, fork->id));
  // The opposite case: a session whose mode was never set counts as build mode, and its fork must
  // too. A function that put every fork into plan mode would pass the first half and fail here.
  const auto build = session("build");
  auto build_fork = sessions::fork_session_keeping_mode(*core_, build.id, "build (fork)");
  ASSERT_TRUE(build_fork);
  EXPECT_TRUE(server::session_is_build_mode(*core_, build_fork->id));
}

TEST_F(SessionCommands, TheDiffComparesWithTheParentOrAReference) {
  const auto src = session("work");
  say(src.id, "user", "hello");
  say(src.id, "assistant", "hi");
  // Without a parent and without a reference there is nothing to compare with. Errors come back as
  // ordinary display text, so callers get a string either way.
  EXPECT_EQ(sessions::diff_sessions(*core_, src.id, std::nullopt),
            "[error] diff: no parent session - pass one: /diff <id|index>");
  auto fork = sessions::fork_session(core_->db, src.id, "work (fork)");
  ASSERT_TRUE(fork);
  // The first header names the session asked about and the second its parent, each with its
  // message count. Equal transcripts collapse to one summary line instead of being listed.
  EXPECT_EQ(sessions::diff_sessions(*core_, fork->id, std::nullopt),
            fmt::format("--- {} (2)\n+++ {} (2)\nidentical (2 messages)\n", fork->id, src.id));
  say(fork->id, "assistant", "one more");
  // The fork now has 3 messages against 2. Shared lines start with a space, and the extra one gets
  // a minus because it exists only on the `---` side, the fork itself.
  EXPECT_EQ(sessions::diff_sessions(*core_, fork->id, std::nullopt),
            fmt::format("--- {} (3)\n+++ {} (2)\n user: hello\n assistant: hi\n- assistant: one more\n", fork->id,
                        src.id));
  // A given reference takes precedence over the parent: the fork has one, yet the unknown
  // reference is reported and not ignored.
  EXPECT_EQ(sessions::diff_sessions(*core_, fork->id, std::string("nothing")),
            "[error] diff: no session matches `nothing`");
}

TEST_F(SessionCommands, TranscriptLinesShowSystemNotesInTheirDisplayForm) {
  const auto s = session("work");
  say(s.id, "user", "read it");
  say(s.id, "system", "note\n[ghost run] The request names these files\n### a.cpp\nbody\n### b.h (12 lines)\nx");
  say(s.id, "tool", "ok");
  auto lines = commands::load_transcript_lines(core_->db, s.id);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], (TranscriptLine{"user", "read it"}));
  EXPECT_EQ((*lines)[1].role, "system");
  // Ties the transcript to the shared display function, so both front-end paths shorten a note
  // alike. The literal check that follows is still needed, as this comparison would hold even if
  // display_text changed nothing.
  EXPECT_EQ((*lines)[1].text, ghost::display_text(sessions::message_text({db::Part::text(
                                   "note\n[ghost run] The request names these files\n### a.cpp\nbody\n### b.h "
                                   "(12 lines)\nx")})));
  EXPECT_NE((*lines)[1].text.find("[ghost run] The model got a.cpp, b.h up front"), std::string::npos)
      << (*lines)[1].text;
  EXPECT_EQ((*lines)[2], (TranscriptLine{"tool", "ok"}));
}

TEST(GhostText, AReadAheadNoteShrinksToTheLineNamingItsFiles) {
  struct Case {
    std::string stored, want;
  };
  // Text before the marker is kept with its trailing blanks cut and one empty line put after it.
  // File names come from the `### ` headings, without a suffix such as ` (3 lines)`, and the file
  // contents are dropped. With no headings the name list is empty, which leaves two spaces in a
  // row in the last case.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"[ghost run] The request names these files:\n\n### src/a.cpp\n```\nx\n```\n### b.h\ny",
       "[ghost run] The model got src/a.cpp, b.h up front, read when you sent the message."},
      {"before  \n\n[ghost run] The request names these files\n### one.txt (3 lines)\n",
       "before\n\n[ghost run] The model got one.txt up front, read when you sent the message."},
      {"[ghost run] The request names these files and nothing else",
       "[ghost run] The model got  up front, read when you sent the message."},
  };
  for (const auto& c : cases) EXPECT_EQ(ghost::display_text(c.stored), c.want) << c.stored;
}

class Export : public SessionCommands {
 protected:
  // The base SetUp must run first because it creates core_. The three messages each exercise one
  // rule: blanks to trim, a text longer than the cap, and a role without a special heading.
  void SetUp() override {
    SessionCommands::SetUp();
    s_ = session("My chat");
    say(s_.id, "user", "  hello  ");
    say(s_.id, "assistant", std::string(500, 'a'));
    say(s_.id, "critic", "looks fine");
  }
  Result<fs::path> run(std::optional<std::string> args) { return commands::export_transcript(*core_, s_.id, args); }
  // Turns success into `written <path>`, so a table can mix accepted and refused arguments and an
  // unexpected write shows where it went.
  std::string error_of(std::optional<std::string> args) {
    auto r = run(std::move(args));
    return r ? "written " + r->string() : r.error().one_line();
  }
  db::Session s_;
};

TEST_F(Export, TheDefaultNameHoldsTheMarkerTheHeadingsAndTheCappedTexts) {
  auto first = run(std::nullopt);
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(*first, workspace_ / fmt::format("tarnwick-transcript-{}.md", s_.id));
  const std::string text = platform::read_file(*first).value_or("");
  EXPECT_TRUE(text.starts_with(fmt::format("<!-- tarnwick transcript export -->\n# My chat\n\n`{}`\n\n", s_.id)));
  EXPECT_NE(text.find("### **You**\n\nhello\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("### **Agent**\n\n" + std::string(400, 'a')), std::string::npos);
  // Finding 400 letters but not 401 in a row pins the cap at exactly 400 of the 500 stored.
  EXPECT_EQ(text.find(std::string(401, 'a')), std::string::npos);
  EXPECT_NE(text.find("### critic\n\nlooks fine\n\n"), std::string::npos);
  // An earlier export is replaced without --force, keeping its mode.
  ::chmod(first->c_str(), 0640);
  say(s_.id, "user", "later");
  auto second = run(std::string(""));
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_NE(platform::read_file(*second).value_or("").find("later"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Replacing the file must carry
  // 0640 over and not fall back to the mode a new file would get.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Export, OnlyEarlierExportsAreOverwrittenWithoutForce) {
  std::ofstream(workspace_ / "notes.md") << "my own notes\n";
  // What decides is the marker at the start of the existing file: this one lacks it, so the export
  // stops and the text stays as it was.
  EXPECT_EQ(error_of(std::string("notes.md")),
            fmt::format("{} already exists and is not an earlier export; pick another name or use /export --force "
                        "notes.md",
                        (workspace_ / "notes.md").string()));
  EXPECT_EQ(platform::read_file(workspace_ / "notes.md").value_or(""), "my own notes\n");
  ASSERT_TRUE(run(std::string("--force notes.md")));
  EXPECT_TRUE(platform::read_file(workspace_ / "notes.md").value_or("").starts_with("<!-- tarnwick transcript export -->\n"));
  // "--forced.md" is a name, not the flag.
  ASSERT_TRUE(run(std::string("--forced.md")));
  // The flag counts only as a whole word, so a name that merely begins with the same letters is
  // taken as a path.
  EXPECT_TRUE(fs::exists(workspace_ / "--forced.md"));
  // --force alone forces the default name.
  const fs::path def = workspace_ / fmt::format("tarnwick-transcript-{}.md", s_.id);
  std::ofstream(def) << "not ours\n";
  // Even the default name gives no right to overwrite: a file there without the marker is refused
  // like any other.
  EXPECT_FALSE(run(std::nullopt));
  ASSERT_TRUE(run(std::string("--force")));
  EXPECT_TRUE(platform::read_file(def).value_or("").starts_with("<!-- tarnwick transcript export -->"));
}

TEST_F(Export, PathsStayInsideTheWorkspace) {
  const std::string ws = workspace_.string();
  struct Case {
    std::string args, want;
  };
  // The accepted cases show that a leading `./` is dropped, the absent docs folder is created, and
  // an absolute path is allowed when it lies under the workspace. `./.` normalizes to nothing and
  // so names no file.
  const Case cases[] = {
      {"../x.md", "export path must stay inside the workspace (no `..`): ../x.md"},
      {"sub/../../x.md", "export path must stay inside the workspace (no `..`): sub/../../x.md"},
      {(tmp_.path() / "out.md").string(),
       fmt::format("export path must be inside the workspace ({}); use a relative path", ws)},
      {"./docs/chat.md", "written " + (workspace_ / "docs/chat.md").string()},
      {(workspace_ / "abs.md").string(), "written " + (workspace_ / "abs.md").string()},
      {"./.", "export path is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.want) << c.args;
  // Both `..` arguments would land on this same path, one level above the workspace, so one check
  // covers them.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.md"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "out.md"));
}

TEST_F(Export, PlantedLinksAreNeverFollowedOutOfTheWorkspace) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, workspace_ / "docs");
  EXPECT_EQ(error_of(std::string("docs/x.md")),
            "export path leaves the workspace through a link: " + (workspace_ / "docs/x.md").string());
  // The folder new does not exist yet, so the check has to resolve the part of the path that does,
  // the docs link, before any folder is created. Otherwise new would appear in the outside folder,
  // which the emptiness check below would catch.
  EXPECT_EQ(error_of(std::string("docs/new/x.md")),
            "export path leaves the workspace through a link: " + (workspace_ / "docs/new/x.md").string());
  fs::create_symlink(tmp_.path() / "nowhere", workspace_ / "gone");
  // A folder link whose target is absent cannot be resolved and counts as an error, not as a
  // folder to create. Only the prefix is compared because the rest is the system's wording.
  EXPECT_TRUE(error_of(std::string("gone/x.md")).starts_with("reading " + (workspace_ / "gone").string() + ": "))
      << error_of(std::string("gone/x.md"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
  EXPECT_TRUE(fs::is_empty(outside));
  // A target that is itself a link, even one that points to an earlier export.
  ASSERT_TRUE(run(std::string("real.md")));
  fs::create_symlink(workspace_ / "real.md", workspace_ / "alias.md");
  // --force lifts the marker rule only; a link as the final name is refused regardless of what it
  // points to.
  EXPECT_EQ(error_of(std::string("--force alias.md")),
            "export path is a link; pick another name: " + (workspace_ / "alias.md").string());
  // An existence test that follows links reports nothing at a dangling link, and a plain write
  // would then create its target. The link itself has to be examined.
  fs::create_symlink(outside / "secret.md", workspace_ / "dangling.md");
  EXPECT_EQ(error_of(std::string("dangling.md")),
            "export path is a link; pick another name: " + (workspace_ / "dangling.md").string());
  EXPECT_FALSE(fs::exists(outside / "secret.md"));
  // A link inside the workspace to a folder inside it is fine.
  fs::create_directories(workspace_ / "inner");
  fs::create_symlink(workspace_ / "inner", workspace_ / "shortcut");
  // The returned path keeps the name the user typed, although the file lands in inner.
  EXPECT_EQ(error_of(std::string("shortcut/t.md")), "written " + (workspace_ / "shortcut/t.md").string());
  EXPECT_TRUE(fs::exists(workspace_ / "inner/t.md"));
}

TEST_F(SessionCommands, InitWritesOnceAndCountsOnlyAgentsMdItself) {
  // On a case-sensitive file system this is a different file from AGENTS.md, so it must not count
  // as an existing one.
  std::ofstream(workspace_ / "agents.md") << "lower case is another file\n";
  auto first = commands::write_agents_md(workspace_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->path);
  EXPECT_EQ(platform::read_file(*first->path).value_or(""), std::string(commands::kAgentsMdStarter));
  // Pins the starter's length in bytes; a change to its text has to update this number as well.
  EXPECT_EQ(commands::kAgentsMdStarter.size(), 396u);
  auto second = commands::write_agents_md(workspace_);
  ASSERT_TRUE(second);
  // Success without a path means the file was already there and nothing was written, so callers
  // must test path before using it.
  EXPECT_FALSE(second->path);
  auto missing = commands::write_agents_md(workspace_ / "gone");
  ASSERT_FALSE(missing);
  // The workspace folder itself is not created. Only message() is compared, which keeps the
  // system's reason out of the expected text.
  EXPECT_EQ(missing.error().message(), "writing " + (workspace_ / "gone/AGENTS.md").string());
}

TEST_F(SessionCommands, TodosTurboAndDebtTexts) {
  const auto s = session("work");
  EXPECT_EQ(commands::todos_report(core_->todos, s.id), "[todos] none yet — the agent adds them as it plans");
  auto a = todo::apply_op(core_->todos, s.id, todo::TodoOp::add("write the parser"));
  auto b = todo::apply_op(core_->todos, s.id, todo::TodoOp::add("test it"));
  ASSERT_TRUE(a.item && b.item);
  todo::apply_op(core_->todos, s.id, todo::TodoOp::complete(a.item->id));
  // A completed item stays in the list with a tick and still counts in the total, hence 1 open of
  // 2.
  EXPECT_EQ(commands::todos_report(core_->todos, s.id),
            fmt::format("[todos] 1 open / 2 total\n  ✓ write the parser  ({})\n  ○ test it  ({})\n", a.item->id,
                        b.item->id));
  // The first call turns turbo on and the last turns it off. The flag in between says a prompt
  // came along, in which case turbo is switched on or left on, never off.
  EXPECT_TRUE(commands::toggle_turbo(*core_, false));
  EXPECT_TRUE(commands::toggle_turbo(*core_, true));  // a prompt keeps it on
  EXPECT_FALSE(commands::toggle_turbo(*core_, false));
  EXPECT_EQ(server::permission_mode(*core_), PermissionMode::default_mode);
  // The values are positional and come out in the same order: 5 added, 2 removed, 1 write, 3
  // edits, 4 bash, 0 reuse hints.
  core_->stats.set(s.id, SessionStats{5, 2, 1, 3, 4, 0});
  EXPECT_EQ(commands::debt_report(*core_, s.id),
            "debt this session: +5 −2 lines · 1 write(s) · 3 edit(s) · 4 bash · 0 reuse hint(s). The point is fewer "
            "lines, not golf — brivane.");
}

TEST(MissionBrief, KindEffortAndGoalFillTheBrief) {
  using commands::MissionKind;
  // The effort is an index, with 2 giving High and 3 Xhigh. The goal is trimmed, and the effort
  // paragraph must come last, as the two checks on the start and end require.
  const std::string brief = frontend::mission_brief("  study the parser ", MissionKind::Explore, 2);
  EXPECT_TRUE(brief.starts_with("MISSION: Explore · effort High\nGOAL: study the parser\n\nYou are on an EXPLORE "
                                "mission: understand before you act."))
      << brief;
  EXPECT_TRUE(brief.ends_with("\n\nEFFORT High — thorough: verify claims with real checks, cover the likely edge "
                              "cases, and confirm callers still hold."));
  EXPECT_NE(frontend::mission_brief(" ", MissionKind::MergePr, 4).find("GOAL: the task at hand\n"), std::string::npos);
  // Custom sends the prompt unchanged, without a brief around it; Commit shows that another kind
  // gets the full brief.
  EXPECT_EQ(frontend::mission_prompt("just do it", MissionKind::Custom, 0), "just do it");
  EXPECT_EQ(frontend::mission_prompt("ship", MissionKind::Commit, 0),
            frontend::mission_brief("ship", MissionKind::Commit, 0));
  EXPECT_EQ(frontend::mission_kind_name(MissionKind::MergePr), "Merge PR");
  EXPECT_EQ(frontend::mission_effort_name(3), "Xhigh");
}

}  // namespace
}  // namespace tarnwick
