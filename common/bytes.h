// Internal: loads and stores of machine words at any address, in native, little- or big-endian
// order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace common {

// memcpy is how C++ lets a word be read at an address of any alignment without undefined
// behaviour; compilers turn each of these into one load or store.
inline uint64_t load64(const void* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

inline uint32_t load32(const void* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// A word between native and big-endian byte order (the same conversion both ways).
inline uint64_t bigEndian64(uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

inline uint64_t littleEndian64(uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

inline uint32_t littleEndian32(uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

inline uint64_t loadLittleEndian64(const void* bytes) {
  return littleEndian64(load64(bytes));
}

inline uint32_t loadLittleEndian32(const void* bytes) {
  return littleEndian32(load32(bytes));
}

inline uint64_t loadBigEndian64(const void* bytes) {
  return bigEndian64(load64(bytes));
}

inline uint16_t loadBigEndian16(const void* bytes) {
  const auto* byte = static_cast<const uint8_t*>(bytes);
  return static_cast<uint16_t>(byte[0] << 8 | byte[1]);
}

// Puts the low `byteCount` bytes of `number` (byteCount at most 8), most significant first, at
// `out`, and nothing else.
inline void storeBigEndian(uint8_t* out, uint64_t number, unsigned byteCount) {
  for (unsigned index = 0; index < byteCount; ++index) {
    out[index] = static_cast<uint8_t>(number >> (8 * (byteCount - 1 - index)));
  }
}

// The same as one 8-byte store, for a caller that has room for 8 bytes at `out` and whose `number`
// has no bits set above its low `byteCount` bytes; the bytes after those `byteCount` are zero.
inline void storeBigEndianWord(uint8_t* out, uint64_t number, unsigned byteCount) {
  // Two shifts, as one by 64 for an empty payload would be undefined.
  const unsigned halfShift = 32 - 4 * byteCount;
  const uint64_t leading = bigEndian64((number << halfShift) << halfShift);
  std::memcpy(out, &leading, sizeof leading);
}

}  // namespace common
