#include "Decode.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PCX_SHUFFLE_DECODER 1
#endif

#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"
#include "../storage/FileStream.h"
#include "PcxLayout.h"
#include "Words.h"

void ReportDamage(PluginGlobals* globals) {
  if (globals->damageReported != 0) return;
  PIZStopAlert(kDamagedFileAlert, nullptr);
  globals->damageReported = 1;
}

void RefillInput(PluginGlobals* globals) {
  if (globals->bytesLeft == 0) {
    // Past the end of the data: run codes 0xFF, which decode as runs of 0xFF.
    ReportDamage(globals);
    globals->ioUsed = 0;
    if (globals->ioLength != 0) std::memset(globals->ioChunk, 0xFF, globals->ioLength);
    return;
  }
  const uint32_t left = static_cast<uint32_t>(globals->bytesLeft);
  const uint32_t n = left < globals->ioLength ? left : globals->ioLength;
  if (ReadBlock(globals, globals->ioChunk, static_cast<int32_t>(n)) != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(n);
  globals->ioUsed = 0;
  globals->ioLength = n;
}

namespace {

using words::kEveryByte;
using words::kPack;
using words::Load64;
using words::Store64;
using words::StoreHigh64;

// The word-at-a-time decoder keeps the last eight bytes of the line in a
// register, lowest address lowest, which is the byte order of little-endian
// loads; other machines take the byte loop.
constexpr bool kWordDecoder = std::endian::native == std::endian::little;

// Bit k set where p[k] is 0xC0 or more, for k from 0 to 63.
inline uint64_t HighBytes64(const uint8_t* p) {
  uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xC0));
  for (int part = 0; part < 4; ++part) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, high), x)));
    mask |= static_cast<uint64_t>(bits) << (16 * part);
  }
#else
  constexpr uint64_t kTopBits = 0x8080808080808080ull;
  for (int part = 0; part < 8; ++part) {
    const uint64_t x = Load64(p + 8 * part);
    const uint64_t top = x & (x << 1) & kTopBits;
    mask |= ((top >> 7) * 0x0102040810204080ull >> 56) << (8 * part);
  }
#endif
  return mask;
}

#if defined(PCX_SHUFFLE_DECODER)
// Byte k of entry b is 0xFF where bit k of b is set.
constexpr auto kByteMasks = [] {
  std::array<uint64_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if ((b & (1 << k)) != 0) table[static_cast<size_t>(b)] |= 0xFFull << (8 * k);
    }
  }
  return table;
}();

// Entry bits & 0xFF of low and entry (bits >> 8) & 0xFF of high as one vector.
inline __m128i PairOfWords(const std::array<uint64_t, 256>& low, const std::array<uint64_t, 256>& high,
                           uint32_t bits) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&low[bits & 0xFF])),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&high[(bits >> 8) & 0xFF])));
}

#include "DecodeWindows.inc"
#include "DecodeWideWindows.inc"
#endif

}  // namespace

