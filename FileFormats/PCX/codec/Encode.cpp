#include "Encode.h"

#include <bit>
#include <cstring>

#include "../host/PluginGlobals.h"
#include "../storage/FileStream.h"
#include "PcxLayout.h"

namespace {

using walk_detail::kEveryByte;
using walk_detail::Load64;

// The encoder's output counted byte by byte: a byte costs something only
// where a run or single byte of the walk begins, which is where its stretch
// begins or 63, 126, ... bytes into it; there it costs 2 when the next byte
// is equal and its own size as a single byte otherwise. Counts bytes from
// to end of a line of length bytes; phase: bytes since the last such place,
// for the byte before from.
uint32_t CountBytes(const uint8_t* line, int32_t from, int32_t end, int32_t length, uint8_t flip, int32_t* phase) {
  uint32_t count = 0;
  int32_t m = *phase;
  for (int32_t x = from; x < end; ++x) {
    m = x == 0 || line[x] != line[x - 1] || m == 62 ? 0 : m + 1;
    if (m != 0) continue;
    const uint8_t c = line[x] ^ flip;
    count += x + 1 < length && line[x + 1] == line[x] ? 2u : c >= kRunCodeFlags ? 2u : 1u;
  }
  *phase = m;
  return count;
}

}  // namespace

uint32_t CountLine(const uint8_t* line, int32_t length, bool complement) {
  const uint8_t flip = complement ? 0xFF : 0x00;
  if (length <= 0) return 0;
  int32_t phase = 0;
  uint32_t count = CountBytes(line, 0, 1, length, flip, &phase);
  int32_t x = 1;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the bytes behind and ahead are in the line.
  // Within a block only where a stretch begins can a run or single begin,
  // except for one byte that is 63 into a long stretch coming in.
  const __m128i flipBytes = _mm_set1_epi8(static_cast<char>(flip));
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i twos = _mm_set1_epi8(2);
  __m128i sums = _mm_setzero_si128();
  for (; x + 17 <= length; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x - 1));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x + 1));
    const __m128i same = _mm_cmpeq_epi8(a, before);
    const __m128i pair = _mm_cmpeq_epi8(a, after);
    const __m128i c = _mm_xor_si128(a, flipBytes);
    const __m128i escaped = _mm_cmpeq_epi8(_mm_max_epu8(c, high), c);
    const __m128i single = _mm_sub_epi8(ones, escaped);  // 2 where escaped
    const __m128i cost = _mm_or_si128(_mm_and_si128(pair, twos), _mm_andnot_si128(pair, single));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_andnot_si128(same, cost), _mm_setzero_si128()));
    const uint32_t starts = ~static_cast<uint32_t>(_mm_movemask_epi8(same)) & 0xFFFFu;
    const int32_t first = starts != 0 ? std::countr_zero(starts) : 16;
    const int32_t wrap = 62 - phase;  // the byte of the block where the stretch coming in reaches 63
    if (wrap < first) {
      const uint8_t v = line[x + wrap];
      count += line[x + wrap + 1] == v ? 2u : static_cast<uint8_t>(v ^ flip) >= kRunCodeFlags ? 2u : 1u;
      phase = starts != 0 ? 15 - (31 - std::countl_zero(starts)) : 15 - wrap;
    } else {
      phase = starts != 0 ? 15 - (31 - std::countl_zero(starts)) : phase + 16;
    }
  }
  count += static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
#endif
  return count + CountBytes(line, x, length, length, flip, &phase);
}

int32_t ScanLineLength(const PluginGlobals* globals) {
  if (globals->planes <= 0) return 0;
  return globals->planes * (globals->lineBytes / globals->planes);
}

uint32_t CountScanLine(const PluginGlobals* globals, const uint8_t* line) {
  return CountLine(line, ScanLineLength(globals), ComplementsPixels(globals->params->colorMode));
}

namespace {

struct EncodeOutput {
  PluginGlobals* globals;
  uint8_t* chunk;
  uint32_t length;
  uint32_t used;
};

// One byte into the chunk, flushing it when full; false once a flush failed.
bool Emit(EncodeOutput* out, uint8_t byte) {
  out->chunk[out->used++] = byte;
  if (out->used != out->length) return true;
  out->globals->ioUsed = out->used;
  FlushOutput(out->globals);
  out->used = out->globals->ioUsed;
  return out->globals->result == 0;
}

// A stretch the quick way cannot take: 63 bytes or more, or the chunk nearly full.
bool EmitStretch(EncodeOutput* out, int32_t n, uint8_t c) {
  for (; n >= 63; n -= 63) {
    if (!Emit(out, kRunCodeFlags + 63) || !Emit(out, c)) return false;
  }
  if (n == 0) return true;
  if (n >= 2) {
    if (!Emit(out, static_cast<uint8_t>(kRunCodeFlags + n))) return false;
  } else if (c >= kRunCodeFlags && !Emit(out, 0xC1)) {
    return false;
  }
  return Emit(out, c);
}

}  // namespace

