// Scan-line encoding, size counting and plane splitting.
#include <algorithm>
#include <random>
#include <string>

#include "TestSupport.h"
#include "codec/Encode.h"
#include "codec/PcxLayout.h"
#include "storage/FileStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Repeat(uint8_t value, size_t n) { return Bytes(n, value); }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A state block writing into a memory file through an I/O chunk of
// chunkLength bytes that already holds ioUsed bytes of 0xEE.
struct EncodeHarness : DirectHarness {
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  Bytes chunk;

  EncodeHarness(int16_t colorMode, int16_t planes, int32_t lineBytes, uint32_t chunkLength, uint32_t used = 0)
      : chunk(chunkLength, 0xEE) {
    session.params().colorMode = colorMode;
    globals.planes = planes;
    globals.lineBytes = lineBytes;
    // The globals borrow the vector's storage, so chunk must not be resized while the harness is
    // in use.
    globals.ioChunk = chunk.data();
    globals.ioLength = chunkLength;
    globals.ioUsed = used;
    // Flushes lower this figure by the bytes they take, so tests read the flushed amount as
    // 1000000 minus what remains.
    globals.bytesLeft = 1000000;
    globals.stream = OpenFileStream(file, 1);
  }
  ~EncodeHarness() {
    // The stream goes before its file, since closing it can still write buffered bytes. It is null
    // when a test has already closed it.
    if (globals.stream != nullptr) CloseFileStream(globals.stream);
    SupportCloseFile(file);
  }
  // Everything emitted so far: what reached the file, then the chunk's filled part.
  Bytes Emitted() {
    // Closing pushes the stream's buffered bytes into the file, so call this once, after the last
    // encoding step.
    EXPECT_EQ(CloseFileStream(globals.stream), 0);
    globals.stream = nullptr;
    const uint8_t* data = SupportMemoryFileData(file);
    Bytes all(data, data + SupportFileSize(file));
    all.insert(all.end(), chunk.begin(), chunk.begin() + globals.ioUsed);
    return all;
  }
};

// The reader's side of the byte scheme, strict: counts of 0 and runs past the
// line's end are faults here, since the encoder never writes them.
bool StrictDecode(const Bytes& encoded, size_t length, bool complement, Bytes* line, std::string* fault) {
  line->clear();
  for (size_t i = 0; i < encoded.size();) {
    uint8_t b = encoded[i++];
    size_t count = 1;
    if (b >= 0xC0) {
      count = b & 0x3F;
      if (count == 0 || i == encoded.size()) return *fault = "count 0 or missing value", false;
      b = encoded[i++];
      if (count == 1 && (complement ? 255 - b : b) < 0xC0 && b < 0xC0) return *fault = "needless escape", false;
    }
    if (line->size() + count > length) return *fault = "run past the line", false;
    line->insert(line->end(), count, complement ? static_cast<uint8_t>(~b) : b);
  }
  if (line->size() != length) return *fault = "short line", false;
  return true;
}

// The byte scheme's examples are the core's (Tests/core); here the colour
// mode picks the complement and the planes the line's length.
TEST(EncodeTest, ColourModeAndPlanesAroundTheCore) {
  struct Case {
    int16_t mode;
    int16_t planes;
    int32_t lineBytes;
    Bytes encoded;  // of 00 00 FF FF 05 05 and whatever follows
  };
  const Case cases[] = {{kModeBitmap, 1, 6, {0xC2, 0xFF, 0xC2, 0x00, 0xC2, 0xFA}},
                        {kModeGrayscale, 1, 6, {0xC2, 0x00, 0xC2, 0xFF, 0xC2, 0x05}},
                        {kModeIndexed, 1, 6, {0xC2, 0xFF, 0xC2, 0x00, 0xC2, 0xFA}},
                        {kModeRgb, 3, 6, {0xC2, 0x00, 0xC2, 0xFF, 0xC2, 0x05}},
                        {kModeRgb, 3, 8, {0xC2, 0x00, 0xC2, 0xFF, 0xC2, 0x05}},
                        {kModeGrayscale, 2, 5, {0xC2, 0x00, 0xC2, 0xFF}}};
  const Bytes line = {0x00, 0x00, 0xFF, 0xFF, 0x05, 0x05, 0x09, 0x09};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.planes) + " planes");
    EncodeHarness h(c.mode, c.planes, c.lineBytes, 4096);
    EXPECT_EQ(CountScanLine(&h.globals, line.data()), c.encoded.size());
    EncodeScanLine(&h.globals, line.data());
    EXPECT_EQ(h.globals.result, 0);
    EXPECT_EQ(h.Emitted(), c.encoded);
  }
}

