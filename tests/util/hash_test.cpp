#include "util/hash.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tarnwick::util::hash {
namespace {

// The key 00 01 .. 0f of the SipHash reference vectors.
constexpr std::uint64_t kK0 = 0x0706050403020100ull;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Reads the 8 output bytes of a reference vector as the hash's value.
constexpr std::uint64_t from_output_bytes(std::uint64_t big_endian_written) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= ((big_endian_written >> (56 - 8 * i)) & 0xff) << (8 * i);
  return v;
}

struct Vector {
  std::size_t len;
  std::uint64_t out;  // the output bytes as printed, first byte first
};

TEST(SipHash24, ReferenceVectors) {
  // From the reference implementation's vector table (key 00..0f, message
  // 00..len-1); the 15-byte one is the paper's worked example.
  const std::vector<Vector> vectors = {
      {0, 0x310e0edd47db6f72}, {1, 0xfd67dc93c539f874}, {2, 0x5a4fa9d909806c0d},
      {3, 0x2d7efbd796666785}, {4, 0xb7877127e09427cf}, {5, 0x8da699cd64557618},
      {6, 0xcee3fe586e46c9cb}, {7, 0x37d1018bf50002ab}, {8, 0x6224939a79f5f593},
      {9, 0xb0e4a90bdf82009e}, {10, 0xf3b9dd94c5bb5d7a}, {11, 0xa7ad6b22462fb3f4},
      {12, 0xfbe50e86bc8f1e75}, {13, 0x903d84c02756ea14}, {14, 0xeef27a8e90ca23f7},
      {15, 0xe545be4961ca29a1}, {16, 0xdb9bc2577fcc2a3f}, {17, 0x9447be2cf5e99a69},
      {31, 0x42c341d8fa92d832}, {63, 0x724506eb4c328a95},
  };
  for (const auto& v : vectors) {
    const auto m = counting_bytes(v.len);
    EXPECT_EQ(siphash24(kK0, kK1, m), from_output_bytes(v.out)) << "length " << v.len;
  }
  EXPECT_EQ(siphash24(kK0, kK1, std::span<const std::uint8_t>(counting_bytes(15))), 0xa129ca6149be45e5ull);
}

TEST(SipHash13, KnownVectors) {
  // Key 00..0f, message 00..len-1. The empty-message value is the first
  // entry of the SipHasher13 table that language runtimes test against;
  // the others come from OpenSSL's SipHash with c-rounds 1 and d-rounds 3
  // (the test below checks against that implementation directly as well).
  const std::vector<Vector> vectors = {
      {0, 0xdcc40f055801acab}, {1, 0x93ca577df39bf4c9}, {2, 0x4dd4c74d029bcb82},
      {3, 0xfbf7dde7b80af88b}, {4, 0x2883d388605775cf}, {5, 0x673b53492fd5f9de},
      {6, 0xa7229fc5502b0dc5}, {7, 0x4011b19b987d92d3}, {8, 0x8e9a298d11959036},
      {9, 0xe43d066cb38ea425}, {10, 0x7f09ff92ee85de79}, {11, 0x52c34df9c118c170},
      {12, 0xa2d9b457b184a378}, {13, 0xa7ff29120c766f30}, {14, 0x345df9c011a15a60},
      {15, 0x5699512a6dd820d3}, {16, 0x668b907d1add4fcc}, {17, 0x0cd8db639068f29c},
      {31, 0xbcd1218c1fdd7023}, {63, 0xa8b3bbb76290199d},
  };
  for (const auto& v : vectors) {
    const auto m = counting_bytes(v.len);
    EXPECT_EQ(siphash13(kK0, kK1, m), from_output_bytes(v.out)) << "length " << v.len;
  }
}

TEST(SipHash, StringViewAndByteOverloadsAgree) {
  const std::string s = "the quick brown fox";
  const std::vector<std::uint8_t> b(s.begin(), s.end());
  EXPECT_EQ(siphash13(1, 2, s), siphash13(1, 2, b));
  EXPECT_EQ(siphash24(1, 2, s), siphash24(1, 2, b));
  EXPECT_NE(siphash13(1, 2, s), siphash13(2, 1, s));  // both key halves matter
}

// SipHash-c-d from OpenSSL's MAC implementation, an independent oracle.
// nullopt when the provider does not offer it.
std::optional<std::uint64_t> openssl_siphash(unsigned c, unsigned d, std::uint64_t k0, std::uint64_t k1,
                                             const std::vector<std::uint8_t>& m) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::array<unsigned char, 16> key{};
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  std::size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
      OSSL_PARAM_construct_end(),
  };
  std::optional<std::uint64_t> result;
  unsigned char out[8];
  std::size_t out_len = 0;
  if (ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
      EVP_MAC_update(ctx, m.data(), m.size()) == 1 && EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 &&
      out_len == 8) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
    result = v;
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return result;
}

TEST(SipHash, MatchesOpenSslForRandomKeysAndLengths) {
  if (!openssl_siphash(1, 3, 0, 0, {})) GTEST_SKIP() << "OpenSSL offers no SIPHASH here";
  std::mt19937_64 rng(7);
  for (std::size_t len = 0; len < 80; ++len) {
    const std::uint64_t k0 = rng(), k1 = rng();
    std::vector<std::uint8_t> m(len);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(siphash13(k0, k1, m), *openssl_siphash(1, 3, k0, k1, m)) << "length " << len;
    EXPECT_EQ(siphash24(k0, k1, m), *openssl_siphash(2, 4, k0, k1, m)) << "length " << len;
  }
}

TEST(Fnv1a, ReferenceVectors) {
  struct Case {
    std::string_view in;
    std::uint32_t h32;
    std::uint64_t h64;
  };
  const std::vector<Case> cases = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a32(c.in), c.h32) << c.in;
    EXPECT_EQ(fnv1a64(c.in), c.h64) << c.in;
  }
  // Bytes above 0x7f hash as unsigned values.
  EXPECT_EQ(fnv1a32("\xff"), (kFnv32Offset ^ 0xffu) * kFnv32Prime);
  // A seed continues a hash.
  EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
  static_assert(fnv1a32("foobar") == 0xbf9cf968u, "usable at compile time");
}

}  // namespace
}  // namespace tarnwick::util::hash
