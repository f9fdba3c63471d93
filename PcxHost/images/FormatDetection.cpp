/*
 * Identifies an image file by comparing its leading bytes with fixed signatures, the first match
 * deciding. DetectImageFileKind opens a named file, reads a short head and passes it to
 * DetectImageKind, which also serves callers that already hold the bytes. ImageKindWords turns the
 * result into a phrase that fits inside an error message.
 */
#include "images/FormatDetection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "images/Dcx.h"
#include "FileNames.h"
#include "images/NetpbmReader.h"

ImageKind DetectImageKind(const uint8_t* data, size_t size) {
  static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) return ImageKind::Png;
  // A digit alone is weak evidence, so whitespace must follow it unless the data ends there: "P6"
  // and a newline match, "P65" does not.
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && (size == 2 || images::IsPnmSpace(data[2]))) {
    return ImageKind::Pnm;
  }
  // PCX has only one fixed byte, so the next three must also hold plausible values: 0A 05 01 08
  // passes, while 0A 01 01 08 fails on its second byte.
  if (size >= 4 && data[0] == 0x0A && (data[1] <= 5 && data[1] != 1) && data[2] <= 1 &&
      (data[3] == 1 || data[3] == 2 || data[3] == 4 || data[3] == 8)) {
    return ImageKind::Pcx;
  }
  if (dcx::HasMagic(data, size)) return ImageKind::Dcx;
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return ImageKind::Jpeg;
  if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0)) return ImageKind::Gif;
  // The two reserved words after the file size are 0 in every BMP file.
  if (size >= 10 && data[0] == 'B' && data[1] == 'M' && (data[6] | data[7] | data[8] | data[9]) == 0) {
    return ImageKind::Bmp;
  }
  // Both signatures contain a zero byte, so they are compared by length and not as C strings.
  if (size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0)) return ImageKind::Tiff;
  return ImageKind::Unknown;
}

const char* ImageKindWords(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return "a PNG image";
    case ImageKind::Pnm:
      return "a netpbm image";
    case ImageKind::Pcx:
      return "a PCX file";
    case ImageKind::Dcx:
      return "a DCX file";
    case ImageKind::Jpeg:
      return "a JPEG image";
    case ImageKind::Gif:
      return "a GIF image";
    case ImageKind::Bmp:
      return "a BMP image";
    case ImageKind::Tiff:
      return "a TIFF image";
    case ImageKind::Unknown:
      break;
  }
  return "an unknown file";
}

bool DetectImageFileKind(const std::string& path, ImageKind& kind, std::string& error) {
  kind = ImageKind::Unknown;
  if (path == "-") {
    error = "standard input cannot be examined before it is read";
    return false;
  }
  std::FILE* file = OpenNamedFile(path, "rb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Ten bytes reach the furthest byte tested in DetectImageKind, data[9] of the BMP check.
  uint8_t head[10];
  const size_t count = std::fread(head, 1, sizeof head, file);
  // The error flag has to be taken before fclose ends the stream's life. A file shorter than ten
  // bytes is no failure; it just gives a smaller count.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = path + ": read failed";
    return false;
  }
  kind = DetectImageKind(head, count);
  return true;
}
