// Endpoint labels and the gateway test.
#include <gtest/gtest.h>

#include "core/endpoint.h"

namespace tarnwick::provider {
namespace {

// Default ports go (443 for https, 80 for http), as do user info, path and query. Text that isn't
// taken as a URL is trimmed, lower-cased and stripped of trailing slashes; "localhost:8080/"
// belongs here rather than being read as a scheme. Other schemes have an opaque origin, written
// "null".
TEST(EndpointLabel, IsTheLowerCaseOriginOrTheTrimmedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://API.OpenAI.com:443/v1/  ", "https://api.openai.com"},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434"},
      {"http://LOCALHOST:80/x", "http://localhost"},
      {"https://user:pw@Host.example/v1?x=1", "https://host.example"},
      {"Not A URL///", "not a url"},
      {"localhost:8080/", "localhost:8080"},
      {"custom://Host/x", "null"},
      {"", ""},
      {"   ", ""},
      {"http://bücher.de/v1", "http://xn--bcher-kva.de"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(endpoint_label(url), want) << url;
}

// Host and port decide, and the path doesn't: /v1/other matches a gateway set with /api. An https
// address without a port means 443, so it differs from 8443.
TEST(Gateway, OnlyVeskGatewayMakesAnAddressTheGateway) {
  config::MapEnv env;
  EXPECT_FALSE(is_vesk_gateway("https://anything.example/v1", env));
  env.set("VESK_GATEWAY", "https://gw.example:8443/api");
  EXPECT_TRUE(is_vesk_gateway("https://GW.example:8443/v1/other", env));
  EXPECT_FALSE(is_vesk_gateway("https://gw.example/v1", env));
  EXPECT_FALSE(is_vesk_gateway("https://gw.example:9443/v1", env));
  EXPECT_FALSE(is_vesk_gateway("", env));
  EXPECT_FALSE(is_vesk_gateway("  ", env));
  env.set("VESK_GATEWAY", "");
  EXPECT_FALSE(is_vesk_gateway("https://gw.example:8443", env));
}

}  // namespace
}  // namespace tarnwick::provider
