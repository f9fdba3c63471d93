// The PCX file as the plug-in reads and writes it.
#pragma once

#include <cstdint>

#include "../host/HostRecords.h"

constexpr int32_t kHeaderSize = 128;
constexpr int32_t kTrailingPaletteSize = 769;  // marker + 256 colours
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kTrailingPaletteMarker = 12;
constexpr uint8_t kRunCodeFlags = 0xC0;
constexpr uint8_t kRunCountMask = 0x3F;

// Header field offsets.
constexpr int kOffManufacturer = 0;
constexpr int kOffVersion = 1;
constexpr int kOffEncoding = 2;
constexpr int kOffBitsPerPixel = 3;
constexpr int kOffXmin = 4;
constexpr int kOffYmin = 6;
constexpr int kOffXmax = 8;
constexpr int kOffYmax = 10;
constexpr int kOffHDpi = 12;
constexpr int kOffVDpi = 14;
constexpr int kOffColormap = 16;
constexpr int kOffNPlanes = 65;
constexpr int kOffBytesPerLine = 66;
constexpr int kOffPaletteInfo = 68;
constexpr int kFillerSize = 54;

// How one scan line becomes host pixel bytes.
enum LayoutKind : int16_t {
  LayoutBitmap = 1,
  LayoutPacked2 = 2,
  LayoutPacked4 = 4,
  LayoutIndexed8 = 8,
  LayoutPlanar2 = 12,
  LayoutPlanar3 = 13,
  LayoutPlanar4 = 14,
  LayoutRgb24 = 24,
  LayoutRgba32 = 32,  // 8 bits in 4 planes: red, green, blue, alpha
};

// The fixed 16 colours of Version 3 files, as the host's tables hold them:
// host entry j carries file colour 15 - j.
struct PaletteColor {
  uint8_t red, green, blue;
};
constexpr PaletteColor kDefaultPalette16[16] = {
    {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0x55, 0x55},
    {0x55, 0xFF, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0x55, 0xFF}, {0xC6, 0xC6, 0xC6},
    {0x84, 0x84, 0x84}, {0xAA, 0xAA, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x00, 0x00},
    {0x00, 0xAA, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0x00, 0x00},
};

// Pixel bytes meet the host complemented in the bitmap and indexed modes.
constexpr bool ComplementsPixels(int16_t colorMode) { return colorMode != kModeGrayscale && colorMode != kModeRgb; }

constexpr int32_t EvenWidth(int32_t width) { return (width + 1) & ~1; }

// The most a scan line may decode to: every plane's BytesPerLine bytes,
// padding included, held at once in the plug-in's line buffer.
constexpr int32_t kMaxLineBytes = 256 * 1024;

// planes x bytesPerLine, or false when the product does not fit the line buffer.
constexpr bool LineBufferBytes(int32_t planes, int32_t bytesPerLine, int32_t* bytes) {
  int32_t product = 0;
  if (planes < 0 || bytesPerLine < 0 || __builtin_mul_overflow(planes, bytesPerLine, &product)) return false;
  if (product > kMaxLineBytes) return false;
  *bytes = product;
  return true;
}

// Header dots per inch to the host's 16.16 fixed point, and back (nearest,
// halves up, at most 9999).
constexpr int32_t ResolutionFromDpi(int16_t dpi) { return static_cast<int32_t>(static_cast<uint32_t>(dpi) << 16); }
constexpr int16_t DpiFromResolution(int32_t resolution) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(resolution) + 0x8000u);
  if (sum > 0x270F0000) return 9999;
  return static_cast<int16_t>(sum >> 16);
}
