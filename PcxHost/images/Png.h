// PNG read whole where the file allows, else through libpng where the build
// has it (the writer is PngDeflate).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "HostImage.h"
#include "images/ByteSource.h"

#if PCX_HAVE_LIBPNG
#include <png.h>
#endif

namespace images {

#if PCX_HAVE_LIBPNG
struct PngIo {
  ByteSource* source = nullptr;
  std::vector<std::string>* warnings = nullptr;
  char message[256] = {};
  std::string sizeError;  // the image is too large to take in
};

// libpng's error and warning callbacks, with a PngIo as their pointer.
void PngError(png_structp png, png_const_charp message);
void PngWarning(png_structp png, png_const_charp message);

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

#endif

// A build without PNG knows PNG files by their signature and says so; one
// without libpng reads the kinds the whole-buffer reader takes and names
// the kind of any other.
bool ReadPng(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error);

}  // namespace images
