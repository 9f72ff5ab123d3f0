// Internal: keyed hashing (SipHash-1-3 under a secret per-process key) for in-memory hash tables.
#pragma once

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace common {

// The tables hash bytes that the input chooses. With a fixed function anyone could compute many
// inputs with one hash and make every lookup walk one long cluster; under a secret key drawn anew
// by each process the hashes of chosen inputs are as good as random. SipHash is a keyed
// pseudo-random function, so its collisions cannot be found without the key; one compression
// round per word and three at the end cost about what a multiply-xorshift hash costs per word.
// Nothing hashed is ever stored or written, so no output depends on the key.
struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

namespace detail {

inline uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline HashKey keyFromSeed(uint64_t seed) {
  uint64_t state = seed;
  const uint64_t k0 = splitMix(state);
  return HashKey{k0, splitMix(state)};
}

// 16 bytes from the kernel's random source. Where getrandom is unavailable (an old kernel, a
// sandbox that forbids it) the clock, the process id and an address still differ between runs,
// which is weaker but keeps the tables working.
inline HashKey randomKey() {
  HashKey key{};
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  size_t filled = 0;
  while (filled < sizeof key) {
    const ssize_t count = ::getrandom(bytes + filled, sizeof key - filled, 0);
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (count < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == sizeof key) return key;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t state =
      (static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec)) ^
      (static_cast<uint64_t>(::getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&key);
  const uint64_t k0 = splitMix(state) ^ key.k0;
  return HashKey{k0, splitMix(state) ^ key.k1};
}

inline HashKey& processKey() {
  static HashKey key = randomKey();
  return key;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  SipState(const HashKey& key, uint64_t domain)
      : v0(key.k0 ^ 0x736F6D6570736575ULL),
        v1(key.k1 ^ domain ^ 0x646F72616E646F6DULL),
        v2(key.k0 ^ 0x6C7967656E657261ULL),
        v3(key.k1 ^ domain ^ 0x7465646279746573ULL) {}

  void round() {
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

  template <int kRounds>
  void compress(uint64_t word) {
    v3 ^= word;
    for (int i = 0; i < kRounds; ++i) round();
    v0 ^= word;
  }

  template <int kRounds>
  uint64_t finish() {
    v2 ^= 0xFF;
    for (int i = 0; i < kRounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The last `size % 8` bytes as a little-endian number, without a byte loop: overlapping loads.
inline uint64_t loadTail(const unsigned char* bytes, size_t size) {
  const size_t rest = size & 7;
  if (rest == 0) return 0;
  const unsigned char* tail = bytes + size - rest;
  if (size >= 8) return loadLittleEndian64(bytes + size - 8) >> (64 - 8 * rest);
  if (rest >= 4) {
    return loadLittleEndian32(tail) | uint64_t{loadLittleEndian32(tail + rest - 4)}
                                          << (8 * (rest - 4));
  }
  return uint64_t{tail[0]} | uint64_t{tail[rest / 2]} << (8 * (rest / 2)) |
         uint64_t{tail[rest - 1]} << (8 * (rest - 1));
}

// SipHash with kCompression rounds per word and kFinal rounds at the end; `domain` is folded into
// the key.
template <int kCompression, int kFinal>
uint64_t sipHash(const HashKey& key, const void* data, size_t size, uint64_t domain) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  SipState state(key, domain);
  const unsigned char* const wordsEnd = bytes + (size & ~size_t{7});
  for (const unsigned char* p = bytes; p != wordsEnd; p += 8) {
    state.compress<kCompression>(loadLittleEndian64(p));
  }
  state.compress<kCompression>(static_cast<uint64_t>(size) << 56 | loadTail(bytes, size));
  return state.finish<kFinal>();
}

}  // namespace detail

// The key that hashBytes and hashWord use in this process, random unless forced.
inline const HashKey& hashKey() {
  return detail::processKey();
}

// For tests that show that nothing depends on the key: replaces it by one derived from `seed`.
// Tables made before keep hashes made with the old key, so call it before making any.
inline void forceHashSeed(uint64_t seed) {
  detail::processKey() = detail::keyFromSeed(seed);
}

// The keyed hash of a byte string; `domain` separates kinds of keys.
inline uint64_t hashBytes(const void* data, size_t size, uint64_t domain = 0) {
  return detail::sipHash<1, 3>(hashKey(), data, size, domain);
}

// The keyed hash of one 64-bit number, as hashBytes would give for its 8 bytes.
inline uint64_t hashWord(uint64_t word, uint64_t domain = 0) {
  detail::SipState state(hashKey(), domain);
  state.compress<1>(word);
  state.compress<1>(uint64_t{8} << 56);
  return state.finish<3>();
}

}  // namespace common
