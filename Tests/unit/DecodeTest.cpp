// Scan-line decoding, refills, the damaged-file alert and the pixel steps,
// on the plug-in's own functions with a real file stream under them.
#include <algorithm>
#include <string>

#include "TestSupport.h"
#include "codec/Decode.h"
#include "codec/LineCount.h"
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

TEST(DecodeTest, SingleLines) {
  struct Case {
    const char* name;
    int16_t mode;
    Bytes encoded;
    int32_t lineBytes;
    Bytes decoded;
    size_t alerts;
  };
  const Case cases[] = {
      {"literal zero, indexed", kModeIndexed, {0x00}, 1, {0xFF}, 0},
      {"literal zero, grayscale", kModeGrayscale, {0x00}, 1, {0x00}, 0},
      {"literal, rgb", kModeRgb, {0x12, 0xBF}, 2, {0x12, 0xBF}, 0},
      {"run of one with a high value", kModeGrayscale, {0xC1, 0xC5}, 1, {0xC5}, 0},
      {"run of three", kModeGrayscale, {0xC3, 0x07}, 3, {0x07, 0x07, 0x07}, 0},
      {"run of one, bitmap", kModeBitmap, {0xC1, 0xC5}, 1, {0x3A}, 0},
      {"run of three, indexed", kModeIndexed, {0xC3, 0x07}, 3, {0xF8, 0xF8, 0xF8}, 0},
      {"count 0 yields nothing", kModeGrayscale, {0xC0, 0x99, 0x01}, 1, {0x01}, 0},
      {"run ends at the line's end", kModeGrayscale, {0xC8, 0x01, 0xC2, 0x02}, 10,
       Join({Repeat(0x01, 8), Repeat(0x02, 2)}), 0},
      {"run overshoots the line", kModeGrayscale, {0xC8, 0x01, 0xC3, 0x02}, 10,
       Join({Repeat(0x01, 8), Repeat(0x02, 2)}), 1},
      {"full run of 63", kModeGrayscale, {0xFF, 0x44}, 63, Repeat(0x44, 63), 0},
  };
  for (const Case& c : cases) {
    Decoder d(c.encoded, 1024, c.mode, c.lineBytes);
    int32_t stored = 0;
    EXPECT_EQ(d.Line(&stored), c.decoded) << c.name;
    EXPECT_EQ(stored, c.lineBytes) << c.name;
    EXPECT_EQ(SupportAlertCount(), c.alerts) << c.name;
    EXPECT_EQ(d.h.globals.result, 0) << c.name;
    if (c.alerts != 0) {
      EXPECT_STREQ(SupportAlertMessage(0), kDamagedFileAlert);
    }
  }
  EXPECT_STREQ(kDamagedFileAlert,
               "$$$/TarselPlugin/PCX/Damaged=The file appears to be damaged or incomplete! It will be opened "
               "using the data that could be read.");
}

TEST(DecodeTest, NextLineStartsAfterAnOvershootingRun) {
  Decoder d({0xC8, 0x01, 0xC3, 0x02, 0xCA, 0x05}, 1024, kModeGrayscale, 10);
  d.Line();
  EXPECT_EQ(d.Line(), Repeat(0x05, 10));
  EXPECT_EQ(SupportAlertCount(), 1u);
}

// Exactly the bytes the lines need, whatever the I/O chunk's size: runs split
// across refills decode the same, and no alert follows.
TEST(DecodeTest, ChunkBoundariesDoNotMatter) {
  const Bytes encoded = {0xC5, 0x10, 0x20, 0xC1, 0xD0, 0x30, 0xC0, 0x00, 0xC2, 0x40,  // line 1
                         0xCA, 0x50};                                                  // line 2
  const Bytes line1 = {0x10, 0x10, 0x10, 0x10, 0x10, 0x20, 0xD0, 0x30, 0x40, 0x40};
  for (uint32_t ioSize = 1; ioSize <= encoded.size(); ++ioSize) {
    Decoder d(encoded, ioSize, kModeGrayscale, 10);
    EXPECT_EQ(d.Line(), line1) << ioSize;
    EXPECT_EQ(d.Line(), Repeat(0x50, 10)) << ioSize;
    EXPECT_EQ(SupportAlertCount(), 0u) << ioSize;
    EXPECT_EQ(d.h.globals.bytesLeft, 0) << ioSize;
  }
}

// The counter that stores nothing ends each line where the decoder does,
// however the bytes are cut into pieces: runs past a line's end, runs of
// count 0, a run code as the last byte of a piece.
TEST(DecodeTest, LineCountEndsLinesWhereTheDecoderDoes) {
  const Bytes encoded = {0xC5, 0x10, 0x20, 0xC1, 0xD0, 0x30, 0xC0, 0x00, 0xC2, 0x40,  // line 1, whole
                         0xFF, 0x50,                                                  // line 2, overrun
                         0xC0, 0x07, 0x01, 0x02, 0xC8, 0x03,                          // line 3, count 0 first
                         0x04, 0x05, 0xC8, 0x06};                                     // line 4, ends on a run
  uint8_t scratch[8 + 10] = {};
  for (int32_t lines = 1; lines <= 4; ++lines) {
    Decoder d(encoded, 1024, kModeGrayscale, 10);
    for (int32_t k = 0; k < lines; ++k) d.Line();
    const uint32_t decoderEnd = d.h.globals.ioUsed;
    for (uint32_t piece = 1; piece <= encoded.size(); ++piece) {
      LineCount count = StartLineCount(10, lines, scratch + 8);
      uint32_t used = 0;
      for (uint32_t at = 0; at < encoded.size() && count.linesLeft > 0; at += piece) {
        const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(encoded.size()) - at);
        used = at + CountEncodedLines(&count, encoded.data() + at, n);
      }
      EXPECT_EQ(count.linesLeft, 0) << lines << " lines, pieces of " << piece;
      EXPECT_EQ(used, decoderEnd) << lines << " lines, pieces of " << piece;
    }
  }
  // Five lines are more than the bytes hold.
  LineCount count = StartLineCount(10, 5, scratch + 8);
  EXPECT_EQ(CountEncodedLines(&count, encoded.data(), static_cast<uint32_t>(encoded.size())), encoded.size());
  EXPECT_EQ(count.linesLeft, 1);
  // Lines of no bytes take nothing.
  count = StartLineCount(0, 5, scratch + 8);
  EXPECT_EQ(CountEncodedLines(&count, encoded.data(), static_cast<uint32_t>(encoded.size())), 0u);
  EXPECT_EQ(count.linesLeft, 0);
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
      {"two planes, width 10", MergeTwoPlanes, 10, {0xAA, 0xBF, 0x0F, 0x7F},
       {3 - 1, 3, 3 - 1, 3, 3 - 3, 3 - 2, 3 - 3, 3 - 2, 3 - 1, 3 - 2}, 0},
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
    for (int32_t i = 0; i < stored; ++i) expected[static_cast<size_t>((i / 3) * 4 + i % 3)] = planeLine[static_cast<size_t>(i)];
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
