// PNG's row filters 16 bytes a step, and the unfilters that vectorise: SSE2,
// which every x86-64 processor has, so these serve every level there.
#include <emmintrin.h>

#include <cstring>

#include "HostKernels.h"

namespace {

enum { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

__attribute__((always_inline)) inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's prediction of 8 samples widened to 16 bits.
__attribute__((always_inline)) inline __m128i PaethHalf(__m128i a, __m128i b, __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = Abs16(bc);
  const __m128i pb = Abs16(ac);
  const __m128i pc = Abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
  return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}

__m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = PaethHalf(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z));
  const __m128i hi = PaethHalf(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z));
  return _mm_packus_epi16(lo, hi);
}

// The floor of (a + b) / 2; the instruction rounds up.
__m128i Average16(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

__m128i Predict16(int filter, __m128i a, __m128i b, __m128i c) {
  switch (filter) {
    case kSub:
      return a;
    case kUp:
      return b;
    case kAverage:
      return Average16(a, b);
    case kPaeth:
      return Paeth16(a, b, c);
    default:
      return _mm_setzero_si128();
  }
}

__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Sum of |residual| as signed bytes, over two 64-bit lanes.
__m128i AddAbs(__m128i sum, __m128i residual) {
  const __m128i z = _mm_setzero_si128();
  const __m128i magnitude = _mm_min_epu8(residual, _mm_sub_epi8(z, residual));
  return _mm_add_epi64(sum, _mm_sad_epu8(magnitude, z));
}

uint64_t Lanes(__m128i v) {
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[0] + lanes[1];
}

// Sub, average and Paeth for three bytes a pixel, one pixel a step in
// 16-bit lanes (each pixel waits for the one before); the fourth byte loaded
// and stored is left as it was.
template <int kFilter>
__attribute__((always_inline)) inline __m128i UnfilterPixel(uint8_t* at, const uint8_t* above, size_t bytes, __m128i& a,
                                                            __m128i& c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i keep = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
  uint32_t up = 0, cur = 0;
  if (kFilter != kSub) std::memcpy(&up, above, bytes == 4 ? 4 : 3);
  std::memcpy(&cur, at, bytes == 4 ? 4 : 3);
  const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(up)), z);
  const __m128i r = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cur)), z);
  __m128i pred;
  if (kFilter == kSub) {
    pred = a;
  } else if (kFilter == kAverage) {
    pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
  } else {
    pred = PaethHalf(a, b, c);
  }
  const __m128i out = _mm_and_si128(_mm_add_epi16(r, _mm_and_si128(pred, keep)), _mm_set1_epi16(0xFF));
  const uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(out, z)));
  std::memcpy(at, &packed, bytes == 4 ? 4 : 3);
  c = b;
  return _mm_and_si128(out, keep);
}

}  // namespace

size_t PngFilterSumsSse2(const uint8_t* row, const uint8_t* prev, size_t from, size_t n, size_t bpp, uint64_t sums[5]) {
  const size_t end = from + (n - from) / 16 * 16;
  __m128i acc[5] = {};
  for (size_t x = from; x < end; x += 16) {
    const __m128i r = Load(row + x), a = Load(row + x - bpp), b = Load(prev + x), c = Load(prev + x - bpp);
    acc[kNone] = AddAbs(acc[kNone], r);
    acc[kSub] = AddAbs(acc[kSub], _mm_sub_epi8(r, a));
    acc[kUp] = AddAbs(acc[kUp], _mm_sub_epi8(r, b));
    acc[kAverage] = AddAbs(acc[kAverage], _mm_sub_epi8(r, Average16(a, b)));
    acc[kPaeth] = AddAbs(acc[kPaeth], _mm_sub_epi8(r, Paeth16(a, b, c)));
  }
  for (int f = kNone; f <= kPaeth; ++f) sums[f] += Lanes(acc[f]);
  return end;
}

