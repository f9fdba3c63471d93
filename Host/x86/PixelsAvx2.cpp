// The host's steps for AVX2: the netpbm writer's indexed-to-RGB look-up and
// the indexed save conversion's stretches of one colour. Compiled for AVX2.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "../HostKernels.h"

size_t IndexedToRgbAvx2(uint8_t* dst, const uint8_t* src, size_t width, const uint32_t* colour) {
  // Each lane's four pixels as twelve bytes, the last four bytes unused.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                        10, 12, 13, 14, -1, -1, -1, -1);
  // A row of colours 0 to 15 only, as 16-colour images have, is looked up
  // in registers: two eight-entry permutes, the one for colours 8 to 15
  // taken where bit 3 is set.
  __m256i top = _mm256_setzero_si256();
  size_t m = 0;
  for (; m + 32 <= width; m += 32)
    top = _mm256_max_epu8(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + m)));
  bool small = _mm256_testz_si256(top, _mm256_set1_epi8(static_cast<char>(0xF0))) != 0;
  for (; m < width && small; ++m) small = src[m] < 16;
  const __m256i lowColours = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour));
  const __m256i highColours = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour + 8));
  // The three 32-byte stores of 32 pixels of one colour: lanes that begin
  // with red, green and blue in turn.
  const __m256i phase01 =
      _mm256_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1);
  const __m256i phase20 =
      _mm256_setr_epi8(2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0);
  const __m256i phase12 =
      _mm256_setr_epi8(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2);
  size_t x = 0;
  for (; x + 8 <= width; x += 8, dst += 24) {
    if (x + 32 <= width) {
      // 32 pixels of one colour, as the inside of flat areas is.
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
      if (static_cast<uint32_t>(_mm256_movemask_epi8(
              _mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(src[x]))))) == 0xFFFFFFFFu) {
        const __m256i c = _mm256_set1_epi32(static_cast<int>(colour[src[x]]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(c, phase01));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_shuffle_epi8(c, phase20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64), _mm256_shuffle_epi8(c, phase12));
        x += 24;
        dst += 72;
        continue;
      }
    }
    uint64_t eight;
    std::memcpy(&eight, src + x, 8);
    const __m256i indices = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
    __m256i colours;
    if (small) {
      // No branch on the pixels: the permutes cost less than a mispredicted
      // test for one colour would.
      colours =
          _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(lowColours, indices)),
                                               _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(highColours, indices)),
                                               _mm256_castsi256_ps(_mm256_slli_epi32(indices, 28))));
    } else if (eight == (eight & 0xFF) * 0x0101010101010101ull) {
      // Eight of one colour, as flat areas are: no look-up but one.
      colours = _mm256_set1_epi32(static_cast<int>(colour[eight & 0xFF]));
    } else {
      colours = _mm256_i32gather_epi32(reinterpret_cast<const int*>(colour), indices, 4);
    }
    const __m256i rgb = _mm256_shuffle_epi8(colours, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(rgb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm256_extracti128_si256(rgb, 1));
  }
  return x;
}

// 96 bytes compared with those 3 bytes before them, the first difference
// ending the stretch.
int32_t EqualStretchAvx2(const uint8_t* rgb, int32_t x, int32_t width, uint8_t* row, uint8_t entry) {
  const __m256i fill = _mm256_set1_epi8(static_cast<char>(entry));
  auto same = [](const uint8_t* p) {
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 3)))));
  };
  while (x + 32 <= width) {
    const uint8_t* p = rgb + 3 * x;
    const uint64_t first = static_cast<uint64_t>(same(p)) | static_cast<uint64_t>(same(p + 32)) << 32;
    const uint32_t last = same(p + 64);
    const int32_t equalBytes = first != ~0ull ? std::countr_zero(~first)
                               : last != ~0u  ? 64 + std::countr_zero(~last)
                                              : 96;
    const int32_t n = equalBytes / 3;
    // Entries past the stretch are written again by what follows.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), fill);
    x += n;
    if (n < 32) break;
  }
  return x;
}
