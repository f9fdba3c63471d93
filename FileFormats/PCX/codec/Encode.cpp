#include "Encode.h"

#include <array>
#include <bit>
#include <cstring>

#include "../host/PluginGlobals.h"
#include "../storage/FileStream.h"
#include "Decode.h"
#include "PcxLayout.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PCX_SHUFFLE_ENCODER 1
#endif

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

#if defined(PCX_SHUFFLE_ENCODER)
// The sixteen-byte loop of CountLine, 32 bytes a step: from x while 33 bytes
// are left; returns where it stopped.
__attribute__((target("avx2"))) int32_t CountWide(const uint8_t* line, int32_t x, int32_t length, uint8_t flip,
                                                   int32_t* phaseAt, uint32_t* countAt) {
  int32_t phase = *phaseAt;
  uint32_t count = *countAt;
  const __m256i flipBytes = _mm256_set1_epi8(static_cast<char>(flip));
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i twos = _mm256_set1_epi8(2);
  __m256i sums = _mm256_setzero_si256();
  for (; x + 33 <= length; x += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x - 1));
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x + 1));
    const __m256i same = _mm256_cmpeq_epi8(a, before);
    const __m256i pair = _mm256_cmpeq_epi8(a, after);
    const __m256i c = _mm256_xor_si256(a, flipBytes);
    const __m256i escaped = _mm256_cmpeq_epi8(_mm256_max_epu8(c, high), c);
    const __m256i single = _mm256_sub_epi8(ones, escaped);  // 2 where escaped
    const __m256i cost = _mm256_or_si256(_mm256_and_si256(pair, twos), _mm256_andnot_si256(pair, single));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_andnot_si256(same, cost), _mm256_setzero_si256()));
    const uint32_t starts = ~static_cast<uint32_t>(_mm256_movemask_epi8(same));
    const int32_t first = starts != 0 ? std::countr_zero(starts) : 32;
    const int32_t wrap = 62 - phase;  // the byte of the block where the stretch coming in reaches 63
    if (wrap < first) {
      const uint8_t v = line[x + wrap];
      count += line[x + wrap + 1] == v ? 2u : static_cast<uint8_t>(v ^ flip) >= kRunCodeFlags ? 2u : 1u;
      phase = starts != 0 ? 31 - (31 - std::countl_zero(starts)) : 31 - wrap;
    } else {
      phase = starts != 0 ? 31 - (31 - std::countl_zero(starts)) : phase + 32;
    }
  }
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  count += static_cast<uint32_t>(_mm_cvtsi128_si32(half)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
  *phaseAt = phase;
  *countAt = count;
  return x;
}
#endif

}  // namespace

uint32_t CountLine(const uint8_t* line, int32_t length, bool complement) {
  const uint8_t flip = complement ? 0xFF : 0x00;
  if (length <= 0) return 0;
  int32_t phase = 0;
  uint32_t count = CountBytes(line, 0, 1, length, flip, &phase);
  int32_t x = 1;
#if defined(PCX_SHUFFLE_ENCODER)
  if (CodecVectorLevel() == 2) x = CountWide(line, x, length, flip, &phase, &count);
#endif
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

#if defined(PCX_SHUFFLE_ENCODER)
using words::kPack;

// Bit k of b as bits 2k and 2k + 1.
constexpr auto kDoubledBits = [] {
  std::array<uint16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if ((b & (1 << k)) != 0) table[static_cast<size_t>(b)] = static_cast<uint16_t>(table[static_cast<size_t>(b)] | (3u << (2 * k)));
    }
  }
  return table;
}();

// Sixteen pairs of a code and a value for eight bytes, kept where keep says,
// stored at out; returns their end. The stores reach 8 bytes past it.
__attribute__((target("ssse3,popcnt"))) inline uint8_t* PackPairs(uint8_t* out, __m128i pairs, uint32_t keep) {
  const uint32_t low = keep & 0xFF, high = keep >> 8;
  const __m128i control = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(kPack.low[low])),
                                             _mm_cvtsi64_si128(static_cast<long long>(kPack.high[high])));
  const __m128i packed = _mm_shuffle_epi8(pairs, control);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  out += std::popcount(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
  return out + std::popcount(high);
}

// Where a block of up to 64 bytes ends, from ahead and repeats (bit j: byte
// j + 1, byte j - 1 equals byte j): before a stretch that goes on past its
// 64 bytes. Sets its length, a mask of its bytes and where its stretches
// begin; false where the walk is to take it: one stretch of 65 or more, or
// a block that may hold one of 63 or more.
inline bool BlockBounds(uint64_t ahead, uint64_t repeats, int32_t* blockLength, uint64_t* limit, uint64_t* startsIn) {
  const uint64_t starts = ~repeats;  // bit 0 is set: the block begins a stretch
  const int32_t length = (ahead >> 63) != 0 ? 63 - std::countl_zero(starts) : 64;
  if (length == 0) return false;
  *blockLength = length;
  *limit = ~0ull >> (64 - length);
  *startsIn = starts & *limit;
  // Only a block of one or two stretches can hold one of 63 or more.
  return !(length >= 63 && std::popcount(*startsIn) <= 2);
}

