// Thirty-two bytes a vector (AVX2), for the loops the codec writes once for
// every width. Only files compiled for AVX2 include this.
#pragma once

#include <cstdint>

#include <immintrin.h>

namespace x86 {
namespace {

struct Bytes32 {
  using Vec = __m256i;
  static constexpr int32_t kBytes = 32;
  static constexpr uint32_t kAllBits = 0xFFFFFFFF;

  static Vec Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Vec Set1(uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static Vec Zero() { return _mm256_setzero_si256(); }
  static Vec CmpEq(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static Vec Max(Vec a, Vec b) { return _mm256_max_epu8(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec AndNot(Vec a, Vec b) { return _mm256_andnot_si256(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi8(a, b); }
  // Within each 16-byte lane, as the instructions go.
  static Vec UnpackLow(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
  static Vec UnpackHigh(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
  static uint32_t Mask(Vec a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
  static Vec AddSums(Vec sums, Vec x) { return _mm256_add_epi64(sums, _mm256_sad_epu8(x, _mm256_setzero_si256())); }
  static uint32_t Total(Vec sums) {
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(half)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
  }
};

}  // namespace
}  // namespace x86
