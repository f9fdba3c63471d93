// A PNG file held in memory read with one whole-buffer inflate.
#include "images/PngWhole.h"

#include <cstring>
#include <string>

#include "images/DeflateBackend.h"
#include "images/ImageChecks.h"
#include "images/PngChunks.h"
#include "images/PngUnfilter.h"

namespace images {

bool ReadPngWhole(const uint8_t* data, size_t size, uint8_t* writable, HostImage& image,
                  std::vector<std::string>& warnings) {
  if (size < 8 + 25 || std::memcmp(data, kPngSignature, 8) != 0) return false;
  PngHeader header;
  // Rows unfilter in place here, so packed ones are left to the others.
  if (!TakePngIhdr(data + 8, header) || PngRowsPacked(header)) return false;
  // The image data gathered in one piece: in place where the bytes may be
  // written, else one chunk's data as it lies, else a copy.
  std::vector<uint8_t> copy;
  const uint8_t* idat = nullptr;
  size_t idatBytes = 0;
  int idatChunks = 0;
  size_t at = 8 + 25;
  for (;;) {
    if (at + 12 > size) {
      if (idatChunks) break;
      return false;
    }
    const uint32_t length = PngBe32(data + at);
    const uint8_t* type = data + at + 4;
    const uint8_t* body = type + 4;
    if (length > size - at - 12) {
      if (idatChunks) break;  // what libpng needs may all be in already; it decides
      return false;
    }
    const bool isIdat = IsPngChunk(type, "IDAT");
    // Nothing after the image data is looked at, as libpng does not.
    if (idatChunks && !isIdat) break;
    if (!IsPngChunkName(type) || deflate_backend::Crc32(0, type, length + 4) != PngBe32(body + length)) return false;
    if (isIdat) {
      if (!PngReadyForImageData(header)) return false;
      if (writable) {
        std::memmove(writable + idatBytes, body, length);
        idat = writable;
      } else if (idatChunks == 0) {
        idat = body;
      } else {
        if (idatChunks == 1) copy.assign(idat, idat + idatBytes);
        copy.insert(copy.end(), body, body + length);
        idat = copy.data();
      }
      idatBytes += length;
      ++idatChunks;
    } else if (!TakePngChunk(type, body, length, header)) {
      return false;
    }
    at += 12 + length;
  }

  ApplyPngHeader(header, image);
  const size_t rowBytes = image.RowBytes();
  const size_t filteredBytes = PngFilteredRowBytes(header) * header.height;
  // Memory for the whole image only when the compressed data can hold it
  // (deflate grows at most about 1032 times) and the image may be taken in
  // at all; otherwise the reader that takes rows as they come says why.
  std::string tooLarge;
  if (filteredBytes / 1032 > idatBytes + 64 || !CheckImageSize(image.width, image.height, image.mode, tooLarge)) {
    return false;
  }
  // Inflated into the image's own bytes, then unfiltered and closed up a
  // row at a time: each row moves down by its filter bytes before it.
  std::vector<uint8_t>().swap(image.pixels);
  image.pixels.reserve(filteredBytes);
  HostImage::AdviseHugePages(image.pixels.data(), filteredBytes);
  image.pixels.resize(filteredBytes);
  if (!deflate_backend::InflateZlib(idat, idatBytes, image.pixels.data(), filteredBytes)) return false;
  uint8_t* pixels = image.pixels.data();
  const std::vector<uint8_t> zeros(rowBytes, 0);
  const size_t bpp = PngFilterBpp(header);
  for (size_t y = 0; y < header.height; ++y) {
    const uint8_t filter = pixels[y * (rowBytes + 1)];
    uint8_t* row = pixels + y * rowBytes;
    std::memmove(row, pixels + y * (rowBytes + 1) + 1, rowBytes);
    if (!UnfilterRow(filter, row, y ? row - rowBytes : zeros.data(), rowBytes, bpp)) return false;
  }
  // Only once every row is unfiltered: each is the one above's predictor.
  for (size_t y = 0; y < header.height; ++y) FinishPngRow(header, pixels + y * rowBytes, rowBytes);
  image.pixels.resize(rowBytes * header.height);
  warnings.insert(warnings.end(), header.warnings.begin(), header.warnings.end());
  return true;
}

}  // namespace images
