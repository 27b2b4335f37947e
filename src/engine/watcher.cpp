/*
 * Probes the model server's list endpoint and publishes the outcome as the connection status. The
 * loop hands the same memory to each round, so a log line appears only when the result flips or
 * the address changes. A round copies what it needs out of the provider slot before the request
 * starts, and ends in the same store-and-announce step that a lost model call uses.
 */
#include "engine/watcher.h"

#include <fmt/format.h>

#include "core/core_log.h"
#include "net/http_engine.h"
#include "net/http_status.h"
#include "provider/probes.h"
#include "provider/send.h"
#include "util/json.h"

namespace tarnwick::server {
namespace {

// Values copied from the slot for one round. `key_rejected` is shared with the provider, so a
// rejection recorded while the probe runs still counts at the end of the round.
struct Endpoint {
  std::string base_url, api_key;
  ApiKind api = ApiKind::openai;
  net::HttpEngine* engine = nullptr;
  std::shared_ptr<std::atomic<bool>> key_rejected;
};

Endpoint endpoint_of(const provider::ProviderSlot& slot) {
  return slot.with([](const provider::Provider& p) {
    Endpoint e{p.base_url, p.api_key, p.api, p.client ? p.client->engine : nullptr, p.key_rejected};
    // Without a client engine the shared one is used, so the round can use the pointer without a
    // check.
    if (!e.engine) e.engine = &net::HttpEngine::shared();
    return e;
  });
}

void store_status(CoreState& core, bool ok, std::uint64_t ms, const std::string& detail) {
  {
    // The lock covers only the assignment; the heartbeat is sent after its release, so event
    // delivery never holds up readers of the status.
    std::lock_guard lk(core.provider_status_mu);
    core.provider_status = ProviderStatus{ms, ok, detail};
  }
  emit(core, ServerEvent{ev::Heartbeat{ok, ms, detail}});
}

}  // namespace

WatchRound watch_round(CoreState& core, WatchMemory& memory, const WatchOptions& options) {
  const Endpoint ep = endpoint_of(*core.provider);
  if (ep.base_url != memory.base_url) {
    memory.base_url = ep.base_url;
    memory.last_logged.reset();
  }

  // A fresh connection every round, so the latency includes the connect.
  net::HttpRequest req;
  req.method = "GET";
  req.url = ep.base_url + "/models";
  req.connect_timeout = options.connect_timeout;
  req.total_timeout = options.request_timeout;
  req.isolated = true;
  provider::apply_auth_headers(req.headers, ep.api, ep.api_key);

  const auto started = std::chrono::steady_clock::now();
  // One second beyond the request's own limit, so the engine's timeout can report first: 12000 ms
  // gives a 13 second deadline.
  const auto deadline = util::deadline_after(options.request_timeout + std::chrono::seconds(1));
  const util::AbortFlag* stop = options.stop ? &*options.stop : nullptr;
  bool ok = false;
  std::string detail;
  std::optional<json> body_json;
  auto stream = ep.engine->start(std::move(req), stop);
  auto head = stream->wait_head(deadline, stop);
  if (head.kind == net::HeadWait::ready) {
    const long status = head.head->status;
    ok = status >= 200 && status <= 299;
    detail = net::status_text(status);
    if (ok) {
      std::string body;
      bool whole = false;
      // A body that grows past 16 MiB leaves `whole` false and is not parsed, but the server still
      // counts as reached.
      while (body.size() <= (16u << 20)) {
        auto c = stream->next_chunk(deadline, stop);
        if (c.kind == net::ChunkWait::chunk) {
          body += c.data;
          continue;
        }
        whole = c.kind == net::ChunkWait::end;
        break;
      }
      if (whole) {
        if (auto j = util::json::parse(body)) body_json = std::move(*j);
      }
    }
  } else if (head.kind == net::HeadWait::failed) {
    detail = provider::describe_send_error(head.error);
  } else if (head.kind == net::HeadWait::timeout) {
    detail = provider::describe_send_error(net::TransferError{net::FailKind::timeout, 0, {}});
  } else {
    detail = provider::describe_send_error(net::TransferError{net::FailKind::aborted, 0, {}});
  }
  stream->cancel();
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  if (ok) {
    ProbeOptions po;
    po.connect_timeout = options.connect_timeout;
    po.list_timeout = options.request_timeout;
    po.abort = options.stop;
    (void)discover_context_window(*core.provider, body_json, po);
  }
  // A good list answer does not prove the key works for chat, so the flag turns the round offline.
  if (ok && ep.key_rejected && ep.key_rejected->load()) {
    ok = false;
    detail = fmt::format("{}, but chat requests get 401/403: the provider rejected the API key", detail);
  }

  WatchRound round{ok, ms, fmt::format("GET {}/models → {} ({} ms)", ep.base_url, detail, ms)};
  // An empty optional differs from both true and false, so the first result is logged too.
  if (memory.last_logged != ok) {
    corelog::append(fmt::format("[api] {} — {}", ok ? "online" : "offline", round.detail));
    memory.last_logged = ok;
  }
  store_status(core, round.ok, round.latency_ms, round.detail);
  return round;
}

void watch_provider(std::shared_ptr<CoreState> core, WatchOptions options) {
  WatchMemory memory;
  const util::AbortFlag* stop = options.stop ? &*options.stop : nullptr;
  while (!(stop && stop->aborted())) {
    const WatchRound round = watch_round(*core, memory, options);
    if (stop && stop->aborted()) break;
    core->provider_wakeup.wait_for(round.ok ? options.online_wait : options.offline_wait, stop);
  }
}

util::TaskHandle spawn_watch_provider(std::shared_ptr<CoreState> core, WatchOptions options) {
  return util::spawn_task("provider-watch",
                          [core = std::move(core), options = std::move(options)] { watch_provider(core, options); });
}

// The latency is 0 because nothing was measured. The watcher's memory stays as it was, so this
// call does not affect which results the watcher logs.
Error record_api_failure(CoreState& core, std::string_view reason) {
  store_status(core, false, 0, fmt::format("chat request → could not connect: {}", reason));
  return Error(fmt::format("{}. The reply was stopped; send your message again when you are back online.", reason));
}

}  // namespace tarnwick::server
