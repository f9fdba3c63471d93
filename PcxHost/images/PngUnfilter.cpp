// PNG's five row filters undone, in vector code for the usual pixel sizes.
#include "images/PngUnfilter.h"

#include "HostKernels.h"
#include "images/PngPaeth.h"

namespace images {

bool UnfilterRowPlain(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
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

bool UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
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
  const HostKernels& kernels = HostKernelTable();
  if (filter == 2) {
    for (size_t x = kernels.pngUnfilterUp(row, prev, n); x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
    return true;
  }
  if (bpp == 3 && n % 3 == 0 && filter == 4 && kernels.pngUnfilterPaethRgb(row, prev, n)) return true;
  return UnfilterRowPlain(filter, row, prev, n, bpp);
}

}  // namespace images
