// The secret store: round trip, one key per folder, refusal of foreign or
// loose key files, and blobs that do not authenticate.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/secret_store.h"

namespace tarnwick::platform::secret_store {
namespace {

class SecretStore : public ::testing::Test {
 protected:
  SecretStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-secret-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    key_ = dir_ / "private" / "secret.key";
  }
  ~SecretStore() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, key_;
};

TEST_F(SecretStore, RoundTripsUnderAPrivateKey) {
  for (std::string plain : {std::string(), std::string("sk-abc"), std::string(100000, '\x01')}) {
    auto blob = encrypt(plain, key_);
    ASSERT_TRUE(blob) << blob.error().one_line();
    EXPECT_EQ(blob->size(), plain.size() + 4 + 12 + 16);
    EXPECT_EQ(blob->find("sk-abc"), std::string::npos);
    auto back = decrypt(*blob, key_);
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ(*back, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two seals of the same text differ (fresh nonce each time).
  EXPECT_NE(*encrypt("x", key_), *encrypt("x", key_));
}

TEST_F(SecretStore, ChangedOrCutBlobsFail) {
  const std::string blob = *encrypt("the secret", key_);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string b = blob;
    b[i] ^= 0x01;
    EXPECT_FALSE(decrypt(b, key_)) << i;
  }
  EXPECT_FALSE(decrypt(blob.substr(0, blob.size() - 1), key_));
  EXPECT_FALSE(decrypt("", key_));
  EXPECT_FALSE(decrypt(blob + "x", key_));
}

TEST_F(SecretStore, AnotherKeyCannotOpenIt) {
  const std::string blob = *encrypt("the secret", key_);
  const auto other = dir_ / "other" / "secret.key";
  ASSERT_TRUE(encrypt("y", other));
  EXPECT_FALSE(decrypt(blob, other));
  EXPECT_FALSE(decrypt(blob, dir_ / "missing.key"));
}

TEST_F(SecretStore, ALooseKeyFileIsRefused) {
  const std::string blob = *encrypt("the secret", key_);
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  auto r = decrypt(blob, key_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("readable by other users"), std::string::npos);
  EXPECT_FALSE(encrypt("z", key_));  // and it is never replaced
  std::filesystem::remove(key_);
  std::filesystem::create_symlink(dir_ / "elsewhere", key_);
  EXPECT_FALSE(encrypt("z", key_));
}

TEST_F(SecretStore, ConcurrentFirstUsesShareOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto b = encrypt("shared", key_);
      if (b) blobs[i] = *b;
      else ADD_FAILURE() << b.error().one_line();
    });
  for (auto& t : threads) t.join();
  for (const auto& b : blobs) {
    auto back = decrypt(b, key_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "shared");
  }
}

}  // namespace
}  // namespace tarnwick::platform::secret_store
