// Sixteen bytes a vector (SSE2, which every x86-64 processor has), for the
// loops the codec writes once for every width.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace x86 {
namespace {

struct Bytes16 {
  using Vec = __m128i;
  static constexpr int32_t kBytes = 16;
  static constexpr uint32_t kAllBits = 0xFFFF;

  static Vec Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Vec Set1(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static Vec Zero() { return _mm_setzero_si128(); }
  static Vec CmpEq(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  static Vec Max(Vec a, Vec b) { return _mm_max_epu8(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec AndNot(Vec a, Vec b) { return _mm_andnot_si128(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm_sub_epi8(a, b); }
  static Vec UnpackLow(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
  static Vec UnpackHigh(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
  static uint32_t Mask(Vec a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
  // Byte sums of x added to the two 64-bit sums.
  static Vec AddSums(Vec sums, Vec x) { return _mm_add_epi64(sums, _mm_sad_epu8(x, _mm_setzero_si128())); }
  static uint32_t Total(Vec sums) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
};

}  // namespace
}  // namespace x86
