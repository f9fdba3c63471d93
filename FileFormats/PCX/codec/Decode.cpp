/*
 * Turns encoded file bytes into decoded scan lines, and decoded lines into rows of one byte per
 * pixel or per channel. DecodeScanLine takes bytes from the I/O chunk, calling RefillInput
 * whenever the chunk runs dry, and the cursor kept in ioUsed and ioLength carries a partly used
 * chunk over to the next line. The merge, unpack and spread functions read planeLine, so a line
 * has to be decoded there before one of them runs. Damaged data raises one alert and may shorten a
 * line, but it is kept apart from stream failures, which show in result.
 */
#include "Decode.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"
#include "../storage/FileStream.h"
#include "Kernels.h"
#include "PcxLayout.h"

void ReportDamage(PluginGlobals* globals) {
  if (globals->damageReported != 0) return;
  PIZStopAlert(kDamagedFileAlert, nullptr);
  globals->damageReported = 1;
}

void RefillInput(PluginGlobals* globals) {
  if (globals->bytesLeft == 0) {
    // Past the end of the data: run codes 0xFF, which decode as runs of 0xFF.
    ReportDamage(globals);
    // ioLength stays as the last read left it, so the whole chunk counts as unread filler and the
    // next line can decode from it.
    globals->ioUsed = 0;
    if (globals->ioLength != 0) std::memset(globals->ioChunk, 0xFF, globals->ioLength);
    return;
  }
  const uint32_t left = static_cast<uint32_t>(globals->bytesLeft);
  const uint32_t n = left < globals->ioLength ? left : globals->ioLength;
  // A failed read leaves bytesLeft, ioUsed and ioLength as they were.
  if (ReadBlock(globals, globals->ioChunk, static_cast<int32_t>(n)) != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(n);
  globals->ioUsed = 0;
  // The length can only shrink here: with 1000 bytes left and a chunk of 4096, it becomes 1000 and
  // bytesLeft 0.
  globals->ioLength = n;
}

int32_t DecodeScanLine(PluginGlobals* globals, uint8_t* destination) {
  const int32_t lineBytes = globals->lineBytes;
  if (lineBytes <= 0) return 0;
  // XOR with 0xFF inverts a byte and XOR with 0x00 keeps it, so one code path serves both cases.
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;

  // The chunk cursor lives in locals: stores through destination may alias
  // the state block, which would otherwise be reloaded for every byte.
  const uint8_t* in = globals->ioChunk;
  uint32_t used = globals->ioUsed;
  uint32_t length = globals->ioLength;
  // Once the alert is out, every refill ends the line it happens in.
  auto refill = [&]() {
    // A failed read does not touch ioUsed; without this store the reload below would bring back an
    // outdated cursor.
    globals->ioUsed = used;
    RefillInput(globals);
    in = globals->ioChunk;
    used = globals->ioUsed;
    length = globals->ioLength;
    return globals->result == 0 && globals->damageReported == 0;
  };

  int32_t i = 0;
  if (globals->plainLines != 0) {
    while (i < lineBytes) {
      if (used == length && !refill()) break;
      const uint32_t room = static_cast<uint32_t>(lineBytes - i);
      // Copies what both the chunk and the line can take: for a 300-byte line with 100 bytes in
      // the chunk, 100 now and 200 after the refill.
      const uint32_t n = length - used < room ? length - used : room;
      const uint8_t* from = in + used;
      uint8_t* to = destination + i;
      for (uint32_t k = 0; k < n; ++k) to[k] = from[k] ^ flip;
      used += n;
      i += static_cast<int32_t>(n);
    }
    globals->ioUsed = used;
    return i;
  }

  const CodecKernels& kernels = Kernels();
  while (i < lineBytes) {
    if (used == length && !refill()) break;
    const KernelResult done = kernels.decodeRuns(in + used, length - used, destination, i, lineBytes, flip);
    used += done.consumed;
    i += done.produced;
    // The kernel has already cut the run at the line's end, so only the alert is left to do.
    if (done.overran) ReportDamage(globals);
    // With the line full the loop ends; with the chunk used up its top refills. Otherwise the
    // kernel stopped before a split run.
    if (i == lineBytes || used == length) continue;
    // A run code is the chunk's last byte; its value comes with the next.
    const uint8_t code = in[used++];
    // The code was copied out first because the refill overwrites the chunk it came from.
    if (!refill()) break;
    int32_t count = code & kRunCountMask;
    // Code 0xC5 followed by 0x10 stores five bytes of 0x10, or of 0xEF when complemented.
    const uint8_t value = in[used++] ^ flip;
    if (count > lineBytes - i) {
      count = lineBytes - i;  // the rest of the run is dropped
      ReportDamage(globals);
    }
    std::memset(destination + i, value, static_cast<size_t>(count));
    i += count;
  }
  globals->ioUsed = used;
  return i;
}

namespace {

// The planes of the line in planeLine, lineBytes / planes bytes apart.
template <int Planes>
void MergePlanes(PluginGlobals* globals, uint8_t* row, MergePlanesKernel merge) {
  const int32_t planeBytes = globals->lineBytes / Planes;
  const uint8_t* line = globals->planeLine;
  // The kernels take four pointers whatever the plane count; slots past Planes repeat plane 0 so
  // that each holds a real address.
  const uint8_t* const planes[4] = {line, line + planeBytes, line + (Planes > 2 ? 2 * planeBytes : 0),
                                    line + (Planes > 3 ? 3 * planeBytes : 0)};
  merge(planes, row, globals->params->columnCount);
}

}  // namespace

void MergeTwoPlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<2>(globals, row, Kernels().mergeTwoPlanes); }
// A pixel whose bits in planes 0, 1 and 2 are 1, 0 and 1 becomes 1 + 4 = 5.
void MergeThreePlanes(PluginGlobals* globals, uint8_t* row) {
  MergePlanes<3>(globals, row, Kernels().mergeThreePlanes);
}
void MergeFourPlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<4>(globals, row, Kernels().mergeFourPlanes); }

