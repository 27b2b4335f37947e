/*
 * Checks, without any network traffic, the helpers that judge whether an address is public, match
 * Link header parameters, and resolve, read and extend URLs. The tests share no state, so a new
 * case is just one more row or line.
 */
#include "net/guarded_fetch.h"

#include <gtest/gtest.h>

namespace tarnwick::net {
namespace {

TEST(IsGlobalIp, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},           {"1.1.1.1", true},          {"0.1.2.3", false},
      {"10.1.2.3", false},         {"100.64.0.1", false},      {"100.128.0.1", true},
      {"127.0.0.1", false},        {"169.254.1.1", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},        {"192.0.0.8", false},       {"192.0.2.1", false},
      {"192.168.1.1", false},      {"198.18.0.1", false},      {"198.20.0.1", true},
      {"198.51.100.1", false},     {"203.0.113.9", false},     {"224.0.0.1", false},
      {"240.0.0.1", false},        {"255.255.255.255", false}, {"::", false},
      {"::1", false},              {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
      {"::8.8.8.8", true},         {"2002:c0a8:101::", false}, {"2002:808:808::", true},
      {"64:ff9b::a00:1", false},   {"64:ff9b::808:808", true}, {"2001:0:4136:e378::1", false},
      {"ff02::1", false},          {"fc00::1", false},         {"fd12::1", false},
      {"fe80::1", false},          {"fec0::1", false},         {"2001:db8::1", false},
      {"2606:4700::1111", true},   {"not an ip", false},       {"", false},
  };
  for (const auto& [address, global] : cases) EXPECT_EQ(is_global_ip(address), global) << address;
}

TEST(LinkParamHas, Table) {
  EXPECT_TRUE(link_param_has(R"(; rel="alternate"; type="text/markdown")", "rel", "alternate"));
  // rel may hold several words separated by spaces; one match is enough.
  EXPECT_TRUE(link_param_has(R"(; rel="nofollow alternate")", "rel", "alternate"));
  EXPECT_TRUE(link_param_has(R"(; rel = alternate )", "rel", "alternate"));
  EXPECT_FALSE(link_param_has(R"(; rel="canonical")", "rel", "alternate"));
  EXPECT_FALSE(link_param_has(R"(; type="alternate")", "rel", "alternate"));
  EXPECT_FALSE(link_param_has(R"(; rel)", "rel", "alternate"));
}

TEST(FetchUrlHelpers, ResolveAndQuery) {
  EXPECT_EQ(resolve_url("http://a.example/x/y?q=1", "../z"), "http://a.example/z");
  // A target starting with // keeps only the scheme of the base.
  EXPECT_EQ(resolve_url("http://a.example/x", "//b.example/p"), "http://b.example/p");
  EXPECT_EQ(resolve_url("http://a.example/x", "http://[oops/"), std::nullopt);
  // The value ends at the raw &, and is decoded only then, so %3Fa%3D1 becomes ?a=1.
  EXPECT_EQ(query_param("https://d.example/l/?uddg=https%3A%2F%2Fe.example%2F%3Fa%3D1&rut=x", "uddg"),
            "https://e.example/?a=1");
  EXPECT_EQ(query_param("https://d.example/l/?x=1", "uddg"), std::nullopt);
  EXPECT_EQ(with_query_param("https://s.example/html/", "q", "a b&c"), "https://s.example/html/?q=a+b%26c");
  EXPECT_EQ(url_path("https://s.example"), "/");
}

}  // namespace
}  // namespace tarnwick::net
