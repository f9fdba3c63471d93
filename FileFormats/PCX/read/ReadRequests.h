// The steps of ReadStart, for the request handlers and their tests. The
// handlers themselves are declared with the dispatcher (host/PluginGlobals.h).
#pragma once

#include <cstdint>

#include "../codec/Header.h"

struct PluginGlobals;

// Reads the header with one stream read and checks it (ParseHeader), writes
// size and resolution into the parameter block, loads the palette the file
// calls for and records the file's sections. Returns result.
int16_t ReadHeader(PluginGlobals* globals, HeaderFields* header);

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
