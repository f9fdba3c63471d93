#include "images/PngWhole.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

#include "images/DeflateBackend.h"
#include "images/ImageChecks.h"
#include "images/PngPaeth.h"
#include "images/Resolution.h"

namespace images {
namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

bool LetterName(const uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Ancillary chunks libpng looks into (and may warn about); the others it
// passes over without a word.
bool KnownToLibpng(const uint8_t* type) {
  static const char* const known[] = {"bKGD", "cHRM", "eXIf", "gAMA", "hIST", "iCCP", "iTXt", "oFFs", "pCAL",
                                      "pHYs", "sBIT", "sCAL", "sPLT", "sRGB", "tEXt", "tIME", "tRNS", "zTXt"};
  for (const char* name : known) {
    if (Is(type, name)) return true;
  }
  return false;
}

// A tEXt keyword libpng takes without a warning: 1 to 79 printable Latin-1
// characters, no leading, trailing or double spaces.
bool PlainKeyword(const uint8_t* p, uint32_t length) {
  uint32_t n = 0;
  while (n < length && p[n] != 0) ++n;
  if (n == 0 || n > 79 || n == length) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < 32 || (p[i] > 126 && p[i] < 161)) return false;
    if (p[i] == ' ' && (i == 0 || i == n - 1 || p[i - 1] == ' ')) return false;
  }
  return true;
}

#if defined(__SSE2__)
// Sub, average and Paeth for three bytes a pixel, one pixel a step in
// 16-bit lanes (each pixel waits for the one before); the fourth byte loaded
// and stored is left as it was.
template <int kFilter>
__attribute__((always_inline)) inline __m128i UnfilterPixel(uint8_t* at, const uint8_t* above, size_t bytes, __m128i& a, __m128i& c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i keep = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
  uint32_t up = 0, cur = 0;
  if (kFilter != 1) std::memcpy(&up, above, bytes == 4 ? 4 : 3);
  std::memcpy(&cur, at, bytes == 4 ? 4 : 3);
  const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(up)), z);
  const __m128i r = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cur)), z);
  __m128i pred;
  if (kFilter == 1) {
    pred = a;
  } else if (kFilter == 3) {
    pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
  } else {
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(z, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(z, ac));
    const __m128i s = _mm_add_epi16(bc, ac);
    const __m128i pc = _mm_max_epi16(s, _mm_sub_epi16(z, s));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    pred = _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
  }
  const __m128i out = _mm_and_si128(_mm_add_epi16(r, _mm_and_si128(pred, keep)), _mm_set1_epi16(0xFF));
  const uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(out, z)));
  std::memcpy(at, &packed, bytes == 4 ? 4 : 3);
  c = b;
  return _mm_and_si128(out, keep);
}

// Sub, average and Paeth for three bytes a pixel, one pixel a step in
// 16-bit lanes (each pixel waits for the one before); the fourth byte loaded
// and stored is left as it was, and the last pixel takes three.
template <int kFilter>
void UnfilterRgb(uint8_t* row, const uint8_t* prev, size_t n) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  size_t x = 0;
  for (; x + 4 <= n; x += 3) a = UnfilterPixel<kFilter>(row + x, prev + x, 4, a, c);
  if (x + 3 <= n) UnfilterPixel<kFilter>(row + x, prev + x, 3, a, c);
}
#endif

}  // namespace

bool UnfilterRowPlain(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (filter) {
    case 0: return true;
    case 1:
      for (size_t x = bpp; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - bpp]);
      return true;
    case 2:
      for (size_t x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
      return true;
    case 3:
      for (size_t x = 0; x < n; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + ((a + prev[x]) >> 1));
      }
      return true;
    case 4:
      for (size_t x = 0; x < n; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0, c = x >= bpp ? prev[x - bpp] : 0;
        row[x] = static_cast<uint8_t>(row[x] + PaethPredict(a, prev[x], c));
      }
      return true;
    default: return false;
  }
}

bool UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  if (bpp == 3 && n % 3 == 0 && (filter == 1 || filter == 3)) {
    // The left neighbours kept in registers: no wait on a store just made.
    unsigned r = 0, g = 0, b = 0;
    for (size_t x = 0; x < n; x += 3) {
      if (filter == 1) {
        r = (row[x] + r) & 0xFF, g = (row[x + 1] + g) & 0xFF, b = (row[x + 2] + b) & 0xFF;
      } else {
        r = (row[x] + ((r + prev[x]) >> 1)) & 0xFF;
        g = (row[x + 1] + ((g + prev[x + 1]) >> 1)) & 0xFF;
        b = (row[x + 2] + ((b + prev[x + 2]) >> 1)) & 0xFF;
      }
      row[x] = static_cast<uint8_t>(r);
      row[x + 1] = static_cast<uint8_t>(g);
      row[x + 2] = static_cast<uint8_t>(b);
    }
    return true;
  }
