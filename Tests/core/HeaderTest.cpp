// The header's fields from 128 bytes and back, the faults ParseHeader names,
// and the palette source the header alone decides.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/Header.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A valid header: 8 bits in one plane, Version 5, window 0 0 9 4.
Bytes Valid() {
  // The window's corners are inclusive, so this is 10 pixels by 5 lines, and 10 bytes per line
  // hold one line exactly. Only low bytes are set; the high bytes of the words stay 0.
  Bytes b(kHeaderSize, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = 1;
  b[3] = 8;
  b[8] = 9;
  b[10] = 4;
  b[65] = 1;
  b[66] = 10;
  return b;
}

// Low byte first: 0x8001 is stored as 0x01, 0x80.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(HeaderTest, FieldsAtTheirOffsetsLittleEndianAndSigned) {
  Bytes b(kHeaderSize);
  // 37 is odd, so the 128 bytes all differ and a field read from the wrong offset or with its
  // bytes swapped shows up. Some words come out negative: bytes 4 and 5 are 0x9F and 0xC4, which
  // makes xmin -15201.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  HeaderFields h{};
  // The status is not looked at: byte 0 is 11, so this is no PCX header, yet the fields must be
  // filled in all the same.
  ParseHeader(b.data(), b.size(), &h);
  EXPECT_EQ(h.manufacturer, b[0]);
  EXPECT_EQ(h.version, static_cast<int8_t>(b[1]));
  EXPECT_EQ(h.encoding, b[2]);
  EXPECT_EQ(h.bitsPerPixel, static_cast<int8_t>(b[3]));
  // The two bytes are joined as an int and then cut to 16 signed bits, so the expected values
  // carry the sign as the fields do.
  const auto word = [&](size_t at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); };
  EXPECT_EQ(h.xmin, word(4));
  EXPECT_EQ(h.ymin, word(6));
  EXPECT_EQ(h.xmax, word(8));
  EXPECT_EQ(h.ymax, word(10));
  EXPECT_EQ(h.hDpi, word(12));
  EXPECT_EQ(h.vDpi, word(14));
  EXPECT_EQ(0, std::memcmp(h.colormap, b.data() + 16, 48));
  EXPECT_EQ(h.reserved, b[64]);
  EXPECT_EQ(h.planes, static_cast<int8_t>(b[65]));
  EXPECT_EQ(h.bytesPerLine, word(66));
  EXPECT_EQ(h.paletteInfo, word(68));
  EXPECT_EQ(h.hScreenSize, word(70));
  EXPECT_EQ(h.vScreenSize, word(72));

  // Back to bytes: everything but the filler, which is written as zeros.
  uint8_t out[kHeaderSize];
  // A byte PutHeader leaves unwritten would stay 0xEE and fail one of the two comparisons.
  std::memset(out, 0xEE, sizeof out);
  PutHeader(h, out);
  // The fields end at byte 74; the 54 bytes after them make up the 128.
  EXPECT_EQ(Bytes(out, out + 74), Bytes(b.begin(), b.begin() + 74));
  EXPECT_EQ(Bytes(out + 74, out + kHeaderSize), Bytes(54, 0));
}

