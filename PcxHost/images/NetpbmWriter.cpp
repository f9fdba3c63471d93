/*
 * Writes a host image as binary netpbm, P4 to P7, through a buffered sink. The header is written
 * first and tells whether the raster is RGB, and that answer must be handed on to the row writer
 * so that both agree. Rows that already have the output's layout go out in one write. The others
 * are converted row by row in space reserved in the sink and then committed. Write errors are
 * gathered in the sink and reported by the finishing call, which must come last.
 */
#include "images/NetpbmWriter.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "HostKernels.h"
#include "images/ImageChecks.h"

namespace images {
namespace {

// Each bitmap byte as 8 output values: lut[byte * 8 + bit].
void BitmapByteTable(uint8_t black, uint8_t white, uint8_t* lut) {
  // A set bit is black and the highest bit is the leftmost pixel: for byte 0x80 the first of its
  // eight entries is black and the other seven white.
  for (int b = 0; b < 256; ++b) {
    for (int bit = 0; bit < 8; ++bit) lut[b * 8 + bit] = (b & (0x80 >> bit)) ? black : white;
  }
}

// The image's measures as size_t, so that row offsets are not computed in 32-bit int. The pixels
// are borrowed, so the image must outlive this.
struct Shape {
  size_t width, height, rowBytes;
  const uint8_t* pixels;
};

Shape ShapeOf(const HostImage& image) {
  return {static_cast<size_t>(image.width), static_cast<size_t>(image.height), image.RowBytes(), image.pixels.data()};
}

// The conversions with tables of their own, each out of line: their tables
// would otherwise make every call's frame ten kilobytes deep, and each page
// of stack a small file's run first touches costs it a fault.
[[gnu::noinline]] void IndexedAsRgb(Sink& sink, const HostImage& image) {
  const auto [width, height, rowBytes, pixels] = ShapeOf(image);
  uint8_t lut[256 * 3];
  for (int i = 0; i < 256; ++i) {
    lut[i * 3] = image.red[i];
    lut[i * 3 + 1] = image.green[i];
    lut[i * 3 + 2] = image.blue[i];
  }
  // Four bytes stored a pixel, three kept: the fourth is overwritten by
  // the next pixel, or lies in the bytes reserved past the row.
  uint8_t wide[256][4] = {};
  for (int i = 0; i < 256; ++i) std::memcpy(wide[i], lut + i * 3, 3);
  // Colour i as a little-endian word: four pixels are twelve bytes,
  // stored as one word and a half.
  uint64_t colour[256];
  // Red is in the lowest byte, so a little-endian store gives file order: red 0x11, green 0x22,
  // blue 0x33 make 0x332211, stored as 11 22 33.
  for (int i = 0; i < 256; ++i) colour[i] = lut[i * 3] | (lut[i * 3 + 1] << 8) | (lut[i * 3 + 2] << 16);
  uint32_t colour32[256];
  for (int i = 0; i < 256; ++i) colour32[i] = static_cast<uint32_t>(colour[i]);
  constexpr bool kLittle = std::endian::native == std::endian::little;
  const auto indexedToRgb = HostKernelTable().indexedToRgb;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels + y * rowBytes;
    // Four bytes more than the row needs, as the last pixel's four-byte store runs one byte past
    // it.
    uint8_t* dst = SinkReserve(sink, width * 3 + 4);
    size_t x = 0;
    // The kernel returns how many pixels it has converted. The loops below go on from there, so it
    // may stop short of the width.
    x = indexedToRgb(dst, src, width, colour32);
    dst += 3 * x;
    if constexpr (kLittle) {
      for (; x + 4 <= width; x += 4, dst += 12) {
        const uint64_t a = colour[src[x]], b = colour[src[x + 1]];
        const uint64_t c = colour[src[x + 2]], d = colour[src[x + 3]];
        // The first word holds colours a and b and the low two bytes of c, 3 + 3 + 2 bytes. The
        // second holds the last byte of c and all of d.
        const uint64_t first = a | (b << 24) | (c << 48);
        const auto second = static_cast<uint32_t>((c >> 16) | (d << 8));
        std::memcpy(dst, &first, 8);
        std::memcpy(dst + 8, &second, 4);
      }
    }
    // Takes the up to three pixels left over, or on a big-endian machine all that the kernel left.
    for (; x < width; ++x, dst += 3) std::memcpy(dst, wide[src[x]], 4);
    // Commits the row alone. The spare bytes are not part of the output.
    SinkCommit(sink, width * 3);
  }
}

// Expands a byte of eight pixels to 24 output bytes with one copy from the table, built by
// tripling each gray entry.
[[gnu::noinline]] void BitmapAsRgb(Sink& sink, const HostImage& image) {
  const auto [width, height, rowBytes, pixels] = ShapeOf(image);
  uint8_t lut[256 * 24];
  uint8_t gray[256 * 8];
  BitmapByteTable(0, 255, gray);
  for (int i = 0; i < 256 * 8; ++i) lut[i * 3] = lut[i * 3 + 1] = lut[i * 3 + 2] = gray[i];
  const size_t whole = width / 8;
  const size_t rest = width % 8;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels + y * rowBytes;
    uint8_t* dst = SinkReserve(sink, width * 3);
    for (size_t i = 0; i < whole; ++i) std::memcpy(dst + i * 24, lut + src[i] * 24, 24);
    // A width of 10 copies 24 bytes for the first byte and 2 * 3 for the second, so the padding
    // bits never reach the output. With no rest the byte at src[whole] is past the row and must
    // not be read.
    if (rest) std::memcpy(dst + whole * 24, lut + src[whole] * 24, rest * 3);
    SinkCommit(sink, width * 3);
  }
}

