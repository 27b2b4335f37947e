// The provider liveness watcher and the connectivity status it keeps.
//
// In the interactive modes one watcher per process asks the model server for
// its model list again and again, stores the result as the core's provider
// status, sends it to every front end as a `heartbeat` event, and learns the
// context window as soon as the server answers. A model call that finds the
// network gone reports through the same status (`record_api_failure`).
//
// Thread-safe: the watcher runs on a thread of its own and locks the
// provider slot only to copy values, never across a request.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core_state.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/task.h"

namespace tarnwick::server {

// Timers of the watcher; tests shrink them.
struct WatchOptions {
  std::chrono::milliseconds online_wait{10000};   // after a round that reached the server
  std::chrono::milliseconds offline_wait{3000};   // after a round that did not
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds request_timeout{12000};
  std::optional<util::AbortFlag> stop;  // ends the loop (the process never does)
};

// What the watcher remembers between rounds.
struct WatchMemory {
  std::string base_url;               // of the previous round
  std::optional<bool> last_logged;    // unknown: the next result is logged
};

struct WatchRound {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string detail;  // "GET {base}/models → {status or failure} ({ms} ms)"
};

// One round: probe, log a change of state, store the status, send the
// heartbeat. Never fails.
WatchRound watch_round(CoreState& core, WatchMemory& memory, const WatchOptions& options = {});

// The loop: rounds for ever (until `options.stop`), waiting the online or
// offline time between them, or less when `provider_wakeup` is raised.
void watch_provider(std::shared_ptr<CoreState> core, WatchOptions options = {});

// Runs `watch_provider` as a background task and returns at once.
util::TaskHandle spawn_watch_provider(std::shared_ptr<CoreState> core, WatchOptions options = {});

// A model call lost its connection: the status goes offline with the
// reason, a heartbeat says so, and the error for the run is returned.
Error record_api_failure(CoreState& core, std::string_view reason);

}  // namespace tarnwick::server
