// The window decoders for processors with AVX2. Compiled for AVX2, BMI and
// POPCNT.
#include <immintrin.h>

#include "../RunLoops.h"
#include "../Words.h"
#include "DecodeRuns.h"
#include "Sse2Steps.h"
#include "X86Kernels.h"

namespace {

using words::kEveryByte;
using words::kPack;
using words::Store64;
using x86::StoreHigh64;

// The windows of DecodeSsse3.cpp, taken 32 bytes at a time, each window
// classified while the one before is being written.
template <bool Flip>
int32_t DecodeWideWindowsOf(const uint8_t* in, uint32_t* usedAt, uint32_t length, uint8_t* destination, int32_t i,
                            int32_t lineBytes, uint8_t flip) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  constexpr uint64_t kLastBit = 1ull << 63;
  if (length - *usedAt < 80 || lineBytes - i < 96) return i;
  const uint8_t* window = in + *usedAt;
  const uint8_t* const lastWindow = in + length - 80;
  uint8_t* at = destination + i;
  uint8_t* const lineEnd = destination + lineBytes;
  const __m256i flipVector = _mm256_set1_epi8(static_cast<char>(flip));
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i one = _mm256_set1_epi8(static_cast<char>(0xC1));
  const __m256i two = _mm256_set1_epi8(static_cast<char>(0xC2));
  // Byte k of a broadcast mask word to bytes 8k to 8k + 7, then one bit each.
  const __m256i spread =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  // size is out of reach where there are too many long runs; carry has
  // bit 0 set where byte 63 is a code, bit 1 where that code drops its value.
  struct Plan {
    uint64_t keep, longRuns, doubles;
    int64_t size;
    uint32_t carry;
  };
  // What a window decodes to, found one window ahead of its packing so that
  // the packing's branches are settled early.
  auto classify = [&](const uint8_t* w, uint32_t carry) __attribute__((always_inline)) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
    auto bits = [](__m256i lowHalf, __m256i highHalf) __attribute__((always_inline)) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lowHalf))) |
             static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highHalf))) << 32;
    };
    uint64_t flagged =
        bits(_mm256_cmpeq_epi8(_mm256_max_epu8(x0, high), x0), _mm256_cmpeq_epi8(_mm256_max_epu8(x1, high), x1));
    const uint64_t zeros = bits(_mm256_cmpeq_epi8(x0, high), _mm256_cmpeq_epi8(x1, high));
    const uint64_t ones = bits(_mm256_cmpeq_epi8(x0, one), _mm256_cmpeq_epi8(x1, one));
    const uint64_t twos = bits(_mm256_cmpeq_epi8(x0, two), _mm256_cmpeq_epi8(x1, two));
    flagged &= ~static_cast<uint64_t>(carry & 1);
    const uint64_t starts = flagged & ~(flagged << 1);
    const uint64_t oddStretches = flagged & (flagged + (starts & kEven));
    const uint64_t codes = (flagged & ~oddStretches & kEven) | (oddStretches & ~kEven);
    const uint64_t zeroCodes = codes & zeros;
    const uint64_t longRuns = codes & ~(ones | twos | zeros);
    // The first two long runs are counted without a branch (an absent one is
    // looked for at bit 63 and counts nothing), any more in a loop.
    const int64_t runCount = bits::Popcount64(longRuns);
    const uint64_t secondRun = longRuns & (longRuns - 1);
    const int64_t firstCount = (w[bits::Ctz64(longRuns | kLastBit)] & kRunCountMask) - 1;
    const int64_t secondCount = (w[bits::Ctz64(secondRun | kLastBit)] & kRunCountMask) - 1;
    int64_t extra =
        (firstCount & -static_cast<int64_t>(longRuns != 0)) + (secondCount & -static_cast<int64_t>(secondRun != 0));
    if (runCount <= 8) {
      for (uint64_t more = secondRun & (secondRun - 1); more != 0; more &= more - 1) {
        extra += (w[bits::Ctz64(more)] & kRunCountMask) - 1;
      }
    }
    const uint64_t keep = ~((codes & ones) | zeroCodes | (zeroCodes << 1) | (carry >> 1) | longRuns);
    const int64_t size = runCount > 8 ? int64_t{1} << 40 : bits::Popcount64(keep) + extra;
    return Plan{keep, longRuns, codes & twos, size,
                static_cast<uint32_t>(codes >> 63) | static_cast<uint32_t>((codes & zeros) >> 63) << 1};
  };
  uint32_t carry = 0;
  Plan plan = classify(window, 0);
  for (;;) {
    if (plan.size > (lineEnd - 16) - at) break;
    uint8_t* const end = at + plan.size;
    const uint64_t keep = plan.keep, longRuns = plan.longRuns, doubles = plan.doubles;
    carry = plan.carry;
    const bool more = window + 64 <= lastWindow && end <= lineEnd - 96;
    if (more) plan = classify(window + 64, carry);
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32));
    const __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end));
    uint8_t* out = at;
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      const uint8_t* const block = window + 32 * half;
      const uint32_t keepBits = static_cast<uint32_t>(keep >> (32 * half));
      const uint32_t runBits = static_cast<uint32_t>(longRuns >> (32 * half));
      // A count-2 code takes its value's place, so both stay.
      const __m256i dup = _mm256_cmpeq_epi8(
          _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(doubles >> (32 * half))), spread),
                           bit),
          bit);
      __m256i bytes =
          _mm256_blendv_epi8(half == 0 ? x0 : x1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 1)), dup);
      if constexpr (Flip) bytes = _mm256_xor_si256(bytes, flipVector);
      // The kept bytes of 32, packed to out; returns their end.
      auto packed = [&](uint32_t keepMask, uint8_t * to) __attribute__((always_inline)) {
        const uint32_t k0 = keepMask & 0xFF, k1 = (keepMask >> 8) & 0xFF, k2 = (keepMask >> 16) & 0xFF,
                       k3 = keepMask >> 24;
        const __m256i control =
            _mm256_set_epi64x(static_cast<long long>(kPack.high[k3]), static_cast<long long>(kPack.low[k2]),
                              static_cast<long long>(kPack.high[k1]), static_cast<long long>(kPack.low[k0]));
        const __m256i p = _mm256_shuffle_epi8(bytes, control);
        const __m128i lane0 = _mm256_castsi256_si128(p), lane1 = _mm256_extracti128_si256(p, 1);
        uint8_t* const to1 = to + bits::Popcount64(k0);
        uint8_t* const to2 = to1 + bits::Popcount64(k1);
        uint8_t* const to3 = to2 + bits::Popcount64(k2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), lane0);
        StoreHigh64(to1, lane0);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to2), lane1);
        StoreHigh64(to3, lane1);
        return to3 + bits::Popcount64(k3);
      };
      if (__builtin_expect(runBits == 0, 1)) {
        out = packed(keepBits, out);
        continue;
      }
      // One run of up to 17, the usual case: all bytes packed as if the run
      // were not there, its copies from where it starts, then the bytes
      // after it packed once more after the copies.
      {
        const int pos = bits::Ctz64(runBits);
        const int32_t c = (block[pos] & kRunCountMask) - 1;
        if ((runBits & (runBits - 1)) == 0 && c <= 16) {
          uint8_t* const copies = out + bits::Popcount64(keepBits & ((1u << pos) - 1));
          packed(keepBits, out);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(copies), _mm_set1_epi8(static_cast<char>(block[pos + 1] ^ flip)));
          out = packed(keepBits & ~((2u << pos) - 1), copies + c);
          continue;
        }
      }
      // Otherwise eight bytes at a time, the same way for one run of up to 17
      // among them, and a run at a time for more or longer ones.
      const __m128i lane0 = _mm256_castsi256_si128(bytes), lane1 = _mm256_extracti128_si256(bytes, 1);
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) {
        const uint8_t* const group = block + 8 * g;
        const __m128i lane = g < 2 ? lane0 : lane1;
        const __m128i groupBytes = (g & 1) == 0 ? lane : _mm_unpackhi_epi64(lane, lane);
        const uint32_t keepByte = (keepBits >> (8 * g)) & 0xFF;
        const uint32_t runByte = (runBits >> (8 * g)) & 0xFF;
        const uint32_t j = static_cast<uint32_t>(bits::Ctz64(runByte | 0x100u));
        const int32_t c = static_cast<int32_t>(((group[j] & kRunCountMask) - 1u) & (0u - (runByte != 0)));
        if (__builtin_expect(((runByte & (runByte - 1)) | static_cast<uint32_t>(c > 16)) != 0, 0)) {
          out = x86::StoreGroupRuns(out, group, groupBytes, keepByte, runByte, flip);
          continue;
        }
        const uint32_t before = keepByte & ((1u << j) - 1);
        const uint32_t after = keepByte & ~((2u << j) - 1);
        uint8_t* const copies = out + bits::Popcount64(before);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                         _mm_shuffle_epi8(groupBytes, _mm_cvtsi64_si128(static_cast<long long>(kPack.low[keepByte]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(copies), _mm_set1_epi8(static_cast<char>(group[j + 1] ^ flip)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(copies + c),
                         _mm_shuffle_epi8(groupBytes, _mm_cvtsi64_si128(static_cast<long long>(kPack.low[after]))));
        out += bits::Popcount64(keepByte) + c;
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(end), behind);
    at = end;
    window += 64;
    if (!more) break;
  }
  // A value carried into a window that was not decoded is settled here; the
  // window before left room for it.
  if ((carry & 1) != 0) {
    if ((carry & 2) == 0) *at++ = *window ^ flip;
    ++window;
  }
  *usedAt = static_cast<uint32_t>(window - in);
  return static_cast<int32_t>(at - destination);
}

int32_t DecodeWideWindows(const uint8_t* in, uint32_t* usedAt, uint32_t length, uint8_t* destination, int32_t i,
                          int32_t lineBytes, uint8_t flip) {
  return flip == 0 ? DecodeWideWindowsOf<false>(in, usedAt, length, destination, i, lineBytes, flip)
                   : DecodeWideWindowsOf<true>(in, usedAt, length, destination, i, lineBytes, flip);
}

// Windows of more than eight long runs, which the window decoder above
// leaves alone, a token at a time: each literal or code is a fill of 64
// bytes, which the next overwrites from where its count ends. The same
// windows otherwise: 64 bytes apart, a code in byte 63 leaves its value to
// the next window, which keeps it; a window is decoded only when its output
// and 64 bytes more fit the line, and those 64 bytes are put back. Returns
// the new line position.
int32_t DecodeRunRichWindows(const uint8_t* in, uint32_t* usedAt, uint32_t length, uint8_t* destination, int32_t i,
                             int32_t lineBytes, uint8_t flip) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i two = _mm256_set1_epi8(static_cast<char>(0xC2));
  const __m256i countMask = _mm256_set1_epi8(kRunCountMask);
  const __m256i oneEach = _mm256_set1_epi8(1);
  const __m256i spread =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  auto expand = [&](uint32_t mask) __attribute__((always_inline)) {
    return _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)), spread), bit), bit);
  };
  auto bits = [](__m256i lowHalf, __m256i highHalf) __attribute__((always_inline)) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lowHalf))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highHalf))) << 32;
  };
  const uint8_t* window = in + *usedAt;
  uint8_t* at = destination + i;
  uint8_t* const lineEnd = destination + lineBytes;
  uint32_t carry = 0;  // as the window decoder keeps it
  while (window + 80 <= in + length && lineEnd - at >= 128) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32));
    const __m256i flagged0 = _mm256_cmpeq_epi8(_mm256_max_epu8(x0, high), x0);
    const __m256i flagged1 = _mm256_cmpeq_epi8(_mm256_max_epu8(x1, high), x1);
    const uint64_t flagged = bits(flagged0, flagged1) & ~static_cast<uint64_t>(carry & 1);
    // Codes of 0, 1 and 2: those of C2 or below.
    const uint64_t small =
        bits(_mm256_cmpeq_epi8(_mm256_min_epu8(x0, two), x0), _mm256_cmpeq_epi8(_mm256_min_epu8(x1, two), x1));
    const uint64_t starts = flagged & ~(flagged << 1);
    const uint64_t oddStretches = flagged & (flagged + (starts & kEven));
    const uint64_t codes = (flagged & ~oddStretches & kEven) | (oddStretches & ~kEven);
    if (bits::Popcount64(codes & ~small) <= 8) break;
    const uint64_t tokens = ~((codes << 1) | (carry & 1));
    // What the tokens write: a literal 1, a code its count; the carried value
    // 1 more, a code in byte 63 with a count 1 less.
    const __m256i counts0 = _mm256_and_si256(_mm256_blendv_epi8(oneEach, _mm256_and_si256(x0, countMask), flagged0),
                                             expand(static_cast<uint32_t>(tokens)));
    const __m256i counts1 = _mm256_and_si256(_mm256_blendv_epi8(oneEach, _mm256_and_si256(x1, countMask), flagged1),
                                             expand(static_cast<uint32_t>(tokens >> 32)));
    const __m256i sums = _mm256_sad_epu8(_mm256_add_epi8(counts0, counts1), _mm256_setzero_si256());
    const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const uint32_t lastCode = static_cast<uint32_t>(codes >> 63);
    const int64_t size = _mm_cvtsi128_si64(_mm_add_epi64(pair, _mm_unpackhi_epi64(pair, pair))) + (carry == 1) -
                         (lastCode & static_cast<uint32_t>((window[63] & kRunCountMask) != 0));
    if (size > (lineEnd - 64) - at) break;
    uint8_t* const end = at + size;
    const __m256i behind0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end));
    const __m256i behind1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end + 32));
    uint8_t* out = at;
    if (carry == 1) *out++ = window[0] ^ flip;
    for (uint64_t t = tokens; t != 0; t &= t - 1) {
      const int j = bits::Ctz64(t);
      const uint32_t x = window[j];
      const uint32_t isCode = static_cast<uint32_t>(x >= kRunCodeFlags);
      const int32_t count = isCode != 0 ? static_cast<int32_t>(x & kRunCountMask) : 1;
      const __m256i fill = _mm256_set1_epi8(static_cast<char>(window[j + isCode] ^ flip));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), fill);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), fill);
      out += count;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(end), behind0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(end + 32), behind1);
    at = end;
    window += 64;
    carry = lastCode | static_cast<uint32_t>(lastCode != 0 && (window[-1] & kRunCountMask) == 0) << 1;
  }
  if ((carry & 1) != 0) {
    if ((carry & 2) == 0) *at++ = *window ^ flip;
    ++window;
  }
  *usedAt = static_cast<uint32_t>(window - in);
  return static_cast<int32_t>(at - destination);
}

// Windows of few long runs first, else of many.
struct WideWindows {
  static constexpr bool kAny = true;
  static int32_t Decode(const uint8_t* in, uint32_t* used, uint32_t length, uint8_t* destination, int32_t i,
                        int32_t lineBytes, uint8_t flip) {
    const uint32_t before = *used;
    i = DecodeWideWindows(in, used, length, destination, i, lineBytes, flip);
    if (*used != before) return i;
    return DecodeRunRichWindows(in, used, length, destination, i, lineBytes, flip);
  }
};

}  // namespace

KernelResult DecodeRunsAvx2(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                            uint8_t flip) {
  return run_loops::DecodeRuns<WideWindows, x86::Sse2Steps>(in, inCount, line, at, lineBytes, flip);
}
