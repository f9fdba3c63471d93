// Undoing PNG's row filters, in vector code where it pays, and widening
// rows of fewer bits a sample into the host's layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "images/PngChunks.h"

namespace images {

// Undoes one row's filter in place: row holds the residuals, prev the row
// above (zeros for the first). False for a filter type above 4.
bool UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);
bool UnfilterRowPlain(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);

// A row of 1, 2 or 4 bits a sample widened as UnpackPngRow widens it,
// through a table of every byte's samples made once for the image.
class PackedRowWidener {
 public:
  explicit PackedRowWidener(const PngHeader& header);
  void Widen(const uint8_t* packed, uint8_t* row) const;

 private:
  uint32_t width_ = 0;
  unsigned perByte_ = 1;
  uint8_t table_[256][8] = {};
};

// A bitmap row as the host holds it: PNG's 1-bit gray inverted, the bits
// past the width clear.
void InvertBitmapRow(const uint8_t* from, uint8_t* to, size_t n, uint32_t width);

}  // namespace images
