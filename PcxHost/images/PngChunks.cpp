// The PNG chunks before the image data: the header, the palette and the
// ancillary chunks, judged as libpng judges them.
#include "images/PngChunks.h"

#include <cstring>

#include "images/ImageChecks.h"
#include "images/DeflateBackend.h"
#include "images/Resolution.h"

namespace images {

// Judges the PNG chunks before the pixels, collects what they say in one PngHeader, and derives
// the host image's settings and row layout from it. TakePngIhdr must succeed first, because
// TakePngChunk checks later chunks against the colour type and depth stored there. The saw flags
// and the palette count carry order and duplicate rules from one chunk to the next. Once
// PngReadyForImageData holds, ApplyPngHeader copies the results out, and the row helpers work from
// the same mode and depth. A false return can leave the header partly filled.
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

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
  // Reaching length without a zero byte means the keyword has no terminator, so it is refused.
  if (n == 0 || n > 79 || n == length) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < 32 || (p[i] > 126 && p[i] < 161)) return false;
    // Testing i == 0 first keeps p[i - 1] from reading before the chunk body.
    if (p[i] == ' ' && (i == 0 || i == n - 1 || p[i - 1] == ' ')) return false;
  }
  return true;
}

}  // namespace

uint32_t PngBe32(const uint8_t* p) { return Be32(p); }

bool IsPngChunk(const uint8_t* type, const char* name) { return Is(type, name); }

