// URL parsing through curl and the origin rules that are ours.
#include <gtest/gtest.h>

#include "net/url.h"

namespace tarnwick::net {
namespace {

TEST(Url, OriginsFollowTheWhatwgRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://API.Example.COM:443/v1", "https://api.example.com"},
      {"http://localhost:80/", "http://localhost"},
      {"http://localhost:8080/v1/", "http://localhost:8080"},
      {"https://user:pw@h.com:8443/x?q=1#f", "https://h.com:8443"},
      {"ws://X:80", "ws://x"},
      {"wss://x:443", "wss://x"},
      {"ftp://files.example:21/pub", "ftp://files.example"},
      {"http://[::0:1]:80/", "http://[::1]"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://bücher.de/", "http://xn--bcher-kva.de"},
      {"http://BÜCHER.de/", "http://xn--bcher-kva.de"},
      {"foo://bar/x", "null"},
      {"ldap://host/dc=x", "null"},
  };
  for (const auto& [text, want] : cases) {
    auto u = parse_url(text);
    ASSERT_TRUE(u) << text << ": " << u.error().one_line();
    EXPECT_EQ(origin(*u), want) << text;
  }
}

TEST(Url, TextsWithoutAHostDoNotParse) {
  for (const char* text : {"", "not a url", "localhost:8080", "file:///etc/x", "http://", "mailto:a@b.c",
                           "http://a b/", "https://h:99999/"})
    EXPECT_FALSE(parse_url(text)) << text;
}

TEST(Url, Punycode) {
  // RFC 3492 sample strings.
  EXPECT_EQ(punycode_encode("bücher"), "bcher-kva");
  EXPECT_EQ(punycode_encode("münchen"), "mnchen-3ya");
  EXPECT_EQ(punycode_encode("\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587"), "ihqwcrb4cv8a8dqg056pqjye");
  EXPECT_EQ(punycode_encode("abc"), "abc-");
  EXPECT_FALSE(punycode_encode("\xff"));
  EXPECT_EQ(ascii_host("Ünï.Example.COM"), "xn--n-nga1b.example.com");
  EXPECT_EQ(ascii_host("[::1]"), "[::1]");
}

TEST(Url, RedactDropsUserinfoAndQuery) {
  EXPECT_EQ(redact("https://user:secret@h.com/v1/chat?key=abc#x"), "https://h.com/v1/chat");
  EXPECT_EQ(redact("not a url?key=1"), "not a url");
  EXPECT_EQ(redact("http://h:8080/p"), "http://h:8080/p");
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_FALSE(default_port("gopher"));
}

}  // namespace
}  // namespace tarnwick::net
