// Guarded web fetch: reads one public web address for the model (the
// `webfetch` tool) or the skill installer, and nothing else.
//
// Before every request the host name is resolved here, every address it
// stands for must pass the caller's address filter (`is_global_ip` in
// production), and the transfer is pinned to exactly those addresses, with
// no proxy and no shared connection, so curl cannot reach another address
// for that name. Redirects are followed here, one hop at a time, with the
// same check at each hop (at most 5). The body is read in chunks and never
// beyond the cap.
//
// Thread-safety: every function is safe on any thread; a fetch shares no
// state with another (each request is an isolated transfer on the shared
// engine thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::net {

// Says whether one IP address (IPv4 dotted or IPv6 text, no brackets) may be
// contacted.
using AddressFilter = std::function<bool(const std::string& address)>;

// The addresses a host name stands for, as IP texts (no brackets). The
// failure's text follows the "cannot resolve {host}" context.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

inline constexpr std::size_t kMaxFetchBody = 2'000'000;

struct FetchRequest {
  std::string url;
  std::optional<std::string> accept;  // the "accept" request header
  std::optional<std::string> user_agent;  // none: kFetchUserAgent
  AddressFilter address_filter;        // required; `is_global_ip` for the model's fetches
  Resolver resolver;                   // empty: the system resolver (getaddrinfo)
  const util::AbortFlag* abort = nullptr;
  std::size_t max_body = kMaxFetchBody;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};  // each request as a whole, body included
};

struct FetchedPage {
  std::string final_url;      // after redirects
  std::string content_type;   // ASCII lower case; empty when absent or not visible text
  std::string body;           // at most max_body bytes
  bool cut = false;           // the body reached max_body and reading stopped
  std::optional<std::string> markdown_alternate;  // from a "link" header, absolute
};

inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kFetchUserAgent = "tarnwick/0.1";

// Fetches `request.url` as described above. Errors are the texts the tool
// shows ("only http(s) urls are allowed", "refused: …", "{} returned 404 Not
// Found", a "fetching {}" context over a transfer failure, …). An abort ends
// the transfer at once and fails with a "fetching {}" context over
// "aborted".
Result<FetchedPage> guarded_fetch(const FetchRequest& request);

// True for a public internet address; false for loopback, private, shared,
// link-local, documentation, benchmark, multicast and reserved ranges, and
// for IPv6 forms that embed such an IPv4 address. Text that is no IP address
// is false.
bool is_global_ip(const std::string& address);

// For the parameter part of one "link" header entry: whether parameter
// `name` holds `word` among its blank-separated words.
bool link_param_has(std::string_view params, std::string_view name, std::string_view word);

// `reference` resolved against the absolute `base`; nothing when it does not
// give a usable URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// The decoded value of the first query parameter `name` of an absolute URL.
std::optional<std::string> query_param(const std::string& url, std::string_view name);

// The path of an absolute URL ("/" at least, as curl gives it); nothing when
// it does not parse.
std::optional<std::string> url_path(const std::string& url);

// `base` with "name=value" appended to its query, the value URL-encoded.
std::optional<std::string> with_query_param(const std::string& base, std::string_view name,
                                            std::string_view value);

}  // namespace tarnwick::net
