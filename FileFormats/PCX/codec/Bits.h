// Bit counts for the codec's loops. Each file that includes this gets its
// own copies: the kernels of an instruction set are compiled for it alone,
// and no copy of theirs may stand in for the portable code's.
#pragma once

#include <cstdint>

namespace bits {
namespace {

inline int Popcount64(uint64_t x) { return __builtin_popcountll(x); }
inline int Popcount32(uint32_t x) { return __builtin_popcount(x); }
// Trailing and leading zeros; all bits for 0.
inline int Ctz64(uint64_t x) { return x == 0 ? 64 : __builtin_ctzll(x); }
inline int Ctz32(uint32_t x) { return x == 0 ? 32 : __builtin_ctz(x); }
inline int Clz32(uint32_t x) { return x == 0 ? 32 : __builtin_clz(x); }

}  // namespace
}  // namespace bits
