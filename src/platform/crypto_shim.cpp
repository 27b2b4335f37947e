// libcrypto opened with dlopen on first use (why: see crypto_shim.h). Only
// the functions listed in TARNWICK_CRYPTO_FUNCTIONS are looked up; to call
// another, add it to the list.
#include "platform/crypto_shim.h"

#include "platform/shared_library.h"

#include <mutex>

namespace tarnwick::platform {

namespace {

// The process-wide library. `name` may change only before `attempted`;
// `api`, `ok` and `error` are written once, inside the call_once, and
// read-only after it.
struct Library {
  std::mutex mu;
  std::string name = kCryptoLibraryName;
  bool attempted = false;
  std::once_flag once;
  CryptoApi api;
  bool ok = false;
  std::string error;
};

Library& library() {
  // Never destroyed: secrets may be sealed while static destructors run.
  static auto* lib = new Library();
  return *lib;
}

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

}  // namespace

Result<const CryptoApi*> load_crypto_library() {
  Library& lib = library();
  std::call_once(lib.once, [&lib] {
    std::string name;
    {
      std::lock_guard lk(lib.mu);
      lib.attempted = true;
      name = lib.name;
    }
    auto opened = open_library(name, lib.api);
    lib.ok = opened.has_value();
    if (!opened) lib.error = opened.error().message();
  });
  if (!lib.ok) return fail("{}", lib.error);
  return &lib.api;
}

bool set_crypto_library_name(std::string name) {
  Library& lib = library();
  std::lock_guard lk(lib.mu);
  if (lib.attempted) return false;
  lib.name = std::move(name);
  return true;
}

}  // namespace tarnwick::platform
