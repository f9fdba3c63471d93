// An image file as a save reads it: its header first, then rows on request.
// OpenImageSource is the one place that chooses the reader (the netpbm
// banded reader, the PNG stream, or the whole-image readers: PNG whole,
// libpng, netpbm) and falls back from one to another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostImage.h"

namespace images {

// Why rows could not be had.
struct SourceError {
  std::string text;
  // The file was read again by a reader that says what is wrong with it,
  // and text is what it says.
  bool unreadable = false;
  // The file was read again by another reader, which holds it now: every
  // row handed out before is to be asked for again.
  bool replaced = false;
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Mode, size, resolution and palette; no pixels.
  const HostImage& Header() const { return sourceHeader_; }
  // Rows top to top + rows - 1 at the header's row bytes apart, held until
  // the next call; nullptr with error when they cannot be had.
  virtual const uint8_t* Rows(int32_t top, int32_t rows, SourceError& error) = 0;
  // Every warning about the file, from the reader that holds it now.
  const std::vector<std::string>& Warnings() const { return sourceWarnings_; }

 protected:
  HostImage sourceHeader_;
  std::vector<std::string> sourceWarnings_;
};

// The whole image in memory, as the whole-image readers leave it.
class HeldImage : public ImageSource {
 public:
  HeldImage(HostImage image, std::vector<std::string> warnings);
  const uint8_t* Rows(int32_t top, int32_t rows, SourceError& error) override;

 private:
  HostImage image_;
};

// path, or "-" for standard input; threads as for the PNG stream. nullptr
// with error (the reason in words, without the name) when it cannot be read.
std::unique_ptr<ImageSource> OpenImageSource(const std::string& path, int threads, std::string& error);

}  // namespace images
