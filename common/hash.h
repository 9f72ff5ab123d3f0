// Internal: keyed hashing for in-memory hash tables: SipHash-1-3 under a secret per-process key,
// for long texts after a keyed NH compression of 256-byte blocks.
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
//
// Long texts (whole records, say) first pass through NH, the universal hash of UMAC: each block
// of 256 bytes, zero-padded to whole 16-byte pairs of 64-bit words m, maps to
//   sum over pairs of (m[2i] + k[2i] mod 2^64) * (m[2i+1] + k[2i+1] mod 2^64)  mod 2^128
// under 32 secret key words k. For two different blocks of equal length, the chance over the key
// that the sums are equal is at most 2^-64 (Black, Halevi, Krawczyk, Krovetz, Rogaway: "UMAC: Fast
// and Secure Message Authentication", 1999, NH with 64-bit words). SipHash then compresses the
// sums of the blocks in order and the length, which also tells apart texts that differ only by
// trailing zero bytes. So two different texts collide only if NH collides on their first differing
// block (at most 2^-64) or SipHash does on different inputs (as for any text): there is no
// collision that holds whatever the key, and an input that cannot see the hashes cannot aim at
// one. NH costs one 64x64->128-bit multiplication per 16 bytes, where SipHash-1-3 costs two rounds
// of a dependent chain; below kLongText bytes the fixed cost of the blocks is not worth it.
// The NH key words come from SipHash-2-4 of their index under the process key (a PRF).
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

__extension__ typedef unsigned __int128 Uint128;

inline constexpr size_t kNHBlockBytes = 256;
inline constexpr size_t kNHKeyWords = kNHBlockBytes / 8;
// Texts of at least this many bytes are hashed through NH.
inline constexpr size_t kLongText = 32;
// The domain under which the NH key words are drawn; no table hashes with it.
inline constexpr uint64_t kNHKeyDomain = 0x4E484B6579ULL;

struct NHKey {
  uint64_t words[kNHKeyWords];
};

// Both keys of the process, the NH words derived from the SipHash key.
struct ProcessKeys {
  HashKey sip;
  NHKey nh;
};

template <int kCompression, int kFinal>
uint64_t sipHash(const HashKey& key, const void* data, size_t size, uint64_t domain);

inline ProcessKeys keysFrom(const HashKey& key) {
  ProcessKeys keys{key, {}};
  for (uint64_t index = 0; index < kNHKeyWords; ++index) {
    keys.nh.words[index] = sipHash<2, 4>(key, &index, sizeof index, kNHKeyDomain);
  }
  return keys;
}

// Inlined: every hash starts here, and a call would cost about what hashing a short key does.
[[gnu::always_inline]] inline ProcessKeys& processKeys() {
  static ProcessKeys keys = keysFrom(randomKey());
  return keys;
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

// NH of 16-byte pairs [p, p + 16 * pairs), two sums in turn so that the multiplications overlap.
inline Uint128 nhPairs(const uint64_t* key, const unsigned char* p, size_t pairs) {
  Uint128 even = 0;
  Uint128 odd = 0;
  size_t i = 0;
  for (; i + 2 <= pairs; i += 2, p += 32, key += 4) {
    even +=
        static_cast<Uint128>(loadLittleEndian64(p) + key[0]) * (loadLittleEndian64(p + 8) + key[1]);
    odd += static_cast<Uint128>(loadLittleEndian64(p + 16) + key[2]) *
           (loadLittleEndian64(p + 24) + key[3]);
  }
  if (i < pairs) {
    even +=
        static_cast<Uint128>(loadLittleEndian64(p) + key[0]) * (loadLittleEndian64(p + 8) + key[1]);
  }
  return even + odd;
}

// SipHash-1-3 of the NH sums of the 256-byte blocks of a text of at least 16 bytes, and of its
// length. The last block's final partial pair is read with overlapping loads, zero-padded.
inline uint64_t longTextHash(const ProcessKeys& keys, const void* data, size_t size,
                             uint64_t domain) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  SipState state(keys.sip, domain);
  const unsigned char* p = bytes;
  size_t remaining = size;
  // Whole blocks, all but the last (which holds 1 to 256 bytes).
  for (; remaining > kNHBlockBytes; remaining -= kNHBlockBytes, p += kNHBlockBytes) {
    const Uint128 sum = nhPairs(keys.nh.words, p, kNHBlockBytes / 16);
    state.compress<1>(static_cast<uint64_t>(sum));
    state.compress<1>(static_cast<uint64_t>(sum >> 64));
  }
  const size_t pairsLeft = remaining / 16;
  const size_t rest = remaining % 16;
  // The last block: its whole pairs and, when the text does not end on one, a padded pair.
  Uint128 sum = nhPairs(keys.nh.words, p, pairsLeft);
  if (rest != 0) {
    const uint64_t* key = keys.nh.words + 2 * pairsLeft;
    const unsigned char* end = bytes + size;
    uint64_t low;
    uint64_t high = 0;
    if (rest < 8) {
      low = loadTail(bytes, size);
    } else if (rest == 8) {
      low = loadLittleEndian64(end - 8);
    } else {
      low = loadLittleEndian64(end - rest);
      high = loadTail(bytes, size);
    }
    sum += static_cast<Uint128>(low + key[0]) * (high + key[1]);
  }
  state.compress<1>(static_cast<uint64_t>(sum));
  state.compress<1>(static_cast<uint64_t>(sum >> 64));
  state.compress<1>(static_cast<uint64_t>(size));
  return state.finish<3>();
}

}  // namespace detail

// The key that hashBytes and hashWord use in this process, random unless a test forces one.
inline const HashKey& hashKey() {
  return detail::processKeys().sip;
}

// The keyed hash of a byte string; `domain` separates kinds of keys.
inline uint64_t hashBytes(const void* data, size_t size, uint64_t domain = 0) {
  if (size >= detail::kLongText) {
    return detail::longTextHash(detail::processKeys(), data, size, domain);
  }
  return detail::sipHash<1, 3>(hashKey(), data, size, domain);
}

// The keyed hash of one 64-bit number, as hashBytes would give for its 8 bytes.
[[gnu::always_inline]] inline uint64_t hashWord(uint64_t word, uint64_t domain = 0) {
  detail::SipState state(hashKey(), domain);
  state.compress<1>(word);
  state.compress<1>(uint64_t{8} << 56);
  return state.finish<3>();
}

}  // namespace common
