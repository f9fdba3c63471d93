// Checks on a host image before it is written, and the bitmap rows' padding.
#pragma once

#include <algorithm>
#include <cstddef>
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
    case HostMode::Rgb:
      return true;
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

// Whether an image of this size can be taken in at all, from its header's
// numbers alone: its pixels must fit in a PCX file (the save's 2 GiB) and in
// this machine's memory. False with a one-line error.
bool CheckImageSize(int32_t width, int32_t height, HostMode mode, std::string& error);

// Makes image hold at least rows rows, zeroed where new: memory is taken as
// the pixels arrive, never all at once from a header's numbers.
inline void HoldRows(HostImage& image, size_t rows) {
  const size_t needed = image.RowBytes() * rows;
  if (image.pixels.size() >= needed) return;
  if (image.pixels.capacity() < needed) {
    const size_t whole = image.RowBytes() * static_cast<size_t>(image.height);
    image.pixels.reserve(std::min(whole, std::max(needed, image.pixels.capacity() * 2)));
  }
  image.pixels.resize(needed);
}

}  // namespace images
