/*
 * Judges whether a provider's host can still be reached by opening bare connections to it at
 * intervals. The base URL is first turned into a host and port, or into nothing when a direct
 * connection would prove nothing; a loop then sleeps, probes and counts consecutive failures. The
 * abort flag ends both the sleep and the probe, and comes back as no value so that it is never
 * mistaken for a lost connection.
 */
#include "provider/netwatch.h"

#include <fmt/format.h>

#include "net/url.h"
#include "util/utf8.h"

namespace tarnwick::netwatch {

std::optional<Endpoint> watch_endpoint(std::string_view base_url, const config::Env& env) {
  // Behind a proxy the model call takes another route, so a direct connection would say nothing
  // about it.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    auto v = env.get(name);
    if (v && !util::utf8::is_blank(*v)) return std::nullopt;
  }
  auto url = net::parse_url(util::utf8::trim(base_url));
  if (!url || url->host.empty()) return std::nullopt;
  std::string host = url->host;
  // "[::1]" becomes "::1" here, and the probe puts exactly one pair of brackets back when it
  // builds its URL.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<std::uint16_t> port = url->port;
  if (!port) {
    if (url->scheme == "https") port = 443;
    else if (url->scheme == "http") port = 80;
  }
  if (!port || host.empty()) return std::nullopt;
  return Endpoint{std::move(host), *port};
}

std::optional<bool> probe_once(const Endpoint& endpoint, const util::AbortFlag& abort, const WatchOptions& options) {
  net::HttpEngine& engine = options.engine ? *options.engine : net::HttpEngine::shared();
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  net::HttpRequest req;
  req.method = "GET";
  req.url = v6 ? fmt::format("http://[{}]:{}/", endpoint.host, endpoint.port)
               : fmt::format("http://{}:{}/", endpoint.host, endpoint.port);
  req.connect_only = true;
  req.use_proxy = false;
  req.connect_timeout = options.probe_limit;
  req.total_timeout = options.probe_limit;
  const auto deadline = util::deadline_after(options.probe_limit);
  auto stream = engine.start(std::move(req), &abort);
  for (;;) {
    auto c = stream->next_chunk(deadline, &abort);
    switch (c.kind) {
      case net::ChunkWait::chunk: continue;  // a connect-only transfer has no body
      case net::ChunkWait::end: return true;
      case net::ChunkWait::aborted: return std::nullopt;
      case net::ChunkWait::timeout:
      case net::ChunkWait::failed:
        stream->cancel();
        // An abort can also surface as a timeout or failure, so the flag is checked again before
        // the result counts against the host.
        if (abort.aborted()) return std::nullopt;
        return false;
    }
  }
}

std::optional<std::string> watch_connection(const std::optional<Endpoint>& endpoint, const util::AbortFlag& abort,
                                            const WatchOptions& options) {
  if (!endpoint) {
    abort.wait_until(util::kNoDeadline);
    return std::nullopt;
  }
  std::uint32_t failures = 0;
  for (;;) {
    if (abort.wait_for(options.interval)) return std::nullopt;
    auto ok = probe_once(*endpoint, abort, options);
    if (!ok) return std::nullopt;
    if (*ok) {
      // Only consecutive failures count: failure, success, failure leaves the count at 1 and gives
      // no verdict.
      failures = 0;
      continue;
    }
    if (++failures >= 2)
      return fmt::format("the internet connection was lost ({}:{} cannot be reached)", endpoint->host, endpoint->port);
  }
}

}  // namespace tarnwick::netwatch
