// Images to save: blank ones, rows of random runs, so that both runs and single
// bytes occur, and 1-bit rows whose padding bits are clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "HostImage.h"

// An image of the mode and size, its pixels allocated.
inline HostImage BlankImage(HostMode mode, int32_t width, int32_t height) {
  HostImage image;
  image.mode = mode;
  image.width = width;
  image.height = height;
  image.Allocate();
  return image;
}

// One value in three starts a run of up to longestRun bytes; longestRun 1 is noise.
inline void FillRandomRuns(uint8_t* bytes, size_t n, std::mt19937* random, uint32_t values, size_t longestRun = 80) {
  size_t i = 0;
  while (i < n) {
    const auto value = static_cast<uint8_t>((*random)() % values);
    size_t run = longestRun > 1 && (*random)() % 3 == 0 ? 1 + (*random)() % longestRun : 1;
    for (; run > 0 && i < n; --run) bytes[i++] = value;
  }
}

inline void ClearBitmapPadding(HostImage* image) {
  if (image->mode != HostMode::Bitmap || image->width % 8 == 0) return;
  const auto keep = static_cast<uint8_t>(0xFF00 >> (image->width % 8));
  for (int32_t y = 0; y < image->height; ++y) image->Row(y)[image->RowBytes() - 1] &= keep;
}
