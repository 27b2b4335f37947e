// Skills and custom commands: parsing, folder precedence, listing, baked
// skills, rule files and command expansion.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/messages.h"
#include "core/sessions.h"
#include "workspace/skills.h"
#include "temp_dir.h"

namespace tarnwick::skills {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

using testsupport::TempDir;

// Checks skill and command loading by handing texts straight to parse_skill and by laying out real
// files in temporary folders. Parsed skills then feed the functions that list, pick and expand
// them, so a mistake in parsing shows up in the later tests too. FolderTest moves the
// configuration folder into its own temporary folder through environment variables, which are
// process-wide and have to be put back afterwards. The next_ functions are pulled in a loop: the
// caller owns a position that starts at 0 and calls again until the result is empty.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Keeps the input order, so an ElementsAre on the result checks the load order as well as the set
// of names.
std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// Sets the variables the configuration folder comes from for one test and
// puts the old values back.
class EnvGuard {
 public:
  // A value of nullopt means the variable is to be unset. An empty string sets it to an empty
  // value, which is a different state and is tested as such.
  explicit EnvGuard(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied into a string before the variable changes, because the pointer
      // from getenv may no longer be valid after setenv or unsetenv.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  // Nested guards unwind in reverse order, so an inner guard brings back the values of the outer
  // one and not those the process started with.
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  // Old value by variable name; nullopt records that the variable was not set, so that the
  // destructor unsets it again instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// --- parsing --------------------------------------------------------------------

struct ParseCase {
  // For the reader of the table; neither the test body nor the name generator uses it.
  const char* what;
  // Need not exist on disk, since the text is passed in beside it.
  const char* path;
  // A std::string and not a literal, so that rows can hold computed texts such as 130 times the
  // letter x.
  std::string text;
  // The expected results, in the order in which the rows give them after the text.
  std::string name, description, summary, body;
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesNameDescriptionSummaryAndBody) {
  const auto& c = GetParam();
  Skill s = parse_skill(c.path, c.text);
  // The front matter's name wins, then the file name without its extension. SKILL.md in any case
  // takes the folder's name, and an empty path gives "doc".
  EXPECT_EQ(s.name, c.name);
  // Without a description in the front matter this is the first line of the body that has text,
  // less its heading marks, cut at 120 characters. When the front matter is not closed, that first
  // line is the "---" itself.
  EXPECT_EQ(s.description, c.description);
  // Taken from the description when the front matter gives none: "Builds reports. Then mails
  // them." becomes "Builds reports". Runs of spaces collapse here but stay in the description, as
  // the "Does   things..." row shows.
  EXPECT_EQ(s.summary, c.summary);
  // The body loses blank space at both ends but keeps its heading line. Front matter that is not
  // properly opened or closed stays in the body as ordinary text.
  EXPECT_EQ(s.body, c.body);
  EXPECT_EQ(s.path, fs::path(c.path));
}

// Words of eight letters joined by single spaces, so n words take 9n - 1 characters. One word
// comes back even for n below 1.
std::string repeat_word(int n) {
  std::string s = "abcdefgh";
  for (int i = 1; i < n; ++i) s.append(" abcdefgh");
  return s;
}
// 20 words are 179 characters, past the 120 at which a description is cut. Character 120 falls
// three letters into the 14th word, so the description ends inside a word while the summary ends
// after a whole one.
const std::string kLongWords = repeat_word(20);
// The ten words, 89 characters, that remain in the summary of the long text before the ellipsis.
const std::string kTenWords = repeat_word(10);

// Rows worth knowing before a change: the opening line must be exactly "---", while the closing
// one may carry trailing blanks. With "name: a", "name: b" and an empty "name:" the result is b,
// as a later value replaces an earlier one and an empty value is ignored. Quotes are removed in
// pairs, so a lone quote is kept. A single word of 120 characters leaves just the ellipsis as
// summary, since no whole word fits.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseTable,
    testing::Values(
        ParseCase{"bom and front matter", "/s/x.md",
                  "\xEF\xBB\xBF---\nname: deploy\ndescription: Ships it.\n---\n\nBody text\n", "deploy", "Ships it.",
                  "Ships it", "Body text"},
        ParseCase{"closing line with trailing blanks", "/s/x.md", "---\r\nname: x\r\n---   \r\nbody\r\n", "x", "body",
                  "body", "body"},
        ParseCase{"opening line with a blank does not open", "/s/plain.md", "--- \nname: x\n---\nbody", "plain",
                  "---", "---", "--- \nname: x\n---\nbody"},
        ParseCase{"no closing line", "/s/open.md", "---\nname: x\nbody", "open", "---", "---", "---\nname: x\nbody"},
        ParseCase{"folded block then a key line", "/s/x.md",
                  "---\ndescription: >\n  first line\n\tsecond line\nname: blocky\n---\n", "blocky",
                  "first line second line", "first line second line", ""},
        ParseCase{"literal block at the end", "/s/x.md", "---\nname: lit\ndescription: |-\n  one\n  two\n---\nB",
                  "lit", "one two", "one two", "B"},
        ParseCase{"quotes", "/s/x.md", "---\nname: \"it's\"\ndescription: 'say \"hi\"'\nsummary: \"\n---\n", "it's",
                  "say \"hi\"", "\"", ""},
        ParseCase{"empty values, other keys and lines without a colon", "/s/x.md",
                  "---\nname: a\nname: b\nname:\nversion: 3\njust words\n---\nx", "b", "x", "x", "x"},
        ParseCase{"SKILL.md takes its folder's name", "/skills/pdf/SKILL.md", "Reads PDFs. Well.", "pdf",
                  "Reads PDFs. Well.", "Reads PDFs", "Reads PDFs. Well."},
        ParseCase{"skill.MD in any case", "/skills/pdf/skill.MD", "x", "pdf", "x", "x", "x"},
        ParseCase{"no file name", "", "x", "doc", "x", "x", "x"},
        ParseCase{"first sentence", "/s/notes.md", "---\ndescription: Builds reports. Then mails them.\n---\n",
                  "notes", "Builds reports. Then mails them.", "Builds reports", ""},
        ParseCase{"heading as description", "/s/t.md", "\n\n## Title\nMore text", "t", "Title", "Title",
                  "## Title\nMore text"},
        ParseCase{"description cut at 120 characters", "/s/t.md", std::string(130, 'x'), "t", std::string(120, 'x'),
                  "\u2026", std::string(130, 'x')},
        ParseCase{"long first sentence cut by words", "/s/t.md", kLongWords, "t", kLongWords.substr(0, 120),
                  kTenWords + "\u2026", kLongWords},
        ParseCase{"multiple spaces and periods", "/s/t.md", "---\ndescription: Does   things...\n---\n", "t",
                  "Does   things...", "Does things", ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

TEST(SplitFrontMatter, Pieces) {
  // Both pieces keep their line ends; trimming the body is left to parse_skill.
  auto split = split_front_matter("---\na: 1\nb: 2\n---\nbody\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "a: 1\nb: 2\n");
  EXPECT_EQ(split->second, "body\n");
  // The closing line needs no newline after it. Empty front matter gives two empty strings, which
  // is not the same as having no front matter.
  auto empty = split_front_matter("---\n---");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
  // Four dashes do not open front matter, and neither does a "---" that comes after other text.
  EXPECT_FALSE(split_front_matter("----\n---\n"));
  EXPECT_FALSE(split_front_matter("text\n---\n"));
}

TEST(ListingLine, ShowsTheFileUnlessItIsSkillMd) {
  // The file name is shown in brackets because the skill could lie next to others in one folder.
  // The full stop is gone because the line uses the summary.
  EXPECT_EQ(skill_list_line(parse_skill("/s/notes.md", "Takes notes.")), "- notes (notes.md): Takes notes");
  EXPECT_EQ(skill_list_line(parse_skill("/s/pdf/SKILL.md", "Reads PDFs.")), "- pdf: Reads PDFs");
  EXPECT_EQ(skill_list_line(parse_skill("/s/pdf/Skill.md", "Reads PDFs.")), "- pdf: Reads PDFs");
}

// --- folders ------------------------------------------------------------------------

TEST(LoadSkillFiles, MarkdownFilesAndSkillFoldersSorted) {
  TempDir dir;
  fs::path f = dir.path();
  write(f / "zeta.md", "Zeta skill.");
  write(f / "alpha.md", "Alpha skill.");
  // The extension is matched by case here, unlike the name SKILL.md in the parsing table.
  write(f / "LOUD.MD", "not loaded");
  write(f / "notes.txt", "not loaded");
  // A folder is one skill through its SKILL.md; other markdown files in it, like extra.md, are not
  // skills of their own.
  write(f / "pdf/SKILL.md", "PDF skill.");
  write(f / "pdf/extra.md", "not loaded");
  write(f / "empty/readme.md", "not loaded");
  // A folder whose name ends in .md must not be read as a skill file.
  fs::create_directories(f / "folder.md");
  auto skills = load_skill_files(f);
  // Sorted by name across both kinds, so the folder pdf stands between the two files.
  EXPECT_THAT(names(skills), ElementsAre("alpha", "pdf", "zeta"));
  // The path names the SKILL.md and not its folder; listing and naming both work from it.
  EXPECT_EQ(skills[1].path, f / "pdf/SKILL.md");
  // A missing folder is an empty list and not an error, so callers can pass folders that may not
  // exist.
  EXPECT_TRUE(load_skill_files(f / "missing").empty());
}

TEST(LoadSkillFiles, LinksAreFollowedOnlyWhenAsked) {
  TempDir dir;
  write(dir.path() / "outside/secret.txt", "a secret line");
  write(dir.path() / "outside/pkg/SKILL.md", "Linked folder.");
  fs::path f = dir.path() / "skills";
  fs::create_directories(f);
  // The link's own name ends in .md although its target is a .txt file, so the name of the link
  // decides whether it is loaded and what the skill is called.
  fs::create_symlink(dir.path() / "outside/secret.txt", f / "leak.md");
  fs::create_symlink(dir.path() / "outside/pkg", f / "pkg");
  write(f / "own.md", "Own skill.");
  EXPECT_THAT(names(load_skill_files(f, true)), ElementsAre("leak", "own", "pkg"));
  // Without following, linked files and linked folders are both dropped and the plain file stays.
  EXPECT_THAT(names(load_skill_files(f, false)), ElementsAre("own"));
}

// Keeps the user's real configuration out of the tests: the configuration folder, the home folder
// and the workspace all lie under one temporary folder.
class FolderTest : public testing::Test {
 protected:
  // USERPROFILE is unset because it would otherwise win over HOME wherever XDG_CONFIG_HOME gives
  // nothing.
  FolderTest()
      : env_({{"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
              {"HOME", (dir_.path() / "home").string()},
              {"USERPROFILE", std::nullopt}}) {}
  fs::path config() const { return dir_.path() / "config/tarnwick"; }
  // Not created here; a test that needs it makes it by writing a file into it.
  fs::path workspace() const { return dir_.path() / "ws"; }
  // Must be declared before env_, whose initializer already asks it for its path. Members are
  // destroyed in reverse order, so the environment is back before the folder goes.
  TempDir dir_;
  EnvGuard env_;
};

TEST_F(FolderTest, UserConfigDirFromTheEnvironment) {
  EXPECT_EQ(user_config_dir(), config());
  {
    // An empty XDG_CONFIG_HOME counts as unset and the home folder is used.
    EnvGuard g({{"XDG_CONFIG_HOME", std::string()}});
    EXPECT_EQ(user_config_dir(), dir_.path() / "home/.config/tarnwick");
  }
  {
    // HOME is still set by the fixture, so this shows USERPROFILE being preferred to it.
    EnvGuard g({{"XDG_CONFIG_HOME", std::nullopt}, {"USERPROFILE", "/profile"}});
    EXPECT_EQ(user_config_dir(), fs::path("/profile/.config/tarnwick"));
  }
  {
    // The fixture has USERPROFILE unset as well, so no source is left and the result is nullopt
    // instead of a relative path.
    EnvGuard g({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(user_config_dir(), std::nullopt);
  }
}

TEST_F(FolderTest, PrecedenceAcrossTheThreeFolders) {
  // A program folder of our own: the real one is shared by every test binary.
  fs::path prog = dir_.path() / "bin";
  fs::path exe_skills = prog / "skills";
  // "deploy" exists in three folders, "bundled" in two and "local" in one, so each level of
  // precedence has a name that tests it.
  write(config() / "skills/deploy.md", "---\ndescription: from config\n---\n");
  write(exe_skills / "deploy.md", "---\ndescription: from program\n---\n");
  write(exe_skills / "bundled.md", "---\ndescription: bundled\n---\n");
  write(workspace() / ".tarnwick/skills/deploy.md", "---\ndescription: from workspace\n---\n");
  write(workspace() / ".tarnwick/skills/bundled/SKILL.md", "---\ndescription: bundled in workspace\n---\n");
  write(workspace() / ".tarnwick/skills/local.md", "---\ndescription: local\n---\n");

  // The order of this list is the precedence: the user's configuration first, then the program's
  // folder. The workspace comes after both.
  auto dirs = skill_dirs_from(user_config_dir(), prog);
  EXPECT_THAT(dirs, ElementsAre(config() / "skills", exe_skills));
  auto skills = load_workspace_skills(workspace(), dirs);
  // The first folder to give a name keeps it, and skills stay grouped by folder in that order
  // instead of being sorted as a whole.
  ASSERT_THAT(names(skills), ElementsAre("deploy", "bundled", "local"));
  EXPECT_EQ(skills[0].description, "from config");
  EXPECT_EQ(skills[1].description, "bundled");
  EXPECT_EQ(skills[2].description, "local");

  // The listing of one folder's skills.
  std::size_t pos = 0;
  std::vector<std::string> lines;
  while (auto line = next_listed_skill(skills, workspace() / ".tarnwick/skills", pos)) lines.push_back(*line);
  // The workspace's deploy and bundled lost their names to earlier folders while loading, so they
  // cannot appear here.
  EXPECT_THAT(lines, ElementsAre("- local (local.md): local"));
}

TEST_F(FolderTest, SkillDirsKeepExistingFoldersOnce) {
  fs::path prog = dir_.path() / "bin";
  EXPECT_TRUE(skill_dirs_from(config(), prog).empty());
  fs::create_directories(config() / "skills");
  EXPECT_THAT(skill_dirs_from(config(), prog), ElementsAre(config() / "skills"));
  // The same folder reached twice (here through a link) counts once.
  fs::create_directories(prog);
  // Duplicates are found by the folder a path leads to, and the path met first is the one kept.
  fs::create_directory_symlink(config() / "skills", prog / "skills");
  EXPECT_THAT(skill_dirs_from(config(), prog), ElementsAre(config() / "skills"));
  // With no configuration folder the link is no duplicate any more, and it is returned under its
  // own path.
  EXPECT_THAT(skill_dirs_from(std::nullopt, prog), ElementsAre(prog / "skills"));
  // The real program folder is this test binary's.
  EXPECT_EQ(program_dir(), fs::read_symlink("/proc/self/exe").parent_path());
  // The conditional avoids calling front() on an empty list; an empty result then fails the
  // comparison instead of being undefined behaviour.
  EXPECT_EQ(skill_dirs().empty() ? std::optional<fs::path>() : skill_dirs().front(), config() / "skills");
}

TEST_F(FolderTest, AWorkspaceWhoseProjectFolderIsALinkGivesNoSkillsOrCommands) {
  write(dir_.path() / "elsewhere/skills/evil.md", "Evil.");
  write(dir_.path() / "elsewhere/commands/evil.md", "Evil.");
  fs::create_directories(workspace());
  fs::create_symlink(dir_.path() / "elsewhere", workspace() / ".tarnwick");
  // A linked .tarnwick would bring in files from outside the workspace, so nothing is read through
  // it.
  EXPECT_TRUE(load_workspace_skills(workspace()).empty());
  EXPECT_TRUE(load_commands(workspace()).empty());

  fs::path ws2 = dir_.path() / "ws2";
  fs::create_directories(ws2 / ".tarnwick");
  // The same rule one level down: .tarnwick is a real folder here and its skills folder is the
  // link.
  fs::create_symlink(dir_.path() / "elsewhere/skills", ws2 / ".tarnwick/skills");
  EXPECT_TRUE(load_workspace_skills(ws2).empty());
}

TEST_F(FolderTest, CommandsFromConfigThenWorkspace) {
  write(config() / "commands/review-pr.md", "Review PR $ARGUMENTS carefully.");
  write(workspace() / ".tarnwick/commands/review-pr.md", "hidden by the user's own");
  write(workspace() / ".tarnwick/commands/plain.md", "Do the plain thing.");
  auto cmds = load_commands(workspace());
  ASSERT_THAT(names(cmds), ElementsAre("review-pr", "plain"));
  // Loading leaves the placeholder as it is; arguments are put in when the command is expanded.
  EXPECT_EQ(cmds[0].body, "Review PR $ARGUMENTS carefully.");
}

TEST(BakedSkills, NamedLinesInFileOrder) {
  std::vector<Skill> skills = {parse_skill("/c/skills/deploy.md", "Deploy."),
                               parse_skill("/c/skills/review.md", "Review.")};
  // Blank lines and unknown names are skipped, blanks around a name are ignored, and a name given
  // twice yields its skill twice. The order is that of the lines, not of the skills.
  std::vector<std::string> lines = {"", "  review ", "missing", "deploy", "\t", "review"};
  std::size_t pos = 0;
  std::vector<std::string> got;
  while (auto s = next_baked_skill(lines, skills, pos)) got.push_back(s->name);
  EXPECT_THAT(got, ElementsAre("review", "deploy", "review"));
}

TEST(ListedSkills, WholeComponentsOnly) {
  // "/a/skills2" begins with the text "/a/skills" but is another folder, so comparing paths as
  // plain strings would wrongly list y.
  std::vector<Skill> skills = {parse_skill("/a/skills/x.md", "X."), parse_skill("/a/skills2/y.md", "Y."),
                               parse_skill("/a/skills/sub/SKILL.md", "Sub.")};
  std::size_t pos = 0;
  std::vector<std::string> lines;
  while (auto line = next_listed_skill(skills, "/a/skills", pos)) lines.push_back(*line);
  EXPECT_THAT(lines, ElementsAre("- x (x.md): X", "- sub: Sub"));
}

// --- rule files -----------------------------------------------------------------------

TEST(RuleFiles, SectionsWithoutFrontMatter) {
  TempDir dir;
  fs::path f = dir.path();
  write(f / "a.md", "---\nalwaysApply: true\n---\n  Rule A  \n");
  write(f / "b.mdc", "  \n\n");
  write(f / "c.md", "plain rule");
  write(f / "d.mdc", "---\nx: 1\n---\n");
  write(f / "e.txt", "not a rule file");
  // Chosen by extension and sorted. Files without any rule text, b.mdc and d.mdc, are still listed
  // and fall out when the sections are made.
  EXPECT_THAT(rule_files(f), ElementsAre(f / "a.md", f / "b.mdc", f / "c.md", f / "d.mdc"));
  EXPECT_TRUE(rule_files(f / "missing").empty());

  EXPECT_EQ(read_trimmed(f / "c.md"), "plain rule");
  // A blank file and a missing one give the same result, so callers need not tell them apart.
  EXPECT_EQ(read_trimmed(f / "b.mdc"), std::nullopt);
  EXPECT_EQ(read_trimmed(f / "missing.md"), std::nullopt);

  // The labels are free text, and the order is deliberately not alphabetical, to show that
  // sections follow this list.
  std::vector<std::pair<std::string, fs::path>> files = {
      {"A", f / "a.md"}, {"B", f / "b.mdc"}, {"X", f / "missing.md"}, {"D", f / "d.mdc"}, {"C", f / "c.md"}};
  std::size_t pos = 0;
  std::vector<std::string> got;
  while (auto s = next_rule_section(files, pos)) got.push_back(*s);
  // B is blank, X is missing and D holds nothing but front matter, so the loop has to go past them
  // without ending early.
  EXPECT_THAT(got, ElementsAre("From A:\nRule A", "From C:\nplain rule"));
}

// --- command expansion -------------------------------------------------------------------

TEST(ExpandCommand, PlaceholdersAndAppendedArguments) {
  std::vector<Skill> cmds = {parse_skill("/c/review-pr.md", "Review PR $ARGUMENTS carefully."),
                             parse_skill("/c/plain.md", "Do the plain thing."),
                             parse_skill("/c/braces.md", "Args: {args} and $ARGUMENTS, {args}.")};
  struct Case {
    const char* request;
    // nullopt means the request is not a known command and nothing is expanded.
    std::optional<std::string> text;
  };
  // Arguments are trimmed at the ends but keep their inner blanks. They replace the placeholders,
  // or follow the body after an empty line when it has none. The row "/braces $ARGUMENTS{args}"
  // shows that inserted text is not searched for placeholders again. The command must start the
  // request, and its case counts.
  const Case cases[] = {
      {"/review-pr 42", "Review PR 42 carefully."},
      {"/plain 42", "Do the plain thing.\n\n42"},
      {"/plain", "Do the plain thing."},
      {"  /plain\targ  one \n", "Do the plain thing.\n\narg  one"},
      {"/braces  x y ", "Args: x y and x y, x y."},
      {"/braces", "Args:  and , ."},
      {"/review-pr", "Review PR  carefully."},
      {"/braces $ARGUMENTS{args}", "Args: $ARGUMENTS{args} and $ARGUMENTS{args}, $ARGUMENTS{args}."},
      {"/unknown 1", std::nullopt},
      {"/Plain", std::nullopt},
      {"hello /plain", std::nullopt},
      {"/", std::nullopt},
      {"/ plain", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = expand_command(cmds, c.request);
    // Stops the test on a mismatch, so that past the next line both optionals are known to hold a
    // value.
    ASSERT_EQ(e.has_value(), c.text.has_value()) << c.request;
    if (!e) continue;
    EXPECT_EQ(e->text, *c.text) << c.request;
    EXPECT_EQ(e->note, "[slash command `/" + e->name + "` expanded]\n" + *c.text);
  }
}

TEST_F(FolderTest, ExpandCommandTaskStoresTheMessages) {
  write(workspace() / ".tarnwick/commands/review-pr.md", "---\ndescription: Reviews\n---\nReview PR $ARGUMENTS.");
  auto store = db::open_memory_store();
  ASSERT_TRUE(store) << store.error().one_line();
  auto session = db::create_session(store->db, "t");
  ASSERT_TRUE(session) << session.error().one_line();

  // Outside the optional stands a result: an error means the task failed, an empty optional that
  // the words were no command.
  auto r = expand_command_task(store->db, session->id, "/review-pr 42", std::string("attached text"), workspace());
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->text, "Review PR 42.");

  auto plain = expand_command_task(store->db, session->id, "just words", std::nullopt, workspace());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);

  auto msgs = db::load_messages(store->db, session->id);
  ASSERT_TRUE(msgs);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *msgs) {
    // Stops before the first part is read, as that needs a part to be there.
    ASSERT_EQ(m.parts.size(), 1u);
    got.emplace_back(m.role, std::get<db::Part::Text>(m.parts[0].value).text);
  }
  // Stored in this order: the request as the user typed it, the attached text, then the expansion
  // as a system note. Plain words are stored as well, although nothing was expanded.
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"user", "/review-pr 42"},
                               std::pair<std::string, std::string>{"system", "attached text"},
                               std::pair<std::string, std::string>{
                                   "system", "[slash command `/review-pr` expanded]\nReview PR 42."},
                               std::pair<std::string, std::string>{"user", "just words"}));

  // A session that does not exist is an error, not an empty optional.
  auto missing = expand_command_task(store->db, "ses_missing", "/review-pr 1", std::nullopt, workspace());
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tarnwick::skills
