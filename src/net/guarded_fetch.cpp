/*
 * Fetches a web page over http(s) while letting a request go out only to addresses the caller's
 * filter accepts. guarded_fetch follows redirects itself: for each hop, check_hop parses the URL,
 * resolves the host, filters every address found and pins those addresses for the transfer, so a
 * redirect meets the same checks as the first URL. The order matters, because the filter must
 * judge the very addresses that curl will connect to. is_global_ip classifies address text as
 * public or not, and the URL helpers around it do their parsing and rewriting through short-lived
 * curl URL handles.
 */
#include "net/guarded_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http_engine.h"
#include "net/http_status.h"
#include "net/url.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::net {
namespace {

// --- curl URL handles ------------------------------------------------------------

struct UrlDeleter {
  // The deleter ties each handle to a unique_ptr, so the many early returns below need no cleanup
  // of their own.
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Parses an absolute URL of any scheme (a missing host is checked later).
std::optional<UrlHandle> parse_any(const std::string& text) {
  // curl_url gives null when it is out of memory or libcurl could not be loaded; callers see that
  // as an unparsable URL.
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to this libcurl parse too, so check_hop can
  // reject them with its own scheme message instead of "invalid url".
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return u;
}

// A part that is absent from the URL makes curl_url_get return an error code, so absence and
// failure both come back as nullopt.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  // curl allocated the text, so it is copied into a std::string first and then released with
  // curl_free, not free.
  std::string text(out);
  curl_free(out);
  return text;
}

// --- addresses ---------------------------------------------------------------------

using V4 = std::array<std::uint8_t, 4>;

bool in_v4(const V4& a, std::uint32_t net, int bits) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                          (std::uint32_t{a[2]} << 8) | std::uint32_t{a[3]};
  // A zero prefix needs its own case, since shifting a 32-bit value by 32 is undefined in C++.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

// Puts the first octet in the top byte, the same layout in_v4 builds; v4(10, 0, 0, 0) is
// 0x0a000000.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool global_v4(const V4& a) {
  struct Range {
    std::uint32_t net;
    int bits;
  };
  static constexpr Range kNotGlobal[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},  // 240/4 holds 255.255.255.255
  };
  for (const auto& r : kNotGlobal)
    if (in_v4(a, r.net, r.bits)) return false;
  return true;
}

bool global_v6(const std::array<std::uint8_t, 16>& b) {
  const auto all_zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  const auto tail_v4 = [&] { return V4{b[12], b[13], b[14], b[15]}; };
  // IPv4-compatible and IPv4-mapped (:: and ::1 included).
  if (all_zero(0, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff)))
    return global_v4(tail_v4());
  if (b[0] == 0x20 && b[1] == 0x02) return global_v4(V4{b[2], b[3], b[4], b[5]});  // 6to4
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(4, 12))
    return global_v4(tail_v4());  // NAT64
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo
  if (b[0] == 0xff) return false;                                                  // multicast
  // Masking off the lowest bit matches both fc and fd, the whole of fc00::/7.
  if ((b[0] & 0xfe) == 0xfc) return false;                                         // unique local
  // Only the top two bits of the second byte count, so this covers fe80 to febf, and the next test
  // covers fec0 to feff.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                         // site-local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

