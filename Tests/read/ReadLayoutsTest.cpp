// Every kind of file the reader takes, made by the test's own encoder, read
// through the loaded module: each pixel must show the colour the file gives
// it, and nothing may stay held.
#include <cstring>
#include <functional>

#include "ReadSupport.h"

namespace {

// Where a file's colours come from, as the file format defines them.
enum class Colours { Bitmap, Header, Fixed, Trailing, Gray, Rgb24, Header8 };

// One row serves both sides of the test: the upper fields go into the encoded file, while colours
// and mode say what the reader must hand back. trailing is separate from colours because a gray
// file can carry a colour block as well.
struct LayoutCase {
  const char* name;
  int bpp, planes, version;
  Colours colours;
  // 13 is a multiple of neither 8 nor 2, so packed lines end in a partly used byte: 13 one-bit
  // pixels fill 2 bytes and leave 3 bits over.
  int32_t width = 13, height = 5;
  int16_t paletteInfo = 1;
  uint8_t encoding = 1;
  int32_t bytesPerLine = -1;  // -1: the least, rounded up to even
  HostMode mode = HostMode::Indexed;
  bool trailing = false;
};

// Rgb24 must be tested first, as its 8 bits per plane would otherwise fall through to 256. With
// one bit per plane the planes together form the index, so 3 planes give 1 << 3 = 8 colours.
uint32_t ColourCount(const LayoutCase& c) {
  if (c.colours == Colours::Rgb24) return 1u << 24;
  if (c.bpp == 1 && c.planes == 1) return 2;
  if (c.bpp == 1) return 1u << c.planes;
  if (c.bpp == 2) return 4;
  if (c.bpp == 4) return 16;
  return 256;
}

// Mixes x and y so that neighbours, rows and groups of four columns differ, which makes shifted or
// swapped pixels show up. Pixel (1, 1) gives 7 + 13 + 5 + 0 = 25, which is index 9 in a 16 colour
// file. For Rgb24 the product wraps at 32 bits and the shift keeps its top 24.
uint32_t Pixel(const LayoutCase& c, int32_t x, int32_t y) {
  const uint32_t h = static_cast<uint32_t>(x * 7 + y * 13 + x * y * 5 + (x >> 2) * 31);
  if (c.colours == Colours::Rgb24) return (h * 2654435761u) >> 8;
  return h % ColourCount(c);
}

// k is the value the encoder was given for the pixel: an index for the palette kinds, the gray
// level itself for Gray, and a packed colour for Rgb24.
Rgb Expected(const LayoutCase& c, const PcxFile& s, uint32_t k) {
  const uint32_t n = ColourCount(c);
  switch (c.colours) {
    case Colours::Bitmap:
      // A set bit in the file is white, but Shown paints a set host bit black, so the case passes
      // only if the reader inverts the bits.
      return k != 0 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    case Colours::Header:
      return s.header[k];
    // The fixed table fills host entries 0 to 15 whatever n is, so a file of
    // n colours shows only its last n rows, in order.
    case Colours::Fixed:
      // With n = 4, index 1 is looked up at 16 - 4 + 1 = 13; with n = 16 the offset is 0.
      return FixedColour(16 - n + k);
    case Colours::Trailing:
      return s.trailer[k];
    case Colours::Gray:
      return Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
    case Colours::Rgb24:
      // Red sits in the high byte: k = 0x123456 expects red 0x12, green 0x34 and blue 0x56.
      return Rgb{static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    case Colours::Header8:
      // Eight-bit pixels without a trailing block have only 16 colours to draw on, so indices 16
      // to 255 must show black. Below 16 the index is used directly, without the offset of the
      // Fixed case.
      if (k >= 16) return Rgb{0, 0, 0};
      return s.version == 3 ? FixedColour(k) : s.header[k];
  }
  return Rgb{};
}

// Derives the host mode and the trailing flag from the colour kind, then runs tweak last so that a
// case can override anything set before it.
LayoutCase Make(const char* name, int bpp, int planes, int version, Colours colours,
                std::function<void(LayoutCase&)> tweak = nullptr) {
  LayoutCase c;
  c.name = name;
  c.bpp = bpp;
  c.planes = planes;
  c.version = version;
  c.colours = colours;
  c.mode = colours == Colours::Bitmap  ? HostMode::Bitmap
           : colours == Colours::Gray  ? HostMode::Grayscale
           : colours == Colours::Rgb24 ? HostMode::Rgb
                                       : HostMode::Indexed;
  // Gray files from version 5 on carry a trailing block too, which the test fills with a gray
  // ramp; the version 4 gray case has none.
  c.trailing = colours == Colours::Trailing || (colours == Colours::Gray && version >= 5);
  if (tweak) tweak(c);
  return c;
}

auto Raw = [](LayoutCase& c) { c.encoding = 0; };
// The gray cases share bits, planes and version with indexed 8 bit cases, so the header field that
// sets them apart is paletteInfo.
auto Gray = [](LayoutCase& c) { c.paletteInfo = 2; };

// Most rows differ from a neighbour in one respect, so a failing name points at the version,
// encoding or line length. In the padded case a plane line has 14 bytes where 13 pixels need 2, so
// the other 12 must not reach the image.
const LayoutCase kCases[] = {
    Make("1 bit", 1, 1, 5, Colours::Bitmap),
    Make("1 bit, Version 2", 1, 1, 2, Colours::Bitmap),
    Make("1 bit, width 1", 1, 1, 5, Colours::Bitmap, [](LayoutCase& c) { c.width = 1; }),
    Make("1 bit, Encoding 0", 1, 1, 5, Colours::Bitmap, Raw),
    Make("1 bit in 2 planes", 1, 2, 5, Colours::Header),
    Make("1 bit in 2 planes, Version 3", 1, 2, 3, Colours::Fixed),
    Make("1 bit in 3 planes", 1, 3, 5, Colours::Header),
    Make("1 bit in 3 planes, padded lines", 1, 3, 5, Colours::Header, [](LayoutCase& c) { c.bytesPerLine = 14; }),
    Make("1 bit in 4 planes", 1, 4, 5, Colours::Header),
    Make("1 bit in 4 planes, Version 3", 1, 4, 3, Colours::Fixed),
    Make("1 bit in 4 planes, Encoding 0", 1, 4, 5, Colours::Header, Raw),
    Make("2 bits", 2, 1, 5, Colours::Header),
    Make("2 bits, Version 3", 2, 1, 3, Colours::Fixed),
    Make("4 bits, trailing block", 4, 1, 5, Colours::Trailing),
    Make("4 bits, Version 5 without a block", 4, 1, 5, Colours::Header),
    Make("4 bits, Version 4", 4, 1, 4, Colours::Header),
    Make("4 bits, Version 3", 4, 1, 3, Colours::Fixed),
    Make("4 bits, width 1", 4, 1, 5, Colours::Header, [](LayoutCase& c) { c.width = 1; }),
    Make("8 bits gray, Version 5", 8, 1, 5, Colours::Gray, Gray),
    Make("8 bits gray, Version 4", 8, 1, 4, Colours::Gray, Gray),
    Make("8 bits, trailing block", 8, 1, 5, Colours::Trailing),
    Make("8 bits, trailing block, Encoding 0", 8, 1, 5, Colours::Trailing, Raw),
    Make("8 bits, Version 4", 8, 1, 4, Colours::Header8),
    Make("8 bits, Version 3", 8, 1, 3, Colours::Header8),
    Make("24 bits", 8, 3, 5, Colours::Rgb24),
    Make("24 bits, BytesPerLine the odd width", 8, 3, 5, Colours::Rgb24, [](LayoutCase& c) { c.bytesPerLine = 13; }),
    Make("24 bits, odd width, Encoding 0", 8, 3, 5, Colours::Rgb24,
         [](LayoutCase& c) {
           // The default would round 13 up to 14. Here each plane line is exactly 13 bytes and the
           // three planes of a row take 39, with no padding between them.
           c.bytesPerLine = 13;
           c.encoding = 0;
         }),
    Make("24 bits, width 1", 8, 3, 5, Colours::Rgb24,
         [](LayoutCase& c) {
           c.width = 1;
           c.bytesPerLine = 1;
         }),
    // Several row chunks (1 MiB each) on both kinds of RGB line.
    Make("8 bits, large", 8, 1, 5, Colours::Trailing,
         [](LayoutCase& c) {
           // 1501 * 800 is 1,200,800 bytes, more than one 1 MiB chunk, so the rows cannot all be
           // delivered at once.
           c.width = 1501;
           c.height = 800;
         }),
    Make("24 bits, large, odd width", 8, 3, 5, Colours::Rgb24,
         [](LayoutCase& c) {
           // Three bytes per pixel make 2103 bytes a row and 1,261,800 in all, again past one
           // chunk, with an odd plane line.
           c.width = 701;
           c.height = 600;
           c.bytesPerLine = 701;
         }),
    Make("1 bit in 4 planes, large", 1, 4, 5, Colours::Header,
         [](LayoutCase& c) {
           // The host gets one byte per pixel, 1,200,400 in all, from plane lines of 376 bytes. As
           // 3001 = 375 * 8 + 1, the last byte of a plane line holds a single pixel.
           c.width = 3001;
           c.height = 400;
         }),
};

class ReadLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReadLayouts, EveryPixelShowsItsColour) {
  const LayoutCase& c = GetParam();
  PcxFile s;
  s.bitsPerPixel = static_cast<int8_t>(c.bpp);
  s.planes = static_cast<int8_t>(c.planes);
  s.version = static_cast<int8_t>(c.version);
  s.width = c.width;
  s.height = c.height;
  // The image starts away from the origin, with one negative edge, so its size comes out right
  // only as a difference between edges.
  s.xmin = 3;
  s.ymin = -2;
  // The two resolutions differ so that swapping them would fail the checks below.
  s.hDpi = 150;
  s.vDpi = 75;
  s.paletteInfo = c.paletteInfo;
  s.encoding = c.encoding;
  s.bytesPerLine = c.bytesPerLine;
  s.trailing = c.trailing;
  // The header and trailing palettes are made with different second arguments, so a colour taken
  // from the wrong palette is caught wherever the two differ.
  for (uint32_t k = 0; k < 16; ++k) s.header[k] = TestColour(k, 11);
  for (uint32_t k = 0; k < 256; ++k) s.trailer[k] = TestColour(k, 12);
  // Entry k becomes the gray (k, k, k), so the block agrees with reading the pixel value directly
  // as a gray level.
  if (c.colours == Colours::Gray) {
    for (uint32_t k = 0; k < 256; ++k) s.trailer[k] = Rgb{uint8_t(k), uint8_t(k), uint8_t(k)};
  }
  std::vector<uint32_t> pixels(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
  for (int32_t y = 0; y < c.height; ++y) {
    for (int32_t x = 0; x < c.width; ++x) pixels[static_cast<size_t>(y) * c.width + x] = Pixel(c, x, y);
  }
  HostImage image;
  const ReadOutcome outcome = ReadPcx(BuildPcx(s, pixels), &image);
  // A failed read leaves nothing worth comparing, so this stops the test; the later checks are
  // independent and all report.
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.alerts, 0u) << outcome.firstAlert;
  EXPECT_EQ(outcome.liveBuffers, 0);
  EXPECT_EQ(outcome.livePointers, 0);
  EXPECT_EQ(image.mode, c.mode);
  // The host resolution is 16.16 fixed point, with the whole dots per inch in the upper half: 150
  // becomes 9,830,400.
  EXPECT_EQ(image.resolutionX, 150 << 16);
  EXPECT_EQ(image.resolutionY, 75 << 16);
  // Looks up the same values the encoder was given, so the comparison runs from the source pixels
  // to the shown colours and does not depend on how the file packs them.
  EXPECT_TRUE(ShowsColours(image, c.width, c.height, [&](int32_t x, int32_t y) {
    return Expected(c, s, pixels[static_cast<size_t>(y) * c.width + x]);
  }));
}

// Test names may hold only letters, digits and underscores, so "1 bit, Version 2" becomes
// "1_bit__Version_2". Case names must stay distinct after this replacement, because duplicate
// names are rejected.
INSTANTIATE_TEST_SUITE_P(, ReadLayouts, ::testing::ValuesIn(kCases), [](const auto& param) {
  std::string name;
  for (const char* p = param.param.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Four bits in three planes are handed on as the reader always did: each
// line's BytesPerLine bytes, complemented, at the start of the row.
TEST(ReadLayoutsUnsplit, FourBitsInThreePlanes) {
  PcxFile s;
  s.bitsPerPixel = 4;
  s.planes = 3;
  s.width = 4;
  s.height = 2;
  // The bytes are all below 0xC0, so they also stand for themselves under run-length coding.
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  HostImage image;
  const ReadOutcome outcome = ReadPcx(PcxWithData(s, data), &image);
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.alerts, 0u);
  EXPECT_EQ(image.mode, HostMode::Indexed);
  // Four pixels at 4 bits make a 2 byte line. Row 0 is 01 02 complemented to FE FD, row 1 is 03 04
  // turned to FC FB, and the rest of each 4 byte row stays zero. The bytes 05 06 appear nowhere.
  EXPECT_EQ(image.pixels, (Bytes{0xFE, 0xFD, 0, 0, 0xFC, 0xFB, 0, 0}));
}

// A read whose rows go to the host a window at a time, never held whole,
// hands over exactly the rows of a whole read, top to bottom; a window the
// host refuses ends the read with the host's answer and nothing held.
TEST(ReadInBands, SameRowsAsAWholeRead) {
  // The bitmap case is the tightest: 9001 pixels take 1126 bytes, so 1000 rows make 1,126,000
  // bytes, just over 1 MiB. With 900 rows it would fit one window and the check for several bands
  // would fail.
  struct Case {
    HostMode mode;
    int32_t width, height;
  };
  // Each more than one window of the plug-in's row chunks.
  const Case cases[] = {{HostMode::Rgb, 999, 800},
                        {HostMode::Bitmap, 9001, 1000},
                        {HostMode::Indexed, 5001, 700},
                        {HostMode::Grayscale, 3001, 900}};
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    HostImage source;
    source.mode = c.mode;
    source.width = c.width;
    source.height = c.height;
    source.Allocate();
    // A linear congruential generator with a fixed start, so the noise repeats from run to run.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    for (uint8_t& b : source.pixels) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    // Clears the bits past the width in each row's last byte. For 9001, the remainder is 1 and
    // 0xFF00 >> 1 cut to a byte is 0x80, which keeps the leftmost bit only.
    if (c.mode == HostMode::Bitmap && c.width % 8 != 0) {
      for (int32_t y = 0; y < c.height; ++y)
        source.Row(y)[source.RowBytes() - 1] &= static_cast<uint8_t>(0xFF00 >> (c.width % 8));
    }
    for (int i = 0; i < 256; ++i) source.red[i] = source.green[i] = source.blue[i] = static_cast<uint8_t>(i);
    SupportReset();
    FileRef file = SupportOpenMemoryFile(nullptr, 0);
    ASSERT_EQ(TestSession(ModuleEntry()).Save(file, source).result, 0);
    // The encoded bytes are copied out before the file is closed, and both the whole and the
    // banded reads start from this copy.
    const Bytes encoded(SupportMemoryFileData(file), SupportMemoryFileData(file) + SupportFileSize(file));
    SupportCloseFile(file);

    HostImage whole;
    ASSERT_EQ(ReadPcx(encoded, &whole).result, 0);
    // -1 never matches the band counter, so that pass reads to the end; 1 refuses the second band.
    for (int32_t refuseAt : {-1, 1}) {
      HostImage shape;
      std::vector<uint8_t> rows;
      int32_t bands = 0;
      TestSession session(ModuleEntry());
      session.onBand = [&](HostBand& band) -> int16_t {
        // The rows collected so far must equal the band's top, which rules out gaps, overlaps and
        // bands out of order.
        EXPECT_EQ(band.top, static_cast<int32_t>(rows.size() / whole.RowBytes()));
        EXPECT_EQ(band.image->mode, whole.mode);
        EXPECT_EQ(band.image->width, whole.width);
        EXPECT_EQ(band.image->height, band.rows);
        // The counter goes up for the refused band too, which the final count relies on.
        if (bands++ == refuseAt) return kErrCanceled;
        rows.insert(rows.end(), band.data, band.data + whole.RowBytes() * static_cast<size_t>(band.rows));
        return 0;
      };
      FileRef in = SupportOpenMemoryFile(encoded.data(), encoded.size());
      const SequenceReport report = session.Read(in, &shape);
      SupportCloseFile(in);
      EXPECT_TRUE(shape.pixels.empty());
      EXPECT_EQ(session.LiveBuffers(), 0);
      if (refuseAt < 0) {
        ASSERT_EQ(report.result, 0);
        EXPECT_GT(bands, 1);
        EXPECT_EQ(shape.height, whole.height);
        EXPECT_TRUE(std::memcmp(shape.red, whole.red, 256) == 0);
        EXPECT_TRUE(rows == whole.pixels);
      } else {
        EXPECT_EQ(report.result, kErrCanceled);
        // With refuseAt 1, bands 0 and 1 were offered, so the count is 2; a higher count would
        // mean the reader carried on after the refusal.
        EXPECT_EQ(bands, refuseAt + 1);
      }
    }
  }
}

}  // namespace
