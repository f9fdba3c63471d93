/*
 * Converts the 128 header bytes to HeaderFields and back at fixed offsets, and derives the window
 * size, palette source and line layout from the fields. ParseHeader fills the fields first and
 * only then checks them, so a refused header can still be looked at. LayoutOfHeader relies on a
 * depth that ParseHeader has passed, since its default case treats what remains as 8 bits. No
 * state is kept between calls.
 */
#include "Header.h"

#include <cstring>

namespace {

// Field offsets in the 128 bytes; Filler fills the rest from kOffFiller.
constexpr int kOffManufacturer = 0;
constexpr int kOffVersion = 1;
constexpr int kOffEncoding = 2;
constexpr int kOffBitsPerPixel = 3;
constexpr int kOffXmin = 4;
constexpr int kOffYmin = 6;
constexpr int kOffXmax = 8;
constexpr int kOffYmax = 10;
constexpr int kOffHDpi = 12;
constexpr int kOffVDpi = 14;
constexpr int kOffColormap = 16;
constexpr int kOffReserved = 64;
constexpr int kOffNPlanes = 65;
constexpr int kOffBytesPerLine = 66;
constexpr int kOffPaletteInfo = 68;
constexpr int kOffHscreenSize = 70;
constexpr int kOffVscreenSize = 72;
constexpr int kOffFiller = 74;
// The 48 colormap bytes from offset 16 must end exactly at 64, where the next field starts.
static_assert(kOffColormap + sizeof(HeaderFields::colormap) == kOffReserved);
static_assert(kHeaderSize - kOffFiller == 54);

// The most a scan line may decode to: every plane's BytesPerLine bytes,
// padding included, held at once in the plug-in's line buffer.
constexpr int32_t kMaxLineBytes = 256 * 1024;

// Low byte first: 0x7F 0x02 gives 0x027F, which is 639, and 0x00 0x80 gives -32768.
int16_t Word(const uint8_t* bytes, int offset) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
}

// Splits an unsigned copy, so a negative value keeps its bit pattern: -32768 is stored as 0x00
// 0x80.
void PutWord(uint8_t* bytes, int offset, int16_t value) {
  const auto v = static_cast<uint16_t>(value);
  bytes[offset] = static_cast<uint8_t>(v & 0xFF);
  bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// One bit passes with 0 or negative planes too, so callers have to deal with those counts
// themselves.
bool TakenDepth(int8_t bitsPerPixel, int8_t planes) {
  switch (bitsPerPixel) {
    case 1:
      return planes <= 4;
    case 2:
      return planes == 1;
    case 4:
      return planes == 1 || planes == 3;
    case 8:
      return planes == 1 || planes == 3 || planes == 4;
    default:
      return false;
  }
}

}  // namespace

// The subtraction runs in int and cannot overflow; only the result is cut to 16 bits. 0 to 639
// gives 640, while 0 to 32767 gives 32768, which wraps to -32768 and is refused as an empty
// window.
int16_t HeaderWidth(const HeaderFields& fields) {
  return static_cast<int16_t>(static_cast<uint16_t>(fields.xmax - fields.xmin + 1));
}

int16_t HeaderHeight(const HeaderFields& fields) {
  return static_cast<int16_t>(static_cast<uint16_t>(fields.ymax - fields.ymin + 1));
}

int32_t HeaderBytesPerLine(const HeaderFields& fields) { return static_cast<uint16_t>(fields.bytesPerLine); }

HeaderStatus ParseHeader(const uint8_t* bytes, size_t length, HeaderFields* fields) {
  *fields = HeaderFields{};
  // Too short an input is never read, and the fields stay zeroed.
  if (length < static_cast<size_t>(kHeaderSize)) return kHeaderShort;
  fields->manufacturer = bytes[kOffManufacturer];
  fields->version = static_cast<int8_t>(bytes[kOffVersion]);
  fields->encoding = bytes[kOffEncoding];
  fields->bitsPerPixel = static_cast<int8_t>(bytes[kOffBitsPerPixel]);
  fields->xmin = Word(bytes, kOffXmin);
  fields->ymin = Word(bytes, kOffYmin);
  fields->xmax = Word(bytes, kOffXmax);
  fields->ymax = Word(bytes, kOffYmax);
  fields->hDpi = Word(bytes, kOffHDpi);
  fields->vDpi = Word(bytes, kOffVDpi);
  std::memcpy(fields->colormap, bytes + kOffColormap, sizeof fields->colormap);
  fields->reserved = bytes[kOffReserved];
  fields->planes = static_cast<int8_t>(bytes[kOffNPlanes]);
  fields->bytesPerLine = Word(bytes, kOffBytesPerLine);
  fields->paletteInfo = Word(bytes, kOffPaletteInfo);
  fields->hScreenSize = Word(bytes, kOffHscreenSize);
  fields->vScreenSize = Word(bytes, kOffVscreenSize);

  if (fields->manufacturer != kManufacturer) return kHeaderNotPcx;
  const int16_t width = HeaderWidth(*fields);
  if (width < 1 || HeaderHeight(*fields) < 1) return kHeaderEmptyWindow;
  // Every value of 0x8000 or more but the even width of the widest image is
  // negative as a signed field. Lines padded past the even width are read.
  const int32_t bytesPerLine = HeaderBytesPerLine(*fields);
  // For width 32767 the even width is 32768, so 0x8000 passes and 0x8001 does not. For width 640
  // every value from 0x8000 up is refused.
  if (fields->bytesPerLine < 0 && bytesPerLine > ((width + 1) & ~1)) return kHeaderBadLines;
  if (!TakenDepth(fields->bitsPerPixel, fields->planes)) return kHeaderBadDepth;
  // Every plane's bytes, padding and all, must fit the line buffer.
  const int32_t planes = fields->planes > 1 ? fields->planes : 1;
  // Plane counts of 0 or below, possible with one bit, count as one, which keeps the product from
  // going negative. The depth check has to come first to bound the count from above.
  if (static_cast<int64_t>(planes) * bytesPerLine > kMaxLineBytes) return kHeaderBadLines;
  return kHeaderOk;
}

