#include "images/PngUnfilter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "images/PngPaeth.h"

namespace images {
namespace {

#if defined(__SSE2__)
// Sub, average and Paeth for three bytes a pixel, one pixel a step in
// 16-bit lanes (each pixel waits for the one before); the fourth byte loaded
// and stored is left as it was.
template <int kFilter>
__attribute__((always_inline)) inline __m128i UnfilterPixel(uint8_t* at, const uint8_t* above, size_t bytes, __m128i& a, __m128i& c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i keep = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
  uint32_t up = 0, cur = 0;
  if (kFilter != 1) std::memcpy(&up, above, bytes == 4 ? 4 : 3);
  std::memcpy(&cur, at, bytes == 4 ? 4 : 3);
  const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(up)), z);
  const __m128i r = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cur)), z);
  __m128i pred;
  if (kFilter == 1) {
    pred = a;
  } else if (kFilter == 3) {
    pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
  } else {
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(z, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(z, ac));
    const __m128i s = _mm_add_epi16(bc, ac);
    const __m128i pc = _mm_max_epi16(s, _mm_sub_epi16(z, s));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    pred = _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
  }
  const __m128i out = _mm_and_si128(_mm_add_epi16(r, _mm_and_si128(pred, keep)), _mm_set1_epi16(0xFF));
  const uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(out, z)));
  std::memcpy(at, &packed, bytes == 4 ? 4 : 3);
  c = b;
  return _mm_and_si128(out, keep);
}

// Sub, average and Paeth for three bytes a pixel, one pixel a step in
// 16-bit lanes (each pixel waits for the one before); the fourth byte loaded
// and stored is left as it was, and the last pixel takes three.
template <int kFilter>
void UnfilterRgb(uint8_t* row, const uint8_t* prev, size_t n) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  size_t x = 0;
  for (; x + 4 <= n; x += 3) a = UnfilterPixel<kFilter>(row + x, prev + x, 4, a, c);
  if (x + 3 <= n) UnfilterPixel<kFilter>(row + x, prev + x, 3, a, c);
}
#endif

}  // namespace

bool UnfilterRowPlain(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (filter) {
    case 0: return true;
    case 1:
      for (size_t x = bpp; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - bpp]);
      return true;
    case 2:
      for (size_t x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
      return true;
    case 3:
      for (size_t x = 0; x < n; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + ((a + prev[x]) >> 1));
      }
      return true;
    case 4:
      for (size_t x = 0; x < n; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0, c = x >= bpp ? prev[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + PaethPredict(a, prev[x], c));
      }
      return true;
    default: return false;
  }
}

bool UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  if (bpp == 3 && n % 3 == 0 && (filter == 1 || filter == 3)) {
    // The left neighbours kept in registers: no wait on a store just made.
    unsigned r = 0, g = 0, b = 0;
    for (size_t x = 0; x < n; x += 3) {
      if (filter == 1) {
        r = (row[x] + r) & 0xFF, g = (row[x + 1] + g) & 0xFF, b = (row[x + 2] + b) & 0xFF;
      } else {
        r = (row[x] + ((r + prev[x]) >> 1)) & 0xFF;
        g = (row[x + 1] + ((g + prev[x + 1]) >> 1)) & 0xFF;
        b = (row[x + 2] + ((b + prev[x + 2]) >> 1)) & 0xFF;
      }
      row[x] = static_cast<uint8_t>(r);
      row[x + 1] = static_cast<uint8_t>(g);
      row[x + 2] = static_cast<uint8_t>(b);
    }
    return true;
  }
#if defined(__SSE2__)
  if (filter == 2) {
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_add_epi8(r, p));
    }
    for (; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
    return true;
  }
  if (bpp == 3 && n % 3 == 0 && filter == 4) {
    UnfilterRgb<4>(row, prev, n);
    return true;
  }
#endif
  return UnfilterRowPlain(filter, row, prev, n, bpp);
}


}  // namespace images
