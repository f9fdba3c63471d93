// PNG's five row filters undone, in vector code for the usual pixel sizes.
#include "images/PngUnfilter.h"

#include <cstring>

#include "HostKernels.h"
#include "images/ImageChecks.h"
#include "images/PngPaeth.h"

namespace images {
namespace {

// One-byte pixels: the left neighbours kept in registers, no wait on a
// store just made.
bool UnfilterRowBytes(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n) {
  // Both start at zero because PNG counts the pixels left of the row as zeros; a is the left byte
  // already undone, c the one above it.
  unsigned a = 0, c = 0;
  switch (filter) {
    case 1:
      // The kernel returns how many bytes it has undone, and the loop finishes the tail, taking
      // its left neighbour from the row itself.
      for (size_t x = HostKernelTable().pngUnfilterSub1(row, n); x < n; ++x) {
        a = x == 0 ? 0 : row[x - 1];
        row[x] = static_cast<uint8_t>(row[x] + a);
      }
      return true;
    case 3:
      for (size_t x = 0; x < n; ++x) {
        // The sum of the neighbours is halved before any wrap to a byte: a residual of 120 with
        // 200 to the left and 101 above gives 120 + 150 = 270, stored as 14.
        a = (row[x] + ((a + prev[x]) >> 1)) & 0xFF;
        row[x] = static_cast<uint8_t>(a);
      }
      return true;
    case 4:
      for (size_t x = 0; x < n; ++x) {
        const unsigned b = prev[x];
        a = (row[x] + PaethPredict(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c))) & 0xFF;
        // This column's byte above is the next column's upper left, so it is kept only after the
        // predictor has used the old one.
        c = b;
        row[x] = static_cast<uint8_t>(a);
      }
      return true;
    default:
      return false;
  }
}

template <unsigned kPerByte>
void WidenBytes(const uint8_t (*table)[8], const uint8_t* packed, uint8_t* row, size_t whole) {
  for (size_t i = 0; i < whole; ++i) std::memcpy(row + i * kPerByte, table[packed[i]], kPerByte);
}

}  // namespace

// Works for whatever bpp it is given, and must run left to right: filters 1, 3 and 4 read bytes of
// row that this same loop has already undone.
bool UnfilterRowPlain(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      // The first bpp bytes have no left neighbour and so are already right.
      for (size_t x = bpp; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - bpp]);
      return true;
    case 2:
      for (size_t x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
      return true;
    case 3:
      for (size_t x = 0; x < n; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + ((a + prev[x]) >> 1));
      }
      return true;
    case 4:
      for (size_t x = 0; x < n; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0, c = x >= bpp ? prev[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + PaethPredict(a, prev[x], c));
      }
      return true;
    default:
      return false;
  }
}

// Sends each filter to the quickest loop for its pixel size; whatever is not taken, filter 0 and
// the invalid types included, ends in UnfilterRowPlain.
bool UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  // The loop takes three bytes a step, so a length that is no multiple of 3 would run past the
  // row's end.
  if (bpp == 3 && n % 3 == 0 && (filter == 1 || filter == 3)) {
    // The left neighbours kept in registers: no wait on a store just made.
    unsigned r = 0, g = 0, b = 0;
    for (size_t x = 0; x < n; x += 3) {
      if (filter == 1) {
        r = (row[x] + r) & 0xFF, g = (row[x + 1] + g) & 0xFF, b = (row[x + 2] + b) & 0xFF;
      } else {
        r = (row[x] + ((r + prev[x]) >> 1)) & 0xFF;
        g = (row[x + 1] + ((g + prev[x + 1]) >> 1)) & 0xFF;
        b = (row[x + 2] + ((b + prev[x + 2]) >> 1)) & 0xFF;
      }
      row[x] = static_cast<uint8_t>(r);
      row[x + 1] = static_cast<uint8_t>(g);
      row[x + 2] = static_cast<uint8_t>(b);
    }
    return true;
  }
  if (bpp == 1 && (filter == 1 || filter == 3 || filter == 4)) return UnfilterRowBytes(filter, row, prev, n);
  const HostKernels& kernels = HostKernelTable();
  if (filter == 2) {
    for (size_t x = kernels.pngUnfilterUp(row, prev, n); x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
    return true;
  }
  // On false the plain loop starts again from the first byte, which is right only if the kernel
  // left the row as it was.
  if (bpp == 3 && n % 3 == 0 && filter == 4 && kernels.pngUnfilterPaethRgb(row, prev, n)) return true;
  return UnfilterRowPlain(filter, row, prev, n, bpp);
}

PackedRowWidener::PackedRowWidener(const PngHeader& header) : width_(header.width) {
  // No table is made for these depths, so Widen is only for rows of 1, 2 or 4 bits a sample.
  if (header.depth == 0 || header.depth >= 8) return;
  perByte_ = 8 / header.depth;
  // Each byte's samples as UnpackPngRow gives them, a byte of a row that wide.
  PngHeader one = header;
  // A width of one byte's samples makes each call fill one table entry, at most 8 bytes at 1 bit a
  // sample.
  one.width = perByte_;
  for (unsigned b = 0; b < 256; ++b) {
    const uint8_t packed = static_cast<uint8_t>(b);
    UnpackPngRow(one, &packed, table_[b]);
  }
}

void PackedRowWidener::Widen(const uint8_t* packed, uint8_t* row) const {
  // Ten samples of 2 bits are two whole bytes of four samples, then two samples from a third byte.
  const size_t whole = width_ / perByte_;
  switch (perByte_) {
    case 2:
      WidenBytes<2>(table_, packed, row, whole);
      break;
    case 4:
      WidenBytes<4>(table_, packed, row, whole);
      break;
    default:
      WidenBytes<8>(table_, packed, row, whole);
      break;
  }
  const size_t left = width_ - whole * perByte_;
  // Copies only the samples inside the width, so row needs no room past width_, and no further
  // packed byte is read when nothing is left over.
  if (left > 0) std::memcpy(row + whole * perByte_, table_[packed[whole]], left);
}

void InvertBitmapRow(const uint8_t* from, uint8_t* to, size_t n, uint32_t width) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, from + i, 8);
    w = ~w;
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<uint8_t>(~from[i]);
  // Inverting has set any padding bits that were zero, so they are cleared last; n must be at
  // least 1.
  to[n - 1] &= LastByteMask(static_cast<int32_t>(width));
}

}  // namespace images
