// The byte shuffles that interleave three planes of sixteen pixels into RGB
// triples and split them again. Each file that includes this gets its own
// copy, compiled for that file's instruction set.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace {

struct ShuffleMasks {
  __m128i interleave[3][3];  // [output vector][plane]
  __m128i split[3][3];       // [plane][input vector]
};

const ShuffleMasks& Masks() {
  static const ShuffleMasks masks = [] {
    ShuffleMasks m;
    alignas(16) int8_t bytes[16];
    for (int v = 0; v < 3; ++v) {
      for (int plane = 0; plane < 3; ++plane) {
        // Output byte 16v + j is pixel (16v + j) / 3 of plane (16v + j) % 3.
        for (int j = 0; j < 16; ++j) {
          const int t = 16 * v + j;
          bytes[j] = static_cast<int8_t>(t % 3 == plane ? t / 3 : -128);
        }
        m.interleave[v][plane] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
        // Pixel j of the plane is input byte 3j + plane, in vector (3j + plane) / 16.
        for (int j = 0; j < 16; ++j) {
          const int t = 3 * j + plane;
          bytes[j] = static_cast<int8_t>(t / 16 == v ? t % 16 : -128);
        }
        m.split[plane][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
      }
    }
    return m;
  }();
  return masks;
}

}  // namespace