size_t PngFilterResidualsSse2(int filter, const uint8_t* row, const uint8_t* prev, size_t from, size_t n, size_t bpp,
                              uint8_t* out) {
  const size_t end = from + (n - from) / 16 * 16;
  for (size_t x = from; x < end; x += 16) {
    const __m128i r = Load(row + x), a = Load(row + x - bpp), b = Load(prev + x), c = Load(prev + x - bpp);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_sub_epi8(r, Predict16(filter, a, b, c)));
  }
  return end;
}

size_t PngUnfilterUpSse2(uint8_t* row, const uint8_t* prev, size_t n) {
  size_t x = 0;
  for (; x + 16 <= n; x += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_add_epi8(Load(row + x), Load(prev + x)));
  return x;
}

// Paeth for the five pixels of 15 bytes of a row, from registers: each
// pixel's residuals shifted down in turn, the pixels gathered and stored
// together, so that no load waits on a store just made.
// Paeth for the five pixels of 15 bytes of a row, from registers: each
// pixel's residuals shifted down in turn, the pixels gathered and stored
// together, so that no load waits on a store just made. The lanes past a
// pixel's three carry what they may, and are dropped only when gathered,
// off the chain from pixel to pixel.
template <int kPixel>
__attribute__((always_inline)) inline void PaethFive(__m128i& rv, __m128i& uv, __m128i& a, __m128i& c, __m128i& out) {
  const __m128i z = _mm_setzero_si128();
  const __m128i b = _mm_unpacklo_epi8(uv, z);
  a = _mm_and_si128(_mm_add_epi16(_mm_unpacklo_epi8(rv, z), PaethHalf(a, b, c)), _mm_set1_epi16(0xFF));
  c = b;
  const __m128i pixel = _mm_and_si128(_mm_packus_epi16(a, z), _mm_cvtsi32_si128(0xFFFFFF));
  out = _mm_or_si128(out, _mm_slli_si128(pixel, 3 * kPixel));
  rv = _mm_srli_si128(rv, 3);
  uv = _mm_srli_si128(uv, 3);
}

bool PngUnfilterPaethRgbSse2(uint8_t* row, const uint8_t* prev, size_t n) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  size_t x = 0;
  if (n >= 16) {
    // The 16th byte, the next pixel's first residual, is stored as it was;
    // the next 16 are loaded before the store.
    const __m128i lastByte = _mm_slli_si128(_mm_cvtsi32_si128(0xFF), 15);
    __m128i next = Load(row);
    for (; x + 16 <= n; x += 15) {
      const __m128i residuals = next;
      __m128i rv = residuals, uv = Load(prev + x), out = _mm_and_si128(residuals, lastByte);
      PaethFive<0>(rv, uv, a, c, out);
      PaethFive<1>(rv, uv, a, c, out);
      PaethFive<2>(rv, uv, a, c, out);
      PaethFive<3>(rv, uv, a, c, out);
      PaethFive<4>(rv, uv, a, c, out);
      if (x + 31 <= n) next = Load(row + x + 15);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), out);
    }
  }
  // The last pixel takes three bytes, so that nothing past the row is touched.
  for (; x + 4 <= n; x += 3) a = UnfilterPixel<kPaeth>(row + x, prev + x, 4, a, c);
  if (x + 3 <= n) UnfilterPixel<kPaeth>(row + x, prev + x, 3, a, c);
  return true;
}

size_t PngUnfilterSub1Sse2(uint8_t* row, size_t n) {
  // Each vector's running sums in four shifted adds, then the sum of all the
  // bytes before it, spread over every lane, added on.
  __m128i carry = _mm_setzero_si128();
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i v = Load(row + x);
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    __m128i last = _mm_srli_si128(v, 15);
    last = _mm_unpacklo_epi8(last, last);
    last = _mm_shuffle_epi32(_mm_unpacklo_epi16(last, last), 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_add_epi8(v, carry));
    carry = _mm_add_epi8(carry, last);
  }
  return x;
}
