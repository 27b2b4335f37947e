// A shared library opened with dlopen for the life of the process.
//
// The shims that open a library on first use (libcurl, libcrypto) share the
// loader's calls and their error texts here: "{what} could not be loaded:
// {the loader's reason}". A library stays mapped once opened
// (RTLD_NODELETE), whatever else opens or closes it, so a function looked up
// from it stays valid even after `close`.
//
// Not synchronised: each shim opens its library once, under its own
// once-flag.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform {

class SharedLibrary {
 public:
  // Opens `name` with every symbol bound at once, local to the library.
  // `what` names the library in errors ("libcurl").
  static Result<SharedLibrary> open(const std::string& name, std::string_view what);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Sets `fn` to the function `symbol`, looked up in the library and what it
  // links, never in the program (a forwarder can never find itself).
  template <typename F>
  Result<> bind(F*& fn, const char* symbol) const {
    auto found = find(symbol);
    if (!found) return tl::unexpected(found.error());
    fn = reinterpret_cast<F*>(*found);
    return {};
  }

  // Lets go of the handle now; the library stays mapped.
  void close();

 private:
  SharedLibrary(void* handle, std::string_view what) : handle_(handle), what_(what) {}
  Result<void*> find(const char* symbol) const;

  void* handle_ = nullptr;
  std::string what_;
};

}  // namespace tarnwick::platform