// Expects IPv6 without brackets, which is why check_hop strips them beforehand.
bool is_ip_literal(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const auto service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // On failure there is no result list to free, so returning here leaks nothing.
  if (rc != 0) return fail("{}", gai_strerror(rc));
  std::vector<std::string> out;
  for (auto* p = found; p; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    std::string addr(text);
    bool seen = false;
    // Drops repeated addresses but keeps the resolver's order, which is also the order in which
    // they are written into the pin.
    for (const auto& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(std::move(addr));
  }
  freeaddrinfo(found);
  return out;
}

// Header values the system reads must be visible ASCII (blanks and tabs
// allowed), as HTTP defines a usable field value.
bool visible_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> markdown_alternate(const Headers& headers, const std::string& current) {
  for (const auto& h : headers) {
    if (!util::ascii_iequals(h.name, "link") || !visible_text(h.value)) continue;
    std::string_view value = h.value;
    std::size_t start = 0;
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      const auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                              : comma - start);
      // Moving start past the end after the last piece ends the loop; a plain size() would still
      // satisfy its condition and yield one more empty piece.
      start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
      const auto lt = piece.find('<');
      const auto gt = piece.find('>');
      if (lt == std::string_view::npos || gt == std::string_view::npos || lt > gt) continue;
      const auto target = trim_ascii(piece.substr(lt + 1, gt - lt - 1));
      // Parameters are lowercased because link_param_has compares exactly; the target above keeps
      // its case, since URL paths are case-sensitive.
      const auto params = util::ascii_lower(piece.substr(gt + 1));
      if (link_param_has(params, "rel", "alternate") && link_param_has(params, "type", "text/markdown")) {
        if (auto resolved = resolve_url(current, target)) return resolved;
      }
    }
  }
  return std::nullopt;
}

// The form of a pinned address in curl's resolve list.
std::string pin_form(const std::string& address) {
  // IPv6 addresses need brackets because colons already separate the fields of a resolve entry.
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// What check_hop hands over for a single request. guarded_fetch reads url and pins; host and port
// serve to build the pin and the messages.
struct Hop {
  std::string url;       // the address to request, with an ASCII host
  std::string host;      // without brackets
  std::uint16_t port = 80;
  std::vector<std::string> pins;  // "host:port:addr,addr"; empty for an IP host
};

// The checks before one request: scheme, host, look-up, address filter.
Result<Hop> check_hop(const std::string& address, const FetchRequest& request) {
  auto parsed = parse_any(address);
  if (!parsed) return fail("invalid url `{}`", redact(address));
  CURLU* u = parsed->get();
  const auto scheme = util::ascii_lower(get_part(u, CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return fail("only http(s) urls are allowed");
  auto host = get_part(u, CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("url `{}` has no host", redact(address));

  Hop hop;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, 443 for https, so the
  // pin carries the port curl will connect to.
  const auto port_text = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  hop.port = 80;
  if (port_text) {
    try {
      hop.port = static_cast<std::uint16_t>(std::stoul(*port_text));
    } catch (const std::exception&) {
      return fail("invalid url `{}`", redact(address));
    }
  }

  std::vector<std::string> candidates;
  // An IP literal needs no look-up and no pin, but it still goes through the address filter below.
  if (is_ip_literal(host)) {
    hop.host = host;
    candidates.push_back(host);
  } else {
    // Request and pin the ASCII form curl itself would look up, so the pin
    // always applies to the name curl resolves.
    hop.host = ascii_host(host);
    // Writing the ASCII name back into the handle makes the URL exported at the end carry the same
    // host as the pin.
    if (curl_url_set(u, CURLUPART_HOST, hop.host.c_str(), 0) != CURLUE_OK)
      return fail("invalid url `{}`", redact(address));
    // The conditional yields a temporary Resolver, and binding it to a const reference keeps it
    // alive to the end of this block.
    const auto& resolve = request.resolver ? request.resolver : Resolver(system_resolve);
    auto found = resolve(hop.host, hop.port);
    if (!found) return fail(std::move(found.error()).context(fmt::format("cannot resolve {}", hop.host)));
    if (found->empty()) return fail("{} did not resolve to any address", hop.host);
    candidates = std::move(*found);
  }
  // One refused address rejects the whole host, even if its others are public, since curl may
  // connect to any of the pinned ones. A request without a filter is refused as well, so callers
  // must set one.
  for (const auto& candidate : candidates) {
    if (!request.address_filter || !request.address_filter(candidate))
      return fail(
          "refused: {} points to {}, a local or private network address. webfetch only reads public "
          "internet pages.",
          hop.host, candidate);
  }
  if (!is_ip_literal(hop.host)) {
    std::string entry = fmt::format("{}:{}:", hop.host, hop.port);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i) entry += ',';
      entry += pin_form(candidates[i]);
    }
    hop.pins.push_back(std::move(entry));
  }
  auto url = get_part(u, CURLUPART_URL);
  if (!url) return fail("invalid url `{}`", redact(address));
  hop.url = std::move(*url);
  return hop;
}

// Gives failures of the transfer a common context, with the URL passed through redact before it
// enters the message.
Error transfer_error(const std::string& url, Error cause) {
  return std::move(cause).context(fmt::format("fetching {}", redact(url)));
}

}  // namespace

// Takes address text only: a host name or anything else inet_pton rejects counts as not global, so
// unknown input is refused rather than let through.
bool is_global_ip(const std::string& address) {
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    V4 b{};
    std::memcpy(b.data(), &a4.s_addr, 4);  // network order: first byte first
    return global_v4(b);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), a6.s6_addr, 16);
    return global_v6(b);
  }
  return false;
}

