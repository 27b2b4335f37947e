// The internet connection watch raced against a model call: a plain TCP
// connection to the provider's host every 1.5 s (2.5 s limit, name lookup
// included), finishing with a verdict once the host was unreachable twice in
// a row. A probe sends no data, goes through no proxy and never speaks TLS,
// so a TLS problem never counts as unreachable.
//
// Thread-safe; `watch_connection` blocks its thread until the verdict or the
// abort (the caller runs it on a task of its own and aborts it when the
// model call ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_env.h"
#include "net/http_engine.h"
#include "util/abort.h"

namespace tarnwick::netwatch {

struct Endpoint {
  std::string host;  // a name or an address literal (IPv6 without brackets)
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct WatchOptions {
  std::chrono::milliseconds interval{1500};     // sleep before each probe
  std::chrono::milliseconds probe_limit{2500};  // one probe, lookup and connects
  net::HttpEngine* engine = nullptr;            // null: the shared engine
};

// The endpoint a model call on `base_url` is watched with: none when a proxy
// variable (HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY,
// all_proxy) holds a non-blank value, or when the URL has no host or no known
// port; else its host and port (explicit, else 443 for https, 80 for http).
std::optional<Endpoint> watch_endpoint(std::string_view base_url, const config::Env& env = config::process_env());

// One probe: true when a TCP connection to the endpoint was established
// (and closed at once) within the limit. None when aborted.
std::optional<bool> probe_once(const Endpoint& endpoint, const util::AbortFlag& abort, const WatchOptions& options = {});

// "the internet connection was lost ({host}:{port} cannot be reached)" after
// two failed probes in a row; none when aborted first. Without an endpoint
// it only waits for the abort.
std::optional<std::string> watch_connection(const std::optional<Endpoint>& endpoint, const util::AbortFlag& abort,
                                            const WatchOptions& options = {});

}  // namespace tarnwick::netwatch
