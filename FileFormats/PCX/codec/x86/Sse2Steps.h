// The run loops' steps (run_loops::WordSteps) with SSE2, which every x86-64
// processor has: for the files under x86/, which are all compiled for it.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace x86 {
namespace {

struct Sse2Steps {
  // Bit k set where p[k] is 0xC0 or more, for k from 0 to 63.
  static uint64_t HighBytes64(const uint8_t* p) {
    uint64_t mask = 0;
    const __m128i high = _mm_set1_epi8(static_cast<char>(0xC0));
    for (int part = 0; part < 4; ++part) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      const uint32_t found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, high), x)));
      mask |= static_cast<uint64_t>(found) << (16 * part);
    }
    return mask;
  }

  // Bit j set where line[j + 1] differs from line[j], for j from 0 to 63.
  static uint64_t ChangeMask(const uint8_t* line) {
    uint64_t same = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 1 + 16 * part));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * part));
      same |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << (16 * part);
    }
    return ~same;
  }

  // Bytes j onwards of the four planes, sixteen pixels a group, up to the
  // first group with an index past 15 when toEntry. Returns the byte after
  // the last group done.
  static int32_t SplitFourPlanes16(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry,
                                   int32_t j) {
    uint8_t* const plane0 = planes[0];
    uint8_t* const plane1 = planes[1];
    uint8_t* const plane2 = planes[2];
    uint8_t* const plane3 = planes[3];
    // With the pixels in reverse order, bit k of every pixel moved to its
    // byte's top bit and gathered puts pixel 0 in bit 15.
    const __m128i highNibbles = _mm_set1_epi8(static_cast<char>(0xF0));
    for (; 8 * j + 16 <= width; j += 2) {
      const __m128i indices = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * j));
      if (toEntry &&
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(indices, highNibbles), _mm_setzero_si128())) != 0xFFFF) {
        break;
      }
      __m128i r = _mm_shuffle_epi32(indices, 0x1B);
      r = _mm_shufflehi_epi16(_mm_shufflelo_epi16(r, 0xB1), 0xB1);
      r = _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
      const uint32_t bits0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 7)));
      const uint32_t bits1 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 6)));
      const uint32_t bits2 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 5)));
      const uint32_t bits3 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 4)));
      plane0[j] = static_cast<uint8_t>(bits0 >> 8);
      plane0[j + 1] = static_cast<uint8_t>(bits0);
      plane1[j] = static_cast<uint8_t>(bits1 >> 8);
      plane1[j + 1] = static_cast<uint8_t>(bits1);
      plane2[j] = static_cast<uint8_t>(bits2 >> 8);
      plane2[j + 1] = static_cast<uint8_t>(bits2);
      plane3[j] = static_cast<uint8_t>(bits3 >> 8);
      plane3[j + 1] = static_cast<uint8_t>(bits3);
    }
    return j;
  }
};

// The upper eight bytes of v at p, which need not be aligned.
inline void StoreHigh64(uint8_t* p, __m128i v) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), _mm_castsi128_ps(v)); }

}  // namespace
}  // namespace x86
