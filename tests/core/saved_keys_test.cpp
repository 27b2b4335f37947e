// Saved API keys: the file forms, store and load through the secret store,
// the choice, the texts and the model-name rule.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config_test_support.h"
#include "core/saved_keys.h"

namespace tarnwick::gui::settings {
namespace {

using cfgtest::TempDir;

TEST(SavedKeys, StoreReplacesTheKeyOfTheSameEndpoint) {
  TempDir tmp;
  const auto dir = tmp / "data";
  ASSERT_TRUE(save_keys(dir, "key-one", "HTTPS://API.Example.COM/v1/path"));
  ASSERT_TRUE(save_keys(dir, "  key-two ", "https://api.example.com/other"));
  ASSERT_TRUE(save_keys(dir, "key-three", "http://localhost:8080"));
  const std::vector<SavedKey> want = {{"key-two", "https://api.example.com"}, {"key-three", "http://localhost:8080"}};
  EXPECT_EQ(load_saved_keys(dir), want);
  // A blank key only removes the endpoint's entry.
  ASSERT_TRUE(save_keys(dir, "  ", "https://api.example.com"));
  EXPECT_EQ(load_saved_keys(dir), (std::vector<SavedKey>{{"key-three", "http://localhost:8080"}}));

  // The data folder did not exist before the first store, so these are the modes save_keys itself
  // sets: owner-only for both files and for the folder around them.
  struct stat st {};
  ASSERT_EQ(::stat(key_file_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cipher_key_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The key never lies in the file in the clear.
  EXPECT_EQ(cfgtest::read_file(key_file_path(dir)).find("key-three"), std::string::npos);
}

// The first line selects the form. In v3 each further line is endpoint, tab, key, split at the
// first tab only, so "k\t2" keeps its inner tab, while a line without a tab or with a blank key is
// skipped. In v2 the endpoint and the key stand on lines two and three. Text without a known
// header is taken whole, trimmed, as a key with no endpoint.
TEST(SavedKeys, TheFileFormsParse) {
  const std::pair<const char*, std::vector<SavedKey>> cases[] = {
      {"vesk-keys-v3\nhttps://a\tk1\r\nno tab here\nhttps://b\t  \n https://c \t k\t2 ", {{"k1", "https://a"}, {"k\t2", "https://c"}}},
      {"vesk-keys-v3", {}},
      {"vesk-key-v2\n https://a \n k ", {{"k", "https://a"}}},
      {"vesk-key-v2\nhttps://a", {}},
      {"vesk-key-v2", {}},
      {"  bare-key \n", {{"bare-key", std::nullopt}}},
      {"   ", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_saved_keys(text), want) << text;
  // The writer ends without a newline, so the expected text must not have one either.
  EXPECT_EQ(format_saved_keys({{"k1", "https://a"}, {"k2", "http://b:1"}}), "vesk-keys-v3\nhttps://a\tk1\nhttp://b:1\tk2");
}

TEST(SavedKeys, TheOldestFormsKeyIsDroppedAtTheNextStore) {
  TempDir tmp;
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir);
  // The plaintext is just the key with no header line, which makes the loader report it with no
  // endpoint.
  auto blob = protect("old-key", KeyCipher::encrypt, dir);
  ASSERT_TRUE(blob);
  cfgtest::write_file(key_file_path(dir), *blob);
  EXPECT_EQ(load_saved_keys(dir), (std::vector<SavedKey>{{"old-key", std::nullopt}}));
  ASSERT_TRUE(save_keys(dir, "new", "https://other"));
  EXPECT_EQ(load_saved_keys(dir), (std::vector<SavedKey>{{"new", "https://other"}}));
}

TEST(SavedKeys, BrokenFilesReadAsNoKeys) {
  TempDir tmp;
  const auto dir = tmp / "data";
  EXPECT_TRUE(load_saved_keys(dir).empty());  // missing
  ASSERT_TRUE(save_keys(dir, "k", "https://a"));
  // The intact blob is kept because the cuts, the bit flip and the lost cipher key below each
  // start from it.
  const std::string blob = cfgtest::read_file(key_file_path(dir));
  // Torn: cut anywhere, and flipped bits.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, blob.size() / 2, blob.size() - 1}) {
    cfgtest::write_file(key_file_path(dir), blob.substr(0, cut));
    EXPECT_TRUE(load_saved_keys(dir).empty()) << cut;
  }
  std::string flipped = blob;
  // One flipped bit must spoil the whole file. The parser accepts headerless text as a bare key,
  // so damaged plaintext that got as far as the parser could come back as a key.
  flipped[flipped.size() / 2] ^= 0x40;
  cfgtest::write_file(key_file_path(dir), flipped);
  EXPECT_TRUE(load_saved_keys(dir).empty());
  // Invalid UTF-8 inside a good seal.
  auto bad = protect("vesk-keys-v3\nhttps://a\t\xff", KeyCipher::encrypt, dir);
  ASSERT_TRUE(bad);
  cfgtest::write_file(key_file_path(dir), *bad);
  EXPECT_TRUE(load_saved_keys(dir).empty());
  // Another user's key file (or a lost one): nothing decrypts.
  cfgtest::write_file(key_file_path(dir), blob);
  // The blob is whole again here, and only the cipher key is gone.
  std::filesystem::remove(cipher_key_path(dir));
  EXPECT_TRUE(load_saved_keys(dir).empty());
  // And the next store starts over.
  ASSERT_TRUE(save_keys(dir, "k2", "https://b"));
  EXPECT_EQ(load_saved_keys(dir), (std::vector<SavedKey>{{"k2", "https://b"}}));
}

TEST(SavedKeys, StoreErrorsNameWhatFailed) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, so the data folder cannot be created.
  cfgtest::write_file(tmp / "file", "x");
  auto r = save_keys(tmp / "file" / "data", "k", "https://a");
  EXPECT_FALSE(r);
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir);
  cfgtest::write_file(cipher_key_path(dir), "short");
  ::chmod(cipher_key_path(dir).c_str(), 0600);
  r = save_keys(dir, "k", "https://a");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.error().one_line().rfind("could not encrypt the key: ", 0), 0u) << r.error().one_line();
}

