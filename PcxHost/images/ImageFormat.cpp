/*
 * Decides which output format a path asks for and whether a given image fits it.
 * ImageFormatForPath maps the extension to a format, and CanWriteImage then compares that format
 * with the image's mode and, for indexed images, its palette. FormatName and ModeName supply the
 * words for messages.
 */
#include "images/ImageFormat.h"

#include <cctype>

#include "images/ImageChecks.h"

bool ImageFormatForPath(const std::string& path, ImageFormat& format, std::string& error) {
  if (path == "-") {
    format = ImageFormat::Pam;
    return true;
  }
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "out.d/image" leaves ext empty, which
  // matches no table entry and ends in the error.
  const size_t slash = path.find_last_of('/');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which plain char can produce for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* ext;
    ImageFormat format;
  } table[] = {{"png", ImageFormat::Png},
               {"pam", ImageFormat::Pam},
               {"ppm", ImageFormat::Ppm},
               {"pgm", ImageFormat::Pgm},
               {"pbm", ImageFormat::Pbm}};
  for (const auto& entry : table) {
    if (ext == entry.ext) {
      format = entry.format;
      return true;
    }
  }
  error = path + ": unknown output type (use .png, .pam, .ppm, .pgm, .pbm or - for PAM on standard output)";
  return false;
}

// Only PGM and PBM restrict the mode; the other formats accept every image here. error is written
// only on refusal.
bool CanWriteImage(const HostImage& image, ImageFormat format, std::string& error) {
  bool fits = true;
  if (format == ImageFormat::Pgm) {
    // An indexed image passes only if all 256 palette entries are gray, so a coloured entry counts
    // even when no pixel uses it.
    fits = image.mode == HostMode::Bitmap || image.mode == HostMode::Grayscale ||
           (image.mode == HostMode::Indexed && images::PaletteIsGray(image));
    if (!fits) {
      error = std::string("a ") + ModeName(image.mode) +
              (image.mode == HostMode::Indexed ? " image with colours" : " image") +
              " cannot be written as PGM; use .ppm, .pam or .png";
    }
  } else if (format == ImageFormat::Pbm) {
    fits = image.mode == HostMode::Bitmap;
    if (!fits)
      error = std::string("a ") + ModeName(image.mode) + " image cannot be written as PBM; use .png, .pam or .ppm";
  }
  return fits;
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Pam:
      return "PAM";
    case ImageFormat::Ppm:
      return "PPM";
    case ImageFormat::Pgm:
      return "PGM";
    case ImageFormat::Pbm:
      return "PBM";
  }
  // Reached only by a value outside the enumeration, as every enumerator returns above.
  return "?";
}

const char* ModeName(HostMode mode) {
  switch (mode) {
    case HostMode::Bitmap:
      return "bitmap";
    case HostMode::Grayscale:
      return "grayscale";
    case HostMode::Indexed:
      return "indexed";
    case HostMode::Rgb:
      return "RGB";
  }
  return "unknown";
}