void UnpackTwoBitPixels(PluginGlobals* globals, uint8_t* row) {
  const uint8_t* line = globals->planeLine;
  const int32_t width = globals->params->columnCount;
  int32_t x = 0;
#if defined(__SSE2__)
  // 64 pixels from 16 bytes: the two bits of each pair swapped in place,
  // then the four pairs of a byte spread to four bytes.
  const __m128i three = _mm_set1_epi8(3);
  // Only whole groups of 64 are taken, which keeps the stores within width; the loop after this
  // one continues from the same x.
  for (; x + 64 <= width; x += 64) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x / 4));
    // The shifts work on 16-bit units and carry a bit into the neighbouring byte; the masks remove
    // it. Byte 0x6C (01 10 11 00) becomes 0x9C (10 01 11 00), pixels 2, 1, 3, 0.
    const __m128i swapped = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x55)),
                                         _mm_and_si128(_mm_slli_epi16(v, 1), _mm_set1_epi8(static_cast<char>(0xAA))));
    const __m128i p0 = _mm_and_si128(_mm_srli_epi16(swapped, 6), three);
    const __m128i p1 = _mm_and_si128(_mm_srli_epi16(swapped, 4), three);
    const __m128i p2 = _mm_and_si128(_mm_srli_epi16(swapped, 2), three);
    const __m128i p3 = _mm_and_si128(swapped, three);
    // Interleaving bytes and then 16-bit pairs puts the four pixels of each source byte side by
    // side, in order.
    const __m128i first = _mm_unpacklo_epi8(p0, p1), second = _mm_unpacklo_epi8(p2, p3);
    const __m128i third = _mm_unpackhi_epi8(p0, p1), fourth = _mm_unpackhi_epi8(p2, p3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_unpacklo_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 16), _mm_unpackhi_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 32), _mm_unpacklo_epi16(third, fourth));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 48), _mm_unpackhi_epi16(third, fourth));
  }
#endif
  for (; x < width; ++x) {
    // Pixel 0 sits in the top two bits: x = 5 reads byte 1 with a shift of 4.
    const int shift = 6 - 2 * (x & 3);
    const unsigned pair = (line[x >> 2] >> shift) & 3u;  // upper bit in bit 1
    row[x] = static_cast<uint8_t>((pair >> 1) | ((pair & 1u) << 1));
  }
}

void UnpackFourBitPixels(PluginGlobals* globals, uint8_t* row) {
  const uint8_t* line = globals->planeLine;
  const uint8_t base = globals->nibbleBase;
  const int32_t width = globals->params->columnCount;
  int32_t x = 0;
#if defined(__SSE2__)
  // 32 pixels from 16 bytes, the upper nibble of each byte first.
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i baseBytes = _mm_set1_epi8(static_cast<char>(base));
  for (; x + 32 <= width; x += 32) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x / 2));
    const __m128i upper = _mm_and_si128(_mm_srli_epi16(v, 4), low), lower = _mm_and_si128(v, low);
    // OR equals adding only while the low four bits of nibbleBase are clear: base 0xF0 and nibble
    // 3 give 0xF3.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_or_si128(_mm_unpacklo_epi8(upper, lower), baseBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 16), _mm_or_si128(_mm_unpackhi_epi8(upper, lower), baseBytes));
  }
#endif
  for (; x < width; ++x) {
    const uint8_t byte = line[x >> 1];
    row[x] = static_cast<uint8_t>(base | ((x & 1) != 0 ? byte & 0x0F : byte >> 4));
  }
}

void SpreadRgbPlanes(PluginGlobals* globals, uint8_t* row, int32_t stored) {
  const int32_t planes = globals->planes;
  // planes must not be 0 here.
  const int32_t planeBytes = globals->lineBytes / planes;
  const int32_t channelStride = globals->params->channelStride;
  // A plane padded past its channel keeps only the channel's bytes.
  const int32_t keep = planeBytes < channelStride ? planeBytes : channelStride;
  for (int32_t p = 0; p < planes; ++p) {
    // Valid bytes from the start of this plane on: with 250 stored and planes of 100, the three
    // get 100, 100 and 50. Once none are left, later planes have none either.
    int32_t n = stored - p * planeBytes;
    if (n <= 0) break;
    if (n > keep) n = keep;
    std::memcpy(row + p * channelStride, globals->planeLine + p * planeBytes, static_cast<size_t>(n));
  }
}
