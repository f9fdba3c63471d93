// The PCX file as the plug-in reads and writes it.
#pragma once

#include <cstdint>

#include "../host/HostRecords.h"
#include "Header.h"

constexpr int32_t kTrailingPaletteSize = 769;  // marker + 256 colours
constexpr uint8_t kTrailingPaletteMarker = 12;
constexpr uint8_t kRunCodeFlags = 0xC0;
constexpr uint8_t kRunCountMask = 0x3F;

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

// Header dots per inch to the host's 16.16 fixed point, and back (nearest,
// halves up, at most 9999).
constexpr int32_t ResolutionFromDpi(int16_t dpi) { return static_cast<int32_t>(static_cast<uint32_t>(dpi) << 16); }
constexpr int16_t DpiFromResolution(int32_t resolution) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(resolution) + 0x8000u);
  if (sum > 0x270F0000) return 9999;
  return static_cast<int16_t>(sum >> 16);
}
