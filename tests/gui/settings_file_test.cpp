// The settings' edit of config.toml on real files: modes, links, the backup
// and its redaction, and the files that must never be written over.
#include "gui/settings_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../core/config_test_support.h"
#include "support/temp_dir.h"

namespace tarnwick::gui::settings {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The file's whole text, and a file written whole.
std::string read(const fs::path& p) { return cfgtest::read_file(p); }
void write(const fs::path& p, const std::string& text) { cfgtest::write_file(p, text); }

// Reads the mode through ::stat, which follows links, so a link reports its target's mode. A
// failed call is only recorded as a test failure, because ASSERT_* cannot be used in a function
// that returns a value; the zeroed struct then makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masks off the file type and keeps the permission bits with setuid, setgid and sticky: a
  // regular file's 0100640 becomes 0640.
  return st.st_mode & 07777;
}

// The edit several tests share: two keys to set in [provider] and one, api_key, to remove.
// Removing a key that is not there is no error, as the tests on files without it show.
ConfigEdit provider_edit() {
  return ConfigEdit{"provider", {{"base_url", std::string("http://h:1/v1")}, {"model", std::string("m")}}, {"api_key"}};
}

TEST(ConfigFile, AMissingFileIsCreatedWithItsFolderAndNoBackup) {
  TempDir tmp;
  const auto file = tmp / "cfg/tarnwick/config.toml";
  ASSERT_TRUE(edit_config_file(file, provider_edit()));
  EXPECT_EQ(read(file), "[provider]\nbase_url = 'http://h:1/v1'\nmodel = 'm'\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(backup_path(file)));
}

TEST(ConfigFile, TheFileAndItsBackupKeepTheFilesMode) {
  TempDir tmp;
  const auto file = tmp / "config.toml";
  write(file, "[provider]\nmodel = \"old\"\n");
  // 0640 differs from the 0600 a newly made file gets, so finding it again after the edit shows
  // that the mode was carried over from the old file.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(edit_config_file(file, provider_edit()));
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(mode_of(backup_path(file)), 0640u);
  EXPECT_EQ(read(backup_path(file)), "[provider]\nmodel = \"old\"\n");
}

TEST(ConfigFile, ALinkedFileIsEditedThroughItsTarget) {
  TempDir tmp;
  const auto real = tmp / "dotfiles/tarnwick.toml";
  write(real, "# mine\n[agent]\nmax_steps = 5\n");
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  const auto link = tmp / "cfg/config.toml";
  fs::create_directories(link.parent_path());
  // The target is relative, so it is resolved from the link's own folder:
  // cfg/../dotfiles/tarnwick.toml. That folder must exist first, since create_symlink makes no
  // parents.
  fs::create_symlink("../dotfiles/tarnwick.toml", link);
  ASSERT_TRUE(edit_config_file(link, provider_edit()));
  EXPECT_TRUE(fs::is_symlink(link));
  // The file is written anew from its parsed values, so the comment "# mine" is gone here and
  // survives only in the backup.
  EXPECT_EQ(read(real), "[agent]\nmax_steps = 5\n\n[provider]\nbase_url = 'http://h:1/v1'\nmodel = 'm'\n");
  EXPECT_EQ(mode_of(real), 0644u);
  // The backup lies beside the file it keeps; nothing new beside the link.
  EXPECT_EQ(read(tmp / "dotfiles/tarnwick.toml.bak"), "# mine\n[agent]\nmax_steps = 5\n");
  // One entry means the link alone: the edit may leave neither a backup nor a temporary file in
  // this folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
}

TEST(ConfigFile, TheBackupLeavesOutEveryApiKeyValue) {
  const struct {
    const char* text;
    const char* backup;
  } cases[] = {
      {"[provider]\napi_key = \"sk-1\" # mine\nmodel = \"m\"\n",
       "[provider]\napi_key = \"(left out of this backup)\" # mine\nmodel = \"m\"\n"},
      // Indented, a literal string, and a look-alike key that stays.
      {"[provider]\n\t  api_key='sk-2'\napi_keys = \"keep\"\n",
       "[provider]\n\t  api_key=\"(left out of this backup)\"\napi_keys = \"keep\"\n"},
      // Dotted keys, and a quoted key name.
      {"provider.api_key = \"sk-3\"\n[decision]\n\"api_key\" = \"sk-4\"\n",
       "provider.api_key = \"(left out of this backup)\"\n[decision]\n\"api_key\" = \"(left out of this backup)\"\n"},
      // Inline tables, text before the value that is not ASCII, and a
      // multi-line string whose lines go with it.
      {"provider = { model = \"é\", api_key = \"\"\"sk\n-5\"\"\" }\n",
       "provider = { model = \"é\", api_key = \"(left out of this backup)\" }\n"},
      // Tables in arrays, an array and an inline table as the key's value.
      {"[[provider.fallback]]\napi_key = \"sk-6\"\n[mcp]\napi_key = [\"sk-7\", { x = \"sk-8\" }]\n",
       "[[provider.fallback]]\napi_key = \"(left out of this backup)\"\n[mcp]\napi_key = [\"(left out of this "
       "backup)\", { x = \"(left out of this backup)\" }]\n"},
      // A table under the key's name: every value in it.
      {"[provider.api_key]\nvalue = \"sk-9\"\n", "[provider.api_key]\nvalue = \"(left out of this backup)\"\n"},
      // Line ends: "\r\n" becomes "\n", and one "\n" ends the file.
      {"# top\r\n[provider]\r\napi_key = \"sk-10\"", "# top\n[provider]\napi_key = \"(left out of this backup)\"\n"},
  };
  for (const auto& c : cases) {
    const auto got = backup_text(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.backup) << c.text;
    // A second guard besides the exact comparison: no key may survive anywhere. The key split over
    // two lines never contains "sk-" in one piece, so for that case the comparison above is what
    // proves it gone.
    EXPECT_EQ(got->find("sk-"), std::string::npos) << c.text;
  }
  // Without the closing bracket the text does not parse, so the keys cannot be located; the result
  // is then empty rather than a copy that might still hold one.
  EXPECT_FALSE(backup_text("[provider\napi_key = \"sk\"\n"));
}

TEST(ConfigFile, AFileThatIsNotUtf8IsNeverWrittenOver) {
  TempDir tmp;
  const auto file = tmp / "config.toml";
  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote after it
  // cannot continue one. The edit has to refuse before it touches the file or makes a backup.
  const std::string latin1 = "[provider]\nmodel = \"caf\xE9\"\n";
  write(file, latin1);
  auto r = edit_config_file(file, provider_edit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), file.string() + " is not UTF-8 text; fix it or delete it first");
  EXPECT_EQ(read(file), latin1);
  EXPECT_FALSE(fs::exists(backup_path(file)));
}

