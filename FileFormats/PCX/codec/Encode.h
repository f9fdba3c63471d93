// Scan-line encoding, size counting and plane splitting for saving.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "Words.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct PluginGlobals;

namespace walk_detail {

using words::kEveryByte;
using words::Load64;
constexpr uint64_t kTopBits = 0x8080808080808080ull;
// Word-at-a-time scanning numbers bytes from the least significant end,
// which is address order on little-endian machines only.
constexpr bool kWords = std::endian::native == std::endian::little;

// Bit j set where line[j + 1] differs from line[j], for j from 0 to 63.
inline uint64_t ChangeMask(const uint8_t* line) {
#if defined(__SSE2__)
  uint64_t same = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 1 + 16 * part));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * part));
    same |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << (16 * part);
  }
  return ~same;
#else
  uint64_t changed = 0;
  for (int part = 0; part < 8; ++part) {
    const uint64_t d = Load64(line + 1 + 8 * part) ^ Load64(line + 8 * part);
    // Top bit of each nonzero byte, gathered into the low byte.
    const uint64_t nonzero = (((d & ~kTopBits) + ~kTopBits) | d) & kTopBits;
    changed |= ((nonzero >> 7) * 0x0102040810204080ull >> 56) << (8 * part);
  }
  return changed;
#endif
}

}  // namespace walk_detail

// The walk over a scan line that the encoder follows: the line's stretches
// of equal bytes from the left, each as long as it goes. The counter counts
// the same runs and single bytes a byte or sixteen at a time; the tests hold
// the two to the same bytes for every kind of line. How a stretch is written:
// cut from the left into runs of 63 while 63 or more are left; a rest of 2
// to 62 is one more run, a rest of 1 a single byte (with 0xC1 before it when
// its written value is 0xC0 or more).
struct StretchWalk {
  const uint8_t* line;
  int32_t length;
  int32_t begin = 0;  // first byte of the stretch under way
  int32_t next = 1;   // next byte to compare with the one before it
  uint64_t changes = 0;
  int32_t base = 0;  // the byte that bit 0 of changes stands for

  StretchWalk(const uint8_t* l, int32_t n) : line(l), length(n) {}

  // The next stretch as *first and *n; false when the line is done.
  bool Next(int32_t* first, int32_t* n) {
    using namespace walk_detail;
    for (;;) {
      if (changes != 0) {
        const int32_t k = base + std::countr_zero(changes);
        changes &= changes - 1;
        *first = begin;
        *n = k - begin;
        begin = k;
        return true;
      }
      if constexpr (kWords) {
        if (next + 64 <= length) {
          changes = ChangeMask(line + next - 1);
          base = next;
          next += 64;
          continue;
        }
      }
      for (; next < length; ++next) {
        if (line[next] != line[next - 1]) {
          *first = begin;
          *n = next - begin;
          begin = next++;
          return true;
        }
      }
      if (begin >= length) return false;
      *first = begin;
      *n = length - begin;
      begin = length;
      return true;
    }
  }
};

// Encoded size of length bytes.
uint32_t CountLine(const uint8_t* line, int32_t length, bool complement);

// Bytes walked per scan line: planes × (lineBytes / planes).
int32_t ScanLineLength(const PluginGlobals* globals);

// Appends the encoded scan line at ioUsed, flushing whenever the I/O chunk
// fills; a failing flush is left in result and ends the line.
void EncodeScanLine(PluginGlobals* globals, const uint8_t* line);
uint32_t CountScanLine(const PluginGlobals* globals, const uint8_t* line);
// The row's index bytes as four bit planes in planeLine.
void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row);
// Writes the filled part of the I/O chunk to the file stream.
void FlushOutput(PluginGlobals* globals);

// How SplitFourPlanes stores an index past 15 (PluginGlobals.highIndexRule).
enum HighIndexRule : uint8_t {
  kHighIndexLowBits = 0,   // its low four bits
  kHighIndexToEntry = 1,   // highIndexEntry, an entry among 0 to 15 of the same colour
  kHighIndexUndecided = 2, // low bits; the estimate also counts the rows as LayoutIndexed8
};
