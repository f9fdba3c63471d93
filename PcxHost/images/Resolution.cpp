#include "images/Resolution.h"

#include <cmath>

#include "images/ImageChecks.h"

uint32_t PixelsPerMetreFromResolution(int32_t resolution) {
  if (resolution <= 0) return 0;
  // dpi / 0.0254, with dpi = resolution / 65536.
  return static_cast<uint32_t>(std::llround(static_cast<double>(resolution) * 10000.0 / (65536.0 * 254.0)));
}

bool ResolutionFromPixelsPerMetre(uint32_t pixelsPerMetre, int32_t& resolution) {
  if (pixelsPerMetre == 0) return false;
  const double dpi = static_cast<double>(pixelsPerMetre) * 254.0 / 10000.0;
  const long long whole = std::llround(dpi);
  if (whole >= 1 && whole <= kMaxImageDimension &&
      PixelsPerMetreFromResolution(static_cast<int32_t>(whole << 16)) == pixelsPerMetre) {
    resolution = static_cast<int32_t>(whole << 16);
    return true;
  }
  const double fixed = std::round(dpi * 65536.0);
  if (fixed < 1.0 || fixed > 2147483647.0) return false;
  resolution = static_cast<int32_t>(fixed);
  return true;
}
