// The codec's inner loops as pure functions over explicit buffers, and the
// table of those this processor runs. The portable kernels are the default;
// a file under x86/ for each instruction set, compiled for it alone, gives
// the others. The table is chosen at first use, and again when the limit
// that the tests lower changes.
#pragma once

#include <cstdint>

// What a kernel did with its buffers.
struct KernelResult {
  uint32_t consumed;  // input bytes taken
  int32_t produced;   // output bytes stored
  bool overran;       // decoding: a run went past the line and was cut at its end;
                      // encoding: the next stretch does not fit the output
};

// Decodes the run-length bytes in[0, inCount) into line[at, lineBytes),
// complemented by flip, whole runs and literals only: it stops when the line
// is full, when the input is used up, or before a run code that is the
// input's last byte. Bytes of the line past what it stores keep what they
// held; the eight before at may be read.
using DecodeRunsKernel = KernelResult (*)(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at,
                                          int32_t lineBytes, uint8_t flip);

// Encodes line[at, lineLength) into out[0, outCount), complemented by flip,
// a stretch of equal bytes at a time, as long as each stretch's code fits
// with a byte of room to spare (the output never fills up); stops before
// the first that does not (overran). at begins a stretch.
using EncodeRunsKernel = KernelResult (*)(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out,
                                          uint32_t outCount, uint8_t flip);

// The encoded size of line[0, length), complemented by flip.
using CountRunsKernel = uint32_t (*)(const uint8_t* line, int32_t length, uint8_t flip);

// Planes 2 to 4 of a line of one bit per pixel, pixel x in bit 7 - x mod 8
// of byte x / 8, plane p weighing 2^p, to one byte per pixel in row[0, width).
using MergePlanesKernel = void (*)(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width);

// The reverse for four planes: bytes 0 to (width - 1) / 8 of each plane from
// row[0, width); toEntry maps an index past 15 to entry, else its low bits.
using SplitPlanesKernel = void (*)(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry,
                                   uint8_t entry);

// Pixels of two bits (four a byte, the first in the top pair; the upper bit
// of a pair weighs 1) or of four (the upper nibble first) from line to one
// byte each in row[0, width); the four-bit ones or'ed with base.
using UnpackPixelsKernel = void (*)(const uint8_t* line, uint8_t* row, int32_t width, uint8_t base);

struct CodecKernels {
  int32_t level;  // 0 portable, 1 16-byte shuffles (SSSE3), 2 32-byte vectors (AVX2)
  DecodeRunsKernel decodeRuns;
  EncodeRunsKernel encodeRuns;
  CountRunsKernel countRuns;
  MergePlanesKernel mergeTwoPlanes, mergeThreePlanes, mergeFourPlanes;
  SplitPlanesKernel splitFourPlanes;
  UnpackPixelsKernel unpackTwoBits, unpackFourBits;
};

// The kernels of the level this processor has, at most the limit.
const CodecKernels& Kernels();

// The level of those kernels. Tests lower the limit (2 at first) to run
// every level the processor has; each change chooses the table again.
int32_t CodecVectorLevel();
void LimitCodecVectorLevel(int32_t level);

// The portable ones, and each instruction set's (absent from builds for
// other machines; on x86-64 the portable level is SSE2's, which every such
// processor has).
extern const CodecKernels kPortableKernels;
extern const CodecKernels kSse2Kernels;
extern const CodecKernels kSsse3Kernels;
extern const CodecKernels kAvx2Kernels;
