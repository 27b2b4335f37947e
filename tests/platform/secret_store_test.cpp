// The secret store: round trip, one key per folder, refusal of foreign or
// loose key files, blobs that do not authenticate, and libcrypto opened only
// when a secret is sealed or opened.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypto_shim.h"
#include "platform/secret_store.h"
#include "mapped_library.h"

namespace tarnwick::platform::secret_store {
namespace {

// Each test gets its own temporary directory, removed with everything in it when the test ends.
// Neither the key file nor its parent directory exists at the start; the first encrypt() makes
// both.
class SecretStore : public ::testing::Test {
 protected:
  SecretStore() {
    // mkdtemp() overwrites the six X characters in place, so the template must be a writable
    // string.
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
    // A blob is 32 bytes longer than its text: "sk-abc" gives 6 + 4 + 12 + 16 = 38 bytes, and the
    // empty text still gives 32.
    EXPECT_EQ(blob->size(), plain.size() + 4 + 12 + 16);
    EXPECT_EQ(blob->find("sk-abc"), std::string::npos);
    auto back = decrypt(*blob, key_);
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ(*back, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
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
    // Flipping one bit in each byte in turn covers the whole blob, its "TWS1" prefix included: 10
    // + 32 = 42 damaged copies, and each must be refused.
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
  // This seal creates the second key, so the next refusal comes from a wrong key and not from an
  // absent one.
  ASSERT_TRUE(encrypt("y", other));
  EXPECT_FALSE(decrypt(blob, other));
  EXPECT_FALSE(decrypt(blob, dir_ / "missing.key"));
}

TEST_F(SecretStore, ALooseKeyFileIsRefused) {
  // Sealing first creates the key and a valid blob, which leaves the file mode as the sole reason
  // for the refusal below.
  const std::string blob = *encrypt("the secret", key_);
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  auto r = decrypt(blob, key_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("readable by other users"), std::string::npos);
  EXPECT_FALSE(encrypt("z", key_));  // and it is never replaced
  std::filesystem::remove(key_);
  // The link's target does not exist. A check that follows links would see no key here, yet
  // encrypt() must fail and not create one through the link.
  std::filesystem::create_symlink(dir_ / "elsewhere", key_);
  EXPECT_FALSE(encrypt("z", key_));
}

TEST_F(SecretStore, ConcurrentFirstUsesShareOneKey) {
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // reallocates.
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
    // If two threads had each made a key, the blobs sealed under the replaced one would fail to
    // open here.
    auto back = decrypt(b, key_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "shared");
  }
}

bool crypto_is_mapped() { return ::testsupport::library_is_mapped("libcrypto.so"); }

// Read before main: a library mapped by then is linked into this program.
const bool crypto_linked = crypto_is_mapped();

// The caller must remove the directory.
std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-secret-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Runs in a fresh child process. Refusals that need no cipher (a blob that is
// not sealed, a missing key file) leave libcrypto unopened; a seal opens it.
void opens_libcrypto_only_for_the_cipher() {
  // Faults are gathered as text because a failed expectation in the child would not reach the
  // parent; the exit code and stderr do.
  std::string faults;
  const auto dir = fresh_dir();
  const auto key = dir / "private" / "secret.key";
  const std::string well_formed = "TWS1" + std::string(12 + 16 + 3, '\x07');
  if (decrypt("sk-plain", key)) faults += "a plain text opened\n";
  if (decrypt(well_formed, key)) faults += "a blob opened without a key file\n";
  // This check must come before encrypt(), which is expected to map the library.
  if (crypto_is_mapped()) faults += "a refusal opened libcrypto\n";
  auto blob = encrypt("sk-abc", key);
  if (!blob) faults += "sealing failed: " + blob.error().one_line() + "\n";
  if (!crypto_is_mapped()) faults += "sealing did not open libcrypto (the checks above prove nothing)\n";
  if (blob && decrypt(*blob, key) != std::string("sk-abc")) faults += "the round trip failed\n";
  std::filesystem::remove_all(dir);
  std::fputs(faults.empty() ? "all as expected\n" : faults.c_str(), stderr);
  std::fflush(stderr);
  // _exit() runs no destructors and flushes no stdio buffers, hence the explicit removal and flush
  // before it.
  _exit(faults.empty() ? 0 : 1);
}

TEST(SecretStoreDeathTest, OpensLibcryptoOnlyForTheCipher) {
  if (crypto_linked) GTEST_SKIP() << "libcrypto is linked into this test program through another library";
  // The threadsafe style runs the test binary anew for the child, so a libcrypto opened by earlier
  // tests is not inherited, as it would be after a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(opens_libcrypto_only_for_the_cipher(), ::testing::ExitedWithCode(0), "all as expected");
}

// Runs in a fresh child process, where no load has been attempted yet.
void a_missing_library_is_the_reason() {
  std::string faults;
  const auto dir = fresh_dir();
  const auto key = dir / "private" / "secret.key";
  // The name has to be set before the first seal or open; the last check in this function expects
  // a later change to be refused.
  if (!set_crypto_library_name("libcrypto-missing.so.0")) faults += "the name could not be chosen\n";
  const std::string reason = "libcrypto could not be loaded: libcrypto-missing.so.0: ";
  auto sealed = encrypt("sk-abc", key);
  if (sealed) faults += "sealed without a library\n";
  else if (sealed.error().one_line().rfind(reason, 0) != 0) faults += "seal: " + sealed.error().one_line() + "\n";
  if (std::filesystem::exists(key.parent_path())) faults += "a key was made for a secret that was not sealed\n";
  // A key file that is there: opening fails for the library's reason too.
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  {
    // The temporary stream closes at the end of this statement, so the key bytes are in the file
    // before decrypt() reads it.
    std::ofstream(key) << std::string(kKeyBytes, 'k');
  }
  ::chmod(key.c_str(), 0600);
  auto opened = decrypt("TWS1" + std::string(12 + 16 + 3, '\x07'), key);
  if (opened) faults += "opened without a library\n";
  else if (opened.error().one_line().rfind(reason, 0) != 0) faults += "open: " + opened.error().one_line() + "\n";
  if (set_crypto_library_name(kCryptoLibraryName)) faults += "the name changed after a load\n";
  std::filesystem::remove_all(dir);
  std::fputs(faults.empty() ? "all as expected\n" : faults.c_str(), stderr);
  std::fflush(stderr);
  _exit(faults.empty() ? 0 : 1);
}

TEST(SecretStoreDeathTest, AMissingLibraryIsTheReasonAndMakesNoKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_missing_library_is_the_reason(), ::testing::ExitedWithCode(0), "all as expected");
}

}  // namespace
}  // namespace tarnwick::platform::secret_store
