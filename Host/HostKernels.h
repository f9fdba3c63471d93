// The host's vector steps, and the table of those this processor runs,
// chosen once: a file under x86/ for each instruction set, compiled for it
// alone, gives them; the portable entries do nothing and leave every pixel
// to the plain loops after them. Tests lower the limit (2 at first) to run
// every level the processor has; each change chooses the table again.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostKernels {
  int32_t level;  // 0 portable, 1 16-pixel shuffles (SSSE3), 2 32-pixel shuffles and words (AVX2, BMI1)
  // Pixels 0 to n of the three planes to triples at out, and back: the
  // pixels done, a whole number of vectors from the first.
  int32_t (*interleaveRgb)(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n);
  int32_t (*splitRgb)(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n);
  // Indexed pixels to RGB, eight a step: colour holds each entry as
  // 0x00BBGGRR. Returns the pixels done; the stores reach four bytes past
  // the last one written.
  size_t (*indexedToRgb)(uint8_t* dst, const uint8_t* src, size_t width, const uint32_t* colour);
  // From pixel x of an RGB row (x > 0), the pixels equal to the one before
  // them take entry, 32 at a time. Returns where the stretch ends (x itself
  // when it has none); entries up to 32 past it may be written.
  int32_t (*equalStretch)(const uint8_t* rgb, int32_t x, int32_t width, uint8_t* row, uint8_t entry);
  // Pixel numbers 0 to n of src to dst, each XOR flip; or each below 16 XOR
  // flip and every other one rest: the pixels done, a whole number of
  // vectors from the first.
  int32_t (*xorNumbers)(uint8_t* dst, const uint8_t* src, int32_t n, uint8_t flip);
  int32_t (*xorNumbersBelow16)(uint8_t* dst, const uint8_t* src, int32_t n, uint8_t flip, uint8_t rest);
  // PNG rows (bpp bytes a pixel, from >= bpp): each filter's sum of
  // |residual| over bytes from on added to sums, and one filter's residuals
  // stored at out[x]; both return where they stopped, a whole number of
  // vectors past from.
  size_t (*pngFilterSums)(const uint8_t* row, const uint8_t* prev, size_t from, size_t n, size_t bpp, uint64_t sums[5]);
  size_t (*pngFilterResiduals)(int filter, const uint8_t* row, const uint8_t* prev, size_t from, size_t n, size_t bpp,
                               uint8_t* out);
  // The up filter undone from byte 0: the bytes done. Paeth undone over a
  // whole row of three-byte pixels: whether it was.
  size_t (*pngUnfilterUp)(uint8_t* row, const uint8_t* prev, size_t n);
  bool (*pngUnfilterPaethRgb)(uint8_t* row, const uint8_t* prev, size_t n);
  // The sub filter of one-byte pixels undone from byte 0: the bytes done.
  size_t (*pngUnfilterSub1)(uint8_t* row, size_t n);
};

// The steps of the level this processor has, at most the limit.
const HostKernels& HostKernelTable();

int32_t HostVectorLevel();
void LimitHostVectorLevel(int32_t level);

// Each instruction set's steps (absent from builds for other machines).
int32_t InterleaveRgbSsse3(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n);
int32_t SplitRgbSsse3(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n);
int32_t InterleaveRgbAvx2(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n);
int32_t SplitRgbAvx2(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n);
size_t IndexedToRgbAvx2(uint8_t* dst, const uint8_t* src, size_t width, const uint32_t* colour);
int32_t EqualStretchAvx2(const uint8_t* rgb, int32_t x, int32_t width, uint8_t* row, uint8_t entry);
int32_t XorNumbersSsse3(uint8_t* dst, const uint8_t* src, int32_t n, uint8_t flip);
int32_t XorNumbersBelow16Ssse3(uint8_t* dst, const uint8_t* src, int32_t n, uint8_t flip, uint8_t rest);
size_t PngFilterSumsSse2(const uint8_t* row, const uint8_t* prev, size_t from, size_t n, size_t bpp, uint64_t sums[5]);
size_t PngFilterResidualsSse2(int filter, const uint8_t* row, const uint8_t* prev, size_t from, size_t n, size_t bpp,
                              uint8_t* out);
size_t PngUnfilterUpSse2(uint8_t* row, const uint8_t* prev, size_t n);
bool PngUnfilterPaethRgbSse2(uint8_t* row, const uint8_t* prev, size_t n);
size_t PngUnfilterSub1Sse2(uint8_t* row, size_t n);
