// The codec's work as plain byte-at-a-time loops: what the fast-path guard
// and the kernel fuzzer hold every level's kernels and line functions to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The decoder and its refills as plain loops over a copy of the file's bytes.
struct PlainDecoder {
  const Bytes& data;
  size_t position = 0;
  Bytes chunk;
  uint32_t used;
  uint32_t length;
  int32_t bytesLeft;
  bool damaged = false;
  size_t alerts = 0;

  PlainDecoder(const Bytes& d, uint32_t chunkLength)
      : data(d),
        chunk(chunkLength),
        used(chunkLength),
        length(chunkLength),
        bytesLeft(static_cast<int32_t>(d.size())) {}

  void Alert() {
    if (!damaged) ++alerts;
    damaged = true;
  }
  void Refill() {
    if (bytesLeft == 0) {
      Alert();
      used = 0;
      std::fill(chunk.begin(), chunk.begin() + length, 0xFF);
      return;
    }
    const uint32_t n = std::min(static_cast<uint32_t>(bytesLeft), length);
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(position),
              data.begin() + static_cast<std::ptrdiff_t>(position + n), chunk.begin());
    position += n;
    bytesLeft -= static_cast<int32_t>(n);
    used = 0;
    length = n;
  }
  int32_t Line(uint8_t* out, int32_t lineBytes, uint8_t flip, bool plain) {
    int32_t i = 0;
    while (i < lineBytes) {
      if (used == length) {
        Refill();
        if (damaged) break;
      }
      const uint8_t b = chunk[used++];
      if (plain || b < 0xC0) {
        out[i++] = static_cast<uint8_t>(b ^ flip);
        continue;
      }
      if (used == length) {
        Refill();
        if (damaged) break;
      }
      const uint8_t v = static_cast<uint8_t>(chunk[used++] ^ flip);
      for (int32_t k = 0; k < (b & 0x3F); ++k) {
        if (i == lineBytes) {
          Alert();
          break;
        }
        out[i++] = v;
      }
    }
    return i;
  }
};

// The encoder's output for a line of length bytes.
inline Bytes PlainEncode(const uint8_t* line, int32_t length, bool complement) {
  Bytes out;
  int32_t p = 0;
  while (p < length) {
    const uint8_t v = line[p];
    const uint8_t c = complement ? static_cast<uint8_t>(255 - v) : v;
    int32_t k = 0;
    while (p + k < length - 1 && k < 62 && line[p + k + 1] == v) ++k;
    if (k >= 1) {
      out.push_back(static_cast<uint8_t>(0xC0 + k + 1));
      out.push_back(c);
      p += k + 1;
    } else {
      if (c >= 0xC0) out.push_back(0xC1);
      out.push_back(c);
      p += 1;
    }
  }
  return out;
}

// The rule every merge follows: pixel x is bit 7 - x mod 8 of byte x / 8 of
// each plane, plane p weighing 2^p.
inline Bytes PlainMerge(const Bytes& line, int32_t width, int32_t planes, int32_t planeBytes, Bytes row) {
  for (int32_t x = 0; x < width; ++x) {
    uint8_t v = 0;
    for (int32_t p = 0; p < planes; ++p) {
      if ((line[static_cast<size_t>(p * planeBytes + x / 8)] >> (7 - x % 8)) & 1)
        v = static_cast<uint8_t>(v + (1 << p));
    }
    row[static_cast<size_t>(x)] = v;
  }
  return row;
}

// Bytes 0 to (width - 1) / 8 of each of four planes, planeBytes apart in
// planes, from the row's indices; with toEntry an index past 15 is stored as
// entry.
inline void PlainSplitFourPlanes(const uint8_t* row, int32_t width, int32_t planeBytes, bool toEntry, uint8_t entry,
                                 uint8_t* planes) {
  for (int32_t k = 0; k < 4; ++k) {
    for (int32_t j = 0; j < (width + 7) / 8; ++j) {
      uint8_t b = 0;
      for (int32_t x = 8 * j; x < std::min(8 * j + 8, width); ++x) {
        uint8_t index = row[x];
        if (index > 15 && toEntry) index = entry;
        if ((index >> k) & 1) b = static_cast<uint8_t>(b | (0x80 >> (x % 8)));
      }
      planes[k * planeBytes + j] = b;
    }
  }
}