TEST(ConfigFile, ABrokenFileKeepsTheLastGoodBackup) {
  TempDir tmp;
  const auto file = tmp / "config.toml";
  write(file, "# good\n[provider]\napi_key = \"sk-old\"\n");
  ASSERT_TRUE(edit_config_file(file, provider_edit()));
  const std::string good_backup = read(backup_path(file));
  EXPECT_EQ(good_backup, "# good\n[provider]\napi_key = \"(left out of this backup)\"\n");

  const std::string broken = "[provider\napi_key = \"sk-new\"\n";
  write(file, broken);
  auto r = edit_config_file(file, provider_edit());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().one_line().starts_with(file.string() + " is not valid TOML; fix it or delete it first: "))
      << r.error().one_line();
  EXPECT_NE(r.error().one_line().find("at line 1"), std::string::npos) << r.error().one_line();
  EXPECT_EQ(read(file), broken);
  // The broken text must not reach the backup: the refusal comes before the backup is replaced, so
  // the copy from the first edit, with its "# good" line, stays the one to go back to.
  EXPECT_EQ(read(backup_path(file)), good_backup);
}

TEST(ConfigFile, ATableOfTheWrongKindStopsTheEdit) {
  TempDir tmp;
  const auto file = tmp / "config.toml";
  write(file, "agent = \"text\"\n");
  auto r = edit_config_file(file, ConfigEdit{"agent", {{"extra_prompt", std::string("x")}}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "[agent] in " + file.string() + " is not a table");
  EXPECT_EQ(read(file), "agent = \"text\"\n");
}

TEST(ConfigFile, OtherKeysSurviveAndFloatsAreWrittenShort) {
  TempDir tmp;
  const auto file = tmp / "config.toml";
  write(file,
        "# a comment\n[provider]\nmax_tokens = 100\napi_key = \"sk\"\n[[mcp.servers]]\nname = \"git\"\nargs = [\"a\"]\n");
  ConfigEdit edit{"provider", {{"temperature", 0.7}}, {"api_key"}};
  ASSERT_TRUE(edit_config_file(file, edit));
  // Only the named keys change: api_key goes, temperature comes, max_tokens stays. The writer
  // sorts tables and keys by name, so mcp precedes provider and args precedes name, whatever order
  // the file had.
  EXPECT_EQ(read(file),
            "[[mcp.servers]]\nargs = [ 'a' ]\nname = 'git'\n\n[provider]\nmax_tokens = 100\ntemperature = 0.7\n");
  EXPECT_NE(read(backup_path(file)).find("# a comment"), std::string::npos);

  // A float that needs every digit keeps them all, and 0.12 stays short.
  write(file, "[x]\npi = 3.141592653589793\n");
  ASSERT_TRUE(edit_config_file(file, ConfigEdit{"provider", {{"temperature", 0.12}}, {}}));
  EXPECT_EQ(read(file), "[provider]\ntemperature = 0.12\n\n[x]\npi = 3.1415926535897931\n");
}

TEST(ConfigFile, APlainKeyIsFoundWithItsAddress) {
  TempDir tmp;
  const auto file = tmp / "config.toml";
  EXPECT_FALSE(plain_key_in_file(file));
  write(file, "[provider]\napi_key = \" sk-1 \"\nbase_url = \" https://a.example/v1 \"\n");
  auto k = plain_key_in_file(file);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "sk-1");
  EXPECT_EQ(k->base_url, "https://a.example/v1");
  write(file, "[provider]\napi_key = \"sk-2\"\n");
  ASSERT_TRUE(plain_key_in_file(file));
  EXPECT_EQ(plain_key_in_file(file)->base_url, "");
  // Four files that yield no key: one blank after trimming, one that is a number, a provider that
  // is not a table, and text that does not parse.
  for (const char* text : {"[provider]\napi_key = \"  \"\n", "[provider]\napi_key = 3\n", "provider = 1\n", "[x\n"}) {
    write(file, text);
    EXPECT_FALSE(plain_key_in_file(file)) << text;
  }
}

}  // namespace
}  // namespace tarnwick::gui::settings
