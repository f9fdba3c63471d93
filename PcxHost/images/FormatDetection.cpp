/*
 * Tells PNG, netpbm and PCX apart by at most eight leading bytes. DetectImageFileKind reads them
 * from a path and leaves the decision to DetectImageKind, which checks the size before each look
 * at the data.
 */
#include "images/FormatDetection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "images/NetpbmReader.h"

ImageKind DetectImageKind(const uint8_t* data, size_t size) {
  static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) return ImageKind::Png;
  // A bare two-byte "P5" still counts as netpbm, while "P5x" does not.
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && (size == 2 || images::IsPnmSpace(data[2]))) {
    return ImageKind::Pnm;
  }
  if (size >= 4 && data[0] == 0x0A && (data[1] <= 5 && data[1] != 1) && data[2] <= 1 &&
      (data[3] == 1 || data[3] == 2 || data[3] == 4 || data[3] == 8)) {
    return ImageKind::Pcx;
  }
  return ImageKind::Unknown;
}

bool DetectImageFileKind(const std::string& path, ImageKind& kind, std::string& error) {
  kind = ImageKind::Unknown;
  if (path == "-") {
    error = "standard input cannot be examined before it is read";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t head[8];
  const size_t count = std::fread(head, 1, sizeof head, file);
  // The error flag is taken before fclose, after which the stream may not be touched. A short file
  // is no failure.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = path + ": read failed";
    return false;
  }
  kind = DetectImageKind(head, count);
  return true;
}
