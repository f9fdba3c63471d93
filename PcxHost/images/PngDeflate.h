// PNG written on every core: rows are filtered and deflated in slices of
// about a mebibyte, each slice on its own (a slice restarts the deflate
// window, which costs little at that length), and the slices are
// stitched into one zlib stream. Slice bounds depend on the image alone, so
// the bytes do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "HostImage.h"

namespace png_deflate {

// The five PNG row filters.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Filters one row of n bytes with the filter whose residuals have the
// smallest sum of absolute values as signed bytes (ties to the lower filter),
// or with `only` when it is not negative. prev is the row above (zeros for
// the first), bpp the bytes a pixel (at least 1). out gets the filter byte
// and n residuals. The plain loop and the vector path give the same bytes.
uint8_t FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, int only, uint8_t* out);
uint8_t FilterRowPlain(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, int only, uint8_t* out);

// One raw deflate stream made a non-final piece of a longer one: its last
// block loses the final flag and an empty stored block brings it to a byte
// boundary. False if the bytes are not one whole deflate stream.
bool MakeNonFinal(std::string& deflated);

struct Options {
  int threads = 0;  // 0: one per core
  // Indexed: the palette entries the image's numbers come from, as its
  // file's layout has them (2, 4, 8 or 16: a PNG of 1, 2, 4 and 4 bits and
  // that many entries); anything else, all 256. A number past them fails.
  int colours = 0;
  // pHYs, written when both are set.
  uint32_t pixelsPerMetreX = 0;
  uint32_t pixelsPerMetreY = 0;
};

// Writes one PNG a band of rows at a time. Begin takes the size, mode and
// palette (Rgb, Grayscale: 8-bit; Bitmap: 1-bit gray; Indexed: a palette
// PNG of the fewest bits its colours allow, or gray where the palette is
// the gray ramp of that depth in order).
// Every step returns false with a one-line error once anything failed.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Begin(const HostImage& info, std::FILE* out, const Options& options, std::string& error);
  bool Rows(const HostImage& band, std::string& error);
  bool Finish(std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace png_deflate
