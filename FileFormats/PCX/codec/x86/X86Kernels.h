// The kernels of each x86 instruction set, each defined in a file of its
// own that is compiled for that instruction set alone.
#pragma once

#include "../Kernels.h"

// KernelsSse2.cpp: the portable loops with SSE2's steps.
KernelResult DecodeRunsSse2(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                            uint8_t flip);
KernelResult EncodeRunsSse2(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                            uint8_t flip);
// Gives 0 for a length of zero or less.
uint32_t CountRunsSse2(const uint8_t* line, int32_t length, uint8_t flip);
void SplitFourPlanesSse2(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry, uint8_t entry);
// base is ignored; it keeps the signature equal to that of UnpackFourBitsSse2.
void UnpackTwoBitsSse2(const uint8_t* line, uint8_t* row, int32_t width, uint8_t base);
// row receives exactly width bytes, also when an odd width leaves the last lower nibble unused.
void UnpackFourBitsSse2(const uint8_t* line, uint8_t* row, int32_t width, uint8_t base);
// DecodeSsse3.cpp, DecodeAvx2.cpp
KernelResult DecodeRunsSsse3(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                             uint8_t flip);
KernelResult DecodeRunsAvx2(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                            uint8_t flip);
// EncodeSsse3.cpp, EncodeAvx2.cpp
KernelResult EncodeRunsSsse3(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                             uint8_t flip);
// Blocks compare each byte with the next, so they run only while 65 bytes of the line remain; the
// shared loop handles the rest.
KernelResult EncodeRunsAvx2(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                            uint8_t flip);
// Tries 32-byte blocks, then 16-byte ones, then single bytes, carrying one phase through them.
uint32_t CountRunsAvx2(const uint8_t* line, int32_t length, uint8_t flip);
// PlanesAvx2.cpp
void MergeTwoPlanesAvx2(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width);
// Plane p supplies bit p of each pixel, the top bit of a plane byte being its leftmost pixel.
void MergeThreePlanesAvx2(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width);
void MergeFourPlanesAvx2(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width);
// With toEntry, the 32-pixel step stops at the first group holding an index past 15 and hands over
// to the SSE2 steps from there.
void SplitFourPlanesAvx2(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry, uint8_t entry);
