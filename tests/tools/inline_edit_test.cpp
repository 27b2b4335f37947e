/*
 * Checks the three steps of an inline edit: which paths may be edited, how a previewed change is
 * applied, and how a user moves between accepted edits. The first two work on a temporary
 * workspace that the fixture builds and removes; the jumps need only a state object in memory. An
 * applied edit also leaves an entry in the write log, which all tests of the process share, so the
 * fixture empties it before each test.
 */
#include "tools/inline_edit.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/writer.h"

namespace tarnwick::inline_edit {
namespace {

namespace fs = std::filesystem;

class InlineEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "inline-edit-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself be reached through a symlink. Resolving it here lets the
    // path and message comparisons below use `root_` as it stands.
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "src");
    tools::edit::clear_write_log();
  }
  void TearDown() override {
    std::error_code ec;
    // The error code swallows the failure in tests that never create this file.
    fs::permissions(root_ / "src" / "locked.txt", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Does not create folders, so the parent must exist; SetUp makes `src` for that reason.
  void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(InlineEdit, PathCheck) {
  fs::create_directory_symlink("/tmp", root_ / "out");
  // Backslashes count as separators and a letter with a colon as a drive on every platform, so
  // `src\..\x` is refused for its `..` and `c:x` as rooted.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty path"},
      {"/etc/passwd", "inline edit is limited to the workspace (absolute path not allowed)"},
      {"../x", "path may not contain `..`"},
      {"src/../x", "path may not contain `..`"},
      {"src\\..\\x", "path may not contain `..`"},
      {"C:\\x", "inline edit is limited to the workspace (rooted path not allowed)"},
      {"c:x", "inline edit is limited to the workspace (rooted path not allowed)"},
      {"\\x", "inline edit is limited to the workspace (rooted path not allowed)"},
  };
  for (const auto& [path, message] : refused) {
    const auto got = check_edit_path(root_, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().one_line(), message) << path;
  }
  EXPECT_EQ(check_edit_path(root_, "src/main.rs").value_or("<error>"), root_ / "src" / "main.rs");
  // A colon alone does not make a drive: here it does not follow a single leading letter. The file
  // and its folder need not exist either.
  EXPECT_EQ(check_edit_path(root_, "logs/12:30.log").value_or("<error>"), root_ / "logs" / "12:30.log");
  // The workspace resolution's own refusal applies: a symlink out of it.
  const auto escaped = check_edit_path(root_, "out/x");
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().one_line().find("is outside the workspace"), std::string::npos)
      << escaped.error().one_line();
}

TEST_F(InlineEdit, ApplyWritesOnlyWhatThePreviewSaw) {
  const auto file = root_ / "src" / "main.rs";
  put(file, "fn main() {}\n");
  // The second argument is the text the preview was made from, the third the text to write.
  ASSERT_TRUE(apply_previewed_edit(file, "fn main() {}\n", "fn main() { log(); }\n"));
  EXPECT_EQ(get(file), "fn main() { log(); }\n");
  EXPECT_EQ(tools::edit::write_log().size(), 1u);

  // An editor saved the file after the preview was made.
  put(file, "fn main() { editor(); }\n");
  // The file no longer equals the previewed text, so nothing may be written and the editor's
  // version must survive.
  const auto stale = apply_previewed_edit(file, "fn main() { log(); }\n", "fn main() { model(); }\n");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().one_line(), "file changed since the preview was generated \u2014 re-run /edit");
  EXPECT_EQ(get(file), "fn main() { editor(); }\n");

  // A missing file is not taken for an empty one, even when the preview text is empty.
  const auto gone = apply_previewed_edit(root_ / "src" / "gone.rs", "", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "reading " + (root_ / "src" / "gone.rs").string());

  const auto locked = root_ / "src" / "locked.txt";
  put(locked, "old");
  // Reading still works, so the comparison with the preview passes and the failure comes from the
  // write, leaving the old content.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto refused = apply_previewed_edit(locked, "old", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "writing " + locked.string());
  EXPECT_EQ(get(locked), "old");
}

TEST(InlineEditJump, WalksAndWraps) {
  AcceptedEdits state;
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Next), "[jump] no accepted edits yet");
  // A jump with nothing to show must not activate the cursor, or the first real jump would start
  // from a wrong place.
  EXPECT_FALSE(state.cursor_active);

  state.edits = {{"a.rs", 3}, {"b.rs", 10}, {"c.rs", 1}};
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Next), "[jump] 1/3 a.rs:3");
  // With no active cursor, Next begins at the first edit and Previous at the last. Once it is
  // active, both move by one and wrap: 3/3 leads to 1/3, and back.
  state.cursor_active = false;
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Previous), "[jump] 3/3 c.rs:1");
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Next), "[jump] 1/3 a.rs:3");
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Next), "[jump] 2/3 b.rs:10");
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Previous), "[jump] 1/3 a.rs:3");
  EXPECT_EQ(jump_accepted_edit(state, JumpDirection::Previous), "[jump] 3/3 c.rs:1");
}

}  // namespace
}  // namespace tarnwick::inline_edit
