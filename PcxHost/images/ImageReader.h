// Reading the everyday image files pcxhost converts to PCX, recognised by
// content (the name does not matter). Every function reports failure
// through its return value and a one-line error text; none throws.
//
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
#include <string>
#include <vector>

#include "HostImage.h"

// Warnings (alpha dropped, odd resolution) are appended to `warnings`; on
// failure `image` is unspecified.
bool ReadImage(std::FILE* in, HostImage& image, std::vector<std::string>& warnings, std::string& error);
bool ReadImageMemory(const uint8_t* data, size_t size, HostImage& image, std::vector<std::string>& warnings,
                     std::string& error);
// "-" reads standard input.
bool ReadImageFile(const std::string& path, HostImage& image, std::vector<std::string>& warnings, std::string& error);
