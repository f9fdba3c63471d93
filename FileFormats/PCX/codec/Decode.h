// Scan-line decoding and the steps that turn a decoded line into host pixels.
// All of them work on the fields of PluginGlobals that the read requests set up.
#pragma once

#include <cstdint>

#include "Kernels.h"

struct PluginGlobals;

// Shown once per read when the data ends early or a run overshoots its line.
constexpr char kDamagedFileAlert[] =
    "$$$/TarselPlugin/PCX/Damaged=The file appears to be damaged or incomplete! "
    "It will be opened using the data that could be read.";

// Shows the damaged-file alert unless this read has shown it already.
void ReportDamage(PluginGlobals* globals);

// Decodes one scan line of lineBytes bytes into destination, complemented
// where the colour mode asks for it. Returns how many bytes were stored; a
// line cut short by damage or a stream failure (left in result) stores fewer,
// and the rest of destination keeps what it held.
int32_t DecodeScanLine(PluginGlobals* globals, uint8_t* destination);

// Loads the next encoded bytes into the I/O chunk, or filler once the data is
// used up.
void RefillInput(PluginGlobals* globals);

// The line in planeLine, as 2, 3 or 4 planes of one bit per pixel, to one
// byte per pixel in row (columnCount bytes).
void MergeTwoPlanes(PluginGlobals* globals, uint8_t* row);
void MergeThreePlanes(PluginGlobals* globals, uint8_t* row);
void MergeFourPlanes(PluginGlobals* globals, uint8_t* row);

// The line in planeLine as 2-bit pixels (the upper bit of a pair weighs 1)
// to one byte per pixel in row.
void UnpackTwoBitPixels(PluginGlobals* globals, uint8_t* row);

// The line in planeLine as 4-bit pixels, high nibble first, to one byte per
// pixel in row, each plus nibbleBase.
void UnpackFourBitPixels(PluginGlobals* globals, uint8_t* row);

// An RGB line decoded into planeLine (planes planes of lineBytes / planes
// bytes, the first stored bytes of them valid) to its channel planes in row,
// channelStride apart, each at most channelStride bytes. Bytes of a channel
// past the plane keep what the row held.
void SpreadRgbPlanes(PluginGlobals* globals, uint8_t* row, int32_t stored);
