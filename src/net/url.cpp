/*
 * Takes URLs apart with curl's URL parser and brings the pieces into one normal form for comparing
 * and showing. parse_url lowercases the scheme and passes the host through ascii_host, which calls
 * punycode_encode for labels with non-ASCII characters; origin relies on that result being
 * normalized already. redact shares the curl parse but rebuilds its text from the curl handle.
 * Each handle is freed before the public call that made it returns.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "net/curl_shim.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace tarnwick::net {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // A part the URL lacks and a failed read both give nullopt. With flags 0 curl keeps
  // percent-escapes as written and fills in no default port.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

Result<UrlHandle> curl_parse(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) {
    TRY_VOID(load_curl_library());  // no handle because curl is missing: say so
    return fail("out of memory");
  }
  // The copy supplies the terminating null that a string_view does not promise. The flag admits
  // schemes curl cannot transfer itself.
  const std::string s(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail("{}", curl_url_strerror(rc));
  return u;
}

// RFC 3492 parameters.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  // For the first delta of "bücher", 745 with 6 points: 745 / 700 = 1, the loop is skipped, and 36
  // * 1 / 39 gives a bias of 0.
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::optional<std::string> punycode_encode(std::string_view label) {
  if (!util::utf8::is_valid(label)) return std::nullopt;
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < label.size();) {
    auto unit = util::utf8::decode(label, i);
    cps.push_back(unit.cp);
    i += unit.len;
  }
  if (cps.size() > 1000) return std::nullopt;
  std::string out;
  for (char32_t c : cps)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t b = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = b;
  // The separator follows only when there are ASCII characters to separate: "bücher" starts as
  // "bcher-".
  if (b > 0) out += '-';
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  while (h < cps.size()) {
    std::uint64_t m = UINT64_MAX;
    for (char32_t c : cps)
      if (c >= n && c < m) m = c;
    // Some code point at or above n is still unwritten while h < cps.size(), so m was found. For
    // "bücher" this adds (252 - 128) * 6 = 744, and the "b" before the "ü" makes it 745.
    delta += (m - n) * (h + 1);
    if (delta > UINT32_MAX) return std::nullopt;
    n = m;
    for (char32_t c : cps) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint64_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          // The threshold stays within 1 to 26, and testing k <= bias first keeps the unsigned
          // subtraction from wrapping. With bias 72, 745 is written as "kva", giving "bcher-kva".
          const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out += digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out += digit(static_cast<std::uint32_t>(q));
        bias = adapt(static_cast<std::uint32_t>(delta), h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::string ascii_host(std::string_view host) {
  if (host.empty() || host.front() == '[') return util::ascii_lower(host);
  const std::string lowered = util::utf8::to_lower(host);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = lowered.find('.', start);
    const std::string_view label =
        std::string_view(lowered).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool ascii = true;
    for (unsigned char c : label)
      if (c >= 0x80) ascii = false;
    if (ascii) {
      out += label;
    } else if (auto p = punycode_encode(label)) {
      out += "xn--";
      out += *p;
    } else {
      // A label that cannot be encoded, such as invalid UTF-8, stays in its lowered form, so the
      // result is not guaranteed to be ASCII.
      out += label;
    }
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

Result<Url> parse_url(std::string_view text) {
  UrlHandle u = TRY(curl_parse(text));
  Url url;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return fail("the URL has no host");
  url.scheme = util::ascii_lower(*scheme);
  url.host = ascii_host(*host);
  if (auto port = get_part(u.get(), CURLUPART_PORT)) {
    unsigned long v = 0;
    try {
      v = std::stoul(*port);
    } catch (const std::exception&) {
      return fail("bad port number");
    }
    // Checked before the cast, which would otherwise wrap 65536 to port 0.
    if (v > 65535) return fail("bad port number");
    url.port = static_cast<std::uint16_t>(v);
  }
  url.path = get_part(u.get(), CURLUPART_PATH).value_or("/");
  url.has_userinfo = get_part(u.get(), CURLUPART_USER).has_value();
  url.has_query = get_part(u.get(), CURLUPART_QUERY).has_value();
  return url;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // The comparison is case-sensitive, so callers pass a lowercase scheme, as parse_url produces.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string origin(const Url& url) {
  const auto def = default_port(url.scheme);
  if (!def) return "null";
  if (!url.port || *url.port == *def) return fmt::format("{}://{}", url.scheme, url.host);
  return fmt::format("{}://{}:{}", url.scheme, url.host, *url.port);
}

std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the "%"; a cut or malformed one is copied literally.
    // Decoded output is not scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string redact(std::string_view text) {
  auto cut = [](std::string_view s) {
    const std::size_t q = s.find_first_of("?#");
    return std::string(q == std::string_view::npos ? s : s.substr(0, q));
  };
  auto parsed = curl_parse(text);
  if (!parsed) return cut(text);
  CURLU* u = parsed->get();
  // Setting a part to null removes it from the handle, so the URL read back below is assembled
  // without it.
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  auto out = get_part(u, CURLUPART_URL);
  return out ? *out : cut(text);
}

}  // namespace tarnwick::net
