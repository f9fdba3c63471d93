/*
 * Paints synthetic images whose pixels follow from the coordinates and, for the photo, a generator
 * with a fixed seed. MakeWorkload sets size and mode, allocates the pixels, then hands the image
 * to the one painter for its kind. The painters write row by row, and those for indexed images
 * fill the palette first.
 */
#include "Workloads.h"

#include <cmath>

namespace {

// A xorshift generator: a state of zero would stay zero for good, so the seed must not be zero.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 11);
  }
};

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void PhotoRgb(HostImage* image) {
  Random random{0x9E3779B97F4A7C15ull};
  const int32_t w = image->width, h = image->height;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = image->Row(y);
    for (int32_t x = 0; x < w; ++x) {
      // Smooth fields plus a few levels of noise: runs are rare, many bytes
      // land at 0xC0 or above and need escaping.
      const int noise = static_cast<int>(random.Next() % 9) - 4;
      const int r = 128 + static_cast<int>(100 * std::sin(x * 0.0011 + y * 0.0007)) + noise;
      // A ramp from 0 to 255 across the width, moved on one level every 64 rows and wrapped at
      // 256. The test on w avoids dividing by zero in an image one pixel wide.
      const int g = (x * 255 / (w > 1 ? w - 1 : 1) + y / 64) % 256 + noise;
      const int b = 200 - (y * 160 / (h > 1 ? h - 1 : 1)) + noise;
      row[3 * x] = Clamp(r);
      row[3 * x + 1] = Clamp(g);
      row[3 * x + 2] = Clamp(b);
    }
  }
}

void LineArt8(HostImage* image) {
  for (int i = 0; i < 256; ++i) {
    // The multipliers are odd, so within each channel the 256 entries all differ; the mask wraps
    // them, as 7 * 37 = 259 becomes 3.
    image->red[i] = static_cast<uint8_t>((i * 37) & 0xFF);
    image->green[i] = static_cast<uint8_t>((i * 91 + 40) & 0xFF);
    image->blue[i] = static_cast<uint8_t>((255 - i * 13) & 0xFF);
  }
  const int32_t w = image->width, h = image->height;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = image->Row(y);
    for (int32_t x = 0; x < w; ++x) {
      // Flat regions from a coarse grid, outlined in index 255.
      const int cellX = x / 173, cellY = y / 131;
      // Fills span 20 to 219, and the disc's added 30 makes at most 249, so index 255 is left to
      // the outlines. Cell (3, 2) gives 47 + 20 = 67, and 97 in its disc.
      uint8_t v = static_cast<uint8_t>((cellX * 7 + cellY * 13) % 200 + 20);
      const int cx = x % 173, cy = y % 131;
      if (cx < 2 || cy < 2) v = 255;
      const int dx = cx - 86, dy = cy - 65;
      if (dx * dx + dy * dy < 900) v = static_cast<uint8_t>(v + 30);
      row[x] = v;
    }
  }
}

void Dither1(HostImage* image) {
  // An ordered dither of a slow gradient: host bit 1 is black.
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  const int32_t w = image->width, h = image->height;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = image->Row(y);
    for (int32_t x = 0; x < w; ++x) {
      const int level = static_cast<int>(128 + 120 * std::sin(x * 0.002) * std::cos(y * 0.0013));
      // Level runs from 8 to 248, scaled to 0 to 15. At 128 it is 8, so the thresholds 8 to 15
      // turn half of each 4 by 4 tile black.
      const bool black = level * 16 / 256 <= kBayer[y & 3][x & 3];
      // The leftmost pixel is the high bit: x = 10 sets 0x20 in byte 1. Bits are only ever set, so
      // the rows must start as zeros.
      if (black) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
    }
  }
}

void Planes16(HostImage* image) {
  // Sixteen significant entries; the rest all equal entry 255.
  for (int i = 0; i < 256; ++i) image->red[i] = image->green[i] = image->blue[i] = 0;
  for (int i = 0; i < 16; ++i) {
    image->red[i] = static_cast<uint8_t>(i * 17);
    image->green[i] = static_cast<uint8_t>(255 - i * 15);
    image->blue[i] = static_cast<uint8_t>((i * 71) & 0xFF);
  }
  const int32_t w = image->width, h = image->height;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = image->Row(y);
    for (int32_t x = 0; x < w; ++x) {
      const int band = ((x / 40) + (y / 30)) % 16;
      // Both choices stay within 0 to 15, the filled entries; the diagonal lines take the mirrored
      // index, 12 where band is 3.
      row[x] = static_cast<uint8_t>(((x / 7 + y / 5) % 23 == 0) ? 15 - band : band);
    }
  }
}

}  // namespace

HostImage MakeWorkload(Workload kind, int32_t width, int32_t height) {
  HostImage image;
  image.width = width;
  image.height = height;
  image.resolutionX = image.resolutionY = 150 << 16;
  switch (kind) {
    case Workload::PhotoRgb:
      image.mode = HostMode::Rgb;
      break;
    case Workload::LineArt8:
    case Workload::Planes16:
      image.mode = HostMode::Indexed;
      break;
    case Workload::Dither1:
      image.mode = HostMode::Bitmap;
      break;
  }
  // Allocate takes no arguments, so size and mode must be in the image before it, and the painters
  // need its rows after it.
  image.Allocate();
  switch (kind) {
    case Workload::PhotoRgb:
      PhotoRgb(&image);
      break;
    case Workload::LineArt8:
      LineArt8(&image);
      break;
    case Workload::Dither1:
      Dither1(&image);
      break;
    case Workload::Planes16:
      Planes16(&image);
      break;
  }
  return image;
}
