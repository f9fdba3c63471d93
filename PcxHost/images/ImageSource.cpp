// The sources a save reads rows from, and the one choice among them.
#include "images/ImageSource.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "FileNames.h"
#include "images/ImageReader.h"
#include "images/RasterFile.h"
#if PCX_HAVE_PNG
#include "images/PngStream.h"
#endif

namespace images {

HeldImage::HeldImage(HostImage image, std::vector<std::string> warnings) : image_(std::move(image)) {
  sourceHeader_ = image_;
  sourceHeader_.pixels.clear();
  sourceHeader_.pixels.shrink_to_fit();
  sourceWarnings_ = std::move(warnings);
}

const uint8_t* HeldImage::Rows(int32_t top, int32_t rows, SourceError& error) {
  if (top < 0 || rows < 0 || top + rows > image_.height) {
    error.text = "rows outside the image";
    return nullptr;
  }
  return image_.Row(top);
}

namespace {

// The whole-image readers, which read any file they take in one pass.
std::unique_ptr<ImageSource> ReadWhole(const std::string& path, std::string& error) {
  std::FILE* file = path == "-" ? stdin : OpenNamedFile(path, "rb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (file != stdin) static_cast<void>(std::setvbuf(file, nullptr, _IOFBF, 1 << 18));
  HostImage image;
  std::vector<std::string> warnings;
  const bool read = ReadImage(file, image, warnings, error);
  if (file != stdin) std::fclose(file);
  if (!read) return nullptr;
  return std::make_unique<HeldImage>(std::move(image), std::move(warnings));
}

#if PCX_HAVE_PNG
// The PNG stream, until it declines the file; then the whole-image readers,
// which say what is wrong with it or hold the image from then on.
class StreamOrWhole : public ImageSource {
 public:
  StreamOrWhole(std::string path, std::unique_ptr<PngRowStream> stream)
      : path_(std::move(path)), stream_(std::move(stream)) {
    sourceHeader_ = stream_->Header();
    sourceWarnings_ = stream_->Warnings();
  }

  const uint8_t* Rows(int32_t top, int32_t rows, SourceError& error) override {
    if (whole_) return whole_->Rows(top, rows, error);
    const uint8_t* held = stream_->Rows(top, rows, error);
    if (held != nullptr) return held;
    // Nothing the stream handed out is used again: its memory goes first.
    stream_.reset();
    whole_ = ReadWhole(path_, error.text);
    if (!whole_) {
      error.unreadable = true;
      return nullptr;
    }
    sourceHeader_ = whole_->Header();
    sourceWarnings_ = whole_->Warnings();
    error.replaced = true;
    return nullptr;
  }

 private:
  std::string path_;
  std::unique_ptr<PngRowStream> stream_;
  std::unique_ptr<ImageSource> whole_;
};
#endif

}  // namespace

std::unique_ptr<ImageSource> OpenImageSource(const std::string& path, int threads, std::string& error) {
  // A netpbm file already laid out as the host lays out images is read a
  // band at a time where it is needed, never held whole.
  auto raster = std::make_unique<RasterFile>();
  HostImage header;
  if (raster->Open(path, header, error)) return raster;
  raster.reset();
#if PCX_HAVE_PNG
  // A named PNG is decoded on threads while it is in use.
  if (path != "-") {
    auto stream = std::make_unique<PngRowStream>();
    std::vector<std::string> warnings;
    if (stream->Open(path, threads, header, warnings)) return std::make_unique<StreamOrWhole>(path, std::move(stream));
  }
#else
  static_cast<void>(threads);  // no inflate to stream with
#endif
  return ReadWhole(path, error);
}

}  // namespace images
