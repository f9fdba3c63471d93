// The host library's RGB interleave and split, sixteen pixels a step with
// byte shuffles. Compiled for SSSE3.
#include <tmmintrin.h>

#include "../HostKernels.h"
#include "RgbMasks.h"

int32_t InterleaveRgbSsse3(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n) {
  const ShuffleMasks& m = Masks();
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i planes[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x))};
    for (int v = 0; v < 3; ++v) {
      // A mask byte of -128 makes the shuffle give zero, and each output byte is picked by one
      // plane only, so OR merges the three. In vector 0, green fills bytes 1, 4, 7, 10 and 13 from
      // pixels 0 to 4; vector 1 goes on with green pixel 5 at byte 0.
      const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(planes[0], m.interleave[v][0]),
                                                      _mm_shuffle_epi8(planes[1], m.interleave[v][1])),
                                         _mm_shuffle_epi8(planes[2], m.interleave[v][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * v), bytes);
    }
  }
  return x;
}

// Returns the pixels split, a multiple of 16; the caller does the rest from there.
int32_t SplitRgbSsse3(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n) {
  const ShuffleMasks& m = Masks();
  uint8_t* planes[3] = {r, g, b};
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i input[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 32))};
    for (int p = 0; p < 3; ++p) {
      // Red of pixels 0 to 5 lies in the first vector (bytes 0 to 15), 6 to 10 in the second (18
      // to 30) and 11 to 15 in the third (33 to 45). Each mask leaves zeros where the other two
      // fill in.
      const __m128i bytes = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(input[0], m.split[p][0]), _mm_shuffle_epi8(input[1], m.split[p][1])),
          _mm_shuffle_epi8(input[2], m.split[p][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[p] + x), bytes);
    }
  }
  return x;
}
