// A vector of N bytes, 16 (SSE2, which every x86-64 processor has) or 32
// (AVX2, in files compiled for it only), for the loops the codec writes once
// for both widths.
#pragma once

#include <cstdint>

#include <immintrin.h>

namespace x86 {
namespace {

// The intrinsics' vector type of N bytes (as a specialisation: a template
// argument would drop its attributes).
template <int N>
struct VectorOf;
template <>
struct VectorOf<16> {
  using Type = __m128i;
};
template <>
struct VectorOf<32> {
  using Type = __m256i;
};

template <int N>
struct Bytes {
  using Vec = typename VectorOf<N>::Type;
  static constexpr int32_t kBytes = N;
  static constexpr uint32_t kAllBits = N == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  static constexpr bool kNarrow = N == 16;

  static Vec Load(const uint8_t* p) {
    if constexpr (kNarrow)
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Vec Set1(uint8_t b) {
    if constexpr (kNarrow)
      return _mm_set1_epi8(static_cast<char>(b));
    else
      return _mm256_set1_epi8(static_cast<char>(b));
  }
  static uint32_t Mask(Vec a) {
    if constexpr (kNarrow)
      return static_cast<uint32_t>(_mm_movemask_epi8(a));
    else
      return static_cast<uint32_t>(_mm256_movemask_epi8(a));
  }
  // Two vectors to one, by the 16-byte instruction or its 32-byte form
  // (which works within each 16-byte lane, as the instructions go).
#define PCX_BYTES_OP(name, narrow, wide) \
  static Vec name(Vec a, Vec b) {        \
    if constexpr (kNarrow)               \
      return narrow(a, b);               \
    else                                 \
      return wide(a, b);                 \
  }
  PCX_BYTES_OP(CmpEq, _mm_cmpeq_epi8, _mm256_cmpeq_epi8)
  PCX_BYTES_OP(Max, _mm_max_epu8, _mm256_max_epu8)
  PCX_BYTES_OP(Xor, _mm_xor_si128, _mm256_xor_si256)
  PCX_BYTES_OP(And, _mm_and_si128, _mm256_and_si256)
  PCX_BYTES_OP(AndNot, _mm_andnot_si128, _mm256_andnot_si256)
  PCX_BYTES_OP(Or, _mm_or_si128, _mm256_or_si256)
  PCX_BYTES_OP(Sub, _mm_sub_epi8, _mm256_sub_epi8)
  PCX_BYTES_OP(UnpackLow, _mm_unpacklo_epi8, _mm256_unpacklo_epi8)
  PCX_BYTES_OP(UnpackHigh, _mm_unpackhi_epi8, _mm256_unpackhi_epi8)
  PCX_BYTES_OP(AddLanes64, _mm_add_epi64, _mm256_add_epi64)
  PCX_BYTES_OP(SumBytes, _mm_sad_epu8, _mm256_sad_epu8)
#undef PCX_BYTES_OP
  static Vec Zero() { return Set1(0); }
  // The byte sums of x added to the 64-bit sums, and those sums' total.
  static Vec AddSums(Vec sums, Vec x) { return AddLanes64(sums, SumBytes(x, Zero())); }
  static uint32_t Total(Vec sums) {
    __m128i half;
    if constexpr (kNarrow)
      half = sums;
    else
      half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(half)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
  }
};

using Bytes16 = Bytes<16>;
using Bytes32 = Bytes<32>;

}  // namespace
}  // namespace x86
