// URL helpers: parsing through curl's URL API, the origin of a URL, host
// names in their ASCII (punycode) form, and the redacted form for logs.
//
// Curl does the grammar; the origin rules of the WHATWG URL standard that
// curl does not apply are ours: the default ports of the special schemes, an
// opaque origin ("null") for every other scheme, lower-case host names with
// non-ASCII labels written as "xn--" punycode.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::net {

// A parsed absolute URL with a host.
struct Url {
  std::string scheme;               // lower case
  std::string host;                 // lower case, punycode; IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when written in the URL
  std::string path;                 // as curl gives it ("/" at least)
  bool has_userinfo = false;
  bool has_query = false;
};

// Parses an absolute URL that names a host ("scheme://host..."). Any scheme
// is accepted. Texts without a host (relative texts, "mailto:x", "file:///")
// fail.
Result<Url> parse_url(std::string_view text);

// The default port of the schemes with a tuple origin: http and ws 80, https
// and wss 443, ftp 21; none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The serialized origin: "scheme://host", with ":port" when the URL gives a
// port that is not the scheme's default; "null" for schemes whose origin is
// opaque.
std::string origin(const Url& url);

// A host name in ASCII: lower-cased, each label with non-ASCII characters
// written as "xn--" and its punycode. IPv4 and bracketed IPv6 stay as given.
std::string ascii_host(std::string_view host);

// RFC 3492 punycode of one label (without the "xn--" prefix); none when the
// label is not valid UTF-8 or too long to encode.
std::optional<std::string> punycode_encode(std::string_view label);

// Percent-decoding of one URL component: each "%" with two hex digits
// becomes that byte; every other character, a "%" without two hex digits
// and "+" included, stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

// A URL for logs and error texts: without userinfo and query (and
// fragment). Text that does not parse is cut at its first '?' or '#'.
std::string redact(std::string_view url);

}  // namespace tarnwick::net
