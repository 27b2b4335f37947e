/*
 * Hashes a byte span under a 128-bit key into 64 bits. Both public functions share one template
 * and differ only in round counts. It seeds four words from the key, absorbs eight-byte blocks,
 * then a last block with the tail and length, and folds the mixed state into one word.
 */
#include "util/hash.h"

#include <bit>

namespace tarnwick::util::hash {

namespace {

// Assembling byte by byte gives the same value on any host byte order and needs no alignment.
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0(k0 ^ 0x736f6d6570736575ull),
        v1(k1 ^ 0x646f72616e646f6dull),
        v2(k0 ^ 0x6c7967656e657261ull),
        v3(k1 ^ 0x7465646279746573ull) {}

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  SipState s(k0, k1);
  const std::size_t n = data.size();
  const std::uint8_t* p = data.data();
  // For n = 13, whole is 8, leaving five bytes for the last block.
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // Last block: the remaining bytes, little-endian, with the length's low
  // byte on top.
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  // At most seven bytes remain, so shifts stop at 48 and leave the length byte intact.
  for (std::size_t i = 0; i < n % 8; ++i) b |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= b;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  return siphash<1, 3>(k0, k1, data);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  return siphash<2, 4>(k0, k1, data);
}

}  // namespace tarnwick::util::hash
