#include "HostPixels.h"

void InterleaveRgb(uint8_t* __restrict out, const uint8_t* __restrict r, const uint8_t* __restrict g,
                   const uint8_t* __restrict b, int32_t n) {
  int32_t x = HostKernelTable().interleaveRgb(out, r, g, b, n);
  for (; x < n; ++x) {
    out[3 * x] = r[x];
    out[3 * x + 1] = g[x];
    out[3 * x + 2] = b[x];
  }
}

void SplitRgb(uint8_t* __restrict r, uint8_t* __restrict g, uint8_t* __restrict b, const uint8_t* __restrict in,
              int32_t n) {
  int32_t x = HostKernelTable().splitRgb(r, g, b, in, n);
  for (; x < n; ++x) {
    r[x] = in[3 * x];
    g[x] = in[3 * x + 1];
    b[x] = in[3 * x + 2];
  }
}
