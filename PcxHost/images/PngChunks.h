// The PNG kinds pcxhost reads without libpng (8-bit RGB, gray and palette of
// 1 to 8 bits; not interlaced) and the chunks before the image data it takes
// as libpng would, without a word. Anything else is left to libpng, which
// says what is wrong or unusual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostImage.h"

namespace images {

uint32_t PngBe32(const uint8_t* p);

// pcxhost's own chunk before the image data: each IDAT chunk after it holds
// one piece of the deflate data that refers to no piece before it, for the
// number of rows its body counts (4 bytes, the last chunk the rest), so
// that a reader may inflate them side by side (and undo their filters side
// by side where a piece's first row does not look at the row above).
// Ancillary, private, and unsafe to copy, as it speaks of the image data's
// layout.
constexpr char kPngSliceChunk[] = "slIC";

extern const uint8_t kPngSignature[8];

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  HostMode mode = HostMode::Rgb;
  uint8_t colorType = 0;
  uint8_t depth = 0;
  int32_t resolutionX = 72 << 16;
  int32_t resolutionY = 72 << 16;
  int paletteEntries = 0;
  uint8_t palette[256 * 3] = {};
  bool sawTrns = false, sawPhys = false, sawGamma = false, sawSrgb = false, sawBkgd = false, sawChrm = false;
  std::vector<std::string> warnings;
};

// The 25 bytes of IHDR (length, type, body, CRC) that follow the signature.
bool TakePngIhdr(const uint8_t* ihdr, PngHeader& header);
// A chunk whose CRC has held, before the image data.
bool TakePngChunk(const uint8_t* type, const uint8_t* body, uint32_t length, PngHeader& header);
// Whether the image data may begin: a palette image has its palette.
bool PngReadyForImageData(const PngHeader& header);
bool IsPngChunk(const uint8_t* type, const char* name);
// Four letters, as every chunk type is.
bool IsPngChunkName(const uint8_t* type);

// Mode, size, resolution and palette; no pixels.
void ApplyPngHeader(const PngHeader& header, HostImage& image);
// The bytes of a row with its filter byte, as inflated.
size_t PngFilteredRowBytes(const PngHeader& header);
// Gray of 2 and 4 bits and palette of 1, 2 and 4: rows to unpack once
// unfiltered, a byte a pixel.
bool PngRowsPacked(const PngHeader& header);
void UnpackPngRow(const PngHeader& header, const uint8_t* packed, uint8_t* row);
// Bytes a pixel for the unfilter.
size_t PngFilterBpp(const PngHeader& header);
// An unfiltered row in the host's terms (PNG's 0 is black, the host's 1;
// the padding bits cleared).
void FinishPngRow(const PngHeader& header, uint8_t* row, size_t rowBytes);

}  // namespace images