[[gnu::noinline]] void BitmapAsGray(Sink& sink, const HostImage& image, bool pam) {
  const auto [width, height, rowBytes, pixels] = ShapeOf(image);
  uint8_t lut[256 * 8];
  // The sample values must match the header: PAM BLACKANDWHITE is written with MAXVAL 1, so white
  // is 1, while PGM has maxval 255.
  if (pam) {
    BitmapByteTable(0, 1, lut);
  } else {
    BitmapByteTable(0, 255, lut);
  }
  const size_t whole = width / 8;
  const size_t rest = width % 8;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels + y * rowBytes;
    uint8_t* dst = SinkReserve(sink, width);
    for (size_t i = 0; i < whole; ++i) std::memcpy(dst + i * 8, lut + src[i] * 8, 8);
    if (rest) std::memcpy(dst + whole * 8, lut + src[whole] * 8, rest);
    SinkCommit(sink, width);
  }
}

}  // namespace

// The result is passed to WritePnmRows as rgbOut. It is true for PPM, and for PAM unless the image
// is a bitmap or grayscale.
bool WritePnmHeader(Sink& sink, const HostImage& image, ImageFormat format) {
  bool rgbOut = false;
  // The longest text, a PAM header with two ten-digit sizes, stays under 100 characters, so
  // snprintf does not cut it and its return value is the length to write.
  char header[160];
  int headerLength = 0;
  switch (format) {
    case ImageFormat::Ppm:
      headerLength = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", image.width, image.height);
      rgbOut = true;
      break;
    case ImageFormat::Pgm:
      headerLength = std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", image.width, image.height);
      break;
    case ImageFormat::Pbm:
      headerLength = std::snprintf(header, sizeof header, "P4\n%d %d\n", image.width, image.height);
      break;
    case ImageFormat::Pam: {
      const char* tuple = "RGB";
      int depth = 3;
      int maxval = 255;
      if (image.mode == HostMode::Bitmap) {
        tuple = "BLACKANDWHITE", depth = 1, maxval = 1;
      } else if (image.mode == HostMode::Grayscale) {
        tuple = "GRAYSCALE", depth = 1;
      } else if (image.alpha) {
        // Four channels are announced here, and WritePnmRows then sends the RGB rows with their
        // alpha as they are.
        tuple = "RGB_ALPHA", depth = 4;
        rgbOut = true;
      } else {
        rgbOut = true;
      }
      headerLength =
          std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                        image.width, image.height, depth, maxval, tuple);
      break;
    }
    // PNG has no netpbm header: the length stays 0 and no header bytes are sent.
    case ImageFormat::Png:
      break;
  }
  SinkWrite(sink, header, static_cast<size_t>(headerLength));
  return rgbOut;
}

