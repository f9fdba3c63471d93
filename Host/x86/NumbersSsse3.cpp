// The host library's colour-number tables of one XOR, sixteen pixels a step.
// Compiled for SSSE3 (the steps themselves need no more than SSE2).
#include <tmmintrin.h>

#include "../HostKernels.h"

// Returns how many pixels were written, the largest multiple of 16 within n; the rest of dst is
// left untouched. With n = 50 the loops cover 32 and 16, and 48 comes back.
int32_t XorNumbersSsse3(uint8_t* dst, const uint8_t* src, int32_t n, uint8_t flip) {
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_xor_si128(a, flips));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 16), _mm_xor_si128(b, flips));
  }
  // Runs at most once, since fewer than 32 pixels remain here.
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_xor_si128(a, flips));
  }
  return x;
}

// Bytes of 16 and up become rest instead: with flip 15 and rest 0, 3 gives 12 and 200 gives 0.
int32_t XorNumbersBelow16Ssse3(uint8_t* dst, const uint8_t* src, int32_t n, uint8_t flip, uint8_t rest) {
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  const __m128i fifteen = _mm_set1_epi8(15);
  const __m128i rests = _mm_set1_epi8(static_cast<char>(rest));
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    // An unsigned minimum, because a signed compare would take 200 as negative and so as below 16.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, fifteen), v);
    const __m128i mapped = _mm_or_si128(_mm_and_si128(low, _mm_xor_si128(v, flips)), _mm_andnot_si128(low, rests));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), mapped);
  }
  return x;
}