void EncodeScanLine(PluginGlobals* globals, const uint8_t* line) {
  // Kept in locals so that the byte stores into the chunk cannot be taken
  // to alias them; written back before every flush and at the end.
  uint8_t* const chunk = globals->ioChunk;
  const uint32_t length = globals->ioLength;
  uint32_t used = globals->ioUsed;
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;
  StretchWalk walk(line, ScanLineLength(globals));
  int32_t first = 0, n = 0;
  while (walk.Next(&first, &n)) {
    const uint8_t c = line[first] ^ flip;
    if (n < 63 && length - used > 2) {
      // Room for two bytes with no flush due. The code (0xC1 for a single
      // byte) is stored always and kept only where the stretch needs one.
      chunk[used] = static_cast<uint8_t>(kRunCodeFlags + n);
      used += static_cast<uint32_t>(n > 1) | static_cast<uint32_t>(c >= kRunCodeFlags);
      chunk[used++] = c;
      continue;
    }
    EncodeOutput out{globals, chunk, length, used};
    const bool ok = EmitStretch(&out, n, c);
    used = out.used;
    if (!ok) break;
  }
  globals->ioUsed = used;
}

void FlushOutput(PluginGlobals* globals) {
  WriteBlock(globals, globals->ioChunk, static_cast<int32_t>(globals->ioUsed));
  if (globals->result != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(globals->ioUsed);
  globals->ioUsed = 0;
}

void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row) {
  const int32_t width = globals->params->columnCount;
  const int32_t planeBytes = globals->lineBytes / 4;
  uint8_t* const plane0 = globals->planeLine;
  uint8_t* const plane1 = plane0 + planeBytes;
  uint8_t* const plane2 = plane1 + planeBytes;
  uint8_t* const plane3 = plane2 + planeBytes;
  const bool toEntry = globals->highIndexRule == kHighIndexToEntry;
  const uint8_t entry = globals->highIndexEntry;

  // Bytes 0 to width / 8 of every plane are rewritten for each row, whole
  // bytes at a time; bits behind the last pixel come out 0 and the bytes
  // behind those are never touched, so they keep the 0 they were cleared to.
  const int32_t lastByte = width < 1 ? 0 : width / 8;
  for (int32_t j = 0; j <= lastByte; ++j) {
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    const int32_t first = j * 8;
    const int32_t end = first + 8 < width ? first + 8 : width;
    if (walk_detail::kWords && end - first == 8) {
      // Bit k of eight index bytes gathered by one multiplication, pixel 0
      // into the top bit; a group with an index past 15 to be mapped takes
      // the loop below.
      const uint64_t indices = Load64(row + first);
      if (!toEntry || (indices & 0xF0F0F0F0F0F0F0F0ull) == 0) {
        constexpr uint64_t kGather = 0x8040201008040201ull;
        b0 = static_cast<uint8_t>(((indices & kEveryByte) * kGather) >> 56);
        b1 = static_cast<uint8_t>((((indices >> 1) & kEveryByte) * kGather) >> 56);
        b2 = static_cast<uint8_t>((((indices >> 2) & kEveryByte) * kGather) >> 56);
        b3 = static_cast<uint8_t>((((indices >> 3) & kEveryByte) * kGather) >> 56);
        plane0[j] = b0;
        plane1[j] = b1;
        plane2[j] = b2;
        plane3[j] = b3;
        continue;
      }
    }
    for (int32_t x = first; x < end; ++x) {
      uint8_t index = row[x];
      if (index > 15 && toEntry) index = entry;
      const uint8_t mask = globals->bitMasks[7 - (x & 7)];
      if (index & 1) b0 |= mask;
      if (index & 2) b1 |= mask;
      if (index & 4) b2 |= mask;
      if (index & 8) b3 |= mask;
    }
    plane0[j] = b0;
    plane1[j] = b1;
    plane2[j] = b2;
    plane3[j] = b3;
  }
}
