/*
 * Runs the `edit` tool through run_file_tool on real files and compares both the reply and the
 * bytes left on disk. Each test gets its own temporary directory, writes its input with put, and
 * passes JSON arguments to edit. The table covers exact matches, matches that ignore indentation,
 * replace_all, lists of edits and the error texts. In its rows, a refused edit leaves the file as
 * it was. The later tests cover the size of the closest-match hint, unreadable input, and
 * read-only files together with the write log.
 */
#include "tools/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.h"
#include "tools/file_tools.h"
#include "tools/writer.h"

namespace tarnwick::tools {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class EditTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template must be a writable array and not a pointer
  // to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/tnwk-edit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes by pointer and length, so CRLF and invalid UTF-8 reach the disk unchanged. An existing
  // file is replaced, and the stream is closed on return, before the tool reads the file.
  void put(const std::string& name, std::string_view bytes) {
    std::ofstream f(root_ / name, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Result<std::string> edit(const json& args) { return run_file_tool("edit", args, root_, {}); }
  fs::path root_;
};

// One row of the table. Success and failure share the `result` column, so a row that fails when it
// should succeed shows its error text in the mismatch.
struct EditCase {
  const char* name;
  std::string file;
  json args;  // path "f" added
  std::string result;  // the result text, or the error's one-line text
  std::string disk;    // the bytes on disk afterwards
};

TEST_F(EditTest, Table) {
  // The body is indented by four spaces, which the tolerant rows rely on. An old_str without
  // indentation moves new_str four to the right. One indented by eight moves it four to the left,
  // stopping at column zero: six spaces become two, and two become none.
  const std::string py = "def f():\n    a = 1\n    b = 2\n    return a\n";
  const EditCase cases[] = {
      {"exact", "one two three\n", {{"old_str", "two"}, {"new_str", "2"}},
       "edited f: replaced 1 occurrence(s), line delta +0", "one 2 three\n"},
      {"crlf kept", "a\r\nb\r\nc\r\n", {{"old_str", "a\nb"}, {"new_str", "x\ny\nz"}},
       "edited f: replaced 1 occurrence(s), line delta +1", "x\r\ny\r\nz\r\nc\r\n"},
      {"two exact without replace_all", "x x\n", {{"old_str", "x"}, {"new_str", "y"}},
       "old_str matches 2 times; make it unique (add a nearby line) or set replace_all in f", "x x\n"},
      {"replace_all", "x x\n", {{"old_str", "x"}, {"new_str", "yy"}, {"replace_all", true}},
       "edited f: replaced 2 occurrence(s), line delta +0", "yy yy\n"},
      {"replace_all only for true", "x x\n", {{"old_str", "x"}, {"new_str", "y"}, {"replace_all", "true"}},
       "old_str matches 2 times; make it unique (add a nearby line) or set replace_all in f", "x x\n"},
      {"tolerant lost indentation", py, {{"old_str", "a = 1\nb = 2"}, {"new_str", "a = 10\nb = 20\nc = 3"}},
       "edited f: replaced 1 occurrence(s), line delta +1 (matched ignoring indentation/line endings)",
       "def f():\n    a = 10\n    b = 20\n    c = 3\n    return a\n"},
      {"tolerant deeper old_str", py,
       {{"old_str", "        a = 1\n        b = 2"}, {"new_str", "      a = 0\n  b = 0"}},
       "edited f: replaced 1 occurrence(s), line delta +0 (matched ignoring indentation/line endings)",
       "def f():\n  a = 0\nb = 0\n    return a\n"},
      {"blank edges of old_str ignored, kept in new_str", py,
       {{"old_str", "\na = 1\n\n"}, {"new_str", "\na = 5\n"}},
       "edited f: replaced 1 occurrence(s), line delta +2 (matched ignoring indentation/line endings)",
       "def f():\n\n    a = 5\n\n    b = 2\n    return a\n"},
      {"tolerant several places", "if x:\n  go()\nif y:\n    go()\n", {{"old_str", " go() "}, {"new_str", "stop()"}},
       "old_str matches 2 places (ignoring indentation); make it unique or set replace_all in f",
       "if x:\n  go()\nif y:\n    go()\n"},
      {"tolerant replace_all overlapping windows", "a\na\na\n",
       {{"old_str", " a\n a"}, {"new_str", "b"}, {"replace_all", true}},
       "edited f: replaced 1 occurrence(s), line delta -1 (matched ignoring indentation/line endings)", "b\na\n"},
      {"blank old_str not found without hint", "a\n", {{"old_str", " \n\t\n"}, {"new_str", "b"}},
       "old_str not found in f", "a\n"},
      {"closest match hint", "fn main() {\n    let x = 1;\n    let y = 2;\n}\n",
       {{"old_str", "let x = 1;\nlet y = 3;"}, {"new_str", "z"}},
       "old_str not found. Closest match at lines 2-3 (copy old_str from here):\n    2\t    let x = 1;\n    3\t    let y = "
       "2; in f",
       "fn main() {\n    let x = 1;\n    let y = 2;\n}\n"},
      {"longer than the file", "a\nb\n", {{"old_str", "a\nb\n\nc\nd"}, {"new_str", "z"}},
       "old_str not found. Closest match at lines 1-3 (copy old_str from here):\n    1\ta\n    2\tb\n    3\t in f",
       "a\nb\n"},
      {"second of two edits fails", "one\ntwo\n",
       {{"edits", json::array({{{"old_str", "one"}, {"new_str", "1"}}, {{"old_str", "zzz"}, {"new_str", "3"}}})}},
       "old_str not found in f (edit 2 of 2)", "one\ntwo\n"},
      {"edits apply in order", "one\ntwo\n",
       {{"edits", json::array({{{"old_str", "one"}, {"new_str", "uno"}}, {{"old_str", "uno\ntwo"}, {"new_str", "x"}}})}},
       "edited f: replaced 2 occurrence(s), line delta -1", "x\n"},
      {"edit without new_str", "a\n", {{"edits", json::array({{{"old_str", "a"}}})}}, "each edit needs new_str", "a\n"},
      {"edit without old_str", "a\n", {{"edits", json::array({{{"new_str", "a"}}, 5})}}, "each edit needs old_str", "a\n"},
      {"empty old_str", "a\n", {{"old_str", ""}, {"new_str", "b"}}, std::string(edit::kEmptyOldStr), "a\n"},
      {"missing new_str", "a\n", {{"old_str", "a"}}, "missing string arg `new_str`", "a\n"},
      {"empty new_str deletes", "abc\n", {{"old_str", "b"}, {"new_str", ""}},
       "edited f: replaced 1 occurrence(s), line delta +0", "ac\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows reuse the name `f`, so the file is rewritten before each one.
    put("f", c.file);
    json args = c.args;
    args["path"] = "f";
    auto r = edit(args);
    EXPECT_EQ(r ? *r : r.error().one_line(), c.result);
    // Checked after errors as well. When the second of two edits fails, "one" is still on disk, so
    // a list of edits is applied as a whole or not at all. No row expects an empty file, so a
    // failed read cannot pass as a match.
    EXPECT_EQ(platform::read_file(root_ / "f").value_or(""), c.disk);
  }
}

TEST_F(EditTest, HintShowsAtMostTwelveLinesOfTheEarliestBestWindow) {
  std::string file;
  for (int i = 0; i < 40; ++i) file += fmt::format("x{}\n", i % 20);
  put("f", file);
  std::string old = "x3\n";
  for (int i = 0; i < 14; ++i) old += "nope\n";
  auto r = edit({{"path", "f"}, {"old_str", old}, {"new_str", "y"}});
  ASSERT_FALSE(r);
  const std::string msg = r.error().one_line();
  EXPECT_TRUE(msg.starts_with("old_str not found. Closest match at lines 4-18 (copy old_str from here):\n    4\tx3\n"))
      << msg;
  EXPECT_TRUE(msg.ends_with("\n   15\tx14 in f")) << msg;
}

TEST_F(EditTest, RefusesInvalidUtf8AndMissingFiles) {
  // The byte ff cannot occur in UTF-8. The edit is refused although old_str is present, and the
  // byte must survive on disk.
  put("bad", "a\xff\n");
  auto r = edit({{"path", "bad"}, {"old_str", "a"}, {"new_str", "b"}});
  ASSERT_FALSE(r);
  // message() gives only the outer text, while one_line(), used for the missing file below, adds
  // the cause after a colon.
  EXPECT_EQ(r.error().message(), "reading " + (root_ / "bad").string());
  EXPECT_EQ(platform::read_file(root_ / "bad").value_or(""), "a\xff\n");
  auto m = edit({{"path", "missing"}, {"old_str", "a"}, {"new_str", "b"}});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().one_line(), "reading " + (root_ / "missing").string() + ": No such file or directory");
}

TEST_F(EditTest, ReadOnlyFileRefusedEvenAsRootAndLogged) {
  put("ro", "a\n");
  ::chmod((root_ / "ro").c_str(), 0444);
  // The log is shared by the whole process and may already hold entries from other tests, so the
  // size is compared with this starting value.
  const auto before = edit::write_log().size();
  auto r = edit({{"path", "ro"}, {"old_str", "a"}, {"new_str", "b"}});
  ASSERT_FALSE(r);
  // Root may write to a file with mode 0444, so this refusal cannot be left to the kernel's
  // permission check.
  EXPECT_EQ(r.error().one_line(), "writing " + (root_ / "ro").string() + ": the file is read-only");
  EXPECT_EQ(platform::read_file(root_ / "ro").value_or(""), "a\n");
  const auto log = edit::write_log();
  // The refused write is logged too. Once the log holds kWriteLogMax entries its size stays there,
  // and the newest entry is at the back.
  ASSERT_EQ(log.size(), std::min<std::size_t>(before + 1, edit::kWriteLogMax));
  EXPECT_EQ(log.back().path, (root_ / "ro").string());
}

}  // namespace
}  // namespace tarnwick::tools
