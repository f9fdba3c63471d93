// Undoing PNG's row filters, in vector code where it pays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace images {

// Undoes one row's filter in place: row holds the residuals, prev the row
// above (zeros for the first). False for a filter type above 4.
bool UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);
bool UnfilterRowPlain(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);

}  // namespace images