#if defined(__SSE2__)
  if (filter == 2) {
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_add_epi8(r, p));
    }
    for (; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
    return true;
  }
  if (bpp == 3 && n % 3 == 0 && filter == 4) {
    UnfilterRgb<4>(row, prev, n);
    return true;
  }
#endif
  return UnfilterRowPlain(filter, row, prev, n, bpp);
}

bool ReadPngWhole(const uint8_t* data, size_t size, uint8_t* writable, HostImage& image,
                  std::vector<std::string>& warnings) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 + 25 || std::memcmp(data, signature, 8) != 0) return false;
  // IHDR first: the kinds taken here only.
  const uint8_t* ihdr = data + 8;
  if (Be32(ihdr) != 13 || !Is(ihdr + 4, "IHDR") ||
      deflate_backend::Crc32(0, ihdr + 4, 17) != Be32(ihdr + 21)) {
    return false;
  }
  const uint32_t width = Be32(ihdr + 8), height = Be32(ihdr + 12);
  const uint8_t depth = ihdr[16], colorType = ihdr[17];
  if (width == 0 || height == 0 || width > static_cast<uint32_t>(kMaxImageDimension) ||
      height > static_cast<uint32_t>(kMaxImageDimension) || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) {
    return false;
  }
  HostMode mode;
  if (colorType == 0 && depth == 1) {
    mode = HostMode::Bitmap;
  } else if (depth != 8) {
    return false;
  } else if (colorType == 0) {
    mode = HostMode::Grayscale;
  } else if (colorType == 2) {
    mode = HostMode::Rgb;
  } else if (colorType == 3) {
    mode = HostMode::Indexed;
  } else {
    return false;
  }

  std::vector<std::string> said;
  int32_t resolutionX = 72 << 16, resolutionY = 72 << 16;
  int paletteEntries = 0;
  uint8_t palette[256 * 3] = {};
  bool sawTrns = false, sawPhys = false, sawGamma = false, sawSrgb = false, sawBkgd = false;
  // The image data gathered in one piece: in place where the bytes may be
  // written, else one chunk's data as it lies, else a copy.
  std::vector<uint8_t> copy;
  const uint8_t* idat = nullptr;
  size_t idatBytes = 0;
  int idatChunks = 0;
  size_t at = 8 + 25;
  for (;;) {
    if (at + 12 > size) {
      if (idatChunks) break;
      return false;
    }
    const uint32_t length = Be32(data + at);
    const uint8_t* type = data + at + 4;
    const uint8_t* body = type + 4;
    if (length > size - at - 12) {
      if (idatChunks) break;  // what libpng needs may all be in already; it decides
      return false;
    }
    const bool isIdat = Is(type, "IDAT");
    // Nothing after the image data is looked at, as libpng does not.
    if (idatChunks && !isIdat) break;
    if (!LetterName(type) || deflate_backend::Crc32(0, type, length + 4) != Be32(body + length)) {
      return false;
    }
    if (isIdat) {
      if (mode == HostMode::Indexed && paletteEntries == 0) return false;
      if (writable) {
        std::memmove(writable + idatBytes, body, length);
        idat = writable;
      } else if (idatChunks == 0) {
        idat = body;
      } else {
        if (idatChunks == 1) copy.assign(idat, idat + idatBytes);
        copy.insert(copy.end(), body, body + length);
        idat = copy.data();
      }
      idatBytes += length;
      ++idatChunks;
    } else if (Is(type, "PLTE")) {
      if (paletteEntries || colorType == 0 || sawTrns || sawBkgd || length == 0 || length % 3 || length > 768) return false;
      paletteEntries = static_cast<int>(length / 3);
      std::memcpy(palette, body, length);
    } else if (Is(type, "tRNS")) {
      // Ignored, as the libpng reader is set up here; taken only when libpng
      // would take it without a word.
      if (sawTrns) return false;
      if (colorType == 3 && (paletteEntries == 0 || length > static_cast<uint32_t>(paletteEntries) || length == 0)) return false;
      if (colorType == 0 && (length != 2 || Be16(body) >= (1u << depth))) return false;
      if (colorType == 2 && (length != 6 || body[0] || body[2] || body[4])) return false;
      sawTrns = true;
    } else if (Is(type, "pHYs")) {
      if (sawPhys || length != 9 || body[8] > 1) return false;
      sawPhys = true;
      if (body[8] == 1) {
        const uint32_t ppmX = Be32(body), ppmY = Be32(body + 4);
        int32_t rx = 0, ry = 0;
        if (ResolutionFromPixelsPerMetre(ppmX, rx) && ResolutionFromPixelsPerMetre(ppmY, ry)) {
          resolutionX = rx;
          resolutionY = ry;
        } else {
          said.push_back("resolution of " + std::to_string(ppmX) + " x " + std::to_string(ppmY) +
                         " pixels per metre ignored; using 72 dpi");
        }
      }
    } else if (Is(type, "gAMA")) {
      if (sawGamma || sawSrgb || paletteEntries || length != 4 || Be32(body) < 16 || Be32(body) > 625000000) return false;
      sawGamma = true;
    } else if (Is(type, "sRGB")) {
      if (sawGamma || sawSrgb || paletteEntries || length != 1 || body[0] > 3) return false;
      sawSrgb = true;
    } else if (Is(type, "bKGD")) {
      if (sawBkgd) return false;
      if (colorType == 3 && (paletteEntries == 0 || length != 1 || body[0] >= paletteEntries)) return false;
      if (colorType == 0 && (length != 2 || Be16(body) >= (1u << depth))) return false;
      if (colorType == 2 && (length != 6 || body[0] || body[2] || body[4])) return false;
      sawBkgd = true;
    } else if (Is(type, "tIME")) {
      if (length != 7) return false;
    } else if (Is(type, "tEXt")) {
      if (!PlainKeyword(body, length)) return false;
    } else if ((type[0] & 0x20) == 0 || KnownToLibpng(type)) {
      return false;  // a critical chunk out of place or unknown, or one libpng reads itself
    }
    at += 12 + length;
  }

  image.mode = mode;
  image.alpha = false;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.resolutionX = resolutionX;
  image.resolutionY = resolutionY;
  const size_t rowBytes = image.RowBytes();
  const size_t filteredBytes = (rowBytes + 1) * height;
  // Memory for the whole image only when the compressed data can hold it
  // (deflate grows at most about 1032 times) and the image may be taken in
  // at all; otherwise the reader that takes rows as they come says why.
  std::string tooLarge;
  if (filteredBytes / 1032 > idatBytes + 64 || !CheckImageSize(image.width, image.height, mode, tooLarge)) return false;
  // Inflated into the image's own bytes, then unfiltered and closed up a
  // row at a time: each row moves down by its filter bytes before it.
  std::vector<uint8_t>().swap(image.pixels);
  image.pixels.reserve(filteredBytes);
  HostImage::AdviseHugePages(image.pixels.data(), filteredBytes);
  image.pixels.resize(filteredBytes);
  if (!deflate_backend::InflateZlib(idat, idatBytes, image.pixels.data(), filteredBytes)) return false;
  uint8_t* pixels = image.pixels.data();
  const std::vector<uint8_t> zeros(rowBytes, 0);
  const size_t bpp = mode == HostMode::Rgb ? 3 : 1;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t filter = pixels[y * (rowBytes + 1)];
    uint8_t* row = pixels + y * rowBytes;
    std::memmove(row, pixels + y * (rowBytes + 1) + 1, rowBytes);
    if (!UnfilterRow(filter, row, y ? row - rowBytes : zeros.data(), rowBytes, bpp)) return false;
  }
  image.pixels.resize(rowBytes * height);
  if (mode == HostMode::Bitmap) {
    // PNG's 0 is black, the host's 1; the padding bits are cleared.
    const uint8_t mask = LastByteMask(image.width);
    for (size_t y = 0; y < height; ++y) {
      uint8_t* row = pixels + y * rowBytes;
      for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
      row[rowBytes - 1] &= mask;
    }
  }
  if (mode == HostMode::Indexed) {
    for (int i = 0; i < paletteEntries; ++i) {
      image.red[i] = palette[i * 3];
      image.green[i] = palette[i * 3 + 1];
      image.blue[i] = palette[i * 3 + 2];
    }
  }
  warnings.insert(warnings.end(), said.begin(), said.end());
  return true;
}

}  // namespace images
