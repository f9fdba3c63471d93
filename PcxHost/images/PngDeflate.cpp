// The PNG writer: rows filtered and deflated in slices on every core,
// stitched into one zlib stream, in chunks of their own.
#include "PngDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "images/Cores.h"
#include "images/DeflateBackend.h"
#include "images/PngChunks.h"
#include "images/PngPaeth.h"
#include "HostKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace png_deflate {
namespace {

uint8_t Residual(int filter, const uint8_t* row, const uint8_t* prev, size_t x, size_t bpp) {
  const int a = x >= bpp ? row[x - bpp] : 0;
  const int b = prev[x];
  const int c = x >= bpp ? prev[x - bpp] : 0;
  int predicted = 0;
  switch (filter) {
    case kSub:
      predicted = a;
      break;
    case kUp:
      predicted = b;
      break;
    case kAverage:
      predicted = (a + b) >> 1;
      break;
    case kPaeth:
      predicted = PaethPredict(a, b, c);
      break;
    default:
      break;
  }
  return static_cast<uint8_t>(row[x] - predicted);
}

unsigned AbsSigned(uint8_t v) { return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<int8_t>(v)))); }

}  // namespace

uint8_t FilterRowPlain(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, int only, uint8_t* out) {
  int best = only;
  if (best < 0) {
    uint64_t bestSum = UINT64_MAX;
    for (int f = kNone; f <= kPaeth; ++f) {
      uint64_t sum = 0;
      for (size_t x = 0; x < n; ++x) sum += AbsSigned(Residual(f, row, prev, x, bpp));
      if (sum < bestSum) bestSum = sum, best = f;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  for (size_t x = 0; x < n; ++x) out[1 + x] = Residual(best, row, prev, x, bpp);
  return static_cast<uint8_t>(best);
}

uint8_t FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, int only, uint8_t* out) {
  // The first pixel has no left neighbour: plain. Then the vector steps, with
  // the left and upper-left neighbours bpp bytes back, and plain for the rest.
  const HostKernels& kernels = HostKernelTable();
  const size_t head = std::min(bpp, n);
  int best = only;
  if (best < 0) {
    uint64_t sums[5] = {};
    for (size_t x = 0; x < head; ++x) {
      for (int f = kNone; f <= kPaeth; ++f) sums[f] += AbsSigned(Residual(f, row, prev, x, bpp));
    }
    const size_t body = kernels.pngFilterSums(row, prev, head, n, bpp, sums);
    for (size_t x = body; x < n; ++x) {
      for (int f = kNone; f <= kPaeth; ++f) sums[f] += AbsSigned(Residual(f, row, prev, x, bpp));
    }
    uint64_t bestSum = UINT64_MAX;
    for (int f = kNone; f <= kPaeth; ++f) {
      if (sums[f] < bestSum) bestSum = sums[f], best = f;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  for (size_t x = 0; x < head; ++x) out[1 + x] = Residual(best, row, prev, x, bpp);
  const size_t body = kernels.pngFilterResiduals(best, row, prev, head, n, bpp, out + 1);
  for (size_t x = body; x < n; ++x) out[1 + x] = Residual(best, row, prev, x, bpp);
  return static_cast<uint8_t>(best);
}

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit reader loads words least significant byte first");

// A deflate stream's bits, least significant first, read without running
// past its end: a read past it marks the reader spent.
struct BitReader {
  const uint8_t* data;
  size_t size;
  size_t next = 0;  // the next byte to take into bits
  uint64_t bits = 0;
  int have = 0;
  bool overrun = false;

  // Past the end, zero bytes stand in (a few), so that a window may look
  // beyond the last code; Spent tells whether anything read was past it.
  void Fill() {
    if (next + 8 <= size) {
      uint64_t word = 0;
      std::memcpy(&word, data + next, 8);
      bits |= word << have;
      const int taken = (63 - have) / 8;
      next += static_cast<size_t>(taken);
      have += taken * 8;
      return;
    }
    while (have <= 56) {
      if (next < size) bits |= static_cast<uint64_t>(data[next]) << have;
      if (next >= size + 8) overrun = true;  // zeros go on standing in, so have stays whole
      ++next;
      have += 8;
    }
  }
  uint32_t Peek(int n) {
    if (have < n) Fill();
    return static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
  }
  void Drop(int n) {
    bits >>= n;
    have -= n;
  }
  uint32_t Take(int n) {
    const uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  // The position of the next bit; past the end once overrun.
  size_t Bit() const { return next * 8 - static_cast<size_t>(have); }
  bool Spent() const { return overrun || Bit() > size * 8; }
};

// A canonical Huffman code as a table of its first kRootBits bits: an
// entry is the symbol and its length, or for longer codes the place of a
// table of the next kSubBits bits; 0 where no code starts (an incomplete
// code). Small enough to stay in the first-level cache.
constexpr int kRootBits = 10;
constexpr int kSubBits = 5;
constexpr uint32_t kSubTable = 0x80000000u;

bool BuildTable(const uint8_t* lengths, int count, std::vector<uint32_t>& table) {
  int perLength[16] = {};
  for (int i = 0; i < count; ++i) ++perLength[lengths[i]];
  perLength[0] = 0;
  int code = 0, start[16] = {}, longest = 0;
  for (int len = 1; len <= 15; ++len) {
    code = (code + perLength[len - 1]) << 1;
    start[len] = code;
    if (start[len] + perLength[len] > (1 << len)) return false;  // oversubscribed
    if (perLength[len]) longest = len;
  }
  // Incomplete only as zlib allows it: no codes, or one of one bit.
  if (longest > 1 && start[longest] + perLength[longest] != 1 << longest) return false;
  table.assign(size_t{1} << kRootBits, 0);
  for (int symbol = 0; symbol < count; ++symbol) {
    const int len = lengths[symbol];
    if (len == 0) continue;
    const int c = start[len]++;
    uint32_t reversed = 0;
    for (int i = 0; i < len; ++i) reversed |= static_cast<uint32_t>((c >> i) & 1) << (len - 1 - i);
    const uint32_t entry = static_cast<uint32_t>(symbol) << 8 | static_cast<uint32_t>(len);
    if (len <= kRootBits) {
      for (uint32_t fill = reversed; fill < (1u << kRootBits); fill += 1u << len) table[fill] = entry;
      continue;
    }
    const uint32_t root = reversed & ((1u << kRootBits) - 1);
    if (table[root] == 0) {
      table[root] = kSubTable | static_cast<uint32_t>(table.size());
      table.resize(table.size() + (size_t{1} << kSubBits), 0);
    }
    const size_t sub = table[root] & ~kSubTable;
    const int rest = len - kRootBits;
    for (uint32_t fill = reversed >> kRootBits; fill < (1u << kSubBits); fill += 1u << rest) table[sub + fill] = entry;
  }
  return true;
}

// The symbol under the reader, or -1.
inline int Decode(BitReader& in, const std::vector<uint32_t>& table) {
  const uint32_t window = in.Peek(kRootBits + kSubBits);
  uint32_t entry = table[window & ((1u << kRootBits) - 1)];
  if (entry & kSubTable) entry = table[(entry & ~kSubTable) + (window >> kRootBits)];
  if (entry == 0) return -1;
  in.Drop(static_cast<int>(entry & 0xFF));
  return static_cast<int>(entry >> 8);
}

// A Huffman block's symbols passed over, up to its end code; written
// counts the bytes they stand for, so that no match reaches before the
// stream's start.
bool SkipSymbols(BitReader& in, const std::vector<uint32_t>& literals, const std::vector<uint32_t>& distances,
                 uint64_t& written) {
  static const uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const uint16_t distanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                            33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                            1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  for (;;) {
    const int symbol = Decode(in, literals);
    if (symbol < 256) {
      if (symbol < 0 || in.Spent()) return false;
      ++written;
      continue;
    }
    if (symbol == 256) return !in.Spent();
    if (symbol > 285) return false;
    const int index = symbol - 257;
    const uint32_t length = lengthBase[index] + (index >= 8 && symbol != 285 ? in.Take(index / 4 - 1) : 0);
    const int code = Decode(in, distances);
    if (code < 0 || code >= 30) return false;
    const uint32_t distance = distanceBase[code] + (code >= 4 ? in.Take(code / 2 - 1) : 0);
    if (in.Spent() || distance > written) return false;
    written += length;
  }
}

}  // namespace

bool MakeNonFinal(std::string& deflated) {
  auto* data = reinterpret_cast<uint8_t*>(deflated.data());
  const size_t n = deflated.size();
  if (n == 0) return false;
  // The blocks are walked, their symbols decoded and nothing written out,
  // to find where the final block begins and where the stream ends.
  BitReader in{data, n};
  std::vector<uint32_t> literals, distances, lengthCodes;
  size_t lastBit = 0;
  uint64_t written = 0;
  for (;;) {
    const size_t blockStart = in.Bit();
    const uint32_t final = in.Take(1);
    const uint32_t type = in.Take(2);
    if (in.Spent()) return false;
    if (type == 0) {
      in.Drop(in.have % 8);
      const uint32_t len = in.Take(16), nlen = in.Take(16);
      if (in.Spent() || (len ^ 0xFFFF) != nlen) return false;
      // The reader's bits are whole bytes here: the stored bytes are passed
      // by moving the byte position.
      const size_t at = in.Bit() / 8;
      if (at + len > n) return false;
      in.bits = 0;
      in.have = 0;
      in.next = at + len;
      written += len;
    } else if (type == 1) {
      uint8_t lengths[288 + 32];
      std::fill(lengths, lengths + 144, 8);
      std::fill(lengths + 144, lengths + 256, 9);
      std::fill(lengths + 256, lengths + 280, 7);
      std::fill(lengths + 280, lengths + 288, 8);
      std::fill(lengths + 288, lengths + 320, 5);
      if (!BuildTable(lengths, 288, literals) || !BuildTable(lengths + 288, 32, distances)) return false;
      if (!SkipSymbols(in, literals, distances, written)) return false;
    } else if (type == 2) {
      const int literalCount = static_cast<int>(in.Take(5)) + 257;
      const int distanceCount = static_cast<int>(in.Take(5)) + 1;
      const int codeCount = static_cast<int>(in.Take(4)) + 4;
      static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      uint8_t codeLengths[19] = {};
      for (int i = 0; i < codeCount; ++i) codeLengths[order[i]] = static_cast<uint8_t>(in.Take(3));
      if (in.Spent() || !BuildTable(codeLengths, 19, lengthCodes)) return false;
      uint8_t lengths[288 + 32] = {};
      const int total = literalCount + distanceCount;
      for (int i = 0; i < total;) {
        const int symbol = Decode(in, lengthCodes);
        if (symbol < 0 || in.Spent()) return false;
        if (symbol < 16) {
          lengths[i++] = static_cast<uint8_t>(symbol);
          continue;
        }
        int repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
          if (i == 0) return false;
          value = lengths[i - 1];
          repeat = 3 + static_cast<int>(in.Take(2));
        } else if (symbol == 17) {
          repeat = 3 + static_cast<int>(in.Take(3));
        } else {
          repeat = 11 + static_cast<int>(in.Take(7));
        }
        if (i + repeat > total) return false;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
      }
      if (lengths[256] == 0) return false;
      uint8_t split[288 + 32] = {};
      std::copy(lengths, lengths + literalCount, split);
      std::copy(lengths + literalCount, lengths + total, split + 288);
      if (!BuildTable(split, literalCount, literals) || !BuildTable(split + 288, distanceCount, distances))
        return false;
      if (!SkipSymbols(in, literals, distances, written)) return false;
    } else {
      return false;
    }
    if (final) {
      lastBit = blockStart;
      break;
    }
    if (in.Bit() >= n * 8) return false;
  }
  const size_t endBit = in.Bit();
  if (endBit > n * 8) return false;
  data[lastBit / 8] = static_cast<uint8_t>(data[lastBit / 8] & ~(1u << (lastBit % 8)));
  const size_t bytes = (endBit + 7) / 8;
  deflated.resize(bytes);
  const unsigned used = static_cast<unsigned>(endBit % 8);
  if (used) deflated[bytes - 1] = static_cast<char>(static_cast<uint8_t>(deflated[bytes - 1]) & ((1u << used) - 1));
  // An empty stored block: three zero header bits, padding, LEN 0, NLEN ~0.
  if (used == 0 || used > 5) deflated.push_back('\0');
  deflated.append("\0\0\xFF\xFF", 4);
  return true;
}

namespace {

constexpr size_t kSliceBytes = size_t{1} << 20;

using Buffer = std::vector<uint8_t>;

// One slice of rows: the host rows in (the row above first, if any), the
// stitched deflate bytes and their Adler-32 out.
struct Job {
  Buffer rows;
  int32_t want = 0;   // the slice's rows
  int32_t count = 0;  // those gathered
  bool hasAbove = false;
  bool final = false;
  bool done = false;
  bool ok = false;
  std::string error;
  std::string deflated;
  uint32_t adler = 1;
  size_t filteredBytes = 0;

  // For the next slice, its buffers kept.
  void Reset() {
    want = count = 0;
    hasAbove = final = done = ok = false;
    error.clear();
    deflated.clear();
    adler = 1;
    filteredBytes = 0;
  }
};

struct Layout {
  HostMode mode = HostMode::Rgb;
  // What the samples are to the packing choices: numbers (a palette), or
  // amounts (gray, RGB, and a palette that is the gray ramp in order).
  bool numbers = false;
  int bits = 8;       // a sample, in the PNG
  int colours = 256;  // a palette's entries; numbers at or past it are refused
  int32_t width = 0;
  size_t hostRowBytes = 0;
  size_t pngRowBytes = 0;
  size_t bpp = 1;
  int only = -1;  // the one filter, or -1 for the choice per row
  int level = 6;
};

// A bitmap row as PNG samples: inverted (PNG's 0 is black), its padding
// cleared.
void BitmapToPngRow(const Layout& layout, const uint8_t* host, uint8_t* png) {
  for (size_t i = 0; i < layout.pngRowBytes; ++i) png[i] = static_cast<uint8_t>(~host[i]);
  const int used = layout.width % 8;
  if (used) png[layout.pngRowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - used));
}

// Palette numbers packed several a byte, leftmost in the top bits, the
// padding cleared. Gives the numbers ORed together: with a power of two of
// colours, a number past them sets a bit the OR keeps (the packed bytes are
// then not used).
uint8_t PackRow(const Layout& layout, const uint8_t* host, uint8_t* png) {
  const size_t width = static_cast<size_t>(layout.width);
  const size_t whole = width * static_cast<size_t>(layout.bits) / 8;
  uint8_t any = 0;
  size_t i = 0;
  switch (layout.bits) {
    case 4: {
#if defined(__SSE2__)
      // Each 16-bit lane holds a pair, left in its low byte: the pair's byte
      // is (lane << 4 | lane >> 8) & 0xFF, and packing keeps the low bytes.
      const __m128i low = _mm_set1_epi16(0x00FF);
      __m128i ored = _mm_setzero_si128();
      for (; i + 16 <= whole; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(host + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(host + 2 * i + 16));
        ored = _mm_or_si128(ored, _mm_or_si128(a, b));
        const __m128i pa = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(a, 4), _mm_srli_epi16(a, 8)), low);
        const __m128i pb = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(b, 4), _mm_srli_epi16(b, 8)), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(png + i), _mm_packus_epi16(pa, pb));
      }
      alignas(16) uint8_t lanes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), ored);
      for (uint8_t v : lanes) any |= v;
