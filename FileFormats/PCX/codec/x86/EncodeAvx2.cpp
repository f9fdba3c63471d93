// The encoder and the counter for processors with AVX2: the blocks of
// EncodeSsse3.cpp and the portable count, 32 bytes at a time. Compiled for
// AVX2, BMI and POPCNT.
#include <immintrin.h>

#include "../RunLoops.h"
#include "../Words.h"
#include "Bytes.h"
#include "EncodeBlocks.h"
#include "Sse2Steps.h"
#include "X86Kernels.h"

namespace {

using words::kPack;

// The pairs of keep's bits 8k to 8k + 7 from pairs, packed by a shuffle
// within each lane: 8 bytes of a lane are one byte-group.
inline __m256i PackedPairs(__m256i pairs, uint32_t keep) {
  const __m256i control = _mm256_set_epi64x(
      static_cast<long long>(kPack.high[keep >> 24]), static_cast<long long>(kPack.low[(keep >> 16) & 0xFF]),
      static_cast<long long>(kPack.high[(keep >> 8) & 0xFF]), static_cast<long long>(kPack.low[keep & 0xFF]));
  return _mm256_shuffle_epi8(pairs, control);
}

// Eight bytes at out, which then moves past the kept ones among them.
inline void StoreKept(uint8_t*& out, __m128i bytes, bool upper, uint32_t kept) {
  if (upper) {
    x86::StoreHigh64(out, bytes);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  }
  out += bits::Popcount32(kept & 0xFF);
}

struct Pairs32 : x86::Bytes32 {
  // Lane k of the unpacked vectors holds bytes 16k to 16k + 15: the low ones
  // bytes 0 to 7 of the lane, the high ones 8 to 15.
  static uint8_t* StorePairs(uint8_t* out, Vec lowPairs, Vec highPairs, uint32_t lowKeep, uint32_t highKeep,
                             uint32_t inBlock) {
    using x86::kDoubledBits;
    lowKeep &= kDoubledBits[inBlock & 0xFF] | static_cast<uint32_t>(kDoubledBits[(inBlock >> 16) & 0xFF]) << 16;
    highKeep &= kDoubledBits[(inBlock >> 8) & 0xFF] | static_cast<uint32_t>(kDoubledBits[inBlock >> 24]) << 16;
    // In the order of the bytes: lane 0's low and high pairs, then lane 1's;
    // each store reaches past the kept bytes and the next one covers that.
    const __m256i low = PackedPairs(lowPairs, lowKeep);
    const __m256i highs = PackedPairs(highPairs, highKeep);
    const __m128i low0 = _mm256_castsi256_si128(low), low1 = _mm256_extracti128_si256(low, 1);
    const __m128i high0 = _mm256_castsi256_si128(highs), high1 = _mm256_extracti128_si256(highs, 1);
    StoreKept(out, low0, false, lowKeep);
    StoreKept(out, low0, true, lowKeep >> 8);
    StoreKept(out, high0, false, highKeep);
    StoreKept(out, high0, true, highKeep >> 8);
    StoreKept(out, low1, false, lowKeep >> 16);
    StoreKept(out, low1, true, lowKeep >> 24);
    StoreKept(out, high1, false, highKeep >> 16);
    StoreKept(out, high1, true, highKeep >> 24);
    return out;
  }
};

}  // namespace

KernelResult EncodeRunsAvx2(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                            uint8_t flip) {
  return run_loops::EncodeRuns<x86::Blocks<Pairs32>, x86::Sse2Steps>(line, at, lineLength, out, outCount, flip);
}

uint32_t CountRunsAvx2(const uint8_t* line, int32_t length, uint8_t flip) {
  if (length <= 0) return 0;
  int32_t phase = 0;
  uint32_t count = run_loops::CountBytes(line, 0, 1, length, flip, &phase);
  int32_t x = run_loops::CountBlocks<x86::Bytes32>(line, 1, length, flip, &phase, &count);
  x = run_loops::CountBlocks<x86::Bytes16>(line, x, length, flip, &phase, &count);
  return count + run_loops::CountBytes(line, x, length, length, flip, &phase);
}