TEST(HeaderTest, StatusNamesTheFirstFault) {
  struct Case {
    const char* name;
    void (*edit)(Bytes&);
    HeaderStatus status;
  };
  // Each case edits the valid header. Those with two faults pin the order of the checks:
  // manufacturer, window, line bytes, depth. Sizes are reckoned in 16 bits: xmax 32767 with xmin 0
  // is a width of 32768, which wraps to -32768 and counts as empty. With xmax 32766 the width is
  // 32767, and rounding that up to even gives the one line size, 0x8000, that is accepted although
  // its sign bit is set.
  const Case cases[] = {
      {"valid", [](Bytes&) {}, kHeaderOk},
      {"manufacturer", [](Bytes& b) { b[0] = 11; }, kHeaderNotPcx},
      {"manufacturer before window", [](Bytes& b) { b[0] = 0, b[8] = 0xFF, b[9] = 0xFF; }, kHeaderNotPcx},
      {"width 1", [](Bytes& b) { b[4] = 9; }, kHeaderOk},
      {"xmin past xmax", [](Bytes& b) { b[4] = 10; }, kHeaderEmptyWindow},
      {"width wraps past 32767", [](Bytes& b) { Put16(b, 8, 32767); }, kHeaderEmptyWindow},
      {"height 0", [](Bytes& b) { b[6] = 5; }, kHeaderEmptyWindow},
      {"window before depth", [](Bytes& b) { b[6] = 5, b[3] = 3; }, kHeaderEmptyWindow},
      {"negative BytesPerLine", [](Bytes& b) { Put16(b, 66, 0x8001); }, kHeaderBadLines},
      {"BytesPerLine 0x8000 for the widest image", [](Bytes& b) { Put16(b, 8, 32766), Put16(b, 66, 0x8000); },
       kHeaderOk},
      {"lines before depth", [](Bytes& b) { Put16(b, 66, 0x8001), b[3] = 3; }, kHeaderBadLines},
      {"lines padded past the width", [](Bytes& b) { Put16(b, 66, 40); }, kHeaderOk},
      {"3 bits", [](Bytes& b) { b[3] = 3; }, kHeaderBadDepth},
      {"1 bit in 5 planes", [](Bytes& b) { b[3] = 1, b[65] = 5; }, kHeaderBadDepth},
      {"1 bit in 0 planes is the host's to refuse", [](Bytes& b) { b[3] = 1, b[65] = 0; }, kHeaderOk},
      {"1 bit in 255 planes too", [](Bytes& b) { b[3] = 1, b[65] = 255; }, kHeaderOk},
      {"2 bits in 2 planes", [](Bytes& b) { b[3] = 2, b[65] = 2; }, kHeaderBadDepth},
      {"4 bits in 4 planes", [](Bytes& b) { b[3] = 4, b[65] = 4; }, kHeaderBadDepth},
      {"8 bits in 4 planes", [](Bytes& b) { b[3] = 8, b[65] = 4; }, kHeaderOk},
      {"8 bits in 2 planes", [](Bytes& b) { b[65] = 2; }, kHeaderBadDepth},
      {"encoding, filler and the rest are never faults",
       [](Bytes& b) {
         b[2] = 0, b[64] = 0xFF, Put16(b, 68, 0x1234), Put16(b, 70, 0xFFFF);
         for (size_t i = 74; i < b.size(); ++i) b[i] = 0xA5;
       },
       kHeaderOk},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that edits do not add up.
    Bytes b = Valid();
    c.edit(b);
    HeaderFields h{};
    EXPECT_EQ(ParseHeader(b.data(), b.size(), &h), c.status) << c.name;
  }
  const Bytes b = Valid();
  HeaderFields h{};
  // The bytes are those of a valid header, so the length alone, one byte short, must bring the
  // fault.
  EXPECT_EQ(ParseHeader(b.data(), kHeaderSize - 1, &h), kHeaderShort);
}

TEST(HeaderTest, WindowAndLineBytesInSixteenBits) {
  Bytes b = Valid();
  // From -2 to 3 inclusive is 3 + 2 + 1 = 6 pixels; equal ymin and ymax below make a height of 1,
  // not 0.
  Put16(b, 4, 0xFFFE);  // xmin -2
  Put16(b, 8, 3);
  Put16(b, 6, 100);
  Put16(b, 10, 100);
  Put16(b, 66, 0x8000);
  HeaderFields h{};
  ParseHeader(b.data(), b.size(), &h);
  EXPECT_EQ(HeaderWidth(h), 6);
  EXPECT_EQ(HeaderHeight(h), 1);
  // The field itself is signed and holds -32768; HeaderBytesPerLine must give it back as 32768.
  EXPECT_EQ(HeaderBytesPerLine(h), 0x8000);
  Put16(b, 4, 0);
  Put16(b, 8, 32767);
  ParseHeader(b.data(), b.size(), &h);
  // 32767 - 0 + 1 wraps in 16 bits. The negative width is what the status test above expects to be
  // refused as an empty window.
  EXPECT_EQ(HeaderWidth(h), -32768);
}

