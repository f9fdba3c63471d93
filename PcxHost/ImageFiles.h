// Reading and writing the everyday image files pcxhost converts PCX to and
// from: PNG and the netpbm family. Every function reports failure through its
// return value and a one-line error text; none throws.
//
// Writing, by the output's extension:
//   .png  Bitmap: 1-bit gray. Grayscale: 8-bit gray. Indexed: palette image
//         with all 256 host entries as PLTE and the host bytes as indices.
//         Rgb: 8-bit RGB. Resolution goes into pHYs.
//   .pam  P7. Bitmap: BLACKANDWHITE. Grayscale: GRAYSCALE. Indexed (through
//         the palette) and Rgb: RGB.
//   .ppm  P6. Every mode, expanded to RGB.
//   .pgm  P5. Bitmap (black 0, white 255), Grayscale, and Indexed whose 256
//         entries are all gray. Colour images are refused rather than turned
//         into luminance, which would lose the colours without a word.
//   .pbm  P4. Bitmap only; anything else is refused rather than thresholded.
//   "-"   PAM on standard output.
//
// Reading, by content (the name does not matter):
//   PNG of any colour type and depth: 1-bit gray becomes Bitmap, other gray
//   Grayscale, palette Indexed (entries from 0 up, the rest black, tRNS
//   ignored), RGB Rgb. 16-bit samples are scaled to 8 bits, alpha is dropped
//   with a warning, pHYs in pixels per metre gives the resolution.
//   netpbm P1 to P7, strictly: PBM becomes Bitmap, PGM Grayscale, PPM Rgb, PAM
//   by its tuple type (alpha dropped with a warning). Samples are scaled to
//   8 bits as v * 255 / maxval, rounded.
//   Images wider or taller than 32767 pixels are refused: PCX cannot hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HostImage.h"

enum class ImageKind { Unknown, Png, Pnm, Pcx };

// What the first bytes of a file say it is.
ImageKind DetectImageKind(const uint8_t* data, size_t size);
// False only when the file cannot be opened or read, or is "-" (a pipe
// cannot be looked into and then read again); an unrecognised file is
// ImageKind::Unknown.
// The colour mode in words, for messages.
const char* ModeName(HostMode mode);

bool DetectImageFileKind(const std::string& path, ImageKind& kind, std::string& error);

enum class ImageFormat { Png, Pam, Ppm, Pgm, Pbm };

// The format's name, for messages.
const char* FormatName(ImageFormat format);

// The format written for an output path: by extension (any case), PAM for "-".
bool ImageFormatForPath(const std::string& path, ImageFormat& format, std::string& error);

// Whether an image of this mode can be written in this format, and if not why.
bool CanWriteImage(const HostImage& image, ImageFormat format, std::string& error);

bool WriteImage(const HostImage& image, ImageFormat format, std::FILE* out, std::string& error);

// Writes an image a band of rows at a time, top to bottom, so that it need
// never be held whole: Begin with its size, mode, palette and resolution
// (pixels not looked at), Rows for each band (same mode and width, its own
// height), Finish once all rows are in. The same bytes as WriteImage. Each
// step is false with a one-line error once something failed.
class ImageRowWriter {
 public:
  ImageRowWriter();
  ~ImageRowWriter();
  ImageRowWriter(const ImageRowWriter&) = delete;
  ImageRowWriter& operator=(const ImageRowWriter&) = delete;

  bool Begin(const HostImage& info, ImageFormat format, std::FILE* out, std::string& error);
  bool Rows(const HostImage& band, std::string& error);
  bool Finish(std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// "-" writes PAM to standard output. A file left half-written by a failure is
// removed.
bool WriteImageFile(const HostImage& image, const std::string& path, std::string& error);

// Read a PNG or netpbm image, recognised by content. Warnings (alpha dropped,
// odd resolution) are appended to `warnings`; on failure `image` is unspecified.
bool ReadImage(std::FILE* in, HostImage& image, std::vector<std::string>& warnings,
               std::string& error);
bool ReadImageMemory(const uint8_t* data, size_t size, HostImage& image,
                     std::vector<std::string>& warnings, std::string& error);
// "-" reads standard input.
bool ReadImageFile(const std::string& path, HostImage& image, std::vector<std::string>& warnings,
                   std::string& error);

// A binary netpbm file whose raster is already in the host's layout (PBM,
// and PGM, PPM or PAM of 8-bit samples), read a band of rows at a time so
// that the image need never be held whole.
class RasterFile {
 public:
  RasterFile() = default;
  ~RasterFile();
  RasterFile(const RasterFile&) = delete;
  RasterFile& operator=(const RasterFile&) = delete;

  // The image's size and mode into info (no pixels). False, with no error,
  // for anything else, a file the whole read would warn about or refuse
  // included: read such files whole.
  bool Open(const std::string& path, HostImage& info, std::string& error);
  // rows rows from top into band; false with an error once the file no
  // longer holds them.
  bool ReadRows(int32_t top, int32_t rows, HostImage& band, std::string& error);

 private:
  std::FILE* file_ = nullptr;
  int64_t rasterOffset_ = 0;
  size_t rowBytes_ = 0;
  HostImage info_;
};

// The resolution conversions PNG's pHYs needs. Pixels per metre that are the
// rounded image of a whole number of dpi come back as exactly that number, so
// 72 and 300 dpi survive the trip unchanged.
uint32_t PixelsPerMetreFromResolution(int32_t resolution);
bool ResolutionFromPixelsPerMetre(uint32_t pixelsPerMetre, int32_t& resolution);

// The largest width and height accepted.
constexpr int32_t kMaxImageDimension = 32767;
