// The encoder's blocks of 64 bytes, written once for both vector widths:
// each file that includes this gives a vector type (Bytes.h)
// with a StorePairs of its own, the one step the widths do differently.
#pragma once

#include <cstdint>

#include "../Bits.h"
#include "../PcxLayout.h"
#include "../Words.h"

namespace x86 {
namespace {

// Bit k of b as bits 2k and 2k + 1.
constexpr auto kDoubledBits = [] {
  words::Table256<uint16_t> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if ((b & (1 << k)) != 0)
        table[static_cast<size_t>(b)] = static_cast<uint16_t>(table[static_cast<size_t>(b)] | (3u << (2 * k)));
    }
  }
  return table;
}();

// Where a block of up to 64 bytes ends, from ahead and repeats (bit j: byte
// j + 1, byte j - 1 equals byte j): before a stretch that goes on past its
// 64 bytes. Sets its length, a mask of its bytes and where its stretches
// begin; false where the walk is to take it: one stretch of 65 or more, or
// a block that may hold one of 63 or more.
inline bool BlockBounds(uint64_t ahead, uint64_t repeats, int32_t* blockLength, uint64_t* limit, uint64_t* startsIn) {
  const uint64_t starts = ~repeats;  // bit 0 is set: the block begins a stretch
  const int32_t length = (ahead >> 63) != 0 ? 63 - __builtin_clzll(starts) : 64;
  if (length == 0) return false;
  *blockLength = length;
  *limit = ~0ull >> (64 - length);
  *startsIn = starts & *limit;
  // Only a block of one or two stretches can hold one of 63 or more.
  return !(length >= 63 && bits::Popcount64(*startsIn) <= 2);
}

// Stretches of three or more were written from start as pairs of their first
// two bytes, the rest dropped as repeats; their code becomes their length.
// escapes: bit j where byte j needs a code as a single.
inline void SetRunCodes(uint8_t* start, uint64_t startsIn, uint64_t ahead, uint64_t escapes, int32_t blockLength) {
  const uint64_t runs = startsIn & ahead & (ahead >> 1);
  if (runs == 0) return;
  const uint64_t codesKept = startsIn & (ahead | escapes);
  for (uint64_t rest = runs; rest != 0; rest &= rest - 1) {
    const int j = bits::Ctz64(rest);
    const uint64_t before = (1ull << j) - 1;
    const uint64_t after = startsIn >> (j + 1);
    const int32_t n = after != 0 ? bits::Ctz64(after) + 1 : blockLength - j;
    start[bits::Popcount64(codesKept & before) + bits::Popcount64(startsIn & before)] =
        static_cast<uint8_t>(kRunCodeFlags + n);
  }
}

// Blocks of up to 64 bytes, each stretch of them written as the walk writes
// it: a single byte as itself (after 0xC1 where it is 0xC0 or more), a pair
// as 0xC2 and the byte, 3 to 62 bytes as a run. pos begins a stretch and has
// a byte before it; the chunk has room for every block. A block ends before
// a stretch that goes on past its 64 bytes, so the next one begins with it;
// a stretch of 63 or more is left to the walk. Returns the new position.
template <class V>
int32_t EncodeBlocks(const uint8_t* line, int32_t pos, int32_t lineLength, uint8_t* chunk, uint32_t* usedAt,
                     uint32_t length, uint8_t flip) {
  constexpr int32_t kN = V::kBytes;
  constexpr int kParts = 64 / kN;
  uint32_t used = *usedAt;
  const auto flipBytes = V::Set1(flip);
  const auto high = V::Set1(0xC0);
  const auto single = V::Set1(0xC1);
  while (lineLength - pos >= 65 && length - used >= 160) {
    const uint8_t* block = line + pos;
    typename V::Vec pairs[kParts], same[kParts], bytes[kParts];
    uint64_t ahead = 0, repeats = 0;  // bit j: byte j + 1, byte j - 1 equals byte j
#pragma GCC unroll 4
    for (int part = 0; part < kParts; ++part) {
      const auto x = V::Load(block + kN * part);
      bytes[part] = x;
      same[part] = V::CmpEq(x, V::Load(block + kN * part - 1));
      pairs[part] = V::CmpEq(x, V::Load(block + kN * part + 1));
      ahead |= static_cast<uint64_t>(V::Mask(pairs[part])) << (kN * part);
      repeats |= static_cast<uint64_t>(V::Mask(same[part])) << (kN * part);
    }
    int32_t blockLength = 0;
    uint64_t limit = 0, startsIn = 0;
    if (!BlockBounds(ahead, repeats, &blockLength, &limit, &startsIn)) break;

    uint8_t* const start = chunk + used;
    uint8_t* out = start;
    uint64_t escapes = 0;
#pragma GCC unroll 4
    for (int part = 0; part < kParts; ++part) {
      if (kN * part >= blockLength) break;
      const auto c = V::Xor(bytes[part], flipBytes);
      const auto escaped = V::CmpEq(V::Max(c, high), c);
      escapes |= static_cast<uint64_t>(V::Mask(escaped)) << (kN * part);
      const auto codes = V::Sub(single, pairs[part]);  // 0xC2 before a pair
      const auto keepValue = V::AndNot(same[part], V::Set1(0xFF));
      const auto keepCode = V::AndNot(same[part], V::Or(pairs[part], escaped));
      // Two keep bits a byte of the block, the pair of its code and value;
      // those past the block are cleared.
      const uint32_t inBlock = static_cast<uint32_t>(limit >> (kN * part)) & V::kAllBits;
      out = V::StorePairs(out, V::UnpackLow(codes, c), V::UnpackHigh(codes, c),
                          V::Mask(V::UnpackLow(keepCode, keepValue)), V::Mask(V::UnpackHigh(keepCode, keepValue)),
                          inBlock);
    }
    SetRunCodes(start, startsIn, ahead, escapes, blockLength);
    used = static_cast<uint32_t>(out - chunk);
    pos += blockLength;
  }
  *usedAt = used;
  return pos;
}

// The blocks as the encoder's loop takes them (RunLoops.h), with V's StorePairs.
template <class V>
struct Blocks {
  static constexpr bool kAny = true;
  static int32_t Encode(const uint8_t* line, int32_t pos, int32_t lineLength, uint8_t* chunk, uint32_t* used,
                        uint32_t length, uint8_t flip) {
    return EncodeBlocks<V>(line, pos, lineLength, chunk, used, length, flip);
  }
};

}  // namespace
}  // namespace x86