#endif
      for (; i < whole; ++i) {
        any |= static_cast<uint8_t>(host[2 * i] | host[2 * i + 1]);
        png[i] = static_cast<uint8_t>(host[2 * i] << 4 | host[2 * i + 1]);
      }
      break;
    }
    case 2:
      // Four numbers of two bits, the leftmost in the lowest byte, multiplied
      // into the top byte each at its place (no two products overlap).
      for (; i < whole; ++i) {
        uint32_t word;
        std::memcpy(&word, host + 4 * i, 4);
        any |= static_cast<uint8_t>(word | word >> 8 | word >> 16 | word >> 24);
        png[i] = static_cast<uint8_t>((word * 0x40100401u) >> 24);
      }
      break;
    default:
      // Eight numbers of one bit, the same way.
      for (; i < whole; ++i) {
        uint64_t word;
        std::memcpy(&word, host + 8 * i, 8);
        uint64_t folded = word | word >> 32;
        folded |= folded >> 16;
        any |= static_cast<uint8_t>(folded | folded >> 8);
        png[i] = static_cast<uint8_t>((word * 0x8040201008040201u) >> 56);
      }
      break;
  }
  if (whole < layout.pngRowBytes) {
    const int perByte = 8 / layout.bits;
    uint8_t last = 0;
    for (int k = 0; k < perByte; ++k) {
      const size_t x = whole * static_cast<size_t>(perByte) + static_cast<size_t>(k);
      const uint8_t v = x < width ? host[x] : 0;
      any |= v;
      last = static_cast<uint8_t>(last << layout.bits | v);
    }
    png[whole] = last;
  }
  return any;
}

