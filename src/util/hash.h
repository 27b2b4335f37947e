// Non-cryptographic hashes with fixed, published definitions.
//
// SipHash-c-d (Aumasson and Bernstein) with a 128-bit key given as two
// 64-bit halves: k0 is the first eight key bytes read little-endian, k1 the
// last eight. SipHash-1-3 is the keyed hash behind ids; SipHash-2-4 is the
// original parameter set. The 64-bit result is the value whose little-endian
// bytes are the reference output.
//
// FNV-1a (Fowler, Noll, Vo) in its 32- and 64-bit forms, for short stable
// fingerprints; constexpr so it also serves compile-time keys.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::util::hash {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash13(k0, k1, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash24(k0, k1, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

inline constexpr std::uint32_t kFnv32Offset = 0x811c9dc5u;
inline constexpr std::uint32_t kFnv32Prime = 0x01000193u;
inline constexpr std::uint64_t kFnv64Offset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv64Prime = 0x00000100000001b3ull;

// `seed` continues a hash: fnv1a32(b, fnv1a32(a)) == fnv1a32(a + b).
constexpr std::uint32_t fnv1a32(std::string_view data, std::uint32_t seed = kFnv32Offset) noexcept {
  std::uint32_t h = seed;
  for (char c : data) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv32Prime;
  }
  return h;
}

constexpr std::uint64_t fnv1a64(std::string_view data, std::uint64_t seed = kFnv64Offset) noexcept {
  std::uint64_t h = seed;
  for (char c : data) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv64Prime;
  }
  return h;
}

}  // namespace tarnwick::util::hash
