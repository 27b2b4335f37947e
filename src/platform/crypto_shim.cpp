// libcrypto opened with dlopen on first use (why: see crypto_shim.h). Only
// the functions listed in TARNWICK_CRYPTO_FUNCTIONS are looked up; to call
// another, add it to the list.
#include "platform/crypto_shim.h"

#include "platform/shared_library.h"

namespace tarnwick::platform {

namespace {

// Opens `name` and fills `api`; the error text is the one users see.
Result<> open_library(const std::string& name, CryptoApi& api) {
  auto lib = SharedLibrary::open(name, "libcrypto");
  if (!lib) return fail(std::move(lib.error()));
#define TARNWICK_CRYPTO_LOOKUP(fn)                   \
  if (auto bound = lib->bind(api.fn, #fn); !bound) { \
    api = CryptoApi{};                               \
    return bound;                                    \
  }
  TARNWICK_CRYPTO_FUNCTIONS(TARNWICK_CRYPTO_LOOKUP)
#undef TARNWICK_CRYPTO_LOOKUP
  // The first set-up decides whether OpenSSL registers its exit clean-up;
  // when another library set it up before us, this changes nothing.
  if (api.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    api = CryptoApi{};
    return fail("libcrypto could not be loaded: its set-up failed");
  }
  return {};
}

OnceLibrary<CryptoApi>& library() {
  // Never destroyed: secrets may be sealed while static destructors run.
  static auto* lib = new OnceLibrary<CryptoApi>(kCryptoLibraryName, open_library);
  return *lib;
}

}  // namespace

Result<const CryptoApi*> load_crypto_library() {
  if (const CryptoApi* api = library().api()) return api;
  return fail("{}", library().error());
}

bool set_crypto_library_name(std::string name) { return library().set_name(std::move(name)); }

}  // namespace tarnwick::platform