namespace {

int32_t ProcessorVectorLevel() {
#if defined(PCX_SHUFFLE_DECODER)
  static const int32_t level = !(__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt")) ? 0
                               : __builtin_cpu_supports("avx2")                                       ? 2
                                                                                                      : 1;
  return level;
#else
  return 0;
#endif
}

int32_t gVectorLimit = 2;

}  // namespace

int32_t CodecVectorLevel() {
  const int32_t level = ProcessorVectorLevel();
  return level < gVectorLimit ? level : gVectorLimit;
}

void LimitCodecVectorLevel(int32_t level) { gVectorLimit = level; }

int32_t DecodeScanLine(PluginGlobals* globals, uint8_t* destination) {
  const int32_t lineBytes = globals->lineBytes;
  if (lineBytes <= 0) return 0;
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;

  // The chunk cursor lives in locals: stores through destination may alias
  // the state block, which would otherwise be reloaded for every byte.
  const uint8_t* in = globals->ioChunk;
  uint32_t used = globals->ioUsed;
  uint32_t length = globals->ioLength;
  // Once the alert is out, every refill ends the line it happens in.
  auto refill = [&]() {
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

  const uint64_t flipWord = flip * kEveryByte;
#if defined(PCX_SHUFFLE_DECODER)
  const int32_t vectorLevel = CodecVectorLevel();
#endif
  while (i < lineBytes) {
#if defined(PCX_SHUFFLE_DECODER)
    if (vectorLevel != 0 && length - used >= 80 && lineBytes - i >= 96) {
      const uint32_t before = used;
      i = vectorLevel == 2 ? DecodeWideWindows(in, &used, length, destination, i, lineBytes, flip)
                           : DecodeShuffledWindows(in, &used, length, destination, i, lineBytes, flip);
      if (used != before) continue;
      if (vectorLevel == 2) {
        i = DecodeRunRichWindows(in, &used, length, destination, i, lineBytes, flip);
        if (used != before) continue;
      }
    }
#endif
    if (kWordDecoder && i >= 8 && lineBytes - i >= 128 && length - used >= 80) {
      // A window of 64 encoded bytes, its run codes found at once. Every
      // store ends at the line's new end and begins at most eight bytes
      // before it, rewriting bytes just decoded from the register `last`:
      // nothing past the decoded part is touched.
      const uint8_t* window = in + used;
      const uint64_t flags = HighBytes64(window);
      uint64_t last = Load64(destination + i - 8);
      int32_t pos = 0;
      while (pos < 64) {
        const uint64_t ahead = flags >> pos;
        const int32_t code = ahead == 0 ? 64 : pos + std::countr_zero(ahead);
        const int32_t n = code - pos;  // literal bytes before the code
        if (n > lineBytes - i - 63) break;  // room for them and a run is checked once here
        if (n >= 8) {
          for (int32_t k = 0; k + 8 < n; k += 8) Store64(destination + i + k, Load64(window + pos + k) ^ flipWord);
          last = Load64(window + code - 8) ^ flipWord;
          Store64(destination + i + n - 8, last);
        } else if (n != 0) {
          last = (last >> (8 * n)) | ((Load64(window + pos) ^ flipWord) << (64 - 8 * n));
          Store64(destination + i + n - 8, last);
        }
        i += n;
        pos = code;
        if (code == 64) break;
        const int32_t count = window[code] & kRunCountMask;
        const uint64_t run = static_cast<uint8_t>(window[code + 1] ^ flip) * kEveryByte;
        if (count >= 8) {
          for (int32_t k = 0; k + 8 < count; k += 8) Store64(destination + i + k, run);
          last = run;
          Store64(destination + i + count - 8, last);
        } else if (count != 0) {
          last = (last >> (8 * count)) | (run << (64 - 8 * count));
          Store64(destination + i + count - 8, last);
        }
        i += count;
        pos = code + 2;
      }
      used += static_cast<uint32_t>(pos);
      continue;  // a window always gets past its first code: room was 128
    }
    if (used == length && !refill()) break;
    const uint8_t code = in[used++];
    if (code < kRunCodeFlags) {
      destination[i++] = code ^ flip;
      continue;
    }
    int32_t count = code & kRunCountMask;
    if (used == length && !refill()) break;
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

// Byte b of a plane as the bits of its eight pixels, pixel k (bit 7 - k of b)
// in bit 0 of byte k of the word.
constexpr auto kSpreadBits = [] {
  std::array<uint64_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if ((b & (0x80 >> k)) != 0) table[static_cast<size_t>(b)] |= 1ull << (8 * k);
    }
  }
  return table;
}();

#if defined(PCX_SHUFFLE_DECODER)
// 32 pixels a step: each plane's four bytes spread to a byte a pixel, its
// bit tested there. Returns the pixels done.
template <int Planes>
__attribute__((target("avx2"))) int32_t MergeWidePlanes(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3,
                                          3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x0102040810204080ull));
  int32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i pixels = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int p = 0; p < Planes; ++p) {
      uint32_t bytes;
      std::memcpy(&bytes, planes[p] + x / 8, 4);
      const __m256i set = _mm256_cmpeq_epi8(
          _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bytes)), spread), bit), bit);
      pixels = _mm256_or_si256(pixels, _mm256_and_si256(set, _mm256_set1_epi8(static_cast<char>(1 << p))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), pixels);
  }
  return x;
}
#endif

