// Scan-line encoding, size counting and plane splitting for saving.
#pragma once

#include <cstdint>

#include "LineCodec.h"

struct PluginGlobals;

// Bytes of one plane of the four-plane layout: one bit a pixel, whole bytes.
int32_t FourPlaneBytes(int32_t width);

// BytesPerLine of the file being saved: one plane of the host row, or in the
// four-plane layout FourPlaneBytes of the width.
int32_t SavedBytesPerLine(const PluginGlobals* globals);

// Bytes walked per scan line: planes × SavedBytesPerLine.
int32_t ScanLineLength(const PluginGlobals* globals);

// Appends the encoded scan line at ioUsed, flushing whenever the I/O chunk
// fills; a failing flush is left in result and ends the line.
void EncodeScanLine(PluginGlobals* globals, const uint8_t* line);
uint32_t CountScanLine(const PluginGlobals* globals, const uint8_t* line);
// The row's index bytes as four bit planes of FourPlaneBytes each in planeLine.
void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row);
// Writes the filled part of the I/O chunk to the file stream.
void FlushOutput(PluginGlobals* globals);

// How SplitFourPlanes stores an index past 15 (PluginGlobals.highIndexRule).
enum HighIndexRule : uint8_t {
  kHighIndexLowBits = 0,    // its low four bits
  kHighIndexToEntry = 1,    // highIndexEntry, an entry among 0 to 15 of the same colour
  kHighIndexUndecided = 2,  // low bits; the estimate also counts the rows as LayoutIndexed8
};
