// Internal: a fast, non-cryptographic hash of byte strings for in-memory hash tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace common {

// Eight bytes at a time with a multiply-xorshift step; `seed` separates kinds of keys that share a
// table. Not stable across versions: nothing hashed here is ever stored.
inline uint64_t hashBytes(const void* data, size_t size, uint64_t seed = 0) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ seed ^ (size * 0xC2B2AE3D27D4EB4FULL);
  for (; size >= 8; bytes += 8, size -= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  if (size != 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, bytes, size);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace common
