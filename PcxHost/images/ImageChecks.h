// Checks on a host image before it is written, and the bitmap rows' padding.
#pragma once

#include <cstdint>
#include <string>

#include "HostImage.h"

// The largest width and height accepted.
constexpr int32_t kMaxImageDimension = 32767;

namespace images {

inline bool PaletteIsGray(const HostImage& image) {
  for (int i = 0; i < 256; ++i) {
    if (image.red[i] != image.green[i] || image.red[i] != image.blue[i]) return false;
  }
  return true;
}

// Padding bits past the last pixel of a bitmap row, cleared on the way in
// and out so they never carry stray values.
inline uint8_t LastByteMask(int32_t width) {
  int used = width % 8;
  return used ? static_cast<uint8_t>(0xFF << (8 - used)) : 0xFF;
}

inline bool CheckShape(const HostImage& image, std::string& error) {
  if (image.width <= 0 || image.height <= 0) {
    error = "image has no pixels (" + std::to_string(image.width) + " x " + std::to_string(image.height) + ")";
    return false;
  }
  switch (image.mode) {
    case HostMode::Bitmap:
    case HostMode::Grayscale:
    case HostMode::Indexed:
    case HostMode::Rgb: return true;
  }
  error = "image has an unknown colour mode";
  return false;
}

inline bool CheckImage(const HostImage& image, std::string& error) {
  if (!CheckShape(image, error)) return false;
  if (image.pixels.size() < image.RowBytes() * static_cast<size_t>(image.height)) {
    error = "image pixel buffer is smaller than its size says";
    return false;
  }
  return true;
}

}  // namespace images
