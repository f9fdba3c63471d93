#include "images/Resolution.h"

#include "images/ImageChecks.h"

namespace {

// Rounds half away from zero, as llround does, for 0 <= x < 2^62: by hand so
// that pcxhost needs no maths library, whose loading costs every start.
// x - whole is exact there, so the comparison with a half is too.
long long RoundToNearest(double x) {
  const long long whole = static_cast<long long>(x);
  return x - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

}  // namespace

uint32_t PixelsPerMetreFromResolution(int32_t resolution) {
  if (resolution <= 0) return 0;
  // dpi / 0.0254, with dpi = resolution / 65536.
  return static_cast<uint32_t>(RoundToNearest(static_cast<double>(resolution) * 10000.0 / (65536.0 * 254.0)));
}

bool ResolutionFromPixelsPerMetre(uint32_t pixelsPerMetre, int32_t& resolution) {
  if (pixelsPerMetre == 0) return false;
  const double dpi = static_cast<double>(pixelsPerMetre) * 254.0 / 10000.0;
  const long long whole = RoundToNearest(dpi);
  if (whole >= 1 && whole <= kMaxImageDimension &&
      PixelsPerMetreFromResolution(static_cast<int32_t>(whole << 16)) == pixelsPerMetre) {
    resolution = static_cast<int32_t>(whole << 16);
    return true;
  }
  const double scaled = dpi * 65536.0;
  if (scaled >= 2147483647.5) return false;
  const double fixed = static_cast<double>(RoundToNearest(scaled));
  if (fixed < 1.0) return false;
  resolution = static_cast<int32_t>(fixed);
  return true;
}