TEST(EncodeTest, OneByteChunkFlushesEveryByte) {
  const Bytes line = {0xC5, 0xC5, 0x10, 0xD0};
  // The line encodes to C2 C5 10 C1 D0. Each of these five bytes fills the chunk and is flushed at
  // once, which leaves ioUsed at 0 and bytesLeft lower by 5.
  EncodeHarness h(kModeGrayscale, 1, 4, 1);
  EXPECT_EQ(CountScanLine(&h.globals, line.data()), 5u);
  EncodeScanLine(&h.globals, line.data());
  EXPECT_EQ(h.globals.ioUsed, 0u);
  EXPECT_EQ(h.globals.bytesLeft, 1000000 - 5);
  EXPECT_EQ(h.Emitted(), (Bytes{0xC2, 0xC5, 0x10, 0xC1, 0xD0}));
}

TEST(EncodeTest, ScanLineLengthIsWholePlanes) {
  struct Case {
    int16_t layout, planes, width;
    int32_t lineBytes;
    int32_t length;
  };
  // The four-plane layout takes one bit a pixel, whole bytes a plane,
  // whatever the host row holds.
  const Case cases[] = {{LayoutIndexed8, 1, 3, 4, 4}, {LayoutRgb24, 3, 3, 12, 12},   {LayoutPlanar4, 4, 10, 10, 8},
                        {LayoutPlanar4, 4, 5, 6, 4},  {LayoutPlanar4, 4, 16, 16, 8}, {LayoutPlanar4, 4, 17, 18, 12},
                        {LayoutPlanar4, 4, 3, 4, 4}};
  for (const Case& c : cases) {
    DirectHarness h;
    h.globals.layout = c.layout;
    h.globals.planes = c.planes;
    h.globals.lineBytes = c.lineBytes;
    h.session.params().columnCount = c.width;
    EXPECT_EQ(ScanLineLength(&h.globals), c.length) << c.planes << " planes, width " << c.width;
    EXPECT_EQ(SavedBytesPerLine(&h.globals), c.length / c.planes);
  }
}

