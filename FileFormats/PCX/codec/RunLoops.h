// The codec's portable loops, written once: the kernels of every level are
// these loops with that level's vector steps put in (a policy type whose
// static functions take whole windows or blocks, and return the position
// unchanged where none fits). Every file that includes this gets copies of
// its own, compiled for that file's instruction set.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "Bits.h"
#include "Kernels.h"
#include "PcxLayout.h"
#include "Words.h"

namespace run_loops {
namespace {

using words::kEveryByte;
using words::Load64;
using words::Store64;

// The word-at-a-time loops number bytes from the least significant end,
// which is address order on little-endian machines only; other machines
// take the byte loops.
constexpr bool kWords = std::endian::native == std::endian::little;

// ---- decoding ----

// The steps a word at a time that a vector build gives faster, as static
// functions of a class the loops take (x86/Sse2Steps.h has the same for SSE2).
struct WordSteps {
  // Bit k set where p[k] is 0xC0 or more, for k from 0 to 63.
  static uint64_t HighBytes64(const uint8_t* p) {
    constexpr uint64_t kTopBits = 0x8080808080808080ull;
    uint64_t mask = 0;
    for (int part = 0; part < 8; ++part) {
      const uint64_t x = Load64(p + 8 * part);
      const uint64_t top = x & (x << 1) & kTopBits;
      mask |= ((top >> 7) * 0x0102040810204080ull >> 56) << (8 * part);
    }
    return mask;
  }

  // Bit j set where line[j + 1] differs from line[j], for j from 0 to 63.
  static uint64_t ChangeMask(const uint8_t* line) {
    constexpr uint64_t kTopBits = 0x8080808080808080ull;
    uint64_t changed = 0;
    for (int part = 0; part < 8; ++part) {
      const uint64_t d = Load64(line + 1 + 8 * part) ^ Load64(line + 8 * part);
      // Top bit of each nonzero byte, gathered into the low byte.
      const uint64_t nonzero = (((d & ~kTopBits) + ~kTopBits) | d) & kTopBits;
      changed |= ((nonzero >> 7) * 0x0102040810204080ull >> 56) << (8 * part);
    }
    return changed;
  }

