// Inputs that collide under the unkeyed hashes the tables once used: printable strings with one
// 64-bit byte-string hash and numbers with one low half of the scalar hash, made by inverting those
// functions step by step. The hashing flood cases of the benchmarks and the tests use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace old_hash {

// The former byte-string hash, verbatim: eight bytes at a time with a multiply-xorshift step.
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

// The former hash of a scalar's bits and kind number.
inline uint64_t scalarHash(uint64_t bits, uint32_t kind) {
  uint64_t word = bits * 31 + kind + 1;
  word ^= word >> 32;
  word *= 0xD6E8FEB86659FD93ULL;
  word ^= word >> 32;
  return word;
}

// The seeds the former callers passed: the value store's strings; the JSON reader's member names
// and the record converter's texts.
constexpr uint64_t kStoreStringSeed = 0x5157;
constexpr uint64_t kPlainSeed = 0;

namespace detail {

// The inverse of a multiplication by an odd number modulo 2^64 (Newton's iteration).
constexpr uint64_t inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// x ^= x >> 32 is its own inverse; x ^= x >> 29 needs a second term.
constexpr uint64_t unshift29(uint64_t y) {
  return y ^ (y >> 29) ^ (y >> 58);
}

constexpr uint64_t kWordMultiplier = 0xFF51AFD7ED558CCDULL;
constexpr uint64_t kTailMultiplier = 0xC4CEB9FE1A85EC53ULL;

// Bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
constexpr char kAlphabet[] =
    " !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;

inline bool allPlain(const unsigned char* bytes) {
  for (int i = 0; i < 8; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E || bytes[i] == '"' || bytes[i] == '\\') return false;
  }
  return true;
}

}  // namespace detail

// `count` distinct texts shaped as `pattern`, each '?' replaced by a plain printable byte, that all
// have one value of hashBytes(text, seed). The pattern needs two aligned 8-byte runs of '?' in a
// row: the bytes of the first are enumerated, lowest first, since a multiplication carries a change
// upwards only; the second is solved for. Other '?' become 'a'. Each text costs a few thousand
// tries, since the solved word must come out printable.
inline std::vector<std::string> collidingTexts(std::string_view pattern, size_t count,
                                               uint64_t seed) {
  using detail::kTailMultiplier;
  using detail::kWordMultiplier;
  const size_t size = pattern.size();
  const size_t words = size / 8;
  size_t solved = 0;  // the solved word; 0 when there is no such pair
  for (size_t w = words; w-- > 1;) {
    if (pattern.substr(w * 8 - 8, 16) == "????????????????") {
      solved = w;
      break;
    }
  }
  std::vector<std::string> texts;
  if (solved == 0) return texts;
  const size_t enumerated = solved - 1;
  std::string text(pattern);
  for (char& c : text) {
    if (c == '?') c = 'a';
  }
  auto word = [&](size_t w) {
    uint64_t value;
    std::memcpy(&value, text.data() + w * 8, sizeof value);
    return value;
  };
  // Backwards from a chosen final state to the state right after the solved word.
  uint64_t after = 0x0123456789ABCDEFULL ^ seed;
  if (size % 8 != 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, text.data() + words * 8, size % 8);
    after = detail::unshift29(after) * detail::inverse(kTailMultiplier) ^ tail;
  }
  for (size_t w = words; w-- > solved + 1;) {
    after = (after ^ (after >> 32)) * detail::inverse(kWordMultiplier) ^ word(w);
  }
  // The solved word w makes ((state ^ w) * multiplier), xorshifted, equal `after`.
  const uint64_t needed = (after ^ (after >> 32)) * detail::inverse(kWordMultiplier);
  uint64_t before = 0x9E3779B97F4A7C15ULL ^ seed ^ (size * 0xC2B2AE3D27D4EB4FULL);
  for (size_t w = 0; w < enumerated; ++w) {
    before = (before ^ word(w)) * kWordMultiplier;
    before ^= before >> 32;
  }
  char* const varied = text.data() + enumerated * 8;
  char* const solution = varied + 8;
  size_t digits[8] = {};
  for (int i = 0; i < 8; ++i) varied[i] = detail::kAlphabet[0];
  while (texts.size() < count) {
    uint64_t state = (before ^ word(enumerated)) * kWordMultiplier;
    state ^= state >> 32;
    const uint64_t candidate = state ^ needed;
    // Most candidates have a byte of 0x80 or above, which rules them out at once.
    if ((candidate & 0x8080808080808080ULL) == 0) {
      std::memcpy(solution, &candidate, sizeof candidate);
      if (detail::allPlain(reinterpret_cast<const unsigned char*>(solution))) texts.push_back(text);
    }
    int position = 0;
    for (; position < 8; ++position) {
      if (++digits[position] < detail::kAlphabetSize) {
        varied[position] = detail::kAlphabet[digits[position]];
        break;
      }
      digits[position] = 0;
      varied[position] = detail::kAlphabet[0];
    }
    if (position == 8) break;  // every combination tried
  }
  return texts;
}

// `count` distinct integers from 2^32 to 2^63 - 1 (JSON integers that become uint64 values) whose
// former scalar hashes share their low 32 bits, which choose the slot in any table of up to 2^32
// slots.
inline std::vector<uint64_t> collidingUint64s(size_t count, uint32_t uint64Kind) {
  std::vector<uint64_t> numbers;
  const uint64_t inverse31 = detail::inverse(31);
  const uint64_t inverseMultiplier = detail::inverse(0xD6E8FEB86659FD93ULL);
  for (uint64_t high = 1; numbers.size() < count; ++high) {
    uint64_t word = high << 32 | 0x9E37;
    word ^= word >> 32;
    word *= inverseMultiplier;
    word ^= word >> 32;
    const uint64_t bits = (word - uint64Kind - 1) * inverse31;
    if (bits >> 32 != 0 && bits >> 63 == 0) numbers.push_back(bits);
  }
  return numbers;
}

}  // namespace old_hash
