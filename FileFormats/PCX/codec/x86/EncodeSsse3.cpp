// The encoder for processors with SSSE3: blocks of 64 bytes, 16 at a time,
// their kept bytes packed by byte shuffles. Compiled for SSSE3 and POPCNT.
#include <tmmintrin.h>

#include "../RunLoops.h"
#include "../Words.h"
#include "Bytes.h"
#include "EncodeBlocks.h"
#include "Sse2Steps.h"
#include "X86Kernels.h"

namespace {

using words::kPack;

// Sixteen pairs of a code and a value for eight bytes, kept where keep says,
// stored at out; returns their end. The stores reach 8 bytes past it.
inline uint8_t* PackPairs(uint8_t* out, __m128i pairs, uint32_t keep) {
  const uint32_t low = keep & 0xFF, high = keep >> 8;
  const __m128i control = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(kPack.low[low])),
                                             _mm_cvtsi64_si128(static_cast<long long>(kPack.high[high])));
  const __m128i packed = _mm_shuffle_epi8(pairs, control);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  out += bits::Popcount32(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
  return out + bits::Popcount32(high);
}

struct Pairs16 : x86::Bytes16 {
  static uint8_t* StorePairs(uint8_t* out, Vec lowPairs, Vec highPairs, uint32_t lowKeep, uint32_t highKeep,
                             uint32_t inBlock) {
    out = PackPairs(out, lowPairs, lowKeep & x86::kDoubledBits[inBlock & 0xFF]);
    return PackPairs(out, highPairs, highKeep & x86::kDoubledBits[inBlock >> 8]);
  }
};

}  // namespace

KernelResult EncodeRunsSsse3(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                             uint8_t flip) {
  return run_loops::EncodeRuns<x86::Blocks<Pairs16>, x86::Sse2Steps>(line, at, lineLength, out, outCount, flip);
}
