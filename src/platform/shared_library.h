// A shared library opened with dlopen for the life of the process.
//
// The shims that open a library on first use (libcurl, libcrypto) share the
// loader's calls and their error texts here: "{what} could not be loaded:
// {the loader's reason}". A library stays mapped once opened
// (RTLD_NODELETE), whatever else opens or closes it, so a function looked up
// from it stays valid even after `close`.
//
// `SharedLibrary` is not synchronised; `OnceLibrary` opens one library at
// most once per process and is safe from any thread.
#pragma once

#include <mutex>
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

// A library opened on first use into `Api`, a table of its functions, by
// `open` (which fills the table or says why it cannot). The attempt is made
// once; every later call gets the same table or the same reason. The file
// name may change until the attempt begins (tests point it elsewhere).
template <typename Api>
class OnceLibrary {
 public:
  using Opener = Result<> (*)(const std::string& name, Api& api);
  OnceLibrary(std::string name, Opener open) : name_(std::move(name)), open_(open) {}

  // The functions, or nullptr when the library could not be opened.
  const Api* api() {
    std::call_once(once_, [this] {
      std::string name;
      {
        std::lock_guard lk(mu_);
        attempted_ = true;
        name = name_;
      }
      auto opened = open_(name, api_);
      ok_ = opened.has_value();
      if (!opened) error_ = opened.error().message();
    });
    return ok_ ? &api_ : nullptr;
  }

  // Why the library could not be opened; empty when it was.
  const std::string& error() {
    api();
    return error_;
  }

  // False once the attempt has begun: the name no longer matters.
  bool set_name(std::string name) {
    std::lock_guard lk(mu_);
    if (attempted_) return false;
    name_ = std::move(name);
    return true;
  }

 private:
  // `name_` and `attempted_` are guarded by `mu_`; `api_`, `ok_` and
  // `error_` are written once, inside the call_once, and read-only after it.
  std::mutex mu_;
  std::string name_;
  bool attempted_ = false;
  std::once_flag once_;
  const Opener open_;
  Api api_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace tarnwick::platform