// Pixel x of a plane is bit 7 - (x mod 8) of byte x / 8; plane p weighs 2^p.
template <int Planes>
void MergePlanes(PluginGlobals* globals, uint8_t* row) {
  const int32_t planeBytes = globals->lineBytes / Planes;
  const uint8_t* line = globals->planeLine;
  const int32_t width = globals->params->columnCount;
  int32_t x = 0;
#if defined(PCX_SHUFFLE_DECODER)
  if (CodecVectorLevel() == 2) {
    const uint8_t* const planes[4] = {line, line + planeBytes, line + (Planes > 2 ? 2 * planeBytes : 0),
                                      line + (Planes > 3 ? 3 * planeBytes : 0)};
    x = MergeWidePlanes<Planes>(planes, row, width);
  }
#endif
  if constexpr (kWordDecoder) {
    // Eight pixels a plane byte, a table look-up a plane; the planes spelt
    // out so that the shifts are constants and the loop carries nothing.
    const uint8_t* p0 = line;
    const uint8_t* p1 = line + planeBytes;
    const uint8_t* p2 = line + (Planes > 2 ? 2 * planeBytes : 0);
    const uint8_t* p3 = line + (Planes > 3 ? 3 * planeBytes : 0);
    const int32_t whole = width >> 3;
    for (int32_t b = x >> 3; b < whole; ++b) {
      uint64_t pixels = kSpreadBits[p0[b]] | (kSpreadBits[p1[b]] << 1);
      if constexpr (Planes > 2) pixels |= kSpreadBits[p2[b]] << 2;
      if constexpr (Planes > 3) pixels |= kSpreadBits[p3[b]] << 3;
      Store64(row + 8 * b, pixels);
    }
    x = whole * 8;
  }
  for (; x < width; ++x) {
    const uint8_t* bytes = line + (x >> 3);
    const int shift = 7 - (x & 7);
    uint8_t value = 0;
    for (int p = 0; p < Planes; ++p) value |= static_cast<uint8_t>(((bytes[p * planeBytes] >> shift) & 1) << p);
    row[x] = value;
  }
}

}  // namespace

void MergeTwoPlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<2>(globals, row); }
void MergeThreePlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<3>(globals, row); }
void MergeFourPlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<4>(globals, row); }

void UnpackTwoBitPixels(PluginGlobals* globals, uint8_t* row) {
  const uint8_t* line = globals->planeLine;
  const int32_t width = globals->params->columnCount;
  int32_t x = 0;
#if defined(__SSE2__)
  // 64 pixels from 16 bytes: the two bits of each pair swapped in place,
  // then the four pairs of a byte spread to four bytes.
  const __m128i three = _mm_set1_epi8(3);
  for (; x + 64 <= width; x += 64) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x / 4));
    const __m128i swapped = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x55)),
                                         _mm_and_si128(_mm_slli_epi16(v, 1), _mm_set1_epi8(static_cast<char>(0xAA))));
    const __m128i p0 = _mm_and_si128(_mm_srli_epi16(swapped, 6), three);
    const __m128i p1 = _mm_and_si128(_mm_srli_epi16(swapped, 4), three);
    const __m128i p2 = _mm_and_si128(_mm_srli_epi16(swapped, 2), three);
    const __m128i p3 = _mm_and_si128(swapped, three);
    const __m128i first = _mm_unpacklo_epi8(p0, p1), second = _mm_unpacklo_epi8(p2, p3);
    const __m128i third = _mm_unpackhi_epi8(p0, p1), fourth = _mm_unpackhi_epi8(p2, p3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_unpacklo_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 16), _mm_unpackhi_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 32), _mm_unpacklo_epi16(third, fourth));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 48), _mm_unpackhi_epi16(third, fourth));
  }
#endif
  for (; x < width; ++x) {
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
  const int32_t planeBytes = globals->lineBytes / planes;
  const int32_t channelStride = globals->params->channelStride;
  // A plane padded past its channel keeps only the channel's bytes.
  const int32_t keep = planeBytes < channelStride ? planeBytes : channelStride;
  for (int32_t p = 0; p < planes; ++p) {
    int32_t n = stored - p * planeBytes;
    if (n <= 0) break;
    if (n > keep) n = keep;
    std::memcpy(row + p * channelStride, globals->planeLine + p * planeBytes, static_cast<size_t>(n));
  }
}
