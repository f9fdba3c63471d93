// The resolution conversions PNG's pHYs needs. Pixels per metre that are the
// rounded image of a whole number of dpi come back as exactly that number, so
// 72 and 300 dpi survive the trip unchanged.
#pragma once

#include <cstdint>

uint32_t PixelsPerMetreFromResolution(int32_t resolution);
bool ResolutionFromPixelsPerMetre(uint32_t pixelsPerMetre, int32_t& resolution);
