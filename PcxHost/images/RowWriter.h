// Writing the everyday image files pcxhost converts PCX to: PNG and the
// netpbm family. Every function reports failure through its return value
// and a one-line error text; none throws.
//
// By the output's extension:
//   .png  Bitmap: 1-bit gray. Grayscale: 8-bit gray. Indexed: palette image
//         of 1, 2, 4 or 8 bits with the options' colours as PLTE (all 256
//         entries unless told fewer) and the pixels as indices (pcxhost
//         hands them on in the file's numbers and order); a palette that
//         is the gray ramp of that depth in order makes a gray PNG. Rgb:
//         8-bit RGB, or RGBA with alpha. Resolution goes into pHYs.
//   .pam  P7. Bitmap: BLACKANDWHITE. Grayscale: GRAYSCALE. Indexed (through
//         the palette) and Rgb: RGB; Rgb with alpha: RGB_ALPHA.
//   .ppm  P6. Every mode, expanded to RGB; an alpha channel is left out.
//   .pgm  P5. Bitmap (black 0, white 255), Grayscale, and Indexed whose 256
//         entries are all gray. Colour images are refused rather than turned
//         into luminance, which would lose the colours without a word.
//   .pbm  P4. Bitmap only; anything else is refused rather than thresholded.
//   "-"   PAM on standard output.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "HostImage.h"
#include "images/ImageFormat.h"

bool WriteImage(const HostImage& image, ImageFormat format, std::FILE* out, std::string& error);

struct RowWriterOptions {
  // The threads one PNG is compressed on; 0: one per core. The bytes do not
  // depend on it.
  int threads = 0;
  // PNG of an indexed image: the palette entries its numbers come from (its
  // PCX file's layout: 2, 4, 8 or 16), for a PNG of that many entries and
  // the fewest bits; 0 or anything else: 256 entries, 8 bits.
  int colours = 0;
};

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

  bool Begin(const HostImage& info, ImageFormat format, std::FILE* out, std::string& error,
             const RowWriterOptions& options = {});
  bool Rows(const HostImage& band, std::string& error);
  bool Finish(std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// "-" writes PAM to standard output. A file left half-written by a failure is
// removed.
bool WriteImageFile(const HostImage& image, const std::string& path, std::string& error);
