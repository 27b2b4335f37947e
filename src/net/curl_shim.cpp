// The libcurl functions the program calls, forwarded to libcurl opened with
// dlopen on first use (why: see curl_shim.h). Only the functions listed in
// TARNWICK_CURL_FUNCTIONS exist; a call to any other curl function fails to
// link, so add it to the list and give it a forwarder below.
#include "net/curl_shim.h"

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "platform/shared_library.h"

namespace tarnwick::net {

namespace {

#define TARNWICK_CURL_FUNCTIONS(X) \
  X(curl_global_init)              \
  X(curl_free)                     \
  X(curl_easy_init)                \
  X(curl_easy_cleanup)             \
  X(curl_easy_reset)               \
  X(curl_easy_setopt)              \
  X(curl_easy_getinfo)             \
  X(curl_easy_perform)             \
  X(curl_easy_pause)               \
  X(curl_easy_strerror)            \
  X(curl_easy_unescape)            \
  X(curl_multi_init)               \
  X(curl_multi_cleanup)            \
  X(curl_multi_setopt)             \
  X(curl_multi_add_handle)         \
  X(curl_multi_remove_handle)      \
  X(curl_multi_perform)            \
  X(curl_multi_poll)               \
  X(curl_multi_wakeup)             \
  X(curl_multi_info_read)          \
  X(curl_share_init)               \
  X(curl_share_setopt)             \
  X(curl_share_cleanup)            \
  X(curl_slist_append)             \
  X(curl_slist_free_all)           \
  X(curl_url)                      \
  X(curl_url_cleanup)              \
  X(curl_url_get)                  \
  X(curl_url_set)                  \
  X(curl_url_strerror)

// The library's functions, typed from curl.h's own declarations.
struct CurlApi {
#define TARNWICK_CURL_FIELD(name) decltype(&::name) name = nullptr;
  TARNWICK_CURL_FUNCTIONS(TARNWICK_CURL_FIELD)
#undef TARNWICK_CURL_FIELD
};

// Opens `name` and fills `api`; the error text is the one users see.
// RTLD_NODELETE (SharedLibrary): a probe's close must never unmap a library
// whose functions (or TLS and atexit hooks of its dependencies) are in use.
Result<> open_library(const std::string& name, CurlApi& api) {
  auto lib = platform::SharedLibrary::open(name, "libcurl");
  if (!lib) return fail(std::move(lib.error()));
#define TARNWICK_CURL_LOOKUP(fn)                     \
  if (auto bound = lib->bind(api.fn, #fn); !bound) { \
    api = CurlApi{};                                 \
    return bound;                                    \
  }
  TARNWICK_CURL_FUNCTIONS(TARNWICK_CURL_LOOKUP)
#undef TARNWICK_CURL_LOOKUP
  return {};
}

platform::OnceLibrary<CurlApi>& library() {
  // Never destroyed: curl calls may run while static destructors do.
  static auto* lib = new platform::OnceLibrary<CurlApi>(kCurlLibraryName, open_library);
  return *lib;
}

// The loaded functions, or nullptr when the library could not be opened.
const CurlApi* api() { return library().api(); }

const char* load_error_text() { return library().error().c_str(); }

// Reads the one argument after `option` the way libcurl does for
// curl_easy_setopt and curl_multi_setopt: its type follows from the range
// the option number lies in.
template <typename Handle, typename Option, typename Code>
Code forward_setopt(Code (*real)(Handle*, Option, ...), Handle* h, Option option, va_list ap) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return real(h, option, va_arg(ap, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return real(h, option, va_arg(ap, void*));
  if (n < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    return real(h, option, va_arg(ap, AnyFunction));
  }
  if (n < CURLOPTTYPE_BLOB) return real(h, option, va_arg(ap, curl_off_t));
  return real(h, option, va_arg(ap, void*));  // struct curl_blob*
}

}  // namespace

template <typename F>
struct FirstArgOf;
template <typename R, typename A, typename... Rest>
struct FirstArgOf<R (*)(A, Rest...)> {
  using type = A;
};
// The type of a function pointer's first parameter.
template <typename F>
using FirstArg = typename FirstArgOf<F>::type;

Result<> load_curl_library() {
  if (api()) return {};
  return fail("{}", library().error());
}

bool set_curl_library_name(std::string name) { return library().set_name(std::move(name)); }

Result<> probe_curl_library(const std::string& name) {
  CurlApi scratch;
  return open_library(name, scratch);
}

}  // namespace tarnwick::net

// --- the forwarders ------------------------------------------------------------
// Same signatures as curl.h declares. With no library, each fails the way
// libcurl itself fails for a handle it never made.

using tarnwick::net::api;
using tarnwick::net::CurlApi;

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlApi* a = api();
  return a ? a->curl_global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  // Without a library curl allocated nothing, so there is nothing to free.
  if (const CurlApi* a = api()) a->curl_free(p);
}

CURL* curl_easy_init(void) {
  const CurlApi* a = api();
  return a ? a->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (const CurlApi* a = api()) a->curl_easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (const CurlApi* a = api()) a->curl_easy_reset(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const CurlApi* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = tarnwick::net::forward_setopt(a->curl_easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const CurlApi* a = api();
  if (!a) return CURLE_FAILED_INIT;
  // Every CURLINFO takes one pointer to where the answer goes.
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return a->curl_easy_getinfo(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) {
  const CurlApi* a = api();
  return a ? a->curl_easy_perform(h) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  const CurlApi* a = api();
  return a ? a->curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlApi* a = api();
  return a ? a->curl_easy_strerror(code) : tarnwick::net::load_error_text();
}

char* curl_easy_unescape(CURL* h, const char* s, int inlength, int* outlength) {
  const CurlApi* a = api();
  return a ? a->curl_easy_unescape(h, s, inlength, outlength) : nullptr;
}

CURLM* curl_multi_init(void) {
  const CurlApi* a = api();
  return a ? a->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const CurlApi* a = api();
  return a ? a->curl_multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  const CurlApi* a = api();
  if (!a) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = tarnwick::net::forward_setopt(a->curl_multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const CurlApi* a = api();
  return a ? a->curl_multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const CurlApi* a = api();
  return a ? a->curl_multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const CurlApi* a = api();
  if (!a && running) *running = 0;
  return a ? a->curl_multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const CurlApi* a = api();
  if (!a && ret) *ret = 0;
  return a ? a->curl_multi_poll(m, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const CurlApi* a = api();
  return a ? a->curl_multi_wakeup(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* msgs_in_queue) {
  const CurlApi* a = api();
  if (a) return a->curl_multi_info_read(m, msgs_in_queue);
  if (msgs_in_queue) *msgs_in_queue = 0;
  return nullptr;
}

CURLSH* curl_share_init(void) {
  const CurlApi* a = api();
  return a ? a->curl_share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  const CurlApi* a = api();
  if (!a) return CURLSHE_INVALID;
  // The share options have types of their own, read as libcurl reads them.
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = a->curl_share_setopt(s, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: {
      using AnyFunction = void (*)();
      rc = a->curl_share_setopt(s, option, va_arg(ap, AnyFunction));
      break;
    }
    case CURLSHOPT_USERDATA:
      rc = a->curl_share_setopt(s, option, va_arg(ap, void*));
      break;
    default:
      // Unknown to us: libcurl rejects it without reading an argument.
      // (Parenthesised: curl.h defines a three-argument macro of this name.)
      rc = (a->curl_share_setopt)(s, option);
      break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* s) {
  const CurlApi* a = api();
  return a ? a->curl_share_cleanup(s) : CURLSHE_INVALID;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const CurlApi* a = api();
  return a ? a->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const CurlApi* a = api()) a->curl_slist_free_all(list);
}

CURLU* curl_url(void) {
  const CurlApi* a = api();
  return a ? a->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (const CurlApi* a = api()) a->curl_url_cleanup(u);
}

// Newer curl.h versions take a const handle here; follow whichever we build with.
CURLUcode curl_url_get(tarnwick::net::FirstArg<decltype(&::curl_url_get)> u, CURLUPart what, char** part,
                       unsigned int flags) {
  const CurlApi* a = api();
  if (!a && part) *part = nullptr;
  return a ? a->curl_url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  const CurlApi* a = api();
  return a ? a->curl_url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const CurlApi* a = api();
  return a ? a->curl_url_strerror(code) : tarnwick::net::load_error_text();
}

}  // extern "C"
