// Scan-line decoding, refills, the damaged-file alert and the pixel steps,
// on the plug-in's own functions with a real file stream under them.
#include <algorithm>
#include <string>

#include "TestSupport.h"
#include "codec/Decode.h"
#include "storage/FileStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encoded bytes in a memory file behind a read stream, an I/O chunk of a
// chosen size, and the decoder's fields set as ReadStart leaves them.
struct Decoder {
  DirectHarness h;
  FileRef file = nullptr;
  Bytes io;

  Decoder(const Bytes& data, uint32_t ioSize, int16_t mode, int32_t lineBytes) {
    file = SupportOpenMemoryFile(data.data(), data.size());
    h.session.params().fileRef = file;
    h.session.params().colorMode = mode;
    h.globals.stream = OpenFileStream(file, 0);
    h.globals.bytesLeft = static_cast<int32_t>(data.size());
    h.globals.lineBytes = lineBytes;
    const uint32_t length = std::min<uint32_t>(ioSize, static_cast<uint32_t>(data.size()));
    io.assign(std::max<uint32_t>(length, 1), 0x5A);
    h.globals.ioChunk = length != 0 ? io.data() : nullptr;
    h.globals.ioLength = length;
    h.globals.ioUsed = length;
  }
  ~Decoder() {
    CloseFileStream(h.globals.stream);
    SupportCloseFile(file);
  }
  // One line into a destination prefilled with 0xEE, so untouched bytes show.
  Bytes Line(int32_t* stored = nullptr, size_t size = 0) {
    Bytes out(size != 0 ? size : static_cast<size_t>(h.globals.lineBytes), 0xEE);
    const int32_t n = DecodeScanLine(&h.globals, out.data());
    if (stored != nullptr) *stored = n;
    return out;
  }
};

Bytes Repeat(uint8_t value, size_t n) { return Bytes(n, value); }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The line's bytes and runs are the core's (Tests/core); here the colour
// mode picks the complement, and a run past the line's end is told to the
// host once.
TEST(DecodeTest, ColourModeAndDamageAroundTheCore) {
  struct Case {
    int16_t mode;
    Bytes decoded;
  };
  const Case cases[] = {{kModeBitmap, {0xFF, 0x3A, 0x3A}},
                        {kModeGrayscale, {0x00, 0xC5, 0xC5}},
                        {kModeIndexed, {0xFF, 0x3A, 0x3A}},
                        {kModeRgb, {0x00, 0xC5, 0xC5}}};
  for (const Case& c : cases) {
    // A literal, a run of three cut to two, then a line of its own.
    Decoder d({0x00, 0xC3, 0xC5, 0xC3, 0x07}, 1024, c.mode, 3);
    EXPECT_EQ(d.Line(), c.decoded) << c.mode;
    EXPECT_EQ(d.Line(), Repeat(c.decoded[0] == 0xFF ? 0xF8 : 0x07, 3)) << c.mode;
    EXPECT_EQ(SupportAlertCount(), 1u) << c.mode;
    EXPECT_STREQ(SupportAlertMessage(0), kDamagedFileAlert);
    EXPECT_EQ(d.h.globals.result, 0);
  }
  EXPECT_STREQ(kDamagedFileAlert,
               "$$$/TarselPlugin/PCX/Damaged=The file appears to be damaged or incomplete! It will be opened "
               "using the data that could be read.");
}

// Exactly the bytes the lines need, whatever the I/O chunk's size: runs split
// across refills decode the same, and no alert follows.
TEST(DecodeTest, ChunkBoundariesDoNotMatter) {
  const Bytes encoded = {0xC5, 0x10, 0x20, 0xC1, 0xD0, 0x30, 0xC0, 0x00, 0xC2, 0x40,  // line 1
                         0xCA, 0x50};                                                 // line 2
  const Bytes line1 = {0x10, 0x10, 0x10, 0x10, 0x10, 0x20, 0xD0, 0x30, 0x40, 0x40};
  for (uint32_t ioSize = 1; ioSize <= encoded.size(); ++ioSize) {
    Decoder d(encoded, ioSize, kModeGrayscale, 10);
    EXPECT_EQ(d.Line(), line1) << ioSize;
    EXPECT_EQ(d.Line(), Repeat(0x50, 10)) << ioSize;
    EXPECT_EQ(SupportAlertCount(), 0u) << ioSize;
    EXPECT_EQ(d.h.globals.bytesLeft, 0) << ioSize;
  }
}