// Stretches of three or more were written from start as pairs of their first
// two bytes, the rest dropped as repeats; their code becomes their length.
// escapes: bit j where byte j needs a code as a single.
inline void SetRunCodes(uint8_t* start, uint64_t startsIn, uint64_t ahead, uint64_t escapes, int32_t blockLength) {
  const uint64_t runs = startsIn & ahead & (ahead >> 1);
  if (runs == 0) return;
  const uint64_t codesKept = startsIn & (ahead | escapes);
  for (uint64_t rest = runs; rest != 0; rest &= rest - 1) {
    const int j = std::countr_zero(rest);
    const uint64_t before = (1ull << j) - 1;
    const uint64_t after = startsIn >> (j + 1);
    const int32_t n = after != 0 ? std::countr_zero(after) + 1 : blockLength - j;
    start[std::popcount(codesKept & before) + std::popcount(startsIn & before)] = static_cast<uint8_t>(kRunCodeFlags + n);
  }
}

// Blocks of up to 64 bytes, each stretch of them written as the walk writes
// it: a single byte as itself (after 0xC1 where it is 0xC0 or more), a pair
// as 0xC2 and the byte, 3 to 62 bytes as a run. pos begins a stretch and has
// a byte before it; the chunk has room for every block. A block ends before
// a stretch that goes on past its 64 bytes, so the next one begins with it;
// a stretch of 63 or more is left to the walk. Returns the new position.
__attribute__((target("ssse3,popcnt"))) int32_t EncodeShuffledBlocks(const uint8_t* line, int32_t pos,
                                                                     int32_t lineLength, uint8_t* chunk,
                                                                     uint32_t* usedAt, uint32_t length, uint8_t flip) {
  uint32_t used = *usedAt;
  const __m128i flipBytes = _mm_set1_epi8(static_cast<char>(flip));
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i single = _mm_set1_epi8(static_cast<char>(0xC1));
  while (lineLength - pos >= 65 && length - used >= 160) {
    const uint8_t* block = line + pos;
    __m128i pairs[4], same[4], bytes[4];
    uint64_t ahead = 0, repeats = 0;  // bit j: byte j + 1, byte j - 1 equals byte j
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
      bytes[part] = x;
      same[part] = _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part - 1)));
      pairs[part] = _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part + 1)));
      ahead |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(pairs[part]))) << (16 * part);
      repeats |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(same[part]))) << (16 * part);
    }
    int32_t blockLength = 0;
    uint64_t limit = 0, startsIn = 0;
    if (!BlockBounds(ahead, repeats, &blockLength, &limit, &startsIn)) break;

    uint8_t* const start = chunk + used;
    uint8_t* out = start;
    uint64_t escapes = 0;
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) {
      if (16 * part >= blockLength) break;
      const __m128i c = _mm_xor_si128(bytes[part], flipBytes);
      const __m128i escaped = _mm_cmpeq_epi8(_mm_max_epu8(c, high), c);
      escapes |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(escaped))) << (16 * part);
      const __m128i codes = _mm_sub_epi8(single, pairs[part]);  // 0xC2 before a pair
      const __m128i keepValue = _mm_andnot_si128(same[part], _mm_set1_epi8(-1));
      const __m128i keepCode = _mm_andnot_si128(same[part], _mm_or_si128(pairs[part], escaped));
      const uint32_t bits = static_cast<uint32_t>(limit >> (16 * part)) & 0xFFFF;
      // The pairs' keep bits, two a byte; those past the block are cleared.
      const uint32_t lowKeep = static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(keepCode, keepValue)));
      const uint32_t highKeep = static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(keepCode, keepValue)));
      const uint32_t lowMask = kDoubledBits[bits & 0xFF], highMask = kDoubledBits[bits >> 8];
      out = PackPairs(out, _mm_unpacklo_epi8(codes, c), lowKeep & lowMask);
      out = PackPairs(out, _mm_unpackhi_epi8(codes, c), highKeep & highMask);
    }
    SetRunCodes(start, startsIn, ahead, escapes, blockLength);
    used = static_cast<uint32_t>(out - chunk);
    pos += blockLength;
  }
  *usedAt = used;
  return pos;
}