TEST(SavedKeys, PickFollowsTheEndpointLabel) {
  const std::vector<KeyCandidate> two_others = {{" ", "https://x"}, {"ka", "https://a"}, {"kb", "https://b"}};
  EXPECT_EQ(pick_saved_key("https://c/v1", std::nullopt, two_others), (KeyChoice{"", std::nullopt, "https://a"}));
  EXPECT_EQ(pick_saved_key("HTTPS://B:443/v1", std::nullopt, two_others), (KeyChoice{"kb", "https://b", std::nullopt}));
  // A typed key wins over the saved one and is trimmed; a blank one, as in the next case, counts
  // as not typed.
  EXPECT_EQ(pick_saved_key("https://b", std::string_view(" kx "), two_others), (KeyChoice{"kx", std::nullopt, std::nullopt}));
  EXPECT_EQ(pick_saved_key("https://b", std::string_view("  "), two_others), (KeyChoice{"kb", "https://b", std::nullopt}));
  EXPECT_EQ(pick_saved_key("https://b", std::nullopt, {}), (KeyChoice{"", std::nullopt, std::nullopt}));
}

TEST(SavedKeys, MissingKeyMessages) {
  // The message shows the reduced endpoint, without /v1.
  EXPECT_EQ(missing_key_message("https://c/v1", std::string("https://a")),
            "No API key is saved for https://c. The saved key belongs to https://a, so it is not sent here. Paste "
            "this provider's key in Settings and Save.");
  EXPECT_EQ(missing_key_message("http://127.0.0.1:11434/v1", std::nullopt),
            "No API key is saved for http://127.0.0.1:11434. Paste its key in Settings and Save, unless it needs none.");
}

// The name is what follows the last slash, in lower case, minus a trailing all-digit group. Four
// and eight digits are cut, three are kept ("model-123"). No slash, or nothing left after the cut,
// gives no name.
TEST(SavedKeys, ModelBaseName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"vendor/Claude-Sonnet-20250514", "claude-sonnet"},
      {" vendor/GPT-5-2025 ", "gpt-5"},
      {"vendor/model-123", "model-123"},
      {"vendor/model-12a4", "model-12a4"},
      {"a/b/Name", "name"},
      {"no-slash", std::nullopt},
      {"vendor/", std::nullopt},
      {"vendor/-2024", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(model_base_name(id), want) << id;
}

}  // namespace
}  // namespace tarnwick::gui::settings
