// The host library's RGB interleave and split with the shuffles of
// RgbSsse3.cpp on 32 pixels: lane 0 holds pixels 0 to 15, lane 1 pixels 16
// to 31, each laid out as the 16-pixel code has them. Compiled for AVX2.
#include <immintrin.h>

#include "../HostKernels.h"
#include "RgbMasks.h"

namespace {

// A 256-bit byte shuffle works inside each 128-bit lane and cannot fetch a byte from the other
// one. With the same 16-byte mask in both lanes, pixels 16 to 31 are therefore rearranged exactly
// as pixels 0 to 15 are.
inline __m256i Lanes(const __m128i& mask) { return _mm256_broadcastsi128_si256(mask); }

inline __m256i LoadLanes(const uint8_t* low, const uint8_t* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline void StoreLanes(uint8_t* low, uint8_t* high, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

}  // namespace

// Returns the pixels done, a multiple of 32, and leaves the rest to the caller: n = 70 gives 64, n
// = 31 gives 0 with nothing written.
int32_t InterleaveRgbAvx2(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n) {
  const ShuffleMasks& m = Masks();
  __m256i masks[3][3];
  for (int v = 0; v < 3; ++v) {
    for (int plane = 0; plane < 3; ++plane) masks[v][plane] = Lanes(m.interleave[v][plane]);
  }
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i planes[3] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + x)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x))};
    for (int v = 0; v < 3; ++v) {
      const __m256i bytes = _mm256_or_si256(
          _mm256_or_si256(_mm256_shuffle_epi8(planes[0], masks[v][0]), _mm256_shuffle_epi8(planes[1], masks[v][1])),
          _mm256_shuffle_epi8(planes[2], masks[v][2]));
      // The lanes hold output 48 bytes apart, since sixteen RGB pixels take 48 bytes. For x = 32
      // and v = 1 the low lane goes to byte 112 and the high lane to byte 160.
      StoreLanes(out + 3 * x + 16 * v, out + 3 * x + 48 + 16 * v, bytes);
    }
  }
  return x;
}

int32_t SplitRgbAvx2(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n) {
  const ShuffleMasks& m = Masks();
  __m256i masks[3][3];
  for (int plane = 0; plane < 3; ++plane) {
    for (int v = 0; v < 3; ++v) masks[plane][v] = Lanes(m.split[plane][v]);
  }
  uint8_t* planes[3] = {r, g, b};
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const uint8_t* p = in + 3 * x;
    // The image is read from memory, not cache: asked for well ahead.
    _mm_prefetch(reinterpret_cast<const char*>(p + 2048), _MM_HINT_T0);
    // A step consumes 96 bytes, so two 64-byte lines are asked for. A prefetch past the end of the
    // image does not fault, so the last steps need no test.
    _mm_prefetch(reinterpret_cast<const char*>(p + 2048 + 64), _MM_HINT_T0);
    // Each pair is 48 bytes apart, so that lane 0 sees only the first sixteen pixels and lane 1
    // only the next. The planes then come out in pixel order with no permute across lanes, and the
    // last load ends at byte 96, just where the step does.
    const __m256i input[3] = {LoadLanes(p, p + 48), LoadLanes(p + 16, p + 64), LoadLanes(p + 32, p + 80)};
    for (int plane = 0; plane < 3; ++plane) {
      const __m256i bytes = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(input[0], masks[plane][0]),
                                                            _mm256_shuffle_epi8(input[1], masks[plane][1])),
                                            _mm256_shuffle_epi8(input[2], masks[plane][2]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[plane] + x), bytes);
    }
  }
  return x;
}
