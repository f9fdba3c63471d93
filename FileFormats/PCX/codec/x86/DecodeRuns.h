// The step both window decoders take for eight bytes of a window that hold
// long runs: the kept bytes before each run packed by a shuffle, the run's
// copies stored a word at a time, then the kept bytes after the last run.
// Files compiled for SSSE3 or more include this.
#pragma once

#include <cstdint>

#include <tmmintrin.h>

#include "../Bits.h"
#include "../PcxLayout.h"
#include "../Words.h"

namespace x86 {
namespace {

// group: the eight encoded bytes, groupBytes the same as written (each value
// in place of its code where the code is of count 2, complemented), keep:
// bit k where byte k is kept, runs: bit k where byte k codes a long run.
// Returns the new end of the output.
inline uint8_t* StoreGroupRuns(uint8_t* out, const uint8_t* group, __m128i groupBytes, uint32_t keep, uint32_t runs,
                               uint8_t flip) {
  for (; runs != 0; runs &= runs - 1) {
    const int k = bits::Ctz32(runs);
    const uint32_t before = keep & ((1u << k) - 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(groupBytes, _mm_cvtsi64_si128(static_cast<long long>(words::kPack.low[before]))));
    out += bits::Popcount32(before);
    keep &= ~((2u << k) - 1);
    const uint64_t run = static_cast<uint8_t>(group[k + 1] ^ flip) * words::kEveryByte;
    const int32_t count = (group[k] & kRunCountMask) - 1;
    for (int32_t m = 0; m < count; m += 8) words::Store64(out + m, run);
    out += count;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(groupBytes, _mm_cvtsi64_si128(static_cast<long long>(words::kPack.low[keep]))));
  return out + bits::Popcount32(keep);
}

}  // namespace
}  // namespace x86
