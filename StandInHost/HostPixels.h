// The stand-in host's conversions between planes and RGB triples, and the
// vector level they run at: what the processor has, at most the limit,
// which the fast-path guard lowers to run every level, as it does the
// codec's (0 plain loops, 1 16-pixel shuffles, 2 32-pixel shuffles).
#pragma once

#include <cstdint>

// Pixels 0 to n of the three planes to triples at out, and back.
void InterleaveRgb(uint8_t* __restrict out, const uint8_t* __restrict r, const uint8_t* __restrict g,
                   const uint8_t* __restrict b, int32_t n);
void SplitRgb(uint8_t* __restrict r, uint8_t* __restrict g, uint8_t* __restrict b, const uint8_t* __restrict in,
              int32_t n);

int32_t HostVectorLevel();
void LimitHostVectorLevel(int32_t level);

// Each instruction set's steps, in a file of its own compiled for it: the
// pixels they did, a whole number of vectors from the first.
int32_t InterleaveRgbSsse3(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n);
int32_t SplitRgbSsse3(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n);
int32_t InterleaveRgbAvx2(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n);
int32_t SplitRgbAvx2(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n);
