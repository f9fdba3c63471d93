/*
 * Reads an image from a stream, a memory block or a named file through one shared path. Each entry
 * point wraps its input in a ByteSource, and ReadAny looks at the first bytes to pick the PNG or
 * netpbm reader or to name the kind it refuses. ReadImageFile goes through ReadImage, which turns
 * exceptions into error text, so its fclose is reached on failure too.
 */
#include "images/ImageReader.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "images/ByteSource.h"
#include "FileNames.h"
#include "images/FormatDetection.h"
#include "images/NetpbmReader.h"
#include "images/Png.h"

using namespace images;

namespace {

bool ReadAny(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  SourcePeek(source);
  size_t count = 0;
  const uint8_t* head = PeekBytes(source, count);
  const ImageKind kind = DetectImageKind(head, count);
  switch (kind) {
    case ImageKind::Png:
      return ReadPng(source, image, warnings, error);
    case ImageKind::Pnm:
      return ReadPnm(source, image, warnings, error);
    case ImageKind::Pcx:
      error = "this is a PCX file, not a PNG or netpbm image";
      return false;
    case ImageKind::Dcx:
    case ImageKind::Jpeg:
    case ImageKind::Gif:
    case ImageKind::Bmp:
    case ImageKind::Tiff:
      error = std::string("this is ") + ImageKindWords(kind) + ", not a PNG or netpbm image";
      return false;
    case ImageKind::Unknown:
      break;
  }
  // Empty input also comes out as Unknown, so the count tells it apart from unrecognised content.
  error = count == 0 ? "the file is empty" : "not a PNG or netpbm image";
  return false;
}

}  // namespace

bool ReadImage(std::FILE* in, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  try {
    ByteSource source = FileSource(in);
    if (!ReadAny(source, image, warnings, error)) {
      // This text replaces the reader's own, which would describe the input as it looked after
      // being cut at the limit.
      if (SourceCut(source))
        error = "longer than an image a PCX file can hold needs; not read past " +
                std::to_string(kStreamInputLimit >> 20) + " MiB";
      return false;
    }
    // Checked even after a successful parse, so a stream error is not passed over. EIO stands in
    // when errno holds nothing.
    if (std::ferror(in)) {
      error = std::string("read failed: ") + std::strerror(errno ? errno : EIO);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure while reading";
  }
  return false;
}

bool ReadImageMemory(const uint8_t* data, size_t size, HostImage& image, std::vector<std::string>& warnings,
                     std::string& error) {
  try {
    ByteSource source = MemorySource(data, size);
    return ReadAny(source, image, warnings, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure while reading";
  }
  return false;
}

bool ReadImageFile(const std::string& path, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  // Standard input is left open, and its errors carry no path prefix.
  if (path == "-") return ReadImage(stdin, image, warnings, error);
  std::FILE* in = OpenNamedFile(path, "rb");
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // The 256 KiB buffer must be set before the first read. The result is ignored because reading
  // works without it.
  static_cast<void>(std::setvbuf(in, nullptr, _IOFBF, 1 << 18));
  const bool ok = ReadImage(in, image, warnings, error);
  std::fclose(in);
  if (!ok) error = path + ": " + error;
  return ok;
}
