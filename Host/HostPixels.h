// The host's conversions between planes and RGB triples: the vector steps
// of the host's table (HostKernels.h), then plain loops for the rest.
#pragma once

#include <cstdint>

#include "HostKernels.h"

// Pixels 0 to n of the three planes to triples at out, and back.
void InterleaveRgb(uint8_t* __restrict out, const uint8_t* __restrict r, const uint8_t* __restrict g,
                   const uint8_t* __restrict b, int32_t n);
void SplitRgb(uint8_t* __restrict r, uint8_t* __restrict g, uint8_t* __restrict b, const uint8_t* __restrict in,
              int32_t n);
