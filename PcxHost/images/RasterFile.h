// A binary netpbm file whose raster is already in the host's layout (PBM,
// and PGM, PPM or PAM of 8-bit samples), read a band of rows at a time so
// that the image need never be held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "HostImage.h"
#include "images/ImageSource.h"

class RasterFile : public images::ImageSource {
 public:
  // A band: the most the conversions and the plug-in's windows take at once.
  static constexpr size_t kHeldRasterBytes = size_t{1} << 20;

  RasterFile() = default;
  ~RasterFile() override;
  RasterFile(const RasterFile&) = delete;
  RasterFile& operator=(const RasterFile&) = delete;

  // The image's size and mode into info (no pixels). False, with no error,
  // for anything else, a file the whole read would warn about or refuse
  // included: read such files whole.
  bool Open(const std::string& path, HostImage& info, std::string& error);
  // rows rows from top into band; false with an error once the file no
  // longer holds them.
  bool ReadRows(int32_t top, int32_t rows, HostImage& band, std::string& error);
  // As ReadRows, into a band of its own; a raster of at most
  // kHeldRasterBytes is read from the file once, whole, and its rows then
  // come from that copy.
  const uint8_t* Rows(int32_t top, int32_t rows, images::SourceError& error) override;

 private:
  std::FILE* file_ = nullptr;
  int64_t rasterOffset_ = 0;
  size_t rowBytes_ = 0;
  HostImage info_;
  void ClearPadding(HostImage& band) const;

  HostImage band_;
  bool wholeHeld_ = false;  // band_ holds every row
};