// The error for numbers past the palette, naming the largest of them.
std::string PastPalette(const Layout& layout, const uint8_t* host, int32_t rows) {
  const size_t n = layout.hostRowBytes * static_cast<size_t>(rows);
  const uint8_t top = n ? *std::max_element(host, host + n) : 0;
  return "colour number " + std::to_string(top) + " is past the image's palette of " + std::to_string(layout.colours) +
         " colours";
}

// A slice's first row is filtered by none or sub, whichever leaves the
// smaller residuals: neither looks at the row above, so a reader can undo
// each slice's filters on its own, side by side.
int FirstRowFilter(const uint8_t* row, size_t n, size_t bpp) {
  uint64_t none = 0, sub = 0;
  for (size_t x = 0; x < n; ++x) {
    none += AbsSigned(row[x]);
    sub += AbsSigned(static_cast<uint8_t>(row[x] - (x >= bpp ? row[x - bpp] : 0)));
  }
  return sub < none ? kSub : kNone;
}

using Compressor = deflate_backend::CompressorPtr;

// Palette numbers below 16 leave half of each byte unused: the longer matches
// of a heavier level win back most of what packing them two a byte would.
constexpr int kFewColoursLevel = 8;

// A slice's packing is chosen from its first bytes deflated each way.
constexpr size_t kProbeBytes = size_t{1} << 16;

