// The codec's inner loops against plain byte-at-a-time loops written here:
// whatever the fast paths do a word or a vector at a time, every stored
// byte, every consumed byte and every alert must be the plain loop's.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "HostPixels.h"
#include "PlainCodec.h"
#include "VectorLevels.h"
#include "TestSupport.h"
#include "codec/Decode.h"
#include "codec/Encode.h"
#include "codec/Kernels.h"
#include "codec/PcxLayout.h"
#include "storage/FileStream.h"

namespace {

// Raw mt19937 words: its sequence is fixed by the standard, distributions are not.
struct Random {
  // The seed alone decides every number drawn, so a failing case comes back unchanged on the next
  // run. Adding or removing a draw shifts all the data after it.
  std::mt19937 engine;
  explicit Random(uint32_t seed) : engine(seed) {}
  // Gives 0 to n - 1 by remainder, so n must not be zero. The slight bias of the remainder does
  // not matter for test data.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(engine() % n); }
  uint8_t Byte() { return static_cast<uint8_t>(engine()); }
};

// Declared ahead because the decoding tests build encoded lines from these rows before the
// encoding section defines it.
Bytes MixedRow(Random& r, int32_t length);

// ---- decoding ----

// The plug-in's decoder over a memory file, set up as ReadStart leaves it.
struct PluginDecoder {
  DirectHarness h;
  FileRef file;
  // Backs globals.ioChunk, so it must keep its size and place while the decoder is in use.
  Bytes io;

