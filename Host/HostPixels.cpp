/*
 * Converts rows between separate planes and RGB triples, and renumbers indexed pixels through a
 * byte table. Each conversion lets the current kernel table do whole vectors and finishes from the
 * pixel it returns with a plain loop, so the result is the same at any level. MakeNumberTable
 * sorts a table into a form once, and MapNumbers then picks its loop by that form for each row.
 */
#include "HostPixels.h"

#include <cstring>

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

NumberTable MakeNumberTable(const uint8_t* to) {
  NumberTable table{};
  std::memcpy(table.to, to, 256);
  bool isXor = true, below16 = true;
  for (int i = 0; i < 256; ++i) {
    isXor = isXor && to[i] == (i ^ to[0]);
    below16 = below16 && to[i] == (i < 16 ? (i ^ to[0]) : to[16]);
  }
  // With to[0] below 16, numbers below 16 map to numbers below 16: a flip of 15 turns 0 to 15 into
  // 15 to 0. Tables of neither form are looked up byte by byte.
  table.form = isXor                   ? NumberTable::Form::Xor
               : below16 && to[0] < 16 ? NumberTable::Form::XorBelow16
                                       : NumberTable::Form::Any;
  return table;
}

void MapNumbers(uint8_t* __restrict dst, const uint8_t* __restrict src, int32_t n, const NumberTable& table) {
  const uint8_t flip = table.to[0];
  int32_t x = 0;
  switch (table.form) {
    case NumberTable::Form::Xor:
      x = HostKernelTable().xorNumbers(dst, src, n, flip);
      for (; x < n; ++x) dst[x] = static_cast<uint8_t>(src[x] ^ flip);
      break;
    case NumberTable::Form::XorBelow16:
      x = HostKernelTable().xorNumbersBelow16(dst, src, n, flip, table.to[16]);
      for (; x < n; ++x) dst[x] = src[x] < 16 ? static_cast<uint8_t>(src[x] ^ flip) : table.to[16];
      break;
    case NumberTable::Form::Any:
      for (; x < n; ++x) dst[x] = table.to[src[x]];
      break;
  }
}