// A word at a time, a block of them between looks: numbers from 16 up end
// the scan early.
bool AllBelow16(const uint8_t* p, size_t n) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t any = 0;
    for (size_t k = 0; k < 64; k += 8) {
      uint64_t word;
      std::memcpy(&word, p + i + k, 8);
      any |= word;
    }
    if (any & kHigh) return false;
  }
  uint8_t any = 0;
  for (; i < n; ++i) any |= p[i];
  return any < 16;
}

// zlib's deflate in Huffman codes alone, kept from slice to slice.
struct HuffmanCoder {
  z_stream z{};
  bool ready = false;
  HuffmanCoder() = default;
  HuffmanCoder(const HuffmanCoder&) = delete;
  HuffmanCoder& operator=(const HuffmanCoder&) = delete;
  ~HuffmanCoder() {
    if (ready) deflateEnd(&z);
  }
};

// One piece of a longer raw deflate stream in Huffman codes alone; a piece
// that is not the last ends on a full flush (byte-aligned, nothing after it
// looks back into it).
bool DeflateHuffmanOnly(HuffmanCoder& coder, const uint8_t* data, size_t n, bool last, std::string& out) {
  z_stream& z = coder.z;
  if (!coder.ready) {
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) != Z_OK) throw std::bad_alloc();
    coder.ready = true;
  } else if (deflateReset(&z) != Z_OK) {
    return false;
  }
  out.resize(static_cast<size_t>(deflateBound(&z, static_cast<uLong>(n))) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  const bool ok = last ? r == Z_STREAM_END : (r == Z_OK && z.avail_in == 0 && z.avail_out != 0);
  out.resize(static_cast<size_t>(z.total_out));
  return ok;
}

// The bytes Huffman codes alone would take for n bytes, near enough to
// choose by: the order-0 entropy.
double EntropyBytes(const uint8_t* data, size_t n) {
  uint32_t counts[256] = {};
  for (size_t i = 0; i < n; ++i) ++counts[data[i]];
  double bits = 0;
  for (uint32_t c : counts) {
    if (c) bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
  }
  return bits / 8;
}

// What a worker keeps from one slice to the next: its buffers, reused
// (fresh memory costs a page fault a page), and the compressors of the
// other levels, made at the first slice that needs them.
struct Scratch {
  std::vector<uint8_t> zeros;  // the row above the image
  Buffer png;                  // a slice's rows as PNG samples, the row above first
  Buffer filtered;             // a slice's bytes as deflated: a filter byte and a row each
  Buffer plain;                // the same unfiltered
  std::string probeA, probeB, other;
  // What the noise probe found of a slice's first 64 KiB: their size at
  // level 1 and at the writer's level, 0 where it did not deflate them.
  size_t probeLight = 0, probeUsual = 0;
  Compressor heavy, light, flat;
  HuffmanCoder huffman;
};

// Whether Huffman codes alone pack a slice of amounts better than the
// compressor, as its first 64 KiB say. Noise (sensor grain, paper, dither)
// leaves residuals whose matches cost more than they save; a slice whose
// bytes carry under 30% of their size in entropy keeps them. The light level
// settles most slices at a fraction of the cost of the writer's own.
bool HuffmanProbeWins(deflate_backend::Compressor* compressor, Scratch& scratch, const uint8_t* data, size_t n) {
  const size_t probe = std::min(n, kProbeBytes);
  scratch.probeLight = scratch.probeUsual = 0;
  const double entropy = EntropyBytes(data, probe);
  if (entropy * 10 <= static_cast<double>(probe) * 3) return false;
  if (!scratch.light) scratch.light.reset(deflate_backend::NewCompressor(1));
  if (!scratch.light) throw std::bad_alloc();
  std::string& matched = scratch.probeA;
  std::string& coded = scratch.probeB;
  if (!deflate_backend::DeflatePiece(scratch.light.get(), data, probe, true, matched)) return false;
  scratch.probeLight = matched.size();
  if (matched.size() * 10 <= probe * 3 || static_cast<double>(matched.size()) < entropy * 0.97) return false;
  if (!deflate_backend::DeflatePiece(compressor, data, probe, true, matched)) return false;
  scratch.probeUsual = matched.size();
  if (matched.size() * 10 <= probe * 3) return false;
  return DeflateHuffmanOnly(scratch.huffman, data, probe, true, coded) && coded.size() < matched.size();
}

// Slices of amounts that pack very well (screenshots: text and panels
// repeat exactly, and most often unfiltered, whose repeats filtering breaks)
// go unfiltered at a heavier level, where the long matches make it cheap
// (the next level costs more time than its bytes are worth).
constexpr int kFlatLevel = 8;

// Whether a slice of amounts went unfiltered at the flat level into out: its
// first 64 KiB filtered pack to under an eighth, and so does the whole slice
// unfiltered (else out is left to the usual way). plain makes the unfiltered
// rows and gives them.
template <class MakePlain>
bool FlatUnfiltered(deflate_backend::Compressor* compressor, Scratch& scratch, const uint8_t* filtered, size_t total,
                    MakePlain plain, bool last, std::string& out) {
  const size_t probe = std::min(total, kProbeBytes);
  // The noise probe's sizes serve where it made them: a level-1 size of a
  // quarter or more is never the writer's level's eighth.
  size_t packed = scratch.probeUsual;
  if (packed == 0) {
    if (scratch.probeLight * 4 >= probe) return false;
    if (!deflate_backend::DeflatePiece(compressor, filtered, probe, true, scratch.probeA)) return false;
    packed = scratch.probeA.size();
  }
  if (packed * 8 >= probe) return false;
  if (!scratch.flat) scratch.flat.reset(deflate_backend::NewCompressor(kFlatLevel));
  if (!scratch.flat) throw std::bad_alloc();
  const uint8_t* rows = plain();
  if (!deflate_backend::DeflatePiece(scratch.flat.get(), rows, total, last, out)) return false;
  return out.size() < total / 8;
}

