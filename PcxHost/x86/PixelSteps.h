// pcxhost's vector steps, each instruction set's in a file of its own
// compiled for it, run where the stand-in host's level allows
// (HostVectorLevel), so the fast-path guard runs them and the plain loops
// after them at every level.
#pragma once

#include <cstddef>
#include <cstdint>

// Indexed pixels to RGB, eight a step: colour holds each entry as
// 0x00BBGGRR. Returns the pixels done; the stores reach four bytes past the
// last one written.
size_t IndexedToRgbAvx2(uint8_t* dst, const uint8_t* src, size_t width, const uint32_t* colour);

// From pixel x of an RGB row (x > 0), the pixels equal to the one before
// them take entry, 32 at a time. Returns where the stretch ends (x itself
// when it has none); entries up to 32 past it may be written.
int32_t EqualStretchAvx2(const uint8_t* rgb, int32_t x, int32_t width, uint8_t* row, uint8_t entry);