// Looks for word among the blank-separated words of parameter name, so rel="alternate nofollow"
// contains alternate. Name and word must be lowercase when params has been lowercased, as
// markdown_alternate does.
bool link_param_has(std::string_view params, std::string_view name, std::string_view word) {
  std::size_t start = 0;
  while (start <= params.size()) {
    const auto semi = params.find(';', start);
    // Semicolons split even inside quotes. For type="text/markdown; charset=utf-8" the part is
    // type="text/markdown with a lone opening quote, which is why quotes are stripped from each
    // end separately.
    const auto part = params.substr(start, semi == std::string_view::npos ? std::string_view::npos
                                                                           : semi - start);
    start = semi == std::string_view::npos ? params.size() + 1 : semi + 1;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::utf8::trim(part.substr(0, eq)) != name) continue;
    auto value = util::utf8::trim(part.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
      std::size_t j = i;
      while (j < value.size() && !std::isspace(static_cast<unsigned char>(value[j]))) ++j;
      if (j > i && value.substr(i, j - i) == word) return true;
      i = j;
    }
  }
  return false;
}

// Setting a URL on a handle that already holds one makes curl resolve the new text against it:
// relative references are merged with base, absolute ones replace it.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  auto u = parse_any(base);
  if (!u) return std::nullopt;
  if (curl_url_set(u->get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return get_part(u->get(), CURLUPART_URL);
}

// Returns the decoded value of the first pair whose name matches. The name is compared as it
// stands in the URL, without decoding, and a bare name without an equals sign gives an empty
// string, not nullopt.
std::optional<std::string> query_param(const std::string& url, std::string_view name) {
  auto u = parse_any(url);
  if (!u) return std::nullopt;
  const auto query = get_part(u->get(), CURLUPART_QUERY);
  if (!query) return std::nullopt;
  std::string_view q = *query;
  std::size_t start = 0;
  while (start <= q.size()) {
    const auto amp = q.find('&', start);
    const auto pair = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string raw(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Plus signs must become blanks before percent-decoding; the other way round, a literal plus
    // sent as %2B would turn into a blank too.
    for (char& c : raw)
      if (c == '+') c = ' ';
    int len = 0;
    char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &len);
    if (!decoded) return std::nullopt;
    // The length comes from curl rather than from a terminator, so a decoded %00 does not cut the
    // value short.
    std::string out(decoded, static_cast<std::size_t>(len));
    curl_free(decoded);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> url_path(const std::string& url) {
  auto u = parse_any(url);
  if (!u) return std::nullopt;
  return get_part(u->get(), CURLUPART_PATH);
}

std::optional<std::string> with_query_param(const std::string& base, std::string_view name,
                                            std::string_view value) {
  auto u = parse_any(base);
  if (!u) return std::nullopt;
  const auto pair = fmt::format("{}={}", name, value);
  // With these two flags curl leaves the first equals sign unencoded and encodes the later ones,
  // so name itself must not contain one.
  if (curl_url_set(u->get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return get_part(u->get(), CURLUPART_URL);
}

Result<FetchedPage> guarded_fetch(const FetchRequest& request) {
  if (!parse_any(request.url)) return fail("invalid url `{}`", redact(request.url));
  const std::string start = request.url;
  std::string current = request.url;
  // The bound is inclusive: the first request plus kMaxRedirects followed redirects, so one
  // request more than the constant.
  for (int hop_index = 0; hop_index <= kMaxRedirects; ++hop_index) {
    auto hop = TRY(check_hop(current, request));
    // From here on the checked ASCII form is the base for relative redirects, the final URL and
    // the error texts.
    current = hop.url;

    HttpRequest http;
    http.url = hop.url;
    http.headers.push_back({"user-agent", request.user_agent.value_or(std::string(kFetchUserAgent))});
    if (request.accept) http.headers.push_back({"accept", *request.accept});
    http.connect_timeout = request.connect_timeout;
    http.total_timeout = request.request_timeout;
    // A proxy would look up the host itself, and the filtered, pinned addresses would no longer
    // decide where the request goes.
    http.use_proxy = false;
    http.isolated = true;
    http.resolve = hop.pins;
    // Headers and body share this deadline, but each hop sets a new one, so a chain of redirects
    // can take longer than request_timeout in total.
    const auto deadline = std::chrono::steady_clock::now() + request.request_timeout;
    auto stream = HttpEngine::shared().start(std::move(http), request.abort);
    const auto head_wait = stream->wait_head(deadline, request.abort);
    switch (head_wait.kind) {
      case HeadWait::ready: break;
      case HeadWait::aborted: stream->cancel(); return fail(transfer_error(current, Error("aborted")));
      case HeadWait::timeout:
        stream->cancel();
        return fail(transfer_error(current, Error(fmt::format("timed out after {} ms",
                                                              request.request_timeout.count()))));
      case HeadWait::failed: return fail(transfer_error(current, Error(describe(head_wait.error))));
    }
    const HttpHead head = *head_wait.head;
    const long status = head.status;

    if (status >= 300 && status <= 399) {
      // The body of a redirect is of no use, so the transfer is dropped before the next hop
      // starts.
      stream->cancel();
      // The last permitted request answered with yet another redirect; this leaves the hop loop
      // for the "too many redirects" error at the end.
      if (hop_index == kMaxRedirects) break;
      const auto location = find_header(head.headers, "location");
      if (!location || !visible_text(*location))
        return fail("{} returned {} without a Location header", redact(current), status_text(status));
      const std::string target = trim_ascii(*location);
      auto next = resolve_url(current, target);
      if (!next) return fail("bad redirect target `{}`", redact(target));
      // Only the address changes here; the next pass runs check_hop on it before anything is sent.
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      stream->cancel();
      return fail("{} returned {}", redact(current), status_text(status));
    }

    FetchedPage page;
    page.final_url = current;
    if (const auto ct = find_header(head.headers, "content-type"); ct && visible_text(*ct))
      page.content_type = util::ascii_lower(trim_ascii(*ct));
    page.markdown_alternate = markdown_alternate(head.headers, current);
    for (;;) {
      auto chunk = stream->next_chunk(deadline, request.abort);
      if (chunk.kind == ChunkWait::end) break;
      if (chunk.kind == ChunkWait::chunk) {
        // The body stays below max_body until this branch, so the subtraction cannot wrap. With a
        // limit of 10, 8 bytes held and a chunk of 5, the first 2 bytes are kept. A body that
        // reaches the limit exactly is also marked as cut.
        if (page.body.size() + chunk.data.size() >= request.max_body) {
          page.body.append(chunk.data, 0, request.max_body - page.body.size());
          page.cut = true;
          stream->cancel();
          break;
        }
        page.body += chunk.data;
        continue;
      }
      // Abort, timeout and failure all end up here, and the part of the body read so far is
      // discarded with page.
      stream->cancel();
      if (chunk.kind == ChunkWait::aborted) return fail(transfer_error(current, Error("aborted")));
      if (chunk.kind == ChunkWait::timeout)
        return fail(transfer_error(current, Error(fmt::format("timed out after {} ms",
                                                              request.request_timeout.count()))));
      return fail(transfer_error(current, Error(describe(chunk.error))));
    }
    return page;
  }
  return fail("too many redirects (more than {}) starting at {}", kMaxRedirects, redact(start));
}

}  // namespace tarnwick::net
