// The host's image: what it opens into and saves from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class HostMode : int16_t { Bitmap = 0, Grayscale = 1, Indexed = 2, Rgb = 3 };

struct HostImage {
  HostMode mode = HostMode::Rgb;
  int32_t width = 0;
  int32_t height = 0;
  int32_t resolutionX = 72 << 16;  // 16.16 fixed-point dots per inch
  int32_t resolutionY = 72 << 16;
  uint8_t red[256] = {};
  uint8_t green[256] = {};
  uint8_t blue[256] = {};
  // Rows top first, no padding. Bitmap: (width + 7) / 8 bytes, leftmost pixel
  // in the top bit, 1 is black. Grayscale and indexed: width bytes.
  // RGB: 3 × width bytes, interleaved R, G, B.
  std::vector<uint8_t> pixels;

  size_t RowBytes() const {
    switch (mode) {
      case HostMode::Bitmap: return (static_cast<size_t>(width) + 7) / 8;
      case HostMode::Rgb: return static_cast<size_t>(width) * 3;
      default: return static_cast<size_t>(width);
    }
  }
  void Allocate() { pixels.assign(RowBytes() * static_cast<size_t>(height), 0); }
  uint8_t* Row(int32_t y) { return pixels.data() + RowBytes() * static_cast<size_t>(y); }
  const uint8_t* Row(int32_t y) const { return pixels.data() + RowBytes() * static_cast<size_t>(y); }
};