void RunJob(const Layout& layout, deflate_backend::Compressor* compressor, Scratch& scratch, Job& job) {
  const size_t rowBytes = layout.pngRowBytes;
  const size_t count = static_cast<size_t>(job.count);
  if (scratch.zeros.size() != rowBytes) scratch.zeros.assign(rowBytes, 0);
  const uint8_t* above = scratch.zeros.data();
  const uint8_t* first = job.rows.data() + (job.hasAbove ? layout.hostRowBytes : 0);
  if (layout.mode == HostMode::Bitmap || layout.bits < 8) {
    // The row above is converted too: the filters look at PNG samples.
    Buffer& png = scratch.png;
    png.resize(rowBytes * (count + 1));
    uint8_t any = 0;
    const auto convert = [&](const uint8_t* host, uint8_t* out) {
      if (layout.mode == HostMode::Bitmap) {
        BitmapToPngRow(layout, host, out);
      } else {
        any |= PackRow(layout, host, out);
      }
    };
    for (size_t y = 0; y < count; ++y) {
      convert(first + layout.hostRowBytes * y, png.data() + rowBytes * (y + 1));
    }
    if (layout.mode != HostMode::Bitmap && any >= layout.colours) {
      job.error = PastPalette(layout, first, job.count);
      return;
    }
    if (job.hasAbove) {
      convert(job.rows.data(), png.data());
      above = png.data();
    }
    first = png.data() + rowBytes;
  } else if (job.hasAbove) {
    above = job.rows.data();
  }
  Buffer& filtered = scratch.filtered;
  Buffer& plain = scratch.plain;
  const size_t total = (rowBytes + 1) * count;
  filtered.resize(total);
  // Rows [from, to) filtered; a row is filtered from itself and the row
  // above alone, so the rows may be done in pieces.
  const auto filterRows = [&](size_t from, size_t to) {
    for (size_t y = from; y < to; ++y) {
      const uint8_t* row = first + rowBytes * y;
      const uint8_t* up = y == 0 ? above : row - rowBytes;
      const int only =
          layout.only >= 0 || y > 0 || !job.hasAbove ? layout.only : FirstRowFilter(row, rowBytes, layout.bpp);
      FilterRow(row, up, rowBytes, layout.bpp, only, filtered.data() + (rowBytes + 1) * y);
    }
  };
  const auto plainRows = [&](size_t from, size_t to) {
    plain.resize(total);
    for (size_t y = from; y < to; ++y) {
      uint8_t* out = plain.data() + (rowBytes + 1) * y;
      out[0] = kNone;
      std::memcpy(out + 1, first + rowBytes * y, rowBytes);
    }
  };
  // The slice's first 64 KiB, both ways, tell which way packs a slice of
  // numbers better; only the rows they cover are made both ways.
  const size_t probe = std::min(total, kProbeBytes);
  const size_t probeRows = std::min(count, (probe + rowBytes) / (rowBytes + 1));
  const auto probeBoth = [&](bool& plainWins) {
    filterRows(0, probeRows);
    plainRows(0, probeRows);
    if (!deflate_backend::DeflatePiece(compressor, filtered.data(), probe, true, scratch.probeA) ||
        !deflate_backend::DeflatePiece(compressor, plain.data(), probe, true, scratch.probeB)) {
      return false;
    }
    plainWins = scratch.probeB.size() < scratch.probeA.size();
    if (plainWins) {
      plainRows(probeRows, count);
    } else {
      filterRows(probeRows, count);
    }
    return true;
  };
  const uint8_t* out = filtered.data();  // the bytes deflated
  if (layout.numbers && layout.bits == 8 && layout.level < kFewColoursLevel && AllBelow16(first, rowBytes * count)) {
    // Numbers below 16: only the way that packs better is taken, unfiltered
    // at the heavier level.
    bool plainWins = false;
    if (!probeBoth(plainWins)) {
      job.error = "deflate failed";
      return;
    }
    deflate_backend::Compressor* use = compressor;
    if (plainWins) {
      if (!scratch.heavy) scratch.heavy.reset(deflate_backend::NewCompressor(kFewColoursLevel));
      if (!scratch.heavy) throw std::bad_alloc();
      use = scratch.heavy.get();
      out = plain.data();
    }
    if (!deflate_backend::DeflatePiece(use, out, total, job.final, job.deflated)) {
      job.error = "deflate failed";
      return;
    }
  } else if (layout.numbers) {
    // Palette numbers name colours, they are not amounts: the residuals of
    // a dithered palette image pack far worse than the numbers themselves,
    // while flat art gains from them. Only the way that packs better is
    // taken.
    bool plainWins = false;
    if (!probeBoth(plainWins)) {
      job.error = "deflate failed";
      return;
    }
    if (plainWins) out = plain.data();
    if (probe == total && job.final) {
      job.deflated.swap(plainWins ? scratch.probeB : scratch.probeA);  // the probe was the whole image
    } else if (!deflate_backend::DeflatePiece(compressor, out, total, job.final, job.deflated)) {
      job.error = "deflate failed";
      return;
    }
  } else {
    filterRows(0, count);
    if (layout.mode != HostMode::Bitmap && HuffmanProbeWins(compressor, scratch, filtered.data(), total)) {
      if (!DeflateHuffmanOnly(scratch.huffman, filtered.data(), total, job.final, job.deflated)) {
        job.error = "deflate failed";
        return;
      }
    } else if (layout.mode != HostMode::Bitmap && FlatUnfiltered(
                                                      compressor, scratch, filtered.data(), total,
                                                      [&] {
                                                        plainRows(0, count);
                                                        return plain.data();
                                                      },
                                                      job.final, job.deflated)) {
      out = plain.data();
    } else if (!deflate_backend::DeflatePiece(compressor, filtered.data(), total, job.final, job.deflated)) {
      job.error = "deflate failed";
      return;
    } else if (layout.mode != HostMode::Bitmap && job.deflated.size() < total / 8) {
      // Flat screenshots keep their repeats (text, panels) longer unfiltered:
      // a slice that packs that well is deflated both ways and keeps the
      // smaller.
      plainRows(0, count);
      if (!deflate_backend::DeflatePiece(compressor, plain.data(), total, job.final, scratch.other)) {
        job.error = "deflate failed";
        return;
      }
      if (scratch.other.size() < job.deflated.size()) {
        job.deflated.swap(scratch.other);
        out = plain.data();
      }
    }
  }
  job.filteredBytes = total;
  job.adler = deflate_backend::Adler32(1, out, total);
  job.ok = true;
}

// Images of at most this many bytes are held whole and written in one
// stream, every way of filtering tried (DeflateSmallest). The highest level
// is slow: on larger images it would take longer than a peer takes for the
// whole file.
constexpr size_t kHeldBytes = size_t{16} << 10;

