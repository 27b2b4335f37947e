// The core's provider slot: the shared handle behind its lock, plus the two
// facts the start-up probes learn about the model (its context window and
// whether system messages reach it). `CoreState` embeds one.
//
// Every model call copies the handle under the lock and releases it before
// any network traffic; the lock is never held across a request.
//
// Thread-safe: every member may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "provider/provider.h"

namespace tarnwick::provider {

enum class SystemRole : std::uint8_t { untested = 0, reaches = 1, dropped = 2 };

class ProviderSlot {
 public:
  explicit ProviderSlot(Provider provider) : provider_(std::move(provider)) {}

  // A copy of the handle (sharing its shared parts), taken under the lock.
  Provider copy() const {
    std::lock_guard lk(mu_);
    return clone_provider(provider_);
  }
  // Replaces the whole handle (the settings page saving new settings).
  void replace(Provider provider) {
    std::lock_guard lk(mu_);
    provider_ = std::move(provider);
  }
  // Runs `fn` on the handle under the lock; `fn` must not wait or send.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(provider_);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lk(mu_);
    return fn(static_cast<const Provider&>(provider_));
  }

  // The learned context window in tokens; 0: none learned.
  std::atomic<std::uint64_t> context_window{0};
  std::atomic<SystemRole> system_role{SystemRole::untested};

 private:
  mutable std::mutex mu_;
  Provider provider_;  // guarded by mu_
};

}  // namespace tarnwick::provider