TEST(DecodeTest, PlainLinesForEncodingZero) {
  const Bytes encoded = {0xC5, 0x00, 0xFF, 0x7E, 0xC0, 0x01};
  for (uint32_t ioSize : {1u, 4u, 6u}) {
    Decoder d(encoded, ioSize, kModeIndexed, 3);
    d.h.globals.plainLines = 1;
    EXPECT_EQ(d.Line(), (Bytes{0x3A, 0xFF, 0x00})) << ioSize;
    EXPECT_EQ(d.Line(), (Bytes{0x81, 0x3F, 0xFE})) << ioSize;
    EXPECT_EQ(SupportAlertCount(), 0u);
    // Past the end: the alert, and the line keeps what it held.
    int32_t stored = -1;
    EXPECT_EQ(d.Line(&stored), Repeat(0xEE, 3));
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(SupportAlertCount(), 1u);
  }
}

TEST(DecodeTest, DataCutInsideALine) {
  // Five bytes of a ten-byte line, then nothing. The filler is as long as the
  // chunk was at the last read (2 bytes): one run of 63, so lines alternate
  // between filler and stopping at the refill.
  Decoder d({0xC5, 0x07}, 1024, kModeGrayscale, 10);
  int32_t stored = 0;
  EXPECT_EQ(d.Line(&stored), Join({Repeat(0x07, 5), Repeat(0xEE, 5)}));
  EXPECT_EQ(stored, 5);
  EXPECT_EQ(SupportAlertCount(), 1u);
  EXPECT_EQ(d.Line(), Repeat(0xFF, 10));
  EXPECT_EQ(d.Line(&stored), Repeat(0xEE, 10));
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(d.Line(), Repeat(0xFF, 10));
  EXPECT_EQ(SupportAlertCount(), 1u);
  EXPECT_EQ(d.h.globals.result, 0);
}

