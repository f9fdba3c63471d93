// The portable loops with SSE2's 16-byte steps, which every x86-64
// processor has: the level below the shuffles. Compiled for the baseline.
#include <emmintrin.h>

#include "../RunLoops.h"
#include "Bytes.h"
#include "Sse2Steps.h"
#include "X86Kernels.h"

KernelResult DecodeRunsSse2(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                            uint8_t flip) {
  // NoWindows fills the place of a vector window step, so Sse2Steps is the one SSE2 part passed to
  // the shared loop.
  return run_loops::DecodeRuns<run_loops::NoWindows, x86::Sse2Steps>(in, inCount, line, at, lineBytes, flip);
}

KernelResult EncodeRunsSse2(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                            uint8_t flip) {
  // NoBlocks likewise: the 64-byte blocks of EncodeBlocks.h need a StorePairs, and those are built
  // on byte shuffles that SSE2 lacks.
  return run_loops::EncodeRuns<run_loops::NoBlocks, x86::Sse2Steps>(line, at, lineLength, out, outCount, flip);
}

// Counts in three stretches: byte 0, whole 16-byte blocks, then what is left. phase is handed from
// each to the next, so the order of the calls matters.
uint32_t CountRunsSse2(const uint8_t* line, int32_t length, uint8_t flip) {
  // The first CountBytes call takes byte 0 unconditionally, so an empty line has to leave here.
  if (length <= 0) return 0;
  int32_t phase = 0;
  uint32_t count = run_loops::CountBytes(line, 0, 1, length, flip, &phase);
  // Blocks start at byte 1, the first with a byte before it. They add to count through the
  // pointer, while CountBytes returns its share.
  const int32_t x = run_loops::CountBlocks<x86::Bytes16>(line, 1, length, flip, &phase, &count);
  return count + run_loops::CountBytes(line, x, length, length, flip, &phase);
}

void SplitFourPlanesSse2(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry, uint8_t entry) {
  // The final 0 is the plane byte to start from; SplitFourPlanesAvx2 passes the bytes its wider
  // step has already done.
  run_loops::SplitFourPlanesFrom<x86::Sse2Steps>(row, width, planes, toEntry, entry, 0);
}

// Pixels lie uppermost pair first, and a pair's upper bit becomes bit 0 of the pixel: 0x1B (00 01
// 10 11) gives 0, 2, 1, 3.
void UnpackTwoBitsSse2(const uint8_t* line, uint8_t* row, int32_t width, uint8_t /*base*/) {
  int32_t x = 0;
  // 64 pixels from 16 bytes: the two bits of each pair swapped in place,
  // then the four pairs of a byte spread to four bytes.
  const __m128i three = _mm_set1_epi8(3);
  for (; x + 64 <= width; x += 64) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x / 4));
    // SSE2 has no byte shifts; the masks also clear the bits that 16-bit shifts carry in from the
    // neighbouring byte.
    const __m128i swapped = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x55)),
                                         _mm_and_si128(_mm_slli_epi16(v, 1), _mm_set1_epi8(static_cast<char>(0xAA))));
    const __m128i p0 = _mm_and_si128(_mm_srli_epi16(swapped, 6), three);
    const __m128i p1 = _mm_and_si128(_mm_srli_epi16(swapped, 4), three);
    const __m128i p2 = _mm_and_si128(_mm_srli_epi16(swapped, 2), three);
    const __m128i p3 = _mm_and_si128(swapped, three);
    // Interleaving bytes and then 16-bit units restores pixel order p0, p1, p2, p3 for each source
    // byte; source bytes 0 to 3 fill the first 16 pixels.
    const __m128i first = _mm_unpacklo_epi8(p0, p1), second = _mm_unpacklo_epi8(p2, p3);
    const __m128i third = _mm_unpackhi_epi8(p0, p1), fourth = _mm_unpackhi_epi8(p2, p3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_unpacklo_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 16), _mm_unpackhi_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 32), _mm_unpacklo_epi16(third, fourth));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 48), _mm_unpackhi_epi16(third, fourth));
  }
  // x is a multiple of 64 here, so the tail starts on a whole source byte.
  for (; x < width; ++x) {
    const int shift = 6 - 2 * (x & 3);
    const unsigned pair = (line[x >> 2] >> shift) & 3u;  // upper bit in bit 1
    row[x] = static_cast<uint8_t>((pair >> 1) | ((pair & 1u) << 1));
  }
}

// base is ORed in, not added, so it acts as an offset only when its low four bits are zero: 0x5A
// with base 0x10 gives 0x15, 0x1A.
void UnpackFourBitsSse2(const uint8_t* line, uint8_t* row, int32_t width, uint8_t base) {
  int32_t x = 0;
  // 32 pixels from 16 bytes, the upper nibble of each byte first.
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i baseBytes = _mm_set1_epi8(static_cast<char>(base));
  for (; x + 32 <= width; x += 32) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x / 2));
    // The mask after the shift removes the nibble that came from the neighbouring byte.
    const __m128i upper = _mm_and_si128(_mm_srli_epi16(v, 4), low), lower = _mm_and_si128(v, low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_or_si128(_mm_unpacklo_epi8(upper, lower), baseBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 16),
                     _mm_or_si128(_mm_unpackhi_epi8(upper, lower), baseBytes));
  }
  for (; x < width; ++x) {
    const uint8_t byte = line[x >> 1];
    row[x] = static_cast<uint8_t>(base | ((x & 1) != 0 ? byte & 0x0F : byte >> 4));
  }
}
