// The 128-byte PCX header: its fields from the bytes, the bytes from its
// fields, and what the fields alone decide about the image. Pure code over
// buffers; the read and write requests do the I/O around it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kHeaderSize = 128;
constexpr uint8_t kManufacturer = 10;

// The header as the reader takes it: 16-bit fields and Version,
// BitsPerPixel and NPlanes signed.
struct HeaderFields {
  uint8_t manufacturer;
  int8_t version;
  uint8_t encoding;
  int8_t bitsPerPixel;
  int16_t xmin, ymin, xmax, ymax;
  int16_t hDpi, vDpi;
  uint8_t colormap[48];
  uint8_t reserved;
  int8_t planes;
  int16_t bytesPerLine;
  int16_t paletteInfo;
  int16_t hScreenSize, vScreenSize;
};

// How one scan line becomes host pixel bytes.
enum LayoutKind : int16_t {
  LayoutBitmap = 1,
  LayoutPacked2 = 2,
  LayoutPacked4 = 4,
  LayoutIndexed8 = 8,
  LayoutPlanar2 = 12,
  LayoutPlanar3 = 13,
  LayoutPlanar4 = 14,
  LayoutRgb24 = 24,
  LayoutRgba32 = 32,  // 8 bits in 4 planes: red, green, blue, alpha
};

// What ParseHeader found, in the order it looks: a status names the first
// fault, and every field before it is valid.
enum HeaderStatus : int16_t {
  kHeaderOk = 0,
  kHeaderShort,        // fewer than 128 bytes
  kHeaderNotPcx,       // Manufacturer is not 10
  kHeaderEmptyWindow,  // width or height below 1
  kHeaderBadLines,     // BytesPerLine negative past the even width, or the planes' lines too long
  kHeaderBadDepth,     // BitsPerPixel with an NPlanes the reader does not take
};

// The fields of bytes[0, length) and the first fault the reader refuses.
// Every field is filled whatever the status, when length is at least 128.
// One bit with NPlanes 0 or negative is no fault here: no colour mode
// takes it, which the read request answers.
HeaderStatus ParseHeader(const uint8_t* bytes, size_t length, HeaderFields* fields);

// The 128 bytes of fields, filler and all, little-endian.
void PutHeader(const HeaderFields& fields, uint8_t (&bytes)[kHeaderSize]);

// Width and height of the window, in 16-bit arithmetic: wrapped past 32767
// they are negative.
int16_t HeaderWidth(const HeaderFields& fields);
int16_t HeaderHeight(const HeaderFields& fields);
// BytesPerLine taken unsigned: 0x8000 is the even width of a 32767-pixel
// image, which the writer produces.
int32_t HeaderBytesPerLine(const HeaderFields& fields);

// Where the colours of an image come from by its header alone. A trailing
// block is only asked for: the reader finds whether the file holds one, and
// takes withoutBlock where it does not.
enum PaletteSource : uint8_t {
  kPaletteNone,        // bitmap, RGB, 4 bits in 3 planes: the host's own table
  kPaletteHeader,      // Colormap
  kPaletteFixed,       // the fixed 16 colours of Version 3
  kPaletteTrailing,    // the 256-colour block behind the pixels
  kPaletteGrayLevels,  // gray level k at entry 255 - k
};
struct HeaderPalette {
  PaletteSource source;
  int32_t colours;             // 0 with kPaletteNone
  PaletteSource withoutBlock;  // with kPaletteTrailing: the source when no block is found
  int32_t coloursWithoutBlock;
};
HeaderPalette PaletteOfHeader(const HeaderFields& fields);

// How the lines of a header that ParseHeader passed become host pixels; 0
// for one bit in 0 or negative planes, which no colour mode takes.
int16_t LayoutOfHeader(const HeaderFields& fields);
