/*
 * Turns failed dlopen and dlsym calls into errors carrying the loader's own text, with one owner
 * per handle to close it.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace tarnwick::platform {

namespace {

// Reading dlerror also clears it, so call this once per failure, before any other loader call.
std::string loader_reason() {
  const char* why = dlerror();
  return why ? why : "unknown reason";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name, std::string_view what) {
  dlerror();  // forget any earlier failure
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return fail("{} could not be loaded: {}", what, loader_reason());
  return SharedLibrary(handle, what);
}

// Nulling the source's handle keeps its destructor from closing the library a second time.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), what_(std::move(other.what_)) {}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() {
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

Result<void*> SharedLibrary::find(const char* symbol) const {
  dlerror();
  // After `close` or a move the handle is null, so the lookup fails with "unknown reason".
  void* address = handle_ ? dlsym(handle_, symbol) : nullptr;
  if (!address) return fail("{} could not be loaded: {}", what_, loader_reason());
  return address;
}

}  // namespace tarnwick::platform
