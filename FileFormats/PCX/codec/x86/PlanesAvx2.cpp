// The plane merges and the four-plane split for processors with AVX2, 32
// pixels a step. Compiled for AVX2.
#include <immintrin.h>

#include "../RunLoops.h"
#include "Sse2Steps.h"
#include "X86Kernels.h"

namespace {

// Each plane's four bytes spread to a byte a pixel, its bit tested there.
// Returns the pixels done.
template <int Planes>
int32_t MergeWidePlanes(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  const __m256i spread =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x0102040810204080ull));
  int32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i pixels = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int p = 0; p < Planes; ++p) {
      uint32_t bytes;
      std::memcpy(&bytes, planes[p] + x / 8, 4);
      const __m256i set = _mm256_cmpeq_epi8(
          _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bytes)), spread), bit), bit);
      pixels = _mm256_or_si256(pixels, _mm256_and_si256(set, _mm256_set1_epi8(static_cast<char>(1 << p))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), pixels);
  }
  return x;
}

template <int Planes>
void MergePlanes(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  run_loops::MergePlanesFrom<Planes>(planes, row, width, MergeWidePlanes<Planes>(planes, row, width));
}

// From pixel 8j while 32 fit the width: with each eight in reverse order,
// bit k of every pixel moved to its byte's top bit and gathered gives plane
// k's four bytes in order. Stops before a group with an index past 15 where
// such indices are to be mapped. Returns the new j.
int32_t SplitFourPlanesWide(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry) {
  const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                           15, 14, 13, 12, 11, 10, 9, 8);
  const __m256i highNibbles = _mm256_set1_epi8(static_cast<char>(0xF0));
  int32_t j = 0;
  for (; 8 * j + 32 <= width; j += 4) {
    const __m256i indices = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * j));
    if (toEntry && !_mm256_testz_si256(indices, highNibbles)) break;
    const __m256i r = _mm256_shuffle_epi8(indices, reverse);
    const uint32_t gathered[4] = {static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 7))),
                                  static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 6))),
                                  static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 5))),
                                  static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 4)))};
    for (int k = 0; k < 4; ++k) std::memcpy(planes[k] + j, &gathered[k], 4);
  }
  return j;
}

}  // namespace

void MergeTwoPlanesAvx2(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  MergePlanes<2>(planes, row, width);
}
void MergeThreePlanesAvx2(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  MergePlanes<3>(planes, row, width);
}
void MergeFourPlanesAvx2(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  MergePlanes<4>(planes, row, width);
}

void SplitFourPlanesAvx2(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry, uint8_t entry) {
  run_loops::SplitFourPlanesFrom<x86::Sse2Steps>(row, width, planes, toEntry, entry,
                                                 SplitFourPlanesWide(row, width, planes, toEntry));
}
