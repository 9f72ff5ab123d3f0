// The out-of-line loops of the byte-scanning kernels: the rest of a long string, with AVX2 where
// the processor has it (asked once), SSE2 otherwise, and the rest of a long run of blanks.
#include "json/byte_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace json::detail {

#if defined(__x86_64__)
namespace avx2 {

bool available() {
  static const bool kAvailable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kAvailable;
}

// 32-byte loads stay inside the padding: they start at or before the stop, which is at or before
// the first padding byte.
[[gnu::target("avx2")]] const char* findLongStringStop(const char* p, uint32_t& nonASCII) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i controlLimit = _mm256_set1_epi8(0x1F);
  uint32_t high = 0;
  for (;;) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i stopBytes = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)),
        _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, controlLimit), controlLimit));
    const auto stops = static_cast<uint32_t>(_mm256_movemask_epi8(stopBytes));
    const auto highBits = static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
    if (stops != 0) {
      const unsigned index = static_cast<unsigned>(__builtin_ctz(stops));
      // index < 32; the shift of a 64-bit one keeps index 31 defined.
      high |= highBits & static_cast<uint32_t>((uint64_t{1} << index) - 1);
      nonASCII |= high;
      return p + index;
    }
    high |= highBits;
    p += 32;
  }
}

}  // namespace avx2
#endif

#if JSON_BYTE_SCAN_SSE2
namespace sse2 {
namespace {

const char* findLongStringStopSse2(const char* p, uint32_t& nonASCII) {
  while (!stopInBlock<false>(p, nonASCII)) p += 16;
  return p;
}

using LongStringStop = const char* (*)(const char*, uint32_t&);

LongStringStop chooseLongStringStop() {
#if defined(__x86_64__)
  if (avx2::available()) return avx2::findLongStringStop;
#endif
  return findLongStringStopSse2;
}

}  // namespace

const char* skipBlankRun(const char* p) {
  for (;;) {
    const __m128i bytes = load(p);
    const __m128i blanks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
    const uint32_t others = ~maskOf(blanks) & 0xFFFF;
    if (others != 0) return p + __builtin_ctz(others);
    p += 16;
  }
}

const char* findLongStringStop(const char* p, uint32_t& nonASCII) {
  // Chosen on first use (the processor does not change under a running process), so that no
  // order of static initialisation can find it unset.
  static const LongStringStop kChosen = chooseLongStringStop();
  return kChosen(p, nonASCII);
}

}  // namespace sse2
#endif

}  // namespace json::detail
