// Endpoint labels and the gateway test.
//
// An endpoint label is the comparison and display form of a provider
// address: two addresses are the same endpoint exactly when their labels are
// equal. Keys are stored per label, fallbacks skip the current label, and
// the decision endpoint asks whether an address is the maker's gateway.
//
// Kept in the configuration module, the lowest one that compares addresses:
// the configuration loader chooses API keys by these labels, and the
// provider client above it uses the same ones. Pure apart from reading
// VESK_GATEWAY; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/config_env.h"
#include "net/url.h"
#include "util/utf8.h"

namespace tarnwick::provider {

// The deployment's own gateway address. None is deployed with this build, so
// only VESK_GATEWAY can make an address count as the gateway.
inline constexpr std::string_view kBuiltinGatewayAddress = "";

// The URL's origin ("scheme://host" plus ":port" when it is not the scheme's
// default; "null" when the origin is opaque) when the trimmed text parses as
// a URL with a host; otherwise the trimmed text without trailing '/'. Then
// ASCII-lower-cased. Never fails.
inline std::string endpoint_label(std::string_view url) {
  const std::string_view t = util::utf8::trim(url);
  std::string out;
  if (auto parsed = net::parse_url(t)) {
    out = net::origin(*parsed);
  } else {
    std::string_view s = t;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    out = std::string(s);
  }
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when the address's label is the built-in gateway's, or VESK_GATEWAY's
// when that variable is set and not empty (its value used untrimmed). An
// empty address is never the gateway.
inline bool is_vesk_gateway(std::string_view url, const config::Env& env = config::process_env()) {
  // Without a gateway address to compare with, no label is worked out (a
  // label parses the address, which opens libcurl).
  const auto gw = config::env_nonempty("VESK_GATEWAY", env);
  if (kBuiltinGatewayAddress.empty() && !gw) return false;
  const std::string label = endpoint_label(url);
  if (label.empty()) return false;
  if (!kBuiltinGatewayAddress.empty() && label == endpoint_label(kBuiltinGatewayAddress)) return true;
  if (gw) return label == endpoint_label(*gw);
  return false;
}

}  // namespace tarnwick::provider
