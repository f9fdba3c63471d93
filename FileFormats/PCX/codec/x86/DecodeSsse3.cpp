// The window decoder for processors with SSSE3. Compiled for SSSE3 and POPCNT.
//
// Windows of 64 encoded bytes, each byte of a window given what it stores:
// a literal itself; a run code of count 1 nothing and its value byte itself;
// count 2 its value and the value itself; count 0 nothing for either; a
// longer run count - 1 copies and the value itself. Sixteen bytes are one
// shuffle, split where a long run is. A window is decoded only when its
// output and 16 bytes more fit the line; the 16 bytes behind its output are
// put back, so nothing past the decoded part changes.
#include <tmmintrin.h>

#include "../RunLoops.h"
#include "../Words.h"
#include "DecodeRuns.h"
#include "Sse2Steps.h"
#include "X86Kernels.h"

namespace {

using words::kEveryByte;
using words::kPack;
using words::Store64;

// Byte k of entry b is 0xFF where bit k of b is set.
constexpr auto kByteMasks = [] {
  words::Table256<uint64_t> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if ((b & (1 << k)) != 0) table[static_cast<size_t>(b)] |= 0xFFull << (8 * k);
    }
  }
  return table;
}();

// Entry bits & 0xFF of low and entry (bits >> 8) & 0xFF of high as one vector.
inline __m128i PairOfWords(const uint64_t (&low)[256], const uint64_t (&high)[256], uint32_t bits) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&low[bits & 0xFF])),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&high[(bits >> 8) & 0xFF])));
}

// Returns the new line position.
int32_t DecodeShuffledWindows(const uint8_t* in, uint32_t* usedAt, uint32_t length, uint8_t* destination, int32_t i,
                              int32_t lineBytes, uint8_t flip) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  constexpr uint64_t kLastBit = 1ull << 63;
  uint32_t used = *usedAt;
  const __m128i flipVector = _mm_set1_epi8(static_cast<char>(flip));
  // Windows start every 64 bytes, so where the next one starts never waits
  // for this one. A code in byte 63 is decoded with its window; its value,
  // byte 0 of the next window, is kept there unless the count is 0.
  uint64_t carriedValue = 0, carriedKeep = 0;
  while (length - used >= 80 && lineBytes - i >= 96) {
    const uint8_t* window = in + used;
    uint64_t flagged = 0, zeros = 0, ones = 0, twos = 0;
#define PCX_BITS(mask) static_cast<uint64_t>(static_cast<uint32_t>(mask))
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16 * part));
      const __m128i high = _mm_set1_epi8(static_cast<char>(0xC0));
      const int shift = 16 * part;
      flagged |= PCX_BITS(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, high), x))) << shift;
      zeros |= PCX_BITS(_mm_movemask_epi8(_mm_cmpeq_epi8(x, high))) << shift;
      ones |= PCX_BITS(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC1))))) << shift;
      twos |= PCX_BITS(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC2))))) << shift;
    }
#undef PCX_BITS
    // Byte 0 begins a code or a literal, unless it is a carried value. In a
    // stretch of flagged bytes the first is a code, the next its value, and
    // so on; adding the stretch's first bit clears the stretches that begin
    // on even bytes.
    flagged &= ~carriedValue;
    const uint64_t starts = flagged & ~(flagged << 1);
    const uint64_t oddStretches = flagged & (flagged + (starts & kEven));
    const uint64_t codes = (flagged & ~oddStretches & kEven) | (oddStretches & ~kEven);
    const uint64_t doubles = codes & twos;
    const uint64_t zeroCodes = codes & zeros;
    const uint64_t longRuns = codes & ~(ones | twos | zeros);
    // Many long runs are quicker with the word stores of the caller's loop.
    // Two are counted without a branch (an absent one is looked for at bit
    // 63 and counts nothing), any more in a loop.
    if (bits::Popcount64(longRuns) > 8) break;
    const uint64_t secondRun = longRuns & (longRuns - 1);
    const int32_t firstCount = (window[bits::Ctz64(longRuns | kLastBit)] & kRunCountMask) - 1;
    const int32_t secondCount = (window[bits::Ctz64(secondRun | kLastBit)] & kRunCountMask) - 1;
    int32_t extra =
        (firstCount & -static_cast<int32_t>(longRuns != 0)) + (secondCount & -static_cast<int32_t>(secondRun != 0));
    for (uint64_t more = secondRun & (secondRun - 1); more != 0; more &= more - 1) {
      extra += (window[bits::Ctz64(more)] & kRunCountMask) - 1;
    }
    const uint64_t dropped = (codes & ones) | zeroCodes | (zeroCodes << 1) | (carriedValue & ~carriedKeep);
    const uint64_t keep = ~(dropped | longRuns);
    const int32_t total = static_cast<int32_t>(bits::Popcount64(keep)) + extra;
    if (total > lineBytes - i - 16) break;

    uint8_t* const end = destination + i + total;
    const __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end));
    uint8_t* out = destination + i;
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) {
      const uint8_t* const block = window + 16 * part;
      const uint32_t keepBits = static_cast<uint32_t>(keep >> (16 * part)) & 0xFFFF;
      const uint32_t runBits = static_cast<uint32_t>(longRuns >> (16 * part)) & 0xFFFF;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 1));
      // A count-2 code takes its value's place, so both stay.
      const __m128i dup =
          PairOfWords(kByteMasks.entries, kByteMasks.entries, static_cast<uint32_t>(doubles >> (16 * part)));
      const __m128i bytes = _mm_xor_si128(_mm_xor_si128(x, _mm_and_si128(_mm_xor_si128(x, next), dup)), flipVector);
      if (runBits == 0) {
        const __m128i packed = _mm_shuffle_epi8(bytes, PairOfWords(kPack.low, kPack.high, keepBits));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        out += bits::Popcount64(keepBits & 0xFF);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
        out += bits::Popcount64(keepBits >> 8);
        continue;
      }
      // A long run splits eight bytes: those before it, the run, the rest.
      for (int half = 0; half < 2; ++half) {
        const uint8_t* const group = block + 8 * half;
        const __m128i groupBytes = half == 0 ? bytes : _mm_unpackhi_epi64(bytes, bytes);
        out = x86::StoreGroupRuns(out, group, groupBytes, (keepBits >> (8 * half)) & 0xFF,
                                  (runBits >> (8 * half)) & 0xFF, flip);
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(end), behind);
    i += total;
    used += 64;
    carriedValue = codes >> 63;
    carriedKeep = (codes & ~zeros) >> 63;
  }
  // A value carried into a window that was not decoded is settled here; the
  // window before left room for it.
  if (carriedValue != 0) {
    if (carriedKeep != 0) destination[i++] = in[used] ^ flip;
    ++used;
  }
  *usedAt = used;
  return i;
}

struct ShuffledWindows {
  static constexpr bool kAny = true;
  static int32_t Decode(const uint8_t* in, uint32_t* used, uint32_t length, uint8_t* destination, int32_t i,
                        int32_t lineBytes, uint8_t flip) {
    return DecodeShuffledWindows(in, used, length, destination, i, lineBytes, flip);
  }
};

}  // namespace

KernelResult DecodeRunsSsse3(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                             uint8_t flip) {
  return run_loops::DecodeRuns<ShuffledWindows, x86::Sse2Steps>(in, inCount, line, at, lineBytes, flip);
}