  // Bytes j onwards of the four planes in groups of sixteen pixels, up to
  // the first group with an index past 15 when toEntry: none here. Returns
  // the byte after the last group done.
  static int32_t SplitFourPlanes16(const uint8_t*, int32_t, uint8_t* const (&)[4], bool, int32_t j) { return j; }
};

// A window of 64 encoded bytes, its run codes found at once, where at least
// eight bytes are decoded, 128 are left in the line and 80 in the input.
// Every store ends at the line's new end and begins at most eight bytes
// before it, rewriting bytes just decoded from the register `last`: nothing
// past the decoded part is touched. Always gets past the window's first code.
template <class Steps>
int32_t DecodeWordWindow(const uint8_t* in, uint32_t* usedAt, uint8_t* destination, int32_t i, int32_t lineBytes,
                         uint8_t flip) {
  const uint64_t flipWord = flip * kEveryByte;
  const uint8_t* window = in + *usedAt;
  const uint64_t flags = Steps::HighBytes64(window);
  uint64_t last = Load64(destination + i - 8);
  int32_t pos = 0;
  while (pos < 64) {
    const uint64_t ahead = flags >> pos;
    const int32_t code = ahead == 0 ? 64 : pos + bits::Ctz64(ahead);
    const int32_t n = code - pos;       // literal bytes before the code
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
  *usedAt += static_cast<uint32_t>(pos);
  return i;
}

// No vector windows: the portable level.
struct NoWindows {
  static constexpr bool kAny = false;
  static int32_t Decode(const uint8_t*, uint32_t*, uint32_t, uint8_t*, int32_t i, int32_t, uint8_t) { return i; }
};

// The decoder's loop: Windows's windows where 80 input bytes and 96 of the
// line are left, the word window where it fits, else a literal or a run.
template <class Windows, class Steps>
KernelResult DecodeRuns(const uint8_t* in, uint32_t length, uint8_t* destination, int32_t at, int32_t lineBytes,
                        uint8_t flip) {
  uint32_t used = 0;
  int32_t i = at;
  bool overran = false;
  while (i < lineBytes) {
    if constexpr (Windows::kAny) {
      if (length - used >= 80 && lineBytes - i >= 96) {
        const uint32_t before = used;
        i = Windows::Decode(in, &used, length, destination, i, lineBytes, flip);
        if (used != before) continue;
      }
    }
    if (kWords && i >= 8 && lineBytes - i >= 128 && length - used >= 80) {
      i = DecodeWordWindow<Steps>(in, &used, destination, i, lineBytes, flip);
      continue;
    }
    if (used == length) break;
    const uint8_t code = in[used];
    if (code < kRunCodeFlags) {
      destination[i++] = code ^ flip;
      ++used;
      continue;
    }
    if (length - used < 2) break;  // the run's value is not here yet
    int32_t count = code & kRunCountMask;
    const uint8_t value = in[used + 1] ^ flip;
    used += 2;
    if (count > lineBytes - i) {
      count = lineBytes - i;  // the rest of the run is dropped
      overran = true;
    }
    std::memset(destination + i, value, static_cast<size_t>(count));
    i += count;
  }
  return KernelResult{used, i - at, overran};
}

// ---- encoding ----

// The walk over a scan line that the encoder follows: the line's stretches
// of equal bytes from the left, each as long as it goes. The counter counts
// the same runs and single bytes a byte or a vector at a time; the tests
// hold the two to the same bytes for every kind of line. How a stretch is
// written: cut from the left into runs of 63 while 63 or more are left; a
// rest of 2 to 62 is one more run, a rest of 1 a single byte (with 0xC1
// before it when its written value is 0xC0 or more).
template <class Steps>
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
    for (;;) {
      if (changes != 0) {
        const int32_t k = base + bits::Ctz64(changes);
        changes &= changes - 1;
        *first = begin;
        *n = k - begin;
        begin = k;
        return true;
      }
      if constexpr (kWords) {
        if (next + 64 <= length) {
          changes = Steps::ChangeMask(line + next - 1);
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

// The encoded size of a stretch of n bytes whose written value is c.
inline uint32_t StretchSize(int32_t n, uint8_t c) {
  const int32_t rest = n % 63;
  return 2u * static_cast<uint32_t>(n / 63) + (rest == 0 ? 0u : rest >= 2 || c >= kRunCodeFlags ? 2u : 1u);
}

// A stretch as the walk writes it; out has room for it.
inline uint8_t* WriteStretch(uint8_t* out, int32_t n, uint8_t c) {
  for (; n >= 63; n -= 63) {
    *out++ = kRunCodeFlags + 63;
    *out++ = c;
  }
  if (n == 0) return out;
  if (n >= 2) {
    *out++ = static_cast<uint8_t>(kRunCodeFlags + n);
  } else if (c >= kRunCodeFlags) {
    *out++ = 0xC1;
  }
  *out++ = c;
  return out;
}

// No vector blocks: the portable level.
struct NoBlocks {
  static constexpr bool kAny = false;
  static int32_t Encode(const uint8_t*, int32_t pos, int32_t, uint8_t*, uint32_t*, uint32_t, uint8_t) { return pos; }
};

// The encoder's loop: the walk's stretches, and after each Blocks's blocks
// where 65 bytes of the line and 160 of room are left and no long stretch
// follows at once (the walk takes those).
template <class Blocks, class Steps>
KernelResult EncodeRuns(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* chunk, uint32_t length,
                        uint8_t flip) {
  uint32_t used = 0;
  StretchWalk<Steps> walk(line + at, lineLength - at);
  int32_t base = at;  // where the walk's line begins in the scan line
  int32_t first = 0, n = 0;
  while (walk.Next(&first, &n)) {
    first += base;
    const uint8_t c = line[first] ^ flip;
    if (n < 63 && length - used > 2) {
      // Room for two bytes and one to spare. The code (0xC1 for a single
      // byte) is stored always and kept only where the stretch needs one.
      chunk[used] = static_cast<uint8_t>(kRunCodeFlags + n);
      used += static_cast<uint32_t>(n > 1) | static_cast<uint32_t>(c >= kRunCodeFlags);
      chunk[used++] = c;
    } else if (n >= 63 && length - used > StretchSize(n, c)) {
      used = static_cast<uint32_t>(WriteStretch(chunk + used, n, c) - chunk);
    } else {
      return KernelResult{static_cast<uint32_t>(first - at), static_cast<int32_t>(used), true};
    }
    if constexpr (Blocks::kAny) {
      const int32_t end = first + n;
      if (lineLength - end >= 65 && length - used >= 160 &&
          (line[end] != line[end + 1] || line[end] != line[end + 2])) {
        const int32_t next = Blocks::Encode(line, end, lineLength, chunk, &used, length, flip);
        if (next != end) {
          walk = StretchWalk<Steps>(line + next, lineLength - next);
          base = next;
        }
      }
    }
  }
  return KernelResult{static_cast<uint32_t>(lineLength - at), static_cast<int32_t>(used), false};
}

// ---- counting ----

// The encoder's output counted byte by byte: a byte costs something only
// where a run or single byte of the walk begins, which is where its stretch
// begins or 63, 126, ... bytes into it; there it costs 2 when the next byte
// is equal and its own size as a single byte otherwise. Counts bytes from
// to end of a line of length bytes; phase: bytes since the last such place,
// for the byte before from.
inline uint32_t CountBytes(const uint8_t* line, int32_t from, int32_t end, int32_t length, uint8_t flip,
                           int32_t* phase) {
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

// The same count a vector of V::kBytes at a time from x, where the bytes
// behind and ahead are in the line; returns where it stopped. Within a
// block only where a stretch begins can a run or single begin, except for
// one byte that is 63 into a long stretch coming in.
template <class V>
int32_t CountBlocks(const uint8_t* line, int32_t x, int32_t length, uint8_t flip, int32_t* phaseAt, uint32_t* countAt) {
  constexpr int32_t kN = V::kBytes;
  int32_t phase = *phaseAt;
  uint32_t count = *countAt;
  const auto flipBytes = V::Set1(flip);
  const auto high = V::Set1(0xC0);
  const auto ones = V::Set1(1);
  const auto twos = V::Set1(2);
  auto sums = V::Zero();
  for (; x + kN + 1 <= length; x += kN) {
    const auto a = V::Load(line + x);
    const auto same = V::CmpEq(a, V::Load(line + x - 1));
    const auto pair = V::CmpEq(a, V::Load(line + x + 1));
    const auto c = V::Xor(a, flipBytes);
    const auto escaped = V::CmpEq(V::Max(c, high), c);
    const auto single = V::Sub(ones, escaped);  // 2 where escaped
    const auto cost = V::Or(V::And(pair, twos), V::AndNot(pair, single));
    sums = V::AddSums(sums, V::AndNot(same, cost));
    const uint32_t starts = ~V::Mask(same) & V::kAllBits;
    const int32_t first = starts != 0 ? bits::Ctz32(starts) : kN;
    const int32_t wrap = 62 - phase;  // the byte of the block where the stretch coming in reaches 63
    if (wrap < first) {
      const uint8_t v = line[x + wrap];
      count += line[x + wrap + 1] == v ? 2u : static_cast<uint8_t>(v ^ flip) >= kRunCodeFlags ? 2u : 1u;
      phase = starts != 0 ? (kN - 1) - (31 - bits::Clz32(starts)) : (kN - 1) - wrap;
    } else {
      phase = starts != 0 ? (kN - 1) - (31 - bits::Clz32(starts)) : phase + kN;
    }
  }
  *phaseAt = phase;
  *countAt = count + V::Total(sums);
  return x;
}

// No wider vectors than the portable level's.
struct NoWideCount {
  static constexpr bool kAny = false;
  static int32_t Count(const uint8_t*, int32_t x, int32_t, uint8_t, int32_t*, uint32_t*) { return x; }
};

// ---- planes ----

// Byte b of a plane as the bits of its eight pixels, pixel k (bit 7 - k of b)
// in bit 0 of byte k of the word.
constexpr auto kSpreadBits = [] {
  words::Table256<uint64_t> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if ((b & (0x80 >> k)) != 0) table[static_cast<size_t>(b)] |= 1ull << (8 * k);
    }
  }
  return table;
}();

// Pixels x (a multiple of 8) to width of the merge: eight pixels a plane
// byte, a table look-up a plane, the planes spelt out so that the shifts are
// constants and the loop carries nothing; the last pixels a bit at a time.
template <int Planes>
void MergePlanesFrom(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width, int32_t x) {
  if constexpr (kWords) {
    const uint8_t* p0 = planes[0];
    const uint8_t* p1 = planes[1];
    const uint8_t* p2 = planes[2];
    const uint8_t* p3 = planes[3];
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
    const int shift = 7 - (x & 7);
    uint8_t value = 0;
    for (int p = 0; p < Planes; ++p) value |= static_cast<uint8_t>(((planes[p][x >> 3] >> shift) & 1) << p);
    row[x] = value;
  }
}

// Bytes j to (width - 1) / 8 of the four planes: sixteen pixels at a time where
// Steps has them, then eight, then a pixel at a time. A group with an
// index past 15 to be mapped takes the pixel loop.
template <class Steps>
void SplitFourPlanesFrom(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry, uint8_t entry,
                         int32_t j) {
  uint8_t* const plane0 = planes[0];
  uint8_t* const plane1 = planes[1];
  uint8_t* const plane2 = planes[2];
  uint8_t* const plane3 = planes[3];
  // The bytes that hold pixels, 0 to (width - 1) / 8 of every plane, are
  // rewritten for each row, whole bytes at a time; bits behind the last
  // pixel come out 0 and the bytes behind those are never touched.
  const int32_t lastByte = width < 1 ? -1 : (width - 1) / 8;
  j = Steps::SplitFourPlanes16(row, width, planes, toEntry, j);
  for (; j <= lastByte; ++j) {
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    const int32_t first = j * 8;
    const int32_t end = first + 8 < width ? first + 8 : width;
    if (kWords && end - first == 8) {
      // Bit k of eight index bytes gathered by one multiplication, pixel 0
      // into the top bit.
      const uint64_t indices = Load64(row + first);
      if (!toEntry || (indices & 0xF0F0F0F0F0F0F0F0ull) == 0) {
        constexpr uint64_t kGather = 0x8040201008040201ull;
        plane0[j] = static_cast<uint8_t>(((indices & kEveryByte) * kGather) >> 56);
        plane1[j] = static_cast<uint8_t>((((indices >> 1) & kEveryByte) * kGather) >> 56);
        plane2[j] = static_cast<uint8_t>((((indices >> 2) & kEveryByte) * kGather) >> 56);
        plane3[j] = static_cast<uint8_t>((((indices >> 3) & kEveryByte) * kGather) >> 56);
        continue;
      }
    }
    for (int32_t x = first; x < end; ++x) {
      uint8_t index = row[x];
      if (index > 15 && toEntry) index = entry;
      const auto mask = static_cast<uint8_t>(0x80 >> (x & 7));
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

}  // namespace
}  // namespace run_loops