// The pairs of keep's bits 8k to 8k + 7 from pairs, packed by a shuffle
// within each lane: 8 bytes of a lane are one byte-group.
__attribute__((target("avx2"))) inline __m256i PackedPairs(__m256i pairs, uint32_t keep) {
  const __m256i control =
      _mm256_set_epi64x(static_cast<long long>(kPack.high[keep >> 24]), static_cast<long long>(kPack.low[(keep >> 16) & 0xFF]),
                        static_cast<long long>(kPack.high[(keep >> 8) & 0xFF]), static_cast<long long>(kPack.low[keep & 0xFF]));
  return _mm256_shuffle_epi8(pairs, control);
}

// Eight bytes at out, which then moves past the kept ones among them.
__attribute__((target("sse2,popcnt"))) inline void StoreKept(uint8_t*& out, __m128i bytes, bool upper, uint32_t kept) {
  if (upper) {
    words::StoreHigh64(out, bytes);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  }
  out += std::popcount(kept & 0xFF);
}

// EncodeShuffledBlocks with 32 bytes at a time, for processors with AVX2.
__attribute__((target("avx2,bmi,popcnt"))) int32_t EncodeWideBlocks(const uint8_t* line, int32_t pos, int32_t lineLength,
                                                                 uint8_t* chunk, uint32_t* usedAt, uint32_t length,
                                                                 uint8_t flip) {
  uint32_t used = *usedAt;
  const __m256i flipBytes = _mm256_set1_epi8(static_cast<char>(flip));
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i single = _mm256_set1_epi8(static_cast<char>(0xC1));
  while (lineLength - pos >= 65 && length - used >= 160) {
    const uint8_t* block = line + pos;
    __m256i pairs[2], same[2], bytes[2];
    uint64_t ahead = 0, repeats = 0;  // bit j: byte j + 1, byte j - 1 equals byte j
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half));
      bytes[half] = x;
      same[half] = _mm256_cmpeq_epi8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half - 1)));
      pairs[half] = _mm256_cmpeq_epi8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half + 1)));
      ahead |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(pairs[half]))) << (32 * half);
      repeats |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(same[half]))) << (32 * half);
    }
    int32_t blockLength = 0;
    uint64_t limit = 0, startsIn = 0;
    if (!BlockBounds(ahead, repeats, &blockLength, &limit, &startsIn)) break;

    uint8_t* const start = chunk + used;
    uint8_t* out = start;
    uint64_t escapes = 0;
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      if (32 * half >= blockLength) break;
      const __m256i c = _mm256_xor_si256(bytes[half], flipBytes);
      const __m256i escaped = _mm256_cmpeq_epi8(_mm256_max_epu8(c, high), c);
      escapes |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(escaped))) << (32 * half);
      const __m256i codes = _mm256_sub_epi8(single, pairs[half]);  // 0xC2 before a pair
      const __m256i keepValue = _mm256_andnot_si256(same[half], _mm256_set1_epi8(-1));
      const __m256i keepCode = _mm256_andnot_si256(same[half], _mm256_or_si256(pairs[half], escaped));
      const uint32_t bits = static_cast<uint32_t>(limit >> (32 * half));
      // Lane k of the unpacked vectors holds bytes 16k to 16k + 15: the low
      // ones bytes 0 to 7 of the lane, the high ones 8 to 15.
      const uint32_t lowKeep = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_unpacklo_epi8(keepCode, keepValue))) &
                               (kDoubledBits[bits & 0xFF] | static_cast<uint32_t>(kDoubledBits[(bits >> 16) & 0xFF]) << 16);
      const uint32_t highKeep = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_unpackhi_epi8(keepCode, keepValue))) &
                                (kDoubledBits[(bits >> 8) & 0xFF] | static_cast<uint32_t>(kDoubledBits[bits >> 24]) << 16);
      // In the order of the bytes: lane 0's low and high pairs, then lane 1's;
      // each store reaches past the kept bytes and the next one covers that.
      const __m256i low = PackedPairs(_mm256_unpacklo_epi8(codes, c), lowKeep);
      const __m256i highs = PackedPairs(_mm256_unpackhi_epi8(codes, c), highKeep);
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
    }
    SetRunCodes(start, startsIn, ahead, escapes, blockLength);
    used = static_cast<uint32_t>(out - chunk);
    pos += blockLength;
  }
  *usedAt = used;
  return pos;
}
#endif

}  // namespace

