/*
 * Seals a secret with AES-256-GCM under a key kept in a local file, and opens it again. A sealed
 * blob is the magic, a random nonce, the ciphertext and the tag, in that order, and both
 * directions rely on that layout. Encrypting reads the key file and creates it when nothing is
 * there; decrypting only reads it, so a missing key is an error. OpenSSL is reached through a
 * table of functions that is loaded on use, and failures come back as a Result.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/ranges.h>

#include "platform/crypto_shim.h"
#include "platform/fs.h"

namespace tarnwick::platform::secret_store {

namespace {

constexpr std::string_view kMagic = "TWS1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Takes the oldest entry off the calling thread's OpenSSL error queue, so call it right after the
// failing call; any later entries stay queued.
std::string openssl_error(const CryptoApi& crypto) {
  const unsigned long e = crypto.ERR_get_error();
  if (!e) return "unknown OpenSSL error";
  char buf[256];
  crypto.ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Keeps a plain pointer to the function table, which must therefore outlive each context.
// unique_ptr does not call this for a null context.
struct CtxDeleter {
  const CryptoApi* crypto;
  void operator()(EVP_CIPHER_CTX* c) const { crypto->EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

CipherCtx new_cipher_ctx(const CryptoApi& crypto) {
  return CipherCtx(crypto.EVP_CIPHER_CTX_new(), CtxDeleter{&crypto});
}

// Reads the key, refusing a file that is not a private regular file of ours.
Result<std::string> read_key(const std::filesystem::path& key_file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink. The checks below use
  // the descriptor, so they apply to the very file that is read.
  const int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("opening {}: {}", key_file.string(), std::strerror(errno));
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("reading {}: {}", key_file.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", key_file.string());
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", key_file.string());
  // No group or other bit may be set: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  if (st.st_mode & 077) return fail("{} is readable by other users", key_file.string());
  // One byte more than a key, so that an overlong file shows up as a wrong length instead of being
  // cut to fit.
  std::string key(kKeyBytes + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading {}: {}", key_file.string(), std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyBytes) return fail("{} does not hold a key", key_file.string());
  key.resize(kKeyBytes);
  return key;
}

// Makes the key file without ever replacing one: the bytes go to a private
// temp file that is hard-linked to the final name.
Result<std::string> create_key(const CryptoApi& crypto, const std::filesystem::path& key_file) {
  TRY_VOID(ensure_private_dir(key_file.parent_path()));
  std::string key(kKeyBytes, '\0');
  if (crypto.RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return fail("no random bytes for the key: {}", openssl_error(crypto));
  // A name of our own: other threads and processes may be racing here.
  unsigned char tag[8];
  if (crypto.RAND_bytes(tag, sizeof tag) != 1) return fail("no random bytes: {}", openssl_error(crypto));
  std::filesystem::path temp = key_file;
  // The eight random bytes become 16 hex digits. The temp file sits beside the key file because a
  // hard link cannot cross filesystems.
  temp += fmt::format(".{:02x}.tmp", fmt::join(tag, ""));
  UniqueFd fd(TRY(create_exclusive(temp, 0600)));
  auto written = write_all(fd.get(), key);
  // Synced before the link, so the final name is never given to a key whose bytes have not been
  // flushed.
  if (written && ::fsync(fd.get()) != 0) written = fail("syncing {}: {}", temp.string(), std::strerror(errno));
  fd.reset();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(written.error());
  }
  const int linked = ::link(temp.c_str(), key_file.c_str());
  // Saved at once, since the unlink below may overwrite errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST)
    return fail("creating {}: {}", key_file.string(), std::strerror(link_errno));
  // Whoever linked first owns the key; everyone reads the file that is there.
  return read_key(key_file);
}

}  // namespace

Result<std::string> encrypt(std::string_view plain, const std::filesystem::path& key_file) {
  // OpenSSL takes lengths as int; 1 GiB fits.
  if (plain.size() > (std::size_t{1} << 30)) return fail("the secret is too large to seal");
  // Before the key file: no key is made for a secret that cannot be sealed.
  const CryptoApi& crypto = *TRY(load_crypto_library());
  auto key = read_key(key_file);
  if (!key) {
    // lstat also sees a dangling symlink, so creation is tried only when the name itself cannot be
    // found. A key file that was refused, say for its mode, is read again and its error returned,
    // not replaced.
    struct stat st {};
    // Another thread or process may have made the key since the read
    // failed: read what is there now rather than report the stale miss.
    key = ::lstat(key_file.c_str(), &st) == 0 ? read_key(key_file) : create_key(crypto, key_file);
    if (!key) return fail(key.error());
  }
  std::string out(kMagic);
  out.resize(kMagic.size() + kNonceBytes);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  // Drawn anew for each call: GCM loses its protection if a nonce repeats under the same key.
  if (crypto.RAND_bytes(nonce, kNonceBytes) != 1) return fail("no random bytes: {}", openssl_error(crypto));

  CipherCtx ctx = new_cipher_ctx(crypto);
  if (!ctx) return fail("out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  int len = 0;
  // The cipher is chosen first so that the nonce length can be set before the key and nonce go in.
  // The update with a null output feeds the magic as authenticated but unencrypted data, and
  // decrypt must feed the same bytes.
  if (crypto.EVP_EncryptInit_ex(ctx.get(), crypto.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      crypto.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) != 1 ||
      crypto.EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1)
    return fail("{}", openssl_error(crypto));
  const std::size_t head = out.size();
  // May reallocate and leave `nonce` dangling; it was last used by the init above.
  out.resize(head + plain.size() + kTagBytes);
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + head);
  if (crypto.EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return fail("{}", openssl_error(crypto));
  int fin = 0;
  if (crypto.EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1) return fail("{}", openssl_error(crypto));
  if (crypto.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + len + fin) != 1)
    return fail("{}", openssl_error(crypto));
  // GCM adds no padding, so a 5-byte secret gives 16 + 5 + 16 = 37 bytes.
  out.resize(head + static_cast<std::size_t>(len + fin) + kTagBytes);
  return out;
}

Result<std::string> decrypt(std::string_view blob, const std::filesystem::path& key_file) {
  // The shortest blob is 4 + 12 + 16 = 32 bytes, an empty secret. This check also keeps the ct_len
  // subtraction below from wrapping.
  if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes || blob.substr(0, kMagic.size()) != kMagic)
    return fail("not a sealed secret");
  // At the limit, ct_len is 2147483648 - 32 = 2147483616, which still fits the int passed to
  // OpenSSL.
  if (blob.size() > (std::size_t{1} << 31)) return fail("the sealed secret is too large");
  const std::string key = TRY(read_key(key_file));
  const CryptoApi& crypto = *TRY(load_crypto_library());
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
  const std::size_t head = kMagic.size() + kNonceBytes;
  const std::size_t ct_len = blob.size() - head - kTagBytes;
  const auto* ct = reinterpret_cast<const unsigned char*>(blob.data() + head);
  // Copied because the ctrl call takes a non-const pointer and the blob is a read-only view.
  std::string tag(blob.substr(head + ct_len));

  CipherCtx ctx = new_cipher_ctx(crypto);
  if (!ctx) return fail("out of memory");
  int len = 0;
  if (crypto.EVP_DecryptInit_ex(ctx.get(), crypto.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      crypto.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      crypto.EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1)
    return fail("{}", openssl_error(crypto));
  std::string out(ct_len, '\0');
  if (crypto.EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ct,
                        static_cast<int>(ct_len)) != 1)
    return fail("{}", openssl_error(crypto));
  // The expected tag has to be set before the final call, which compares it.
  if (crypto.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return fail("{}", openssl_error(crypto));
  int fin = 0;
  // Until this succeeds, `out` holds unverified plaintext and must not be returned. A different
  // key or a changed nonce, ciphertext or tag ends up here.
  if (crypto.EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
    return fail("the sealed secret does not authenticate");
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

}  // namespace tarnwick::platform::secret_store
