// PNGs of the kinds read without libpng (see PngChunks.h) read with one
// whole-buffer inflate and a vector unfilter, several times faster than
// libpng's zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostImage.h"

namespace images {

// A PNG file whole in memory read as libpng would read it. False, with the
// image unspecified and no warning given, for any other kind, any damage and
// anything unusual: the caller then reads the file through libpng, which
// says what is wrong. writable, when not null, is data itself, which may
// then be overwritten.
bool ReadPngWhole(const uint8_t* data, size_t size, uint8_t* writable, HostImage& image,
                  std::vector<std::string>& warnings);

// The largest file read whole: with the image it stays within 1.2 times the
// decoded bytes plus 50 MiB.
constexpr size_t kPngWholeMaxFile = size_t{48} << 20;

}  // namespace images