// Keeps no state of its own between calls, so an image may be sent as successive bands, in order
// from the top.
void WritePnmRows(Sink& sink, const HostImage& image, ImageFormat format, bool rgbOut) {
  const auto [width, height, rowBytes, pixels] = ShapeOf(image);
  if (rgbOut) {
    switch (image.mode) {
      case HostMode::Rgb:
        // The pixels are already in the output's layout, three bytes each, or four when PAM takes
        // the alpha too, so all rows go out in one write.
        if (!image.alpha || format == ImageFormat::Pam) {
          SinkWrite(sink, pixels, rowBytes * height);
          break;
        }
        // PPM has no alpha: red, green and blue of each pixel.
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width * 3);
          for (size_t x = 0; x < width; ++x) {
            dst[3 * x] = src[4 * x];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x + 2];
          }
          SinkCommit(sink, width * 3);
        }
        break;
      case HostMode::Grayscale:
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width * 3);
          size_t x = 0;
          if constexpr (std::endian::native == std::endian::little) {
            // Four samples a step, as twelve bytes in two stores.
            constexpr uint64_t kThrice = 0x010101;
            for (; x + 4 <= width; x += 4, dst += 12) {
              // Multiplying by 0x010101 repeats the sample in three bytes: 0x40 becomes 0x404040.
              // The four results are then packed into 8 + 4 bytes.
              const uint64_t a = src[x] * kThrice, b = src[x + 1] * kThrice;
              const uint64_t c = src[x + 2] * kThrice, d = src[x + 3] * kThrice;
              const uint64_t first = a | (b << 24) | (c << 48);
              const auto second = static_cast<uint32_t>((c >> 16) | (d << 8));
              std::memcpy(dst, &first, 8);
              std::memcpy(dst + 8, &second, 4);
            }
          }
          for (; x < width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = src[x];
          SinkCommit(sink, width * 3);
        }
        break;
      case HostMode::Indexed:
        IndexedAsRgb(sink, image);
        break;
      case HostMode::Bitmap:
        BitmapAsRgb(sink, image);
        break;
    }
  } else if (format == ImageFormat::Pbm) {
    // The pixels are taken as packed bits whatever the mode says, so the image has to be a bitmap.
    // At a multiple of 8 the rows have no spare bits and need no masking.
    if (width % 8 == 0) {
      SinkWrite(sink, pixels, rowBytes * height);
    } else {
      const uint8_t mask = LastByteMask(image.width);
      for (size_t y = 0; y < height; ++y) {
        uint8_t* dst = SinkReserve(sink, rowBytes);
        std::memcpy(dst, pixels + y * rowBytes, rowBytes);
        // Clears the bits past the width in the sink's copy, as the image is const.
        dst[rowBytes - 1] &= mask;
        SinkCommit(sink, rowBytes);
      }
    }
  } else {
    // One gray sample per pixel: PGM, or PAM GRAYSCALE and BLACKANDWHITE.
    switch (image.mode) {
      case HostMode::Grayscale:
        SinkWrite(sink, pixels, rowBytes * height);
        break;
      case HostMode::Indexed: {
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width);
          // Only the red table is read, so the gray is right only for a palette whose red, green
          // and blue are equal.
          for (size_t x = 0; x < width; ++x) dst[x] = image.red[src[x]];
          SinkCommit(sink, width);
        }
        break;
      }
      case HostMode::Bitmap:
        BitmapAsGray(sink, image, format == ImageFormat::Pam);
        break;
      case HostMode::Rgb:
        break;  // refused by CanWriteImage
    }
  }
}

bool SinkFinish(Sink& sink, ImageFormat format, std::string& error) {
  // Has to come before the check, as bytes still in the sink can fail on their way out.
  SinkFlush(sink);
  // Pushes out what stdio still buffers, unless an earlier error is already held, which is then
  // the one reported. EIO stands in when errno is 0, so that a failed flush is not taken for
  // success.
  if (!sink.failure && std::fflush(sink.out) != 0) sink.failure = errno ? errno : EIO;
  if (sink.failure) {
    error = std::string("writing ") + FormatName(format) + " failed: " + std::strerror(sink.failure);
    return false;
  }
  return true;
}

}  // namespace images
