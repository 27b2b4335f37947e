// libcrypto, opened on first use.
//
// The program is not linked with libcrypto: the loader would map it (a few
// megabytes) on every start, and OpenSSL would set itself up, although only
// the secret store needs it and only when a secret is sealed or opened.
// `load_crypto_library` opens the library with dlopen the first time any
// caller needs it and hands out the few functions the program calls, typed
// from OpenSSL's own declarations. The functions are reached through the
// table under names of their own, never defined under OpenSSL's names, so
// the libraries that bring their own OpenSSL (libcurl's TLS) always bind to
// the real library.
//
// Opening also tells OpenSSL, when this process has not set it up yet, to
// register no exit clean-up: the process exits with threads that may still
// be inside OpenSSL (libcurl's set-up on the HTTP engine's thread), and
// freeing its state under them crashes. Process exit frees it all anyway.
//
// The library is opened once per process; every function here is safe from
// any thread.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <string>

#include "util/error.h"

namespace tarnwick::platform {

#define TARNWICK_CRYPTO_SONAME_(major) "libcrypto.so." #major
#define TARNWICK_CRYPTO_SONAME(major) TARNWICK_CRYPTO_SONAME_(major)
// The library file opened by default: the soname of the OpenSSL we build
// against, so only the runtime package is needed.
inline constexpr const char* kCryptoLibraryName = TARNWICK_CRYPTO_SONAME(OPENSSL_VERSION_MAJOR);
#undef TARNWICK_CRYPTO_SONAME
#undef TARNWICK_CRYPTO_SONAME_

#define TARNWICK_CRYPTO_FUNCTIONS(X) \
  X(OPENSSL_init_crypto)             \
  X(ERR_get_error)                   \
  X(ERR_error_string_n)              \
  X(RAND_bytes)                      \
  X(EVP_aes_256_gcm)                 \
  X(EVP_CIPHER_CTX_new)              \
  X(EVP_CIPHER_CTX_free)             \
  X(EVP_CIPHER_CTX_ctrl)             \
  X(EVP_EncryptInit_ex)              \
  X(EVP_EncryptUpdate)               \
  X(EVP_EncryptFinal_ex)             \
  X(EVP_DecryptInit_ex)              \
  X(EVP_DecryptUpdate)               \
  X(EVP_DecryptFinal_ex)

// The library's functions the program calls. Every member is set in a table
// that load_crypto_library hands out.
struct CryptoApi {
#define TARNWICK_CRYPTO_FIELD(name) decltype(&::name) name = nullptr;
  TARNWICK_CRYPTO_FUNCTIONS(TARNWICK_CRYPTO_FIELD)
#undef TARNWICK_CRYPTO_FIELD
};

// Opens the library if no call has done so yet and gives its functions; the
// error is "libcrypto could not be loaded: <the loader's reason>". The
// outcome is decided once and then repeated; the table lives as long as the
// process.
Result<const CryptoApi*> load_crypto_library();

// Chooses the file the first load opens. Returns false, and changes nothing,
// once a load has been attempted. Meant for tests that need a missing library.
bool set_crypto_library_name(std::string name);

}  // namespace tarnwick::platform
