// A netpbm raster in the host's layout, read a band at a time.
#include "images/RasterFile.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>

#include "images/ByteSource.h"
#include "FileNames.h"
#include "images/ImageChecks.h"
#include "images/NetpbmReader.h"

using namespace images;

RasterFile::~RasterFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RasterFile::Open(const std::string& path, HostImage& info, std::string& error) {
  if (path == "-") return false;
  std::FILE* in = OpenNamedFile(path, "rb");
  if (in == nullptr) return false;  // the whole read says why
  // Unbuffered: bands go straight into place, and a band past the one the
  // source keeps is read from the file each time, never from a buffer.
  static_cast<void>(std::setvbuf(in, nullptr, _IONBF, 0));
  PnmLayout layout;
  std::vector<std::string> warnings;
  int64_t offset = -1;
  int64_t bytesLeft = -1;
  // The header from one read of the file's start: a parse that succeeds
  // never met the end of what it was given, so it is the whole file's. One
  // that fails within a full buffer may be a long header: read byte by byte.
  uint8_t head[4096];
  const size_t got = std::fread(head, 1, sizeof head, in);
  ByteSource chunk = MemorySource(head, got);
  PnmReader r;
  r.source = &chunk;
  if (ReadPnmHeader(r, layout, warnings)) {
    struct stat st {};
    offset = static_cast<int64_t>(chunk.pos);
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= offset) bytesLeft = st.st_size - offset;
  } else if (got == sizeof head && std::fseek(in, 0, SEEK_SET) == 0) {
    layout = PnmLayout{};
    warnings.clear();
    ByteSource source = FileSource(in);
    PnmReader slow;
    slow.source = &source;
    if (ReadPnmHeader(slow, layout, warnings)) {
      offset = std::ftell(in);
      bytesLeft = source.bytesLeft;
    }
  }
  if (offset < 0 || !warnings.empty() || bytesLeft < 0) {
    std::fclose(in);
    return false;
  }
  // One the whole read refuses by its size: it says why.
  std::string tooLarge;
  if (!CheckImageSize(layout.width, layout.height, layout.mode, tooLarge)) {
    std::fclose(in);
    return false;
  }
  const int outChannels = layout.mode == HostMode::Rgb ? 3 : 1;
  const bool direct = layout.kind == 4 || (layout.kind >= 5 && layout.mode != HostMode::Bitmap &&
                                           layout.maxval == 255 && layout.depth == outChannels);
  const size_t width = static_cast<size_t>(layout.width);
  rowBytes_ = layout.kind == 4 ? (width + 7) / 8 : width * static_cast<size_t>(outChannels);
  if (!direct || static_cast<uint64_t>(bytesLeft) < rowBytes_ * static_cast<uint64_t>(layout.height)) {
    std::fclose(in);
    return false;
  }
  file_ = in;
  rasterOffset_ = offset;
  info_ = HostImage{};
  info_.mode = layout.mode;
  info_.width = layout.width;
  info_.height = layout.height;
  info = info_;
  sourceHeader_ = info_;
  // A raster the header's read took whole is never read again.
  wholeHeld_ = false;
  const size_t rasterBytes = rowBytes_ * static_cast<size_t>(layout.height);
  if (rasterBytes <= kHeldRasterBytes && got >= static_cast<size_t>(offset) + rasterBytes) {
    band_ = info_;
    band_.AllocateUncleared();
    std::memcpy(band_.pixels.data(), head + offset, rasterBytes);
    ClearPadding(band_);
    wholeHeld_ = true;
  }
  error.clear();
  return true;
}

bool RasterFile::ReadRows(int32_t top, int32_t rows, HostImage& band, std::string& error) {
  band.mode = info_.mode;
  band.width = info_.width;
  band.height = rows;
  band.AllocateUncleared();  // every byte is read into it, or the read fails
  const size_t bytes = rowBytes_ * static_cast<size_t>(rows);
  if (file_ == nullptr || top < 0 || rows < 0 || top + rows > info_.height ||
      fseeko(file_, static_cast<off_t>(rasterOffset_ + static_cast<int64_t>(rowBytes_) * top), SEEK_SET) != 0 ||
      std::fread(band.pixels.data(), 1, bytes, file_) != bytes) {
    error = "the image file changed or cannot be read any more";
    return false;
  }
  ClearPadding(band);
  return true;
}

void RasterFile::ClearPadding(HostImage& band) const {
  if (info_.mode != HostMode::Bitmap || info_.width % 8 == 0) return;
  const uint8_t mask = LastByteMask(info_.width);
  for (int32_t y = 0; y < band.height; ++y) band.Row(y)[rowBytes_ - 1] &= mask;
}

const uint8_t* RasterFile::Rows(int32_t top, int32_t rows, images::SourceError& error) {
  // A raster of at most a band is read once, whole, and kept for the
  // passes after the first; a larger one is read for each.
  const bool holdWhole = rowBytes_ * static_cast<uint64_t>(info_.height) <= kHeldRasterBytes;
  if (holdWhole && !wholeHeld_) {
    if (!ReadRows(0, info_.height, band_, error.text)) return nullptr;
    wholeHeld_ = true;
  }
  if (wholeHeld_) {
    if (top < 0 || rows < 0 || top + rows > info_.height) {
      error.text = "the image file changed or cannot be read any more";
      return nullptr;
    }
    return band_.Row(top);
  }
  if (!ReadRows(top, rows, band_, error.text)) return nullptr;
  return band_.pixels.data();
}