// The rows filtered every way there is (the choice per row, and each filter
// for every row), each deflated at the writer's usual level, which ranks them
// as the highest does at a fraction of its cost (a lighter one does not); the
// one that packs smallest is deflated again at the highest level. Gives the
// smaller of the two, its level and the Adler-32 of its filtered bytes.
bool DeflateSmallest(const Layout& layout, const uint8_t* rows, int32_t count, std::string& deflated, int& level,
                     uint32_t& adler) {
  const size_t rowBytes = layout.pngRowBytes;
  const std::vector<uint8_t> zeros(rowBytes, 0);
  std::vector<uint8_t> filtered((rowBytes + 1) * static_cast<size_t>(count)), best;
  constexpr int kRankLevel = 6;
  Compressor ranking(deflate_backend::NewCompressor(kRankLevel));
  if (!ranking) throw std::bad_alloc();
  std::string trial;
  deflated.clear();
  for (int only = -1; only <= kPaeth; ++only) {
    const uint8_t* above = zeros.data();
    for (int32_t y = 0; y < count; ++y) {
      const uint8_t* row = rows + rowBytes * static_cast<size_t>(y);
      FilterRow(row, above, rowBytes, layout.bpp, only, filtered.data() + (rowBytes + 1) * static_cast<size_t>(y));
      above = row;
    }
    if (!deflate_backend::DeflatePiece(ranking.get(), filtered.data(), filtered.size(), true, trial)) return false;
    if (deflated.empty() || trial.size() < deflated.size()) {
      deflated.swap(trial);
      best.swap(filtered);
      filtered.resize(best.size());
    }
  }
  Compressor highest(deflate_backend::NewCompressor(deflate_backend::HighestLevel()));
  if (!highest) throw std::bad_alloc();
  if (!deflate_backend::DeflatePiece(highest.get(), best.data(), best.size(), true, trial)) return false;
  level = kRankLevel;
  if (trial.size() < deflated.size()) {
    deflated.swap(trial);
    level = deflate_backend::HighestLevel();
  }
  adler = deflate_backend::Adler32(1, best.data(), best.size());
  return true;
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The zlib header: deflate with a 32 KiB window, the level's class, and
// the check bits that make it a multiple of 31.
void ZlibHeader(int level, uint8_t header[2]) {
  const uint8_t flevel = level >= 7 ? 3 : level >= 6 ? 2 : level >= 2 ? 1 : 0;
  header[0] = 0x78;
  header[1] = static_cast<uint8_t>(flevel << 6);
  header[1] = static_cast<uint8_t>(header[1] + (31 - (header[0] * 256 + header[1]) % 31) % 31);
}

}  // namespace

struct Writer::State {
  std::FILE* out = nullptr;
  int failure = 0;  // errno of the first failed write
  std::string error;
  Layout layout;
  int32_t height = 0;
  int32_t rowsIn = 0;
  int32_t sliceRows = 1;
  int threads = 1;
  size_t written = 0;  // slices written out
  size_t submitted = 0;
  uint32_t adler = 1;
  std::vector<uint8_t> lastRow;  // the host row above the slice being gathered
  std::unique_ptr<Job> gathering;
  // What the chunks before the image data say.
  int32_t width = 0;
  uint8_t colorType = 0;
  uint8_t bitDepth = 8;
  uint8_t palette[256 * 3] = {};
  uint32_t pixelsPerMetreX = 0;
  uint32_t pixelsPerMetreY = 0;
  // A small image is held whole and written at the end (WriteHeld).
  bool hold = false;
  std::vector<uint8_t> held;
  Compressor inlineCompressor;
  Scratch inlineScratch;
  // Slices written out, kept with their buffers for the next ones.
  std::vector<std::unique_ptr<Job>> spare;

  std::mutex mutex;
  std::condition_variable wake;      // workers: a job is queued, or stop
  std::condition_variable finished;  // writer: a job is done
  std::deque<Job*> queue;
  std::deque<std::unique_ptr<Job>> inFlight;  // in order
  std::vector<std::thread> workers;
  bool stop = false;
  bool workerFailed = false;
  bool helps = false;

