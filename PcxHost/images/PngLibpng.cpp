// PNG of every kind read through libpng, a row at a time as the file comes.
#include "images/PngLibpng.h"

#if PCX_HAVE_LIBPNG

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "images/ImageChecks.h"
#include "images/Resolution.h"

namespace images {

namespace {

// Decodes a PNG through libpng into a HostImage. ReadPngThroughLibpng builds a PngIo and the
// libpng structs, then ReadPngBody reads the header, picks the host mode, sets the matching
// transforms and reads the rows. The callbacks reach the source, warnings and message buffer
// through the PngIo pointer. A libpng error jumps back into ReadPngBody, and the caller then
// builds its error from message or sizeError.
struct PngIo {
  ByteSource* source = nullptr;
  std::vector<std::string>* warnings = nullptr;
  char message[256] = {};
  std::string sizeError;  // the image is too large to take in
};

// Lives in the caller's frame, outside the one longjmp returns to, so its destructor runs on
// success and failure alike. info stays null if only the first struct could be made.
struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// libpng's error and warning callbacks, with a PngIo as their pointer.
void PngError(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  // Copied before the jump, since libpng may have built the text in a frame the jump discards.
  std::snprintf(io->message, sizeof io->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  if (io->warnings) io->warnings->push_back(std::string("PNG: ") + message);
}

void PngRead(png_structp png, png_bytep dst, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // png_error does not return, so libpng never goes on with a partly filled buffer.
  if (SourceRead(*io->source, dst, n) != n) png_error(png, "file is truncated");
}

// Runs under libpng's longjmp: no object with a destructor may live in this
// frame past the setjmp.
bool ReadPngBody(PngIo& io, png_structp png, png_infop info, HostImage& image, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &io, PngRead);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
  // Compared while still unsigned, so the casts to int32_t below cannot turn a huge size negative.
  if (width > static_cast<png_uint_32>(kMaxImageDimension) || height > static_cast<png_uint_32>(kMaxImageDimension)) {
    std::snprintf(io.message, sizeof io.message, "image is %u x %u pixels, more than %d on a side", width, height,
                  kMaxImageDimension);
    return false;
  }
  HostMode mode = HostMode::Rgb;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      if (bitDepth == 1) {
        mode = HostMode::Bitmap;
        // PNG gray has 1 for white and a host bitmap has 1 for black.
        png_set_invert_mono(png);
      } else {
        mode = HostMode::Grayscale;
        // Scales as well as unpacks: a 4-bit 5 becomes 85, and 15 becomes 255.
        if (bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      mode = HostMode::Grayscale;
      png_set_strip_alpha(png);
      io.warnings->push_back("alpha channel dropped");
      break;
    case PNG_COLOR_TYPE_PALETTE: {
      mode = HostMode::Indexed;
      // Unpacks to one byte a pixel without scaling, so the values still index the palette: 0x3A
      // becomes 3 and 10.
      if (bitDepth < 8) png_set_packing(png);
      png_colorp palette = nullptr;
      int count = 0;
      if (png_get_PLTE(png, info, &palette, &count) == 0) count = 0;
      for (int i = 0; i < count && i < 256; ++i) {
        image.red[i] = palette[i].red;
        image.green[i] = palette[i].green;
        image.blue[i] = palette[i].blue;
      }
      break;
    }
    case PNG_COLOR_TYPE_RGB:
      mode = HostMode::Rgb;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      mode = HostMode::Rgb;
      png_set_strip_alpha(png);
      io.warnings->push_back("alpha channel dropped");
      break;
    default:
      std::snprintf(io.message, sizeof io.message, "colour type %d not handled", colorType);
      return false;
  }
  if (bitDepth == 16) {
    // Scales with rounding instead of dropping the low byte: 0x00FF becomes 1, not 0.
    png_set_scale_16(png);
    io.warnings->push_back("16-bit samples reduced to 8 bits");
  }
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // Transforms must all be set before this call; afterwards png_get_rowbytes gives the length of
  // the transformed row.
  png_read_update_info(png, info);

  image.mode = mode;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  // 16.16 fixed point, kept unless the file gives a usable resolution in metres.
  image.resolutionX = image.resolutionY = 72 << 16;
  png_uint_32 ppmX = 0, ppmY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &ppmX, &ppmY, &unit) && unit == PNG_RESOLUTION_METER) {
    int32_t rx = 0, ry = 0;
    // Both axes must convert before either is stored, so a bad one never leaves a mixed pair.
    if (ResolutionFromPixelsPerMetre(ppmX, rx) && ResolutionFromPixelsPerMetre(ppmY, ry)) {
      image.resolutionX = rx;
      image.resolutionY = ry;
    } else {
      io.warnings->push_back("resolution of " + std::to_string(ppmX) + " x " + std::to_string(ppmY) +
                             " pixels per metre ignored; using 72 dpi");
    }
  }
  // libpng writes rows of its own length straight into the image, so a mismatch must stop here,
  // before any pixel is read.
  if (png_get_rowbytes(png, info) != image.RowBytes()) {
    std::snprintf(io.message, sizeof io.message, "unexpected row layout");
    return false;
  }
  if (!CheckImageSize(image.width, image.height, mode, io.sizeError)) return false;
  if (interlace != PNG_INTERLACE_NONE) {
    // Every pass reaches every part of the image: it is held from the start.
    image.Allocate();
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.Row(static_cast<int32_t>(y));
    png_read_image(png, rows.data());
  } else {
    // One pass brings the rows in order, so room is asked for as they come, and the row pointer is
    // fetched after each HoldRows.
    for (png_uint_32 y = 0; y < height; ++y) {
      HoldRows(image, y + 1);
      png_read_row(png, image.Row(static_cast<int32_t>(y)), nullptr);
    }
  }
  // The inversion also flips the padding bits. At width 10 the second byte holds 2 pixels and 6
  // spare bits, which are cleared here.
  if (mode == HostMode::Bitmap && width % 8) {
    const uint8_t mask = LastByteMask(image.width);
    const size_t last = image.RowBytes() - 1;
    for (png_uint_32 y = 0; y < height; ++y) image.Row(static_cast<int32_t>(y))[last] &= mask;
  }
  return true;
}

}  // namespace

bool ReadPngThroughLibpng(ByteSource& source, HostImage& image, std::vector<std::string>& warnings,
                          std::string& error) {
  PngIo io;
  io.source = &source;
  io.warnings = &warnings;
  PngReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, PngError, PngWarning);
  if (guard.png) guard.info = png_create_info_struct(guard.png);
  if (!guard.png || !guard.info) {
    error = "PNG: out of memory";
    return false;
  }
  std::vector<png_bytep> rows;
  if (!ReadPngBody(io, guard.png, guard.info, image, rows)) {
    error = io.sizeError.empty() ? std::string("PNG: ") + io.message : io.sizeError;
    return false;
  }
  return true;
}

}  // namespace images

#endif