TEST(HeaderTest, PaletteSourceByDepthPlanesAndVersion) {
  struct Case {
    int8_t bpp, planes, version;
    HeaderPalette palette;
  };
  // The second pair is set only where the source is the trailing block; elsewhere it is
  // kPaletteNone and 0. Version is compared as a signed number: 127 counts as 5 or later and takes
  // the trailing block, while -1 counts as an old version and takes the header's 16 colours. In
  // the 1-bit rows with two to four planes the count is 2 to the number of planes, so 3 planes
  // give 8. Version 3 takes the fixed colours where versions 2 and 4 take the header's.
  const Case cases[] = {
      {1, 1, 5, {kPaletteNone, 0, kPaletteNone, 0}},
      {1, 2, 5, {kPaletteHeader, 4, kPaletteNone, 0}},
      {1, 3, 5, {kPaletteHeader, 8, kPaletteNone, 0}},
      {1, 4, 5, {kPaletteHeader, 16, kPaletteNone, 0}},
      {1, 4, 3, {kPaletteFixed, 16, kPaletteNone, 0}},
      {2, 1, 3, {kPaletteFixed, 4, kPaletteNone, 0}},
      {2, 1, 2, {kPaletteHeader, 4, kPaletteNone, 0}},
      {4, 1, 5, {kPaletteTrailing, 256, kPaletteHeader, 16}},
      {4, 1, 4, {kPaletteHeader, 16, kPaletteNone, 0}},
      {4, 1, 3, {kPaletteFixed, 16, kPaletteNone, 0}},
      {4, 3, 5, {kPaletteNone, 0, kPaletteNone, 0}},
      {8, 1, 5, {kPaletteTrailing, 256, kPaletteGrayLevels, 256}},
      {8, 1, 127, {kPaletteTrailing, 256, kPaletteGrayLevels, 256}},
      {8, 1, -1, {kPaletteHeader, 16, kPaletteNone, 0}},
      {8, 3, 5, {kPaletteNone, 0, kPaletteNone, 0}},
      {8, 4, 5, {kPaletteNone, 0, kPaletteNone, 0}},
      {3, 1, 5, {kPaletteNone, 0, kPaletteNone, 0}},
  };
  for (const Case& c : cases) {
    // Everything but the three fields set here is 0, and no ParseHeader runs first, so even a
    // depth it would refuse, such as 3 bits, gets an answer.
    HeaderFields h{};
    h.bitsPerPixel = c.bpp;
    h.planes = c.planes;
    h.version = c.version;
    const HeaderPalette p = PaletteOfHeader(h);
    const std::string name =
        std::to_string(c.bpp) + " bits, " + std::to_string(c.planes) + " planes, version " + std::to_string(c.version);
    EXPECT_EQ(p.source, c.palette.source) << name;
    EXPECT_EQ(p.colours, c.palette.colours) << name;
    EXPECT_EQ(p.withoutBlock, c.palette.withoutBlock) << name;
    EXPECT_EQ(p.coloursWithoutBlock, c.palette.coloursWithoutBlock) << name;
  }
}

TEST(HeaderTest, LayoutByDepthAndPlanes) {
  struct Case {
    int8_t bpp, planes;
    int16_t layout;
  };
  // Status alone does not rule out a 1-bit header with 0 or 255 planes, since ParseHeader calls
  // both kHeaderOk. The layout does: 255 reads as -1 in the signed field, and both give 0.
  const Case cases[] = {
      {1, 1, LayoutBitmap}, {1, 2, LayoutPlanar2}, {1, 3, LayoutPlanar3}, {1, 4, LayoutPlanar4}, {1, 0, 0},
      {1, -1, 0},           {2, 1, LayoutPacked2}, {4, 1, LayoutPacked4}, {4, 3, LayoutPacked4}, {8, 1, LayoutIndexed8},
      {8, 3, LayoutRgb24},  {8, 4, LayoutRgba32}};
  for (const Case& c : cases) {
    HeaderFields h{};
    h.bitsPerPixel = c.bpp;
    h.planes = c.planes;
    EXPECT_EQ(LayoutOfHeader(h), c.layout)
        << static_cast<int>(c.bpp) << " bits, " << static_cast<int>(c.planes) << " planes";
  }
}

}  // namespace