  ~State() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
  }

  void Put(const void* data, size_t n) {
    if (failure || n == 0) return;
    if (std::fwrite(data, 1, n, out) != n) failure = errno ? errno : EIO;
  }

  // A chunk whose data is the pieces in turn.
  void Chunk(const char* type, std::initializer_list<std::pair<const void*, size_t>> pieces) {
    size_t length = 0;
    for (const auto& p : pieces) length += p.second;
    uint8_t head[8];
    PutBe32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = deflate_backend::Crc32(0, type, 4);
    for (const auto& p : pieces) crc = deflate_backend::Crc32(crc, p.first, p.second);
    Put(head, 8);
    for (const auto& p : pieces) Put(p.first, p.second);
    uint8_t tail[4];
    PutBe32(tail, crc);
    Put(tail, 4);
  }

  // The signature and the chunks before the image data; a palette PNG's
  // PLTE holds entries colours.
  void Head(size_t entries) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Put(signature, 8);
    uint8_t ihdr[13] = {};
    PutBe32(ihdr, static_cast<uint32_t>(width));
    PutBe32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = bitDepth;
    ihdr[9] = colorType;
    Chunk("IHDR", {{ihdr, 13}});
    if (colorType == 3) Chunk("PLTE", {{palette, entries * 3}});
    if (pixelsPerMetreX && pixelsPerMetreY) {
      uint8_t phys[9];
      PutBe32(phys, pixelsPerMetreX);
      PutBe32(phys + 4, pixelsPerMetreY);
      phys[8] = 1;  // per metre
      Chunk("pHYs", {{phys, 9}});
    }
  }

  bool WriteHeld();

  // prefault: the worker touches a slice's buffers before the first slice
  // comes, while the reader is still at it, so that the reader gathering
  // rows and the worker's first slice do not wait on fresh pages.
  void Work(bool prefault) {
    Compressor compressor(deflate_backend::NewCompressor(layout.level));
    Scratch scratch;
    if (prefault) {
      try {
        const size_t rows = static_cast<size_t>(std::min(sliceRows, height - 1)) + 1;
        auto job = std::make_unique<Job>();
        job->rows.resize(layout.hostRowBytes * rows);
        scratch.filtered.resize((layout.pngRowBytes + 1) * rows);
        if (layout.mode == HostMode::Bitmap || layout.bits < 8) scratch.png.resize(layout.pngRowBytes * rows);
        std::lock_guard<std::mutex> lock(mutex);
        spare.push_back(std::move(job));
      } catch (const std::bad_alloc&) {
      }
    }
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stop || !queue.empty(); });
        if (stop) return;
        job = queue.front();
        queue.pop_front();
      }
      if (compressor) {
        try {
          RunJob(layout, compressor.get(), scratch, *job);
        } catch (const std::bad_alloc&) {
          job->error = "out of memory";
        }
      } else {
        job->error = "out of memory";
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        job->done = true;
      }
      finished.notify_all();
    }
  }

  // The writer deflates a slice itself, on its own compressor and buffers.
  void RunHere(Job& job) {
    if (!inlineCompressor) inlineCompressor.reset(deflate_backend::NewCompressor(layout.level));
    if (!inlineCompressor) throw std::bad_alloc();
    RunJob(layout, inlineCompressor.get(), inlineScratch, job);
  }

  // The oldest slice in flight, once done, into the file; while it is not,
  // a writer that helps takes a queued slice of its own rather than wait.
  bool WriteOldest() {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!inFlight.front()->done) {
        if (!helps || queue.empty()) {
          finished.wait(lock);
          continue;
        }
        Job* mine = queue.front();
        queue.pop_front();
        lock.unlock();
        try {
          RunHere(*mine);
        } catch (const std::bad_alloc&) {
          mine->error = "out of memory";
        }
        lock.lock();
        mine->done = true;
      }
      job = std::move(inFlight.front());
      inFlight.pop_front();
    }
    if (!job->ok) {
      error = job->error;
      return false;
    }
    adler = written == 0
                ? job->adler
                : static_cast<uint32_t>(adler32_combine(adler, job->adler, static_cast<z_off_t>(job->filteredBytes)));
    uint8_t header[2];
    ZlibHeader(layout.level, header);
    uint8_t check[4];
    PutBe32(check, adler);
    Chunk("IDAT", {{header, written == 0 ? 2u : 0u},
                   {job->deflated.data(), job->deflated.size()},
                   {check, job->final ? 4u : 0u}});
    ++written;
    std::lock_guard<std::mutex> lock(mutex);
    spare.push_back(std::move(job));
    return true;
  }

  bool Submit(std::unique_ptr<Job> job) {
    ++submitted;
    if (workers.empty()) {
      RunHere(*job);
      job->done = true;
      inFlight.push_back(std::move(job));
      return WriteOldest();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(job.get());
      inFlight.push_back(std::move(job));
    }
    wake.notify_one();
    // What is done is written on the way; the reader waits (or helps) once
    // it is a slice a worker and one more ahead of the oldest, two a worker
    // when it helps, which leaves the workers a queue meanwhile.
    for (;;) {
      bool ready = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ready = !inFlight.empty() && inFlight.front()->done;
      }
      if (!ready && inFlight.size() <= (helps ? 2 : 1) * workers.size() + 1) return true;
      if (!WriteOldest()) return false;
    }
  }
};

// The whole image in one stream: every way of filtering it is tried.
bool Writer::State::WriteHeld() {
  const Layout& use = layout;
  const uint8_t* rows = held.data();
  std::vector<uint8_t> png;
  if (use.mode == HostMode::Bitmap || use.bits < 8) {
    png.resize(use.pngRowBytes * static_cast<size_t>(height));
    uint8_t any = 0;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* host = held.data() + use.hostRowBytes * static_cast<size_t>(y);
      uint8_t* packed = png.data() + use.pngRowBytes * static_cast<size_t>(y);
      if (use.mode == HostMode::Bitmap) {
        BitmapToPngRow(use, host, packed);
      } else {
        any |= PackRow(use, host, packed);
      }
    }
    if (use.mode != HostMode::Bitmap && any >= use.colours) {
      error = PastPalette(use, held.data(), height);
      return false;
    }
    rows = png.data();
  }
  std::string deflated;
  uint32_t check = 1;
  int level = 0;
  if (!DeflateSmallest(use, rows, height, deflated, level, check)) {
    error = "deflate failed";
    return false;
  }
  Head(static_cast<size_t>(layout.colours));
  uint8_t header[2];
  ZlibHeader(level, header);
  uint8_t sum[4];
  PutBe32(sum, check);
  Chunk("IDAT", {{header, 2}, {deflated.data(), deflated.size()}, {sum, 4}});
  return true;
}

Writer::Writer() = default;
Writer::~Writer() = default;