bool IsPngChunkName(const uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool TakePngIhdr(const uint8_t* ihdr, PngHeader& h) {
  // The CRC covers type and body, 4 + 13 = 17 bytes from offset 4, so the stored value sits at
  // offset 21.
  if (Be32(ihdr) != 13 || !IsPngChunk(ihdr + 4, "IHDR") || deflate_backend::Crc32(0, ihdr + 4, 17) != Be32(ihdr + 21)) {
    return false;
  }
  h.width = Be32(ihdr + 8);
  h.height = Be32(ihdr + 12);
  h.depth = ihdr[16];
  h.colorType = ihdr[17];
  // The limits are compared unsigned, so a size with its top bit set is refused here and cannot
  // turn negative in ApplyPngHeader. The last three bytes are compression, filter and interlace; a
  // nonzero interlace byte is refused too.
  if (h.width == 0 || h.height == 0 || h.width > static_cast<uint32_t>(kMaxImageDimension) ||
      h.height > static_cast<uint32_t>(kMaxImageDimension) || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) {
    return false;
  }
  const bool subByte = h.depth == 1 || h.depth == 2 || h.depth == 4;
  // One-bit gray has to be tested before the next branch, whose subByte also covers depth 1.
  if (h.colorType == 0 && h.depth == 1) {
    h.mode = HostMode::Bitmap;
  } else if (h.colorType == 0 && (h.depth == 8 || subByte)) {
    h.mode = HostMode::Grayscale;
  } else if (h.colorType == 2 && h.depth == 8) {
    h.mode = HostMode::Rgb;
  } else if (h.colorType == 3 && (h.depth == 8 || subByte)) {
    h.mode = HostMode::Indexed;
  } else {
    return false;
  }
  return true;
}

bool PngReadyForImageData(const PngHeader& h) { return h.mode != HostMode::Indexed || h.paletteEntries != 0; }

bool TakePngChunk(const uint8_t* type, const uint8_t* body, uint32_t length, PngHeader& h) {
  const uint8_t colorType = h.colorType;
  const uint8_t depth = h.depth;
  if (!IsPngChunkName(type)) return false;
  if (Is(type, "PLTE")) {
    // A nonzero paletteEntries doubles as the mark that PLTE was seen. The limit of 768 bytes is
    // the size of h.palette, which the copy below relies on.
    if (h.paletteEntries || colorType == 0 || h.sawTrns || h.sawBkgd || length == 0 || length % 3 || length > 768)
      return false;
    // More entries than the depth can index: libpng's to judge.
    if (colorType == 3 && length / 3 > (1u << depth)) return false;
    h.paletteEntries = static_cast<int>(length / 3);
    std::memcpy(h.palette, body, length);
  } else if (Is(type, "tRNS")) {
    // Ignored, as the libpng reader is set up here; taken only when libpng
    // would take it without a word.
    if (h.sawTrns) return false;
    if (colorType == 3 && (h.paletteEntries == 0 || length > static_cast<uint32_t>(h.paletteEntries) || length == 0))
      return false;
    // A gray sample takes two bytes whatever the depth, and must fit it: at depth 2 only 0 to 3
    // pass.
    if (colorType == 0 && (length != 2 || Be16(body) >= (1u << depth))) return false;
    // RGB is 8 bits deep here, so the high byte of each 16-bit sample must be zero.
    if (colorType == 2 && (length != 6 || body[0] || body[2] || body[4])) return false;
    h.sawTrns = true;
  } else if (Is(type, "pHYs")) {
    if (h.sawPhys || length != 9 || body[8] > 1) return false;
    h.sawPhys = true;
    // Unit 0 gives only a pixel aspect ratio; the chunk is taken, but the resolution keeps its
    // default of 72 dpi.
    if (body[8] == 1) {
      const uint32_t ppmX = Be32(body), ppmY = Be32(body + 4);
      int32_t rx = 0, ry = 0;
      // Both axes must convert before either is stored, so a failure never leaves a mixed
      // resolution. It costs a warning, not the chunk.
      if (ResolutionFromPixelsPerMetre(ppmX, rx) && ResolutionFromPixelsPerMetre(ppmY, ry)) {
        h.resolutionX = rx;
        h.resolutionY = ry;
      } else {
        h.warnings.push_back("resolution of " + std::to_string(ppmX) + " x " + std::to_string(ppmY) +
                             " pixels per metre ignored; using 72 dpi");
      }
    }
  } else if (Is(type, "gAMA")) {
    // A palette already seen refuses the chunk, as gAMA has to come before PLTE.
    if (h.sawGamma || h.sawSrgb || h.paletteEntries || length != 4 || Be32(body) < 16 || Be32(body) > 625000000)
      return false;
    h.sawGamma = true;
  } else if (Is(type, "cHRM")) {
    // The primaries and white point of sRGB, as ImageMagick writes them
    // into every PNG: libpng takes them without a word. Any other values it
    // judges itself.
    static const uint8_t srgb[32] = {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0,    0, 0, 0x80, 0xE8,
                                     0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70};
    if (h.sawChrm || h.sawSrgb || h.paletteEntries || length != 32 || std::memcmp(body, srgb, 32) != 0) return false;
    h.sawChrm = true;
  } else if (Is(type, "sRGB")) {
    if (h.sawGamma || h.sawSrgb || h.sawChrm || h.paletteEntries || length != 1 || body[0] > 3) return false;
    h.sawSrgb = true;
  } else if (Is(type, "bKGD")) {
    if (h.sawBkgd) return false;
    if (colorType == 3 && (h.paletteEntries == 0 || length != 1 || body[0] >= h.paletteEntries)) return false;
    if (colorType == 0 && (length != 2 || Be16(body) >= (1u << depth))) return false;
    if (colorType == 2 && (length != 6 || body[0] || body[2] || body[4])) return false;
    h.sawBkgd = true;
  } else if (Is(type, "tIME")) {
    if (length != 7) return false;
  } else if (Is(type, "tEXt")) {
    if (!PlainKeyword(body, length)) return false;
  } else if ((type[0] & 0x20) == 0 || KnownToLibpng(type)) {
    // Bit 0x20 is the lowercase bit, and a capital first letter marks a critical chunk. A second
    // IHDR stops here ('I' is 0x49), while slIC passes ('s' is 0x73, and the name is not in the
    // known list).
    return false;  // a critical chunk out of place or unknown, or one libpng reads itself
  }
  return true;
}

void ApplyPngHeader(const PngHeader& h, HostImage& image) {
  image.mode = h.mode;
  image.alpha = false;
  image.width = static_cast<int32_t>(h.width);
  image.height = static_cast<int32_t>(h.height);
  image.resolutionX = h.resolutionX;
  image.resolutionY = h.resolutionY;
  if (h.mode == HostMode::Indexed) {
    // Entries past paletteEntries keep whatever the image held before.
    for (int i = 0; i < h.paletteEntries; ++i) {
      image.red[i] = h.palette[i * 3];
      image.green[i] = h.palette[i * 3 + 1];
      image.blue[i] = h.palette[i * 3 + 2];
    }
  }
}

size_t PngFilteredRowBytes(const PngHeader& h) {
  const size_t samples = static_cast<size_t>(h.width) * (h.mode == HostMode::Rgb ? 3 : 1);
  // The leading 1 is the filter byte, and the bits round up to whole bytes: 5 palette pixels of 4
  // bits are 20 bits, 3 bytes, so 4 in all.
  return 1 + (samples * h.depth + 7) / 8;
}

// Bitmap rows stay packed at one bit a pixel and go through FinishPngRow instead.
bool PngRowsPacked(const PngHeader& h) { return h.depth < 8 && h.mode != HostMode::Bitmap; }

// The packed row comes without its filter byte, and row needs width bytes. The two must not
// overlap, since the wider output would overwrite samples not yet read.
void UnpackPngRow(const PngHeader& h, const uint8_t* packed, uint8_t* row) {
  const unsigned depth = h.depth;
  const unsigned mask = (1u << depth) - 1;
  // Gray levels widened as libpng widens them: the value times 255 / mask.
  const unsigned scale = h.mode == HostMode::Grayscale ? 255 / mask : 1;
  const unsigned perByte = 8 / depth;
  const size_t whole = h.width / perByte;
  // Whole bytes a byte at a time, each sample by its own shift.
  for (size_t i = 0; i < whole; ++i) {
    const unsigned b = packed[i];
    uint8_t* out = row + i * perByte;
    // At depth 2 the byte 0xB4 is shifted by 6, 4, 2 and 0, giving 2, 3, 1, 0; as gray, times 85,
    // that is 170, 255, 85, 0.
    for (unsigned k = 0; k < perByte; ++k) out[k] = static_cast<uint8_t>(((b >> (8 - depth * (k + 1))) & mask) * scale);
  }
  // Pixels of a last, partly used byte: at depth 4 and width 5, x = 4 starts at bit 16, the top
  // half of packed[2].
  for (uint32_t x = static_cast<uint32_t>(whole * perByte); x < h.width; ++x) {
    const size_t bit = static_cast<size_t>(x) * depth;
    const unsigned v = (packed[bit / 8] >> (8 - depth - bit % 8)) & mask;
    row[x] = static_cast<uint8_t>(v * scale);
  }
}

// Samples smaller than a byte still count as one, since PNG filters work on bytes, not pixels.
size_t PngFilterBpp(const PngHeader& h) { return h.mode == HostMode::Rgb ? 3 : 1; }

void FinishPngRow(const PngHeader& h, uint8_t* row, size_t rowBytes) {
  if (h.mode != HostMode::Bitmap) return;
  for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  // The mask has to follow the inversion, which would otherwise turn zero padding bits into ones.
  // rowBytes excludes the filter byte and must be at least 1.
  row[rowBytes - 1] &= LastByteMask(static_cast<int32_t>(h.width));
}

}  // namespace images