void PutHeader(const HeaderFields& fields, uint8_t (&bytes)[kHeaderSize]) {
  // Clears the filler from offset 74 on, which no assignment below touches.
  std::memset(bytes, 0, sizeof bytes);
  bytes[kOffManufacturer] = fields.manufacturer;
  bytes[kOffVersion] = static_cast<uint8_t>(fields.version);
  bytes[kOffEncoding] = fields.encoding;
  bytes[kOffBitsPerPixel] = static_cast<uint8_t>(fields.bitsPerPixel);
  PutWord(bytes, kOffXmin, fields.xmin);
  PutWord(bytes, kOffYmin, fields.ymin);
  PutWord(bytes, kOffXmax, fields.xmax);
  PutWord(bytes, kOffYmax, fields.ymax);
  PutWord(bytes, kOffHDpi, fields.hDpi);
  PutWord(bytes, kOffVDpi, fields.vDpi);
  std::memcpy(bytes + kOffColormap, fields.colormap, sizeof fields.colormap);
  bytes[kOffReserved] = fields.reserved;
  bytes[kOffNPlanes] = static_cast<uint8_t>(fields.planes);
  PutWord(bytes, kOffBytesPerLine, fields.bytesPerLine);
  PutWord(bytes, kOffPaletteInfo, fields.paletteInfo);
  PutWord(bytes, kOffHscreenSize, fields.hScreenSize);
  PutWord(bytes, kOffVscreenSize, fields.vScreenSize);
}

// Picks by depth first, then by version. Version 3 replaces the header's colours with the fixed
// ones wherever sixteen is used, also as the fallback for a missing block.
HeaderPalette PaletteOfHeader(const HeaderFields& fields) {
  const PaletteSource sixteen = fields.version == 3 ? kPaletteFixed : kPaletteHeader;
  const int8_t bpp = fields.bitsPerPixel, planes = fields.planes;
  if (!TakenDepth(bpp, planes)) return {kPaletteNone, 0, kPaletteNone, 0};
  if (bpp == 1) {
    // Also keeps 0 and negative counts away from the shift below, which gives 4, 8 or 16 colours
    // for 2, 3 or 4 planes.
    if (planes < 2) return {kPaletteNone, 0, kPaletteNone, 0};
    return {sixteen, 1 << planes, kPaletteNone, 0};
  }
  if (bpp == 2) return {sixteen, 4, kPaletteNone, 0};
  // Only 4 and 8 bits get this far, and with several planes they have no palette.
  if (planes != 1) return {kPaletteNone, 0, kPaletteNone, 0};
  // Before version 5 no trailing block is asked for, so even 8-bit pixels get just 16 colours.
  if (fields.version < 5) return {sixteen, 16, kPaletteNone, 0};
  // 16-colour files are commonly written with their colours in the header
  // and no block; 256 colours without their block still hold every pixel.
  if (bpp == 4) return {kPaletteTrailing, 256, sixteen, 16};
  return {kPaletteTrailing, 256, kPaletteGrayLevels, 256};
}

int16_t LayoutOfHeader(const HeaderFields& fields) {
  const int8_t planes = fields.planes;
  switch (fields.bitsPerPixel) {
    case 1:
      if (planes == 1) return LayoutBitmap;
      // Needs LayoutPlanar2 to LayoutPlanar4 to stay consecutive: 3 planes give 12 + 3 - 2 = 13,
      // LayoutPlanar3.
      if (planes >= 2 && planes <= 4) return static_cast<int16_t>(LayoutPlanar2 + planes - 2);
      return 0;
    case 2:
      return LayoutPacked2;
    case 4:
      return LayoutPacked4;
    default:
      return planes == 1 ? LayoutIndexed8 : planes == 4 ? LayoutRgba32 : LayoutRgb24;
  }
}