bool Writer::Begin(const HostImage& info, std::FILE* out, const Options& options, std::string& error) {
  try {
    state_ = std::make_unique<State>();
    State& st = *state_;
    st.out = out;
    Layout& layout = st.layout;
    layout.mode = info.mode;
    layout.width = info.width;
    layout.hostRowBytes = info.RowBytes();
    const size_t width = static_cast<size_t>(info.width);
    uint8_t colorType = 0;
    uint8_t bitDepth = 8;
    bool gray = false;
    switch (info.mode) {
      case HostMode::Bitmap:
        bitDepth = 1;
        // Dithered and line bitmaps pack best unfiltered, and take a higher
        // level at little cost: a bitmap is a 24th of an RGB image's bytes.
        layout.only = kNone;
        layout.level = 8;
        break;
      case HostMode::Grayscale:
        break;
      case HostMode::Indexed: {
        const int colours = options.colours;
        layout.colours = colours == 2 || colours == 4 || colours == 8 || colours == 16 ? colours : 256;
        layout.bits = layout.colours <= 2 ? 1 : layout.colours <= 4 ? 2 : layout.colours <= 16 ? 4 : 8;
        bitDepth = static_cast<uint8_t>(layout.bits);
        // A palette that is the gray ramp of its depth, in order, is gray
        // samples: no palette to store, and amounts the filters predict.
        gray = layout.colours == 1 << layout.bits;
        const int step = 255 / ((1 << layout.bits) - 1);
        for (int k = 0; gray && k < layout.colours; ++k) {
          gray = info.red[k] == k * step && info.green[k] == k * step && info.blue[k] == k * step;
        }
        colorType = gray ? 0 : 3;
        layout.numbers = !gray;
        break;
      }
      case HostMode::Rgb:
        colorType = info.alpha ? 6 : 2;  // with alpha: RGBA
        layout.bpp = static_cast<size_t>(info.Channels());
        break;
    }
    layout.pngRowBytes = (width * bitDepth * static_cast<size_t>(info.Channels()) + 7) / 8;
    if (gray && layout.bits == 8) layout.mode = HostMode::Grayscale;
    st.height = info.height;
    // Bitmaps take the heavier level on a 24th of the bytes: smaller slices
    // keep every core busy on them.
    const size_t sliceBytes = info.mode == HostMode::Bitmap ? kSliceBytes / 4 : kSliceBytes;
    st.sliceRows = static_cast<int32_t>(std::max<size_t>(1, sliceBytes / (layout.pngRowBytes + 1)));
    const int32_t slices = (info.height + st.sliceRows - 1) / st.sliceRows;
    st.threads = options.threads > 0 ? options.threads : UsableCores();
    // On three cores or more the thread that reads is one of those that
    // deflate: it has a core to itself while it reads, and takes queued
    // slices when it is ahead and at the end. With one worker beside it,
    // a slice of its own held the reading up more than it saved.
    int workers = std::min(st.threads, slices);
    if (workers < 2) workers = 0;
    st.helps = workers >= 3;
    if (st.helps) --workers;
    // The reader makes the first slice's buffers; a worker each of the next
    // ones.
    for (int i = 0; i < workers; ++i) st.workers.emplace_back([&st, i, slices] { st.Work(i + 2 < slices); });

    st.width = info.width;
    st.colorType = colorType;
    st.bitDepth = bitDepth;
    for (int i = 0; i < 256; ++i) {
      st.palette[i * 3] = info.red[i];
      st.palette[i * 3 + 1] = info.green[i];
      st.palette[i * 3 + 2] = info.blue[i];
    }
    if (options.pixelsPerMetreX && options.pixelsPerMetreY) {
      st.pixelsPerMetreX = options.pixelsPerMetreX;
      st.pixelsPerMetreY = options.pixelsPerMetreY;
    }
    const size_t hostBytes = layout.hostRowBytes * static_cast<size_t>(info.height);
    st.hold = hostBytes <= kHeldBytes;
    if (st.hold) {
      st.held.reserve(hostBytes);
      return true;
    }
    st.Head(static_cast<size_t>(layout.colours));
    if (st.height > st.sliceRows) {
      uint8_t rows[4];
      PutBe32(rows, static_cast<uint32_t>(st.sliceRows));
      st.Chunk(images::kPngSliceChunk, {{rows, 4}});
    }
    if (st.failure) {
      error = std::string("writing PNG failed: ") + std::strerror(st.failure);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception&) {
    error = "cannot start the threads that write PNG";
  }
  state_.reset();
  return false;
}

bool Writer::Rows(const HostImage& band, std::string& error) {
  if (!state_ || !state_->error.empty() || state_->failure) {
    error = state_ && !state_->error.empty() ? state_->error : "writing PNG failed";
    return false;
  }
  State& st = *state_;
  const size_t hostRowBytes = st.layout.hostRowBytes;
  try {
    if (st.hold) {
      const int32_t rows = std::min(band.height, st.height - st.rowsIn);
      st.held.insert(st.held.end(), band.pixels.data(), band.pixels.data() + hostRowBytes * static_cast<size_t>(rows));
      st.rowsIn += rows;
      return true;
    }
    const int32_t rows = std::min(band.height, st.height - st.rowsIn);
    for (int32_t y = 0; y < rows; ++y) {
      if (!st.gathering) {
        {
          std::lock_guard<std::mutex> lock(st.mutex);
          if (!st.spare.empty()) {
            st.gathering = std::move(st.spare.back());
            st.spare.pop_back();
          }
        }
        if (st.gathering) {
          st.gathering->Reset();
        } else {
          st.gathering = std::make_unique<Job>();
        }
        Job& job = *st.gathering;
        const int32_t count = std::min(st.sliceRows, st.height - st.rowsIn);
        job.want = count;
        job.hasAbove = st.rowsIn > 0;
        job.rows.resize(hostRowBytes * static_cast<size_t>(count + (job.hasAbove ? 1 : 0)));
        if (job.hasAbove) std::memcpy(job.rows.data(), st.lastRow.data(), hostRowBytes);
      }
      Job& job = *st.gathering;
      // As many rows of the band as the slice takes, in one copy.
      const int32_t take = std::min(rows - y, job.want - job.count);
      uint8_t* to = job.rows.data() + hostRowBytes * static_cast<size_t>(job.count + (job.hasAbove ? 1 : 0));
      std::memcpy(to, band.Row(y), hostRowBytes * static_cast<size_t>(take));
      y += take - 1;
      job.count += take;
      st.rowsIn += take;
      if (job.count == job.want) {
        st.lastRow.assign(job.rows.end() - static_cast<std::ptrdiff_t>(hostRowBytes), job.rows.end());
        job.final = st.rowsIn == st.height;
        if (!st.Submit(std::move(st.gathering))) {
          error = st.error;
          return false;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    st.error = "out of memory";
  }
  if (st.failure && st.error.empty()) st.error = std::string("writing PNG failed: ") + std::strerror(st.failure);
  if (!st.error.empty()) {
    error = st.error;
    return false;
  }
  return true;
}

bool Writer::Finish(std::string& error) {
  if (!state_) {
    error = "writing PNG failed";
    return false;
  }
  State& st = *state_;
  if (st.error.empty() && st.rowsIn != st.height) st.error = "the image ended before its last row";
  if (st.error.empty() && st.hold) {
    try {
      st.WriteHeld();
    } catch (const std::bad_alloc&) {
      st.error = "out of memory";
    }
  }
  while (st.error.empty() && !st.inFlight.empty()) {
    if (!st.WriteOldest()) break;
  }
  if (st.error.empty()) st.Chunk("IEND", {});
  if (st.error.empty() && !st.failure && std::fflush(st.out) != 0) st.failure = errno ? errno : EIO;
  if (st.failure && st.error.empty()) st.error = std::string("writing PNG failed: ") + std::strerror(st.failure);
  if (!st.error.empty()) {
    error = st.error;
    return false;
  }
  return true;
}

}  // namespace png_deflate