// Counting and encoding agree for every kind of line, whatever the I/O chunk
// already holds, and the encoded line decodes to what was given.
TEST(EncodeTest, CountEqualsEncodedBytesForAnyLineAndChunkPosition) {
  std::mt19937 random(12345);
  const uint8_t interesting[] = {0x00, 0x01, 0x3E, 0x3F, 0x40, 0xBF, 0xC0, 0xC1, 0xFE, 0xFF};
  std::vector<Bytes> lines = {{},
                              {0xC0},
                              Repeat(0x3F, 62),
                              Repeat(0xC0, 63),
                              Repeat(0x00, 64),
                              Repeat(0xFF, 65),
                              Repeat(0x7F, 126),
                              Repeat(0xC3, 127)};
  for (int n = 0; n < 60; ++n) {
    Bytes line;
    const size_t length = random() % 300;
    while (line.size() < length) {
      const uint8_t value = random() % 2 ? interesting[random() % sizeof interesting] : static_cast<uint8_t>(random());
      const size_t run = random() % 4 == 0 ? 1 + random() % 130 : 1 + random() % 3;
      line.insert(line.end(), std::min(run, length - line.size()), value);
    }
    lines.push_back(line);
  }

  for (const Bytes& line : lines) {
    for (int16_t mode : {kModeGrayscale, kModeIndexed}) {
      const bool complement = ComplementsPixels(mode);
      const uint32_t count = CountLine(line.data(), static_cast<int32_t>(line.size()), complement);
      for (uint32_t chunkLength : {1u, 2u, 3u, 5u, 64u}) {
        for (uint32_t used = 0; used < chunkLength; ++used) {
          SCOPED_TRACE("length " + std::to_string(line.size()) + " mode " + std::to_string(mode) + " chunk " +
                       std::to_string(chunkLength) + " used " + std::to_string(used));
          EncodeHarness h(mode, 1, static_cast<int32_t>(line.size()), chunkLength, used);
          ASSERT_EQ(CountScanLine(&h.globals, line.data()), count);
          EncodeScanLine(&h.globals, line.data());
          ASSERT_EQ(h.globals.result, 0);
          const Bytes emitted = h.Emitted();
          ASSERT_EQ(emitted.size(), used + count);
          ASSERT_TRUE(std::all_of(emitted.begin(), emitted.begin() + used, [](uint8_t b) { return b == 0xEE; }));
          // Each flush took exactly what was in the chunk.
          EXPECT_EQ(h.globals.bytesLeft, 1000000 - static_cast<int32_t>(used + count - h.globals.ioUsed));
          Bytes decoded;
          std::string fault;
          ASSERT_TRUE(
              StrictDecode(Bytes(emitted.begin() + used, emitted.end()), line.size(), complement, &decoded, &fault))
              << fault;
          ASSERT_EQ(decoded, line);
        }
      }
    }
  }
}

TEST(EncodeTest, FailingFlushStopsTheLineAndKeepsItsCounters) {
  // The stream fails once its buffer is full and nothing more is taken.
  EncodeHarness h(kModeGrayscale, 1, 40000, 20000);
  const Bytes line = PatternBytes(40000);
  SupportFailCall(kCallFSWrite, 1, kErrIo);
  EncodeScanLine(&h.globals, line.data());
  EXPECT_EQ(h.globals.result, kErrIo);
  // A failed flush does not empty the chunk, and bytesLeft keeps the value it had after the first
  // one.
  EXPECT_EQ(h.globals.ioUsed, h.globals.ioLength);
  EXPECT_EQ(h.globals.bytesLeft, 1000000 - 20000);  // the first flush went into the stream
  // Emitted() cannot be used here, as it expects a clean close. Clearing the pointer keeps the
  // destructor from closing the stream again.
  CloseFileStream(h.globals.stream);
  h.globals.stream = nullptr;
}

struct SplitHarness : DirectHarness {
  Bytes planeLine;
  // The buffer holds four times lineBytes, well beyond the planes themselves, so that writes past
  // them show up in the comparison.
  SplitHarness(int16_t width, int32_t lineBytes) : planeLine(4 * static_cast<size_t>(lineBytes), 0) {
    session.params().columnCount = width;
    session.params().colorMode = kModeIndexed;
    globals.lineBytes = lineBytes;
    globals.planes = 4;
    globals.planeLine = planeLine.data();
  }
};