  // The file is opened before the stream that reads it. With plain set, the lines are taken as
  // unencoded bytes.
  PluginDecoder(const Bytes& data, uint32_t chunkLength, int16_t mode, int32_t lineBytes, bool plain) {
    file = SupportOpenMemoryFile(data.data(), data.size());
    h.session.params().fileRef = file;
    h.session.params().colorMode = mode;
    h.globals.stream = OpenFileStream(file, 0);
    h.globals.bytesLeft = static_cast<int32_t>(data.size());
    h.globals.lineBytes = lineBytes;
    h.globals.plainLines = plain ? 1 : 0;
    // The filler is not part of the data: if the decoder took a byte before its first read, 0x5A
    // would turn up in the comparison.
    io.assign(chunkLength, 0x5A);
    h.globals.ioChunk = io.data();
    h.globals.ioLength = chunkLength;
    // Used equal to length marks the chunk as spent, so the first line starts with a read from the
    // stream.
    h.globals.ioUsed = chunkLength;
  }
  // The stream goes first, since it was opened on the file.
  ~PluginDecoder() {
    CloseFileStream(h.globals.stream);
    SupportCloseFile(file);
  }
};

// Encoded lines of every make-up: literals, escapes, runs of every count
// (0 included), runs that end exactly at the line's end or overshoot it.
Bytes EncodedLines(Random& r, int32_t lineBytes, int lines, int style) {
  Bytes out;
  for (int l = 0; l < lines; ++l) {
    int32_t i = 0;
    while (i < lineBytes) {
      const uint32_t pick = r.Below(100);
      const int32_t room = lineBytes - i;
      // Shares of 100 by style: style 0 is 85 literals, 7 runs and 8 escapes; style 1 is 30, 62
      // and 8; style 2 is 60 literals and 40 runs with no escapes.
      if (style == 0 ? pick < 85 : style == 1 ? pick < 30 : pick < 60) {
        // A byte below 0xC0 stands for itself, so one encoded byte makes one pixel byte.
        out.push_back(static_cast<uint8_t>(r.Below(0xC0)));
        ++i;
      } else if (pick < 92 || style == 2) {
        int32_t count = 1;
        // Kind 4 overshoots the line by 1 to 5 bytes a quarter of the time, within the limit of
        // 63; otherwise it joins the short runs of 1 to 16. Kind 5 draws from 1 to 63. The fixed
        // counts 62 and 63 overshoot too when less room is left.
        const uint32_t kind = r.Below(8);
        if (kind == 0)
          count = 0;
        else if (kind == 1)
          count = 63;
        else if (kind == 2)
          count = 62;
        else if (kind == 3)
          count = std::min<int32_t>(room, 63);  // ends the line exactly
        else if (kind == 4 && r.Below(4) == 0)
          count = std::min<int32_t>(room + 1 + static_cast<int32_t>(r.Below(5)), 63);
        else
          count = 1 + static_cast<int32_t>(r.Below(kind == 5 ? 63 : 16));
        // The low six bits hold the count, which is why it stops at 63: 0xC0 + 63 is 0xFF. A count
        // of 0 gives 0xC0 and a value byte that must be consumed though nothing is stored.
        out.push_back(static_cast<uint8_t>(0xC0 + count));
        out.push_back(r.Byte());
        // A zero count leaves i where it was and the loop draws again. After an overshoot i passes
        // lineBytes, and the next line still starts from 0.
        i += count;
      } else {
        // A value of 0xC0 or more would read as a count, so it is written as a run of one: 0xC5
        // becomes 0xC1 0xC5.
        out.push_back(0xC1);
        out.push_back(static_cast<uint8_t>(0xC0 + r.Below(64)));
        ++i;
      }
    }
  }
  return out;
}

// Runs both decoders side by side over the same data and compares them after each line, so a
// failure names the first line where they part. ASSERT leaves just this function; callers must
// test HasFatalFailure to stop their own loops.
void CompareDecoding(const Bytes& data, int32_t lineBytes, int lines, uint32_t chunkLength, int16_t mode, bool plain) {
  const uint8_t flip = ComplementsPixels(mode) ? 0xFF : 0x00;
  PlainDecoder want(data, chunkLength);
  PluginDecoder got(data, chunkLength, mode, lineBytes, plain);
  for (int l = 0; l < lines; ++l) {
    // Each line's destination holds its own pattern, so untouched bytes show.
    Bytes expected(static_cast<size_t>(lineBytes) + 70);
    for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<uint8_t>(k * 13 + l * 7 + 1);
    Bytes actual = expected;
    const int32_t wantStored = want.Line(expected.data(), lineBytes, flip, plain);
    const int32_t gotStored = DecodeScanLine(&got.h.globals, actual.data());
    ASSERT_EQ(gotStored, wantStored) << "line " << l;
    ASSERT_EQ(actual, expected) << "line " << l;
    // Equal pixels are not enough: the place in the chunk, its length and the bytes left must
    // agree too, or the next line would start from a different byte.
    ASSERT_EQ(got.h.globals.ioUsed, want.used) << "line " << l;
    ASSERT_EQ(got.h.globals.ioLength, want.length) << "line " << l;
    ASSERT_EQ(got.h.globals.bytesLeft, want.bytesLeft) << "line " << l;
    // Holds on every line, including those asked for after the data has run out.
    ASSERT_EQ(got.h.globals.result, 0);
  }
  // Alerts are compared as one total after the last line, not line by line.
  EXPECT_EQ(SupportAlertCount(), want.alerts);
}

void DecodeTablesOfLines() {
  Random r(1);
  // A chunk of 1 needs a refill for each byte and so splits every count from its value; 4096 often
  // holds all the lines at once.
  const uint32_t chunks[] = {1, 2, 3, 17, 64, 65, 300, 4096};
  for (int32_t lineBytes = 1; lineBytes <= 300; ++lineBytes) {
    SCOPED_TRACE("line of " + std::to_string(lineBytes));
    for (int style = 0; style < 3; ++style) {
      const int lines = 4;
      Bytes data = EncodedLines(r, lineBytes, lines, style);
      // Sometimes the data ends within a line, or a line early.
      if (r.Below(3) == 0) data.resize(data.size() - std::min<size_t>(data.size() - 1, 1 + r.Below(2 * lineBytes)));
      const uint32_t chunk = chunks[r.Below(8)];
      const int16_t mode = r.Below(2) == 0 ? kModeRgb : kModeIndexed;
      // Five lines are asked of data written for four, to take the decoder to the end of the data
      // and beyond.
      CompareDecoding(data, lineBytes, lines + 1, chunk, mode, false);
      // Stops at the first mismatch instead of reporting it again for the remaining lengths.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

void DecodeLongAndPlainLines() {
  Random r(2);
  const int32_t lengths[] = {1000, 4095, 4096, 4097, 24000};
  for (int32_t lineBytes : lengths) {
    for (int style = 0; style < 3; ++style) {
      SCOPED_TRACE("line of " + std::to_string(lineBytes) + ", style " + std::to_string(style));
      Bytes data = EncodedLines(r, lineBytes, 3, style);
      // Style 1 gets a chunk as long as its data, so one read brings it all in. The others get
      // 1000 to 9999 bytes, which puts chunk ends inside the long lines.
      const uint32_t chunk = style == 1 ? static_cast<uint32_t>(data.size()) : 1000 + r.Below(9000);
      CompareDecoding(data, lineBytes, 3, chunk, kModeGrayscale, false);
      if (style == 2) data.resize(data.size() / 2);
      // Style 0 passes its encoded bytes again as plain lines, so count bytes must come through as
      // ordinary pixels. Style 2 has just lost half its data and runs out early.
      CompareDecoding(data, lineBytes, 4, chunk, kModeBitmap, style == 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Lines as the encoder writes them, of rows of runs, noise and escapes.
  for (int32_t lineBytes : {300, 4096, 32768}) {
    Bytes data;
    for (int line = 0; line < 4; ++line) {
      Bytes row = MixedRow(r, lineBytes);
      if (line == 1) {
        for (uint8_t& b : row) b = r.Byte();
      }
      // Lines ending in full runs of 63 can end within a window of the decoder.
      if (line >= 2) std::fill(row.end() - std::min<int32_t>(lineBytes, line == 2 ? 189 : 200), row.end(), 0xFE);
      const Bytes encoded = PlainEncode(row.data(), lineBytes, false);
      data.insert(data.end(), encoded.begin(), encoded.end());
    }
    // At two encoded bytes per pixel at worst, four lines of 32768 come to 262144 bytes, so this
    // chunk holds all the data. The chunk of 777 in the next call makes the longer lines cross
    // refills.
    CompareDecoding(data, lineBytes, 4, 262144, kModeGrayscale, false);
    CompareDecoding(data, lineBytes, 4, 777, kModeIndexed, false);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int32_t lineBytes = 1; lineBytes <= 300; ++lineBytes) {
    // Between 2 * lineBytes + 1 and 3 * lineBytes bytes: for lines of 10, from 21 to 30. The third
    // line may be cut short, and the fourth finds no data.
    Bytes data(static_cast<size_t>(lineBytes) * 3 - r.Below(static_cast<uint32_t>(lineBytes)));
    for (uint8_t& b : data) b = r.Byte();
    CompareDecoding(data, lineBytes, 4, 1 + r.Below(500), r.Below(2) == 0 ? kModeIndexed : kModeRgb, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_P(AtEachVectorLevel, DecodingMatchesThePlainLoop) { DecodeTablesOfLines(); }
TEST_P(AtEachVectorLevel, DecodingLongLinesAndPlainLinesMatchesThePlainLoop) { DecodeLongAndPlainLines(); }

// ---- encoding and counting ----

// Rows of runs and literals: runs of every length around 63 and 64 and
// their multiples, rows ending inside a run, values on both sides of 0xC0.
Bytes MixedRow(Random& r, int32_t length) {
  Bytes row;
  // The draw below uses Below(21), the number of entries here, so the two must change together.
  const int32_t runs[] = {2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 62, 63, 64, 65, 66, 126, 127, 128, 129, 200};
  while (static_cast<int32_t>(row.size()) < length) {
    const uint32_t pick = r.Below(10);
    // One value in three is forced to 0xC0 or above and a quarter of the others land there by
    // chance, so about half need an escape when they stand alone.
    const uint8_t value = r.Below(3) == 0 ? static_cast<uint8_t>(0xC0 + r.Below(64)) : r.Byte();
    if (pick < 4) {
      row.push_back(value);
    } else if (pick < 8) {
      row.insert(row.end(), static_cast<size_t>(runs[r.Below(21)]), value);
    } else {
      // Neighbours that differ only a little, as noise does.
      for (uint32_t k = 0, n = 1 + r.Below(40); k < n; ++k) row.push_back(static_cast<uint8_t>(value + r.Below(3)));
    }
  }
  // Cuts off whatever the last piece added beyond the length, which is how a row comes to end
  // inside a run.
  row.resize(static_cast<size_t>(length));
  return row;
}

// Holds the output in two places, as the encoder leaves it: full chunks in the memory file and the
// rest still in chunk.
struct PluginEncoder : DirectHarness {
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  Bytes chunk;

  // The first used bytes stand for output already waiting in the chunk. Their 0xEE must still lead
  // the result after encoding.
  PluginEncoder(int16_t mode, int32_t lineBytes, uint32_t chunkLength, uint32_t used) : chunk(chunkLength, 0xEE) {
    session.params().colorMode = mode;
    globals.planes = 1;
    globals.lineBytes = lineBytes;
    globals.ioChunk = chunk.data();
    globals.ioLength = chunkLength;
    globals.ioUsed = used;
    globals.bytesLeft = 1 << 30;
    globals.stream = OpenFileStream(file, 1);
  }
  ~PluginEncoder() {
    // Emitted closes the stream and sets it to null, so the check keeps it from being closed
    // twice.
    if (globals.stream != nullptr) CloseFileStream(globals.stream);
    SupportCloseFile(file);
  }
  // Joins what went to the file with the first ioUsed bytes of the chunk. It closes the stream
  // before looking at the file, so no row can be encoded afterwards.
  Bytes Emitted() {
    CloseFileStream(globals.stream);
    globals.stream = nullptr;
    const uint8_t* data = SupportMemoryFileData(file);
    Bytes all(data, data + SupportFileSize(file));
    all.insert(all.end(), chunk.begin(), chunk.begin() + globals.ioUsed);
    return all;
  }
};

TEST_P(AtEachVectorLevel, EncodingAndCountingMatchThePlainLoop) {
  Random r(3);
  const uint32_t chunks[] = {1, 2, 5, 64, 127, 1000, 1 << 16};
  for (int32_t length = 1; length <= 300; ++length) {
    for (int trial = 0; trial < 6; ++trial) {
      const Bytes row = MixedRow(r, length);
      const bool complement = trial % 2 == 1;
      const Bytes want = PlainEncode(row.data(), length, complement);
      // The count is worked out without writing anything, yet it must equal the size of the
      // encoded row.
      ASSERT_EQ(CountLine(row.data(), length, complement), want.size()) << "row of " << length;
      const uint32_t chunk = chunks[r.Below(7)];
      // Below the chunk's length, so at least one byte is free. A nearly full chunk makes the
      // encoder write it out in the middle of a row.
      const uint32_t used = r.Below(chunk);
      PluginEncoder h(complement ? kModeIndexed : kModeGrayscale, length, chunk, used);
      // Counting runs first on the same harness: if it put anything into the chunk, the emitted
      // bytes compared below would show it.
      EXPECT_EQ(CountScanLine(&h.globals, row.data()), want.size());
      EncodeScanLine(&h.globals, row.data());
      ASSERT_EQ(h.globals.result, 0);
      Bytes emitted = h.Emitted();
      // The slices below start at used, so the result must be at least that long.
      ASSERT_GE(emitted.size(), used);
      EXPECT_EQ(Bytes(emitted.begin(), emitted.begin() + used), Bytes(used, 0xEE));
      ASSERT_EQ(Bytes(emitted.begin() + used, emitted.end()), want) << "row of " << length << ", chunk " << chunk;
    }
  }
  // Long rows, as the benchmarks' are.
  for (int32_t length : {4096, 24000}) {
    for (int trial = 0; trial < 4; ++trial) {
      const Bytes row = MixedRow(r, length);
      // The long rows check counting alone; nothing is written for them.
      EXPECT_EQ(CountLine(row.data(), length, trial % 2 == 1), PlainEncode(row.data(), length, trial % 2 == 1).size());
    }
  }
}

// ---- plane steps ----

struct PlaneHarness : DirectHarness {
  Bytes plane;
  // Takes its own copy of the line and points planeLine at it, so a test reads what the plug-in
  // wrote from plane and not from the buffer it passed in.
  PlaneHarness(int32_t width, int32_t lineBytes, Bytes line) : plane(std::move(line)) {
    session.params().columnCount = static_cast<int16_t>(width);
    globals.lineBytes = lineBytes;
    globals.planeLine = plane.data();
  }
};

// Runs each test of this fixture at levels 0, 1 and 2, whether it is defined above or below this
// line.
INSTANTIATE_TEST_SUITE_P(FastPathTest, AtEachVectorLevel, ::testing::Values(0, 1, 2));

TEST_P(AtEachVectorLevel, PlaneMergesAndUnpackingMatchThePlainLoops) {
  Random r(4);
  for (int32_t width = 1; width <= 300; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    const int32_t evenWidth = EvenWidth(width);
    for (int32_t planes = 2; planes <= 4; ++planes) {
      // Planes of the minimum length or longer, or shorter (a plane then
      // reads on into the next), never past the even width.
      const int32_t planeBytes = r.Below(4) == 0
                                     ? static_cast<int32_t>(r.Below(static_cast<uint32_t>(evenWidth) + 1))
                                     : std::min((width + 7) / 8 + static_cast<int32_t>(r.Below(3)), evenWidth);
      // Sized for planes of the full even width, the longest planeBytes can be, so a short plane
      // that reads on still finds random bytes inside the buffer.
      Bytes line(static_cast<size_t>(planes * evenWidth));
      for (uint8_t& b : line) b = r.Byte();
      Bytes row(static_cast<size_t>(evenWidth) + 16, 0x77);
      // Worked out before the merge, while row holds nothing but 0x77. The 16 bytes past the even
      // width are thus expected to stay as they are.
      const Bytes want = PlainMerge(line, width, planes, planeBytes, row);
      // The length of a plane reaches the plug-in just through lineBytes, as planes * planeBytes.
      PlaneHarness h(width, planes * planeBytes, line);
      if (planes == 2) MergeTwoPlanes(&h.globals, row.data());
      if (planes == 3) MergeThreePlanes(&h.globals, row.data());
      if (planes == 4) MergeFourPlanes(&h.globals, row.data());
      ASSERT_EQ(row, want) << planes << " planes";
    }
    Bytes line(static_cast<size_t>(evenWidth));
    for (uint8_t& b : line) b = r.Byte();
    Bytes two(static_cast<size_t>(evenWidth) + 16, 0x77), twoWant = two;
    Bytes four = two, fourWant = two;
    for (int32_t x = 0; x < width; ++x) {
      // Four pixels a byte, the leftmost in the top bits, and the two bits of each pair change
      // places: 0x1B holds the pairs 0, 1, 2, 3 and unpacks to 0, 2, 1, 3.
      const int pair = (line[static_cast<size_t>(x / 4)] >> (6 - 2 * (x % 4))) & 3;
      twoWant[static_cast<size_t>(x)] = static_cast<uint8_t>((pair >> 1) + 2 * (pair & 1));
      // Two pixels a byte, the high nibble first, each added to the base: 0x3A gives 0xF3 and
      // 0xFA.
      const int nibble = x % 2 == 0 ? line[static_cast<size_t>(x / 2)] >> 4 : line[static_cast<size_t>(x / 2)] & 15;
      fourWant[static_cast<size_t>(x)] = static_cast<uint8_t>(0xF0 + nibble);
    }
    PlaneHarness h(width, evenWidth, line);
    // Applies to the four-bit pixels; the two-bit ones are expected as bare 0 to 3 although the
    // base is set for both calls.
    h.globals.nibbleBase = 0xF0;
    UnpackTwoBitPixels(&h.globals, two.data());
    UnpackFourBitPixels(&h.globals, four.data());
    ASSERT_EQ(two, twoWant);
    ASSERT_EQ(four, fourWant);
  }
}

TEST_P(AtEachVectorLevel, SplittingFourPlanesMatchesThePlainLoop) {
  Random r(5);
  for (int32_t width = 1; width <= 300; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    const int32_t lineBytes = EvenWidth(width);
    const int32_t planeBytes = (width + 7) / 8;  // planes of whole bytes, odd counts too
    for (int rule = 0; rule < 2; ++rule) {
      Bytes row(static_cast<size_t>(lineBytes));
      // Mostly 16 colours; some indices past 15, which the rule maps.
      for (uint8_t& b : row) b = r.Below(8) == 0 ? r.Byte() : static_cast<uint8_t>(r.Below(16));
      const uint8_t entry = static_cast<uint8_t>(r.Below(16));
      // Bytes past the planes keep what they held.
      Bytes want(static_cast<size_t>(4 * lineBytes));
      // Random bytes instead of one fill value, so a store past the planes is unlikely to match by
      // luck. The copy must be taken before the plain loop changes want.
      for (uint8_t& b : want) b = r.Byte();
      Bytes planesLine = want;
      PlainSplitFourPlanes(row.data(), width, planeBytes, rule == 1, entry, want.data());
      PlaneHarness h(width, lineBytes, planesLine);
      h.globals.highIndexRule = rule == 1 ? kHighIndexToEntry : kHighIndexLowBits;
      h.globals.highIndexEntry = entry;
      SplitFourPlanes(&h.globals, row.data());
      // The whole buffer is compared, the bytes after the four planes included.
      ASSERT_EQ(h.plane, want) << "rule " << rule;
    }
  }
}

// The word-step table, which x86-64 builds never choose, against the table
// they choose at the lowest level (itself held to the plain loops above).
TEST(PortableKernels, GiveWhatTheLowestLevelGives) {
  // Must come before Kernels(), which picks the table under this limit.
  LimitCodecVectorLevel(0);
  const CodecKernels& chosen = Kernels();
  const CodecKernels& portable = kPortableKernels;
  Random r(9);
  // The step grows with the length: every length up to 16 is tried, then 18, 20 and so on, which
  // keeps the long ones few.
  for (int32_t length = 1; length <= 700; length += 1 + length / 16) {
    SCOPED_TRACE("length " + std::to_string(length));
    for (const uint8_t flip : {uint8_t{0}, uint8_t{0xFF}}) {
      const Bytes row = MixedRow(r, length);
      ASSERT_EQ(portable.countRuns(row.data(), length, flip), chosen.countRuns(row.data(), length, flip));
      // Two bytes per pixel is the worst case, so the output always fits and neither table stops
      // for lack of room. The 64 more bytes are compared too.
      Bytes encoded(2 * static_cast<size_t>(length) + 64, 0x33), other = encoded;
      const KernelResult e =
          portable.encodeRuns(row.data(), 0, length, encoded.data(), static_cast<uint32_t>(encoded.size()), flip);
      const KernelResult f =
          chosen.encodeRuns(row.data(), 0, length, other.data(), static_cast<uint32_t>(other.size()), flip);
      ASSERT_EQ(e.consumed, f.consumed);
      ASSERT_EQ(e.produced, f.produced);
      ASSERT_EQ(encoded, other);
      for (const int style : {0, 1, 2}) {
        // Two lines are encoded and one is decoded, so there is input left past the line's end and
        // consumed shows exactly where each table stopped.
        const Bytes in = EncodedLines(r, length, 2, style);
        Bytes line(static_cast<size_t>(length) + 80, 0x44), want = line;
        const KernelResult d =
            portable.decodeRuns(in.data(), static_cast<uint32_t>(in.size()), line.data(), 0, length, flip);
        const KernelResult g =
            chosen.decodeRuns(in.data(), static_cast<uint32_t>(in.size()), want.data(), 0, length, flip);
        ASSERT_EQ(d.consumed, g.consumed) << "style " << style;
        ASSERT_EQ(d.produced, g.produced);
        // Some runs are longer than the room left in the line, and both tables must report that
        // alike.
        ASSERT_EQ(d.overran, g.overran);
        ASSERT_EQ(line, want);
      }
    }
    const int32_t lineBytes = EvenWidth(length);
    Bytes indices(static_cast<size_t>(lineBytes));
    for (uint8_t& b : indices) b = r.Below(8) == 0 ? r.Byte() : static_cast<uint8_t>(r.Below(16));
    for (const bool toEntry : {false, true}) {
      Bytes planes(static_cast<size_t>(lineBytes), 0x55), want = planes;
      // Four equal quarters of the line, rounded down. A line under four bytes gives q = 0, and
      // all four pointers then coincide, so the result also depends on the order of the stores.
      const int32_t q = lineBytes / 4;
      uint8_t* const p[4] = {planes.data(), planes.data() + q, planes.data() + 2 * q, planes.data() + 3 * q};
      uint8_t* const w[4] = {want.data(), want.data() + q, want.data() + 2 * q, want.data() + 3 * q};
      // The 7 is the entry that indices past 15 become when toEntry is set.
      portable.splitFourPlanes(indices.data(), length, p, toEntry, 7);
      chosen.splitFourPlanes(indices.data(), length, w, toEntry, 7);
      ASSERT_EQ(planes, want);
    }
    Bytes two(static_cast<size_t>(length) + 64, 0x66), twoWant = two, four = two, fourWant = two;
    portable.unpackTwoBits(indices.data(), two.data(), length, 0);
    chosen.unpackTwoBits(indices.data(), twoWant.data(), length, 0);
    portable.unpackFourBits(indices.data(), four.data(), length, 0xF0);
    chosen.unpackFourBits(indices.data(), fourWant.data(), length, 0xF0);
    ASSERT_EQ(two, twoWant);
    ASSERT_EQ(four, fourWant);
  }
  // The limit outlasts this test, so it is raised again to the highest level for whatever runs
  // next.
  LimitCodecVectorLevel(2);
}

// The host library's steps between planes and RGB triples, which every
// read and save of an RGB image takes.
TEST_P(AtEachVectorLevel, HostRgbStepsMatchThePlainLoops) {
  Random r(6);
  // Starts at 0, where nothing may be stored and both outputs must keep their 0x77.
  for (int32_t n = 0; n <= 300; ++n) {
    Bytes planes(3 * static_cast<size_t>(n)), triples(3 * static_cast<size_t>(n));
    for (uint8_t& b : planes) b = r.Byte();
    for (uint8_t& b : triples) b = r.Byte();
    Bytes interleaved(3 * static_cast<size_t>(n) + 64, 0x77), want = interleaved;
    Bytes split(3 * static_cast<size_t>(n) + 64, 0x77), splitWant = split;
    for (int32_t x = 0; x < n; ++x) {
      for (int32_t c = 0; c < 3; ++c) {
        // Pixel x of colour c sits at 3 * x + c in the triples and at c * n + x in the planes:
        // with n = 10, x = 2 and c = 1 that is 7 and 12.
        want[static_cast<size_t>(3 * x + c)] = planes[static_cast<size_t>(c * n + x)];
        splitWant[static_cast<size_t>(c * n + x)] = triples[static_cast<size_t>(3 * x + c)];
      }
    }
    InterleaveRgb(interleaved.data(), planes.data(), planes.data() + n, planes.data() + 2 * n, n);
    // The three output planes touch, so a store past the end of one lands in the next; the 64
    // spare bytes follow the third.
    SplitRgb(split.data(), split.data() + n, split.data() + 2 * n, triples.data(), n);
    ASSERT_EQ(interleaved, want) << n << " pixels";
    ASSERT_EQ(split, splitWant) << n << " pixels";
  }
}

// The number tables pcxhost's indexed rows go through, in each of the
// forms that has a step of its own, against the plain lookup.
TEST_P(AtEachVectorLevel, HostNumberTablesMapAsTheirTablesSay) {
  Random r(7);
  uint8_t xor255[256], xor15[256], below16[256], any[256];
  for (int i = 0; i < 256; ++i) {
    // The same as i ^ 255, so it counts as an Xor table: 10 maps to 245 either way.
    xor255[i] = static_cast<uint8_t>(255 - i);
    xor15[i] = static_cast<uint8_t>(i ^ 15);
    // Below 16 this equals i ^ 15, and everything above maps to 15: 3 gives 12, 200 gives 15.
    below16[i] = static_cast<uint8_t>(i < 16 ? 15 - i : 15);
    // Fits neither special form: 0 maps to 3 and 1 to 10, where an xor by 3 would give 2.
    any[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  const struct {
    const uint8_t* to;
    NumberTable::Form form;
  } kTables[] = {{xor255, NumberTable::Form::Xor},
                 {xor15, NumberTable::Form::Xor},
                 {below16, NumberTable::Form::XorBelow16},
                 {any, NumberTable::Form::Any}};
  for (const auto& t : kTables) {
    const NumberTable table = MakeNumberTable(t.to);
    // The form is found from the 256 entries alone. Without this check, a table that fell back to
    // the general form would still map correctly, and its special step would go untested.
    ASSERT_EQ(table.form, t.form);
    for (int32_t n = 0; n <= 100; ++n) {
      Bytes src(static_cast<size_t>(n));
      for (uint8_t& b : src) b = r.Byte();
      // The 32 bytes past the pixels must still hold 0x77 after mapping.
      Bytes got(static_cast<size_t>(n) + 32, 0x77), want = got;
      for (int32_t x = 0; x < n; ++x) want[static_cast<size_t>(x)] = t.to[src[static_cast<size_t>(x)]];
      MapNumbers(got.data(), src.data(), n, table);
      ASSERT_EQ(got, want) << n << " pixels";
    }
  }
}

}  // namespace
