// The steps of ReadStart, for the request handlers and their tests. The
// handlers themselves are declared with the dispatcher (host/PluginGlobals.h).
#pragma once

#include <cstdint>

struct PluginGlobals;

// The 128-byte header as the reader takes it: 16-bit fields and Version,
// BitsPerPixel and NPlanes signed.
struct HeaderFields {
  uint8_t manufacturer;
  int8_t version;
  uint8_t encoding;
  int8_t bitsPerPixel;
  int16_t xmin, ymin, xmax, ymax;
  int16_t hDpi, vDpi;
  uint8_t colormap[48];
  uint8_t reserved;
  int8_t planes;
  int16_t bytesPerLine;
  int16_t paletteInfo;
  int16_t hScreenSize, vScreenSize;
};

// Reads and checks the header, writes size and resolution into the
// parameter block, loads the palette the file calls for and records the
// file's sections. Returns result.
int16_t ParseHeader(PluginGlobals* globals, HeaderFields* header);

// The header's 16 colours (or the fixed ones of Version 3) for an image of n
// colours, reversed into host entries n - 1 down to 0; the rest black.
void LoadHeaderPalette(PluginGlobals* globals, const HeaderFields& header, int32_t n);

// For 8-bit pixels, whose complemented value 255 - v picks the host entry:
// header colour k at host entry 255 - k, the rest black.
void LoadHeaderPaletteAtTop(PluginGlobals* globals, const HeaderFields& header);

// Whether the marker of a trailing block lies at paletteOffset, wholly behind
// the header. A failing seek or read is kErrBadFile. Returns result.
int16_t FindTrailingBlock(PluginGlobals* globals, bool* present);

// The 256 colours behind the marker at paletteOffset, colour k at host entry
// 255 - k. A missing block or a failing read is kErrBadFile. Returns result.
int16_t LoadTrailingPalette(PluginGlobals* globals);
// The same colours, read from just behind the marker FindTrailingBlock found.
int16_t ReadTrailingColours(PluginGlobals* globals);

// Gray level k at host entry 255 - k, where 8-bit pixels with no colours of
// their own find it.
void LoadGrayRamp(PluginGlobals* globals);
