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

// A byte table for indexed pixel numbers, and the two forms that run a
// vector at a time: one XOR (to[i] == i ^ to[0] for every i), and one XOR
// below 16 with a single number for all the rest.
struct NumberTable {
  enum class Form : uint8_t { Any, Xor, XorBelow16 };
  uint8_t to[256];
  Form form;
};
NumberTable MakeNumberTable(const uint8_t* to);
// Pixels 0 to n of src through the table into dst.
void MapNumbers(uint8_t* __restrict dst, const uint8_t* __restrict src, int32_t n, const NumberTable& table);