void EncodeScanLine(PluginGlobals* globals, const uint8_t* line) {
  // Kept in locals so that the byte stores into the chunk cannot be taken
  // to alias them; written back before every flush and at the end.
  uint8_t* const chunk = globals->ioChunk;
  const uint32_t length = globals->ioLength;
  uint32_t used = globals->ioUsed;
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;
  const int32_t lineLength = ScanLineLength(globals);
  StretchWalk walk(line, lineLength);
  int32_t base = 0;  // where the walk's line begins in the scan line
#if defined(PCX_SHUFFLE_ENCODER)
  const int32_t vectorLevel = CodecVectorLevel();
#endif
  int32_t first = 0, n = 0;
  while (walk.Next(&first, &n)) {
    first += base;
    const uint8_t c = line[first] ^ flip;
    if (n < 63 && length - used > 2) {
      // Room for two bytes with no flush due. The code (0xC1 for a single
      // byte) is stored always and kept only where the stretch needs one.
      chunk[used] = static_cast<uint8_t>(kRunCodeFlags + n);
      used += static_cast<uint32_t>(n > 1) | static_cast<uint32_t>(c >= kRunCodeFlags);
      chunk[used++] = c;
    } else {
      EncodeOutput out{globals, chunk, length, used};
      const bool ok = EmitStretch(&out, n, c);
      used = out.used;
      if (!ok) break;
    }
#if defined(PCX_SHUFFLE_ENCODER)
    const int32_t end = first + n;
    // Not where a long stretch follows at once: the walk takes those.
    if (vectorLevel != 0 && lineLength - end >= 65 && length - used >= 160 &&
        (line[end] != line[end + 1] || line[end] != line[end + 2])) {
      const int32_t next = vectorLevel == 2 ? EncodeWideBlocks(line, end, lineLength, chunk, &used, length, flip)
                                            : EncodeShuffledBlocks(line, end, lineLength, chunk, &used, length, flip);
      if (next != end) {
        walk = StretchWalk(line + next, lineLength - next);
        base = next;
      }
    }
#endif
  }
  globals->ioUsed = used;
}

void FlushOutput(PluginGlobals* globals) {
  WriteBlock(globals, globals->ioChunk, static_cast<int32_t>(globals->ioUsed));
  if (globals->result != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(globals->ioUsed);
  globals->ioUsed = 0;
}

#if defined(PCX_SHUFFLE_ENCODER)
// 32 pixels a step from pixel 8j while they fit the width: with each eight in
// reverse order, bit k of every pixel moved to its byte's top bit and
// gathered gives plane k's four bytes in order. Stops before a group with an
// index past 15 where such indices are to be mapped. Returns the new j.
__attribute__((target("avx2"))) int32_t SplitFourPlanesWide(const uint8_t* row, int32_t width, int32_t j,
                                                             uint8_t* const (&planes)[4], bool toEntry) {
  const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                           14, 13, 12, 11, 10, 9, 8);
  const __m256i highNibbles = _mm256_set1_epi8(static_cast<char>(0xF0));
  for (; 8 * j + 32 <= width; j += 4) {
    const __m256i indices = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * j));
    if (toEntry && !_mm256_testz_si256(indices, highNibbles)) break;
    const __m256i r = _mm256_shuffle_epi8(indices, reverse);
    const uint32_t bits[4] = {static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 7))),
                              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 6))),
                              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 5))),
                              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(r, 4)))};
    for (int k = 0; k < 4; ++k) std::memcpy(planes[k] + j, &bits[k], 4);
  }
  return j;
}
#endif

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
  int32_t j = 0;
#if defined(PCX_SHUFFLE_ENCODER)
  if (CodecVectorLevel() == 2) {
    uint8_t* const planes[4] = {plane0, plane1, plane2, plane3};
    j = SplitFourPlanesWide(row, width, j, planes, toEntry);
  }
#endif
#if defined(__SSE2__)
  // Sixteen pixels, two bytes of each plane: with the pixels in reverse
  // order, bit k of every pixel moved to its byte's top bit and gathered
  // puts pixel 0 in bit 15.
  const __m128i highNibbles = _mm_set1_epi8(static_cast<char>(0xF0));
  for (; 8 * j + 16 <= width; j += 2) {
    const __m128i indices = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * j));
    if (toEntry &&
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(indices, highNibbles), _mm_setzero_si128())) != 0xFFFF) {
      break;
    }
    __m128i r = _mm_shuffle_epi32(indices, 0x1B);
    r = _mm_shufflehi_epi16(_mm_shufflelo_epi16(r, 0xB1), 0xB1);
    r = _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
    const uint32_t bits0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 7)));
    const uint32_t bits1 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 6)));
    const uint32_t bits2 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 5)));
    const uint32_t bits3 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(r, 4)));
    plane0[j] = static_cast<uint8_t>(bits0 >> 8);
    plane0[j + 1] = static_cast<uint8_t>(bits0);
    plane1[j] = static_cast<uint8_t>(bits1 >> 8);
    plane1[j + 1] = static_cast<uint8_t>(bits1);
    plane2[j] = static_cast<uint8_t>(bits2 >> 8);
    plane2[j + 1] = static_cast<uint8_t>(bits2);
    plane3[j] = static_cast<uint8_t>(bits3 >> 8);
    plane3[j + 1] = static_cast<uint8_t>(bits3);
  }
#endif
  for (; j <= lastByte; ++j) {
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
