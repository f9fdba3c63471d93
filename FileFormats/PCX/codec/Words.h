// Pieces the codec's word- and vector-at-a-time paths share. Each file that
// includes this gets its own copies (see Bits.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace words {
namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ull;

// A table of 256 entries. Plain arrays, not std::array: the kernels of an
// instruction set must not share an out-of-line operator[] with the rest.
template <class T>
struct Table256 {
  T entries[256];
  constexpr const T& operator[](size_t i) const { return entries[i]; }
  constexpr T& operator[](size_t i) { return entries[i]; }
};

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Byte-shuffle controls that gather the bytes whose bits are set in b to the
// front of an eight-byte half: for the low half, and for the high one.
struct PackControls {
  uint64_t low[256], high[256];
};
constexpr PackControls kPack = [] {
  PackControls t{};
  for (size_t b = 0; b < 256; ++b) {
    uint64_t control = 0;
    int n = 0;
    for (int k = 0; k < 8; ++k) {
      if ((b & (size_t{1} << k)) != 0) control |= static_cast<uint64_t>(k) << (8 * n++);
    }
    for (; n < 8; ++n) control |= 0x80ull << (8 * n);
    t.low[b] = control;
    t.high[b] = control + 0x0808080808080808ull;  // 0x80 stays a cleared byte
  }
  return t;
}();

}  // namespace
}  // namespace words
