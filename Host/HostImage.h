// The host's image: what it opens into and saves from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../FileFormats/PCX/host/HostRecords.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

enum class HostMode : int16_t {
  Bitmap = kModeBitmap,
  Grayscale = kModeGrayscale,
  Indexed = kModeIndexed,
  Rgb = kModeRgb
};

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
  // RGB: 3 × width bytes, interleaved R, G, B; with alpha 4 × width, R, G,
  // B, A.
  std::vector<uint8_t> pixels;
  bool alpha = false;  // RGB only: a fourth channel, the transparency

  // Channels of a pixel: 3 or 4 in RGB, else 1.
  int32_t Channels() const { return mode == HostMode::Rgb ? (alpha ? 4 : 3) : 1; }
  size_t RowBytes() const {
    switch (mode) {
      case HostMode::Bitmap:
        return (static_cast<size_t>(width) + 7) / 8;
      default:
        return static_cast<size_t>(width) * static_cast<size_t>(Channels());
    }
  }
  void Allocate() {
    AllocateUncleared();
    std::fill(pixels.begin(), pixels.end(), uint8_t{0});
  }
  // Sized for an image whose every row is about to be written: bytes kept
  // from an earlier image of the same size are not cleared first.
  void AllocateUncleared() {
    const size_t n = RowBytes() * static_cast<size_t>(height);
    if (pixels.capacity() < n) {
      std::vector<uint8_t>().swap(pixels);
      pixels.reserve(n);
      AdviseHugePages(pixels.data(), n);
    }
    pixels.resize(n);
  }
  // Fresh memory of a large image taken as huge pages where the system lends
  // them on request: a few faults per hundred megabytes instead of thousands.
  static void AdviseHugePages(uint8_t* data, size_t n) {
#if defined(__linux__)
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)n;
#endif
  }
  uint8_t* Row(int32_t y) { return pixels.data() + RowBytes() * static_cast<size_t>(y); }
  const uint8_t* Row(int32_t y) const { return pixels.data() + RowBytes() * static_cast<size_t>(y); }
};