TEST(DecodeTest, FillerIsZeroInIndexedMode) {
  Decoder d({0x01, 0x02}, 1024, kModeIndexed, 3);
  EXPECT_EQ(d.Line(), (Bytes{0xFE, 0xFD, 0xEE}));
  EXPECT_EQ(d.Line(), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(SupportAlertCount(), 1u);
}

TEST(DecodeTest, EmptyDataSection) {
  Decoder d({}, 1024, kModeIndexed, 4);
  ASSERT_EQ(d.h.globals.ioLength, 0u);
  for (int line = 0; line < 3; ++line) {
    int32_t stored = -1;
    EXPECT_EQ(d.Line(&stored), Repeat(0xEE, 4));
    EXPECT_EQ(stored, 0);
  }
  EXPECT_EQ(SupportAlertCount(), 1u);
}

TEST(DecodeTest, ZeroLineBytesReadsNothing) {
  Decoder d({0x01, 0x02}, 1024, kModeGrayscale, 0);
  SupportSetLogging(1);
  int32_t stored = -1;
  EXPECT_EQ(d.Line(&stored, 4), Repeat(0xEE, 4));
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(d.h.globals.bytesLeft, 2);
  EXPECT_EQ(SupportAlertCount(), 0u);
  SupportSetLogging(0);
  EXPECT_TRUE(LoggedCalls(kCallFSRead).empty());
}

TEST(DecodeTest, FailingReadStopsTheLineWithItsCode) {
  // More than the stream's two buffers, so a refill has to call FSRead.
  Bytes encoded(40000, 0x01);
  Decoder d(encoded, 40000, kModeGrayscale, 40000);
  SupportFailCall(kCallFSRead, SupportCallCount(kCallFSRead) + 1, kSupportIoError);
  int32_t stored = -1;
  d.Line(&stored);
  EXPECT_EQ(d.h.globals.result, kSupportIoError);
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(SupportAlertCount(), 0u);
}

// Decoded and merged from file bytes: file colour k of n arrives as n - 1 - k.
TEST(DecodeTest, PixelSteps) {
  using Step = void (*)(PluginGlobals*, uint8_t*);
  struct Case {
    const char* name;
    Step step;
    int32_t width;
    Bytes planes;  // the decoded line as the file holds it, plane after plane
    Bytes row;     // host bytes; past the width the row keeps 0xEE
    uint8_t nibbleBase;
  };
  const Case cases[] = {
      {"four planes of 0x00", MergeFourPlanes, 8, {0, 0, 0, 0}, Repeat(15, 8), 0},
      {"four planes of 0xFF", MergeFourPlanes, 8, {0xFF, 0xFF, 0xFF, 0xFF}, Repeat(0, 8), 0},
      // File colours 9, 10, 11, 12: plane p's bit weighs 2^p.
      {"four planes, mixed", MergeFourPlanes, 4, {0xA0, 0x60, 0x10, 0xF0}, {15 - 9, 15 - 10, 15 - 11, 15 - 12}, 0},
      {"three planes", MergeThreePlanes, 3, {0x80, 0x40, 0xE0}, {7 - 5, 7 - 6, 7 - 4}, 0},
      // Width 10: two bytes a plane, only the two leading bits of the second.
      {"two planes, width 10",
       MergeTwoPlanes,
       10,
       {0xAA, 0xBF, 0x0F, 0x7F},
       {3 - 1, 3, 3 - 1, 3, 3 - 3, 3 - 2, 3 - 3, 3 - 2, 3 - 1, 3 - 2},
       0},
      {"2-bit 0x80", UnpackTwoBitPixels, 4, {0x80}, {3 - 1, 3, 3, 3}, 0},
      {"2-bit 0x40", UnpackTwoBitPixels, 4, {0x40}, {3 - 2, 3, 3, 3}, 0},
      {"2-bit 0x1B", UnpackTwoBitPixels, 4, {0x1B}, {3, 1, 2, 0}, 0},
      {"2-bit, width 5", UnpackTwoBitPixels, 5, {0x1B, 0xC0}, {3, 1, 2, 0, 3 - 3}, 0},
      {"4-bit, header colours", UnpackFourBitPixels, 3, {0x3A, 0x50}, {15 - 3, 15 - 10, 15 - 5}, 0},
      {"4-bit, trailing colours", UnpackFourBitPixels, 3, {0x3A, 0x50}, {255 - 3, 255 - 10, 255 - 5}, 0xF0},
  };
  for (const Case& c : cases) {
    Bytes encoded;
    for (uint8_t b : c.planes) {
      if (b >= 0xC0) encoded.push_back(0xC1);
      encoded.push_back(b);
    }
    Decoder d(encoded, 1024, kModeIndexed, static_cast<int32_t>(c.planes.size()));
    d.h.session.params().columnCount = static_cast<int16_t>(c.width);
    d.h.globals.nibbleBase = c.nibbleBase;
    Bytes planeLine(c.planes.size(), 0);
    d.h.globals.planeLine = planeLine.data();
    ASSERT_EQ(DecodeScanLine(&d.h.globals, planeLine.data()), static_cast<int32_t>(c.planes.size())) << c.name;
    Bytes row(static_cast<size_t>(c.width) + 2, 0xEE);
    c.step(&d.h.globals, row.data());
    EXPECT_EQ(row, Join({c.row, Repeat(0xEE, 2)})) << c.name;
    EXPECT_EQ(SupportAlertCount(), 0u) << c.name;
  }
}

TEST(DecodeTest, RgbPlanesMoveToTheirChannels) {
  DirectHarness h;
  h.session.params().channelStride = 4;
  h.globals.planes = 3;
  h.globals.lineBytes = 9;  // three planes of 3 bytes for a width of 3
  Bytes planeLine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  h.globals.planeLine = planeLine.data();
  for (int32_t stored : {9, 5, 0}) {
    Bytes row(12, 0xEE);
    SpreadRgbPlanes(&h.globals, row.data(), stored);
    Bytes expected(12, 0xEE);
    for (int32_t i = 0; i < stored; ++i)
      expected[static_cast<size_t>((i / 3) * 4 + i % 3)] = planeLine[static_cast<size_t>(i)];
    EXPECT_EQ(row, expected) << stored;
  }
}

// Four planes of 6 bytes padded past channels of 4: each keeps its first 4.
TEST(DecodeTest, PaddedPlanesKeepTheirChannelsBytes) {
  DirectHarness h;
  h.session.params().channelStride = 4;
  h.globals.planes = 4;
  h.globals.lineBytes = 24;
  Bytes planeLine(24);
  for (size_t i = 0; i < planeLine.size(); ++i) planeLine[i] = static_cast<uint8_t>(i + 1);
  h.globals.planeLine = planeLine.data();
  for (int32_t stored : {24, 14, 3}) {
    Bytes row(16, 0xEE);
    SpreadRgbPlanes(&h.globals, row.data(), stored);
    Bytes expected(16, 0xEE);
    for (int32_t i = 0; i < stored; ++i) {
      if (i % 6 < 4) expected[static_cast<size_t>((i / 6) * 4 + i % 6)] = planeLine[static_cast<size_t>(i)];
    }
    EXPECT_EQ(row, expected) << stored;
  }
}

TEST(DecodeTest, AlertShownOncePerRead) {
  DirectHarness h;
  ReportDamage(&h.globals);
  ReportDamage(&h.globals);
  EXPECT_EQ(SupportAlertCount(), 1u);
  EXPECT_EQ(h.globals.damageReported, 1);
}

}  // namespace