TEST(EncodeTest, SplitFourPlanes) {
  struct Case {
    const char* what;
    Bytes row;
    int32_t lineBytes;
    Bytes planes;   // the whole plane line afterwards
    Bytes encoded;  // empty: not checked
  };
  const Case cases[] = {
      {"width 10",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 15},
       10,
       Join({{0x55, 0x40, 0x33, 0x40, 0x0F, 0x40, 0x00, 0xC0}, Repeat(0, 32)}),
       {0xAA, 0xBF, 0xC1, 0xCC, 0xBF, 0xC1, 0xF0, 0xBF, 0xC1, 0xFF, 0x3F}},
      {"width 16, all 15: planes of 2 bytes", Repeat(15, 16), 16, Join({Repeat(0xFF, 8), Repeat(0, 56)}), {0xC8, 0x00}},
      {"width 17: planes of 3 bytes",
       Join({Repeat(1, 16), {2}}),
       18,
       Join({{0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x80}, Repeat(0, 66)}),
       {0xC2, 0x00, 0xC3, 0xFF, 0x7F, 0xC6, 0xFF}},
      {"width 5: four planes of one byte",
       {1, 2, 4, 8, 16},
       6,
       Join({{0x80}, {0x40}, {0x20}, {0x10}, Repeat(0, 20)}),
       {0x7F, 0xBF, 0xC1, 0xDF, 0xC1, 0xEF}},
      {"bits 4 to 7 are dropped", {0xF0, 0x1F, 0xFF}, 4, Join({{0x60}, {0x60}, {0x60}, {0x60}, Repeat(0, 12)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SplitHarness h(static_cast<int16_t>(c.row.size()), c.lineBytes);
    SplitFourPlanes(&h.globals, c.row.data());
    EXPECT_EQ(h.planeLine, c.planes);
    if (c.encoded.empty()) continue;
    EncodeHarness e(kModeIndexed, 4, c.lineBytes, 4096);
    e.globals.layout = LayoutPlanar4;
    e.session.params().columnCount = static_cast<int16_t>(c.row.size());
    EXPECT_EQ(CountScanLine(&e.globals, h.planeLine.data()), c.encoded.size());
    EncodeScanLine(&e.globals, h.planeLine.data());
    EXPECT_EQ(e.Emitted(), c.encoded);
  }
}

TEST(EncodeTest, SplitRewritesOnlyTheBytesThatHoldPixels) {
  // Planes of 2 bytes, one after the other: each plane's bytes are rewritten
  // for every row, the next plane's first byte and what lies behind the
  // four planes never.
  struct Case {
    int16_t width;
    Bytes set;  // plane 0 and plane 3 of a row of 9s (planes 1 and 2 are 0)
  };
  const Case cases[] = {{16, {0xFF, 0xFF}}, {13, {0xFF, 0xF8}}, {9, {0xFF, 0x80}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    SplitHarness h(c.width, EvenWidth(c.width));
    std::fill(h.planeLine.begin(), h.planeLine.end(), 0xEE);
    const Bytes row(static_cast<size_t>(c.width), 9);
    SplitFourPlanes(&h.globals, row.data());
    const Bytes zero = {0x00, 0x00};
    EXPECT_EQ(Bytes(h.planeLine.begin(), h.planeLine.begin() + 2), c.set);
    EXPECT_EQ(Bytes(h.planeLine.begin() + 2, h.planeLine.begin() + 4), zero);
    EXPECT_EQ(Bytes(h.planeLine.begin() + 4, h.planeLine.begin() + 6), zero);
    EXPECT_EQ(Bytes(h.planeLine.begin() + 6, h.planeLine.begin() + 8), c.set);
    EXPECT_TRUE(std::all_of(h.planeLine.begin() + 8, h.planeLine.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST(EncodeTest, SplitStoresHighIndicesAsTheChosenEntry) {
  SplitHarness h(4, 4);
  // Under this rule indices from 16 up are replaced by the entry instead of losing their upper
  // bits: 16 would otherwise become 0. For 6, 15, 6, 1 the lowest bits are 0101, which gives 0x50
  // in the first plane.
  h.globals.highIndexRule = kHighIndexToEntry;
  h.globals.highIndexEntry = 6;
  const Bytes row = {16, 15, 255, 1};
  SplitFourPlanes(&h.globals, row.data());
  // Indices 6, 15, 6, 1.
  EXPECT_EQ(Bytes(h.planeLine.begin(), h.planeLine.begin() + 4), (Bytes{0x50, 0xE0, 0xE0, 0x40}));
}

}  // namespace
