// Secrets at rest for the current user: AES-256-GCM under a random per-user
// key kept in a 0600 file inside a 0700 folder.
//
// This stands in for the per-user protection other systems offer (anyone who
// can read the user's files can read the key, exactly as with the user's own
// session; other local users cannot). The key file is made on the first
// encryption with 32 random bytes and never replaced: it is linked into
// place, so two processes racing to create it end up sharing one key.
//
// Sealed blob: "TWS1", a 12-byte random nonce, the ciphertext, a 16-byte tag;
// the magic is authenticated too. A changed, cut or foreign blob fails to
// open; it never yields wrong plaintext.
//
// The cipher is libcrypto's, opened on the first encryption or decryption
// that gets as far as the cipher (crypto_shim.h). When the library cannot be
// opened, both fail with "libcrypto could not be loaded: <reason>" and
// encrypt makes no key file.
//
// Free functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform::secret_store {

inline constexpr std::size_t kKeyBytes = 32;

// Encrypts `plain` under the key in `key_file`, creating the key (and its
// folder, 0700) when missing.
Result<std::string> encrypt(std::string_view plain, const std::filesystem::path& key_file);

// Decrypts a blob made by `encrypt` with the same key file. Fails when the
// key file is missing, not private to this user, or the blob does not
// authenticate.
Result<std::string> decrypt(std::string_view blob, const std::filesystem::path& key_file);

}  // namespace tarnwick::platform::secret_store
