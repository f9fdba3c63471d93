// The read requests through the dispatcher of the statically linked plug-in:
// header checks, what ReadStart tells the host and keeps for itself, its
// failure paths, and the row loop of ReadContinue.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "../common/PcxTestFiles.h"
#include "TestSupport.h"
#include "codec/PcxLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Describes a file whose two palettes can be told apart: header colour k is TestColour(k, 1) and
// trailer colour k is TestColour(k, 2), so a palette test shows which one was used. The trailing
// block is switched on from version 5, and then just for one plane of 4 or 8 bits: Kind(8, 1) has
// it, Kind(8, 1, 4) and Kind(4, 3) do not. Many expected numbers below rest on the default size of
// 5 by 3.
PcxFile Kind(int bpp, int planes, int version = 5, int width = 5, int height = 3) {
  PcxFile s;
  s.bitsPerPixel = static_cast<int8_t>(bpp);
  s.planes = static_cast<int8_t>(planes);
  s.version = static_cast<int8_t>(version);
  s.width = width;
  s.height = height;
  s.trailing = version >= 5 && planes == 1 && (bpp == 4 || bpp == 8);
  for (int k = 0; k < 16; ++k) s.header[k] = TestColour(static_cast<uint32_t>(k), 1);
  for (int k = 0; k < 256; ++k) s.trailer[k] = TestColour(static_cast<uint32_t>(k), 2);
  return s;
}

// All pixels are 0, which is enough where the header, the sizes or the row loop are tested. Tests
// that need more encoded data than the stream holds in memory build their own varied pixels.
Bytes File(const PcxFile& s) { return BuildPcx(s, std::vector<uint32_t>(static_cast<size_t>(s.width * s.height), 0)); }

// Drives one session request by request and looks into the plug-in's own records between the
// calls. The fixture owns the file it opened last; TearDown closes it while the session member
// still exists.
struct ReadFixture : ::testing::Test {
  TestSession session{PluginMain};
  FileRef file = nullptr;

  void SetUp() override { SupportReset(); }
  void TearDown() override {
    if (file != nullptr) SupportCloseFile(file);
  }
  FormatParams& params() { return session.params(); }
  // The session's data slot holds a handle, so two steps lead to the record. It is followed anew
  // at each use, and needs a plug-in call that has already filled the slot.
  PluginGlobals& globals() {
    return *reinterpret_cast<PluginGlobals*>(*reinterpret_cast<HostHandle>(session.dataSlot()));
  }
  KeptInfo& kept() { return *reinterpret_cast<KeptInfo*>(*params().keptInfo); }

  // Opens the bytes as a new memory file and runs the first two requests in the order a host makes
  // them. The answer of ReadStart is returned for the caller to judge, while a failing ReadPrepare
  // is reported here. It may be called again in one test; the file of the call before is closed
  // first.
  int16_t Start(const Bytes& bytes, int16_t hostModes = kHostModesAll) {
    if (file != nullptr) SupportCloseFile(file);
    file = SupportOpenMemoryFile(bytes.data(), bytes.size());
    params().fileRef = file;
    params().hostModes = hostModes;
    EXPECT_EQ(session.Call(kSelectorReadPrepare), 0);
    return session.Call(kSelectorReadStart);
  }
  // Whatever ReadStart did, ReadFinish leaves nothing held.
  void Finish() {
    // ReadFinish must answer 0 after a refused or failed ReadStart too, so tests call this on both
    // outcomes. The globals outlive the request, which is why the stream pointer can still be
    // inspected afterwards.
    EXPECT_EQ(session.Call(kSelectorReadFinish), 0);
    EXPECT_EQ(globals().stream, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(params().pixelData), nullptr);
    EXPECT_EQ(session.LiveBuffers(), 0);
    EXPECT_EQ(SupportLivePointers(), 0);
  }
};

using ReadStartTest = ReadFixture;

// Every row of the reader's layout table, as ReadStart leaves it.
TEST_F(ReadStartTest, LayoutTable) {
  // lineBytes is the size of one encoded line over the planes read, rowStride that of a row handed
  // to the host. planeLineLength is the length of the line buffer set aside when decoding cannot
  // go straight into the row, and 0 when it can.
  struct Case {
    const char* name;
    PcxFile file;
    int16_t layout, colorMode, bitDepth;
    int32_t lineBytes, rowStride;
    uint32_t planeLineLength;
    bool trailing;
  };
  // Gray files as their writers make them: the block, where there is one, the gray ramp.
  auto withPi = [](PcxFile s, int16_t pi) {
    // Gray needs both this field and, where there is a block, a block that agrees with it: the
    // cases expect mode 1 for the ramp and for files without a block.
    s.paletteInfo = pi;
    for (int k = 0; k < 256; ++k)
      s.trailer[k] = Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
    return s;
  };
  auto withColours = [](PcxFile s) {
    // Claims gray but keeps the coloured trailer from Kind, so the block contradicts the header
    // and mode 2 is expected instead of 1.
    s.paletteInfo = 2;
    return s;
  };
  auto withBpl = [](PcxFile s, int32_t bpl) {
    // Overrides the line length that otherwise follows from the width. With 5 in three planes a
    // line is 15 bytes while the host's row is 18, so the planes do not lie where the row wants
    // them and the line is decoded aside.
    s.bytesPerLine = bpl;
    return s;
  };
  auto withoutTrailer = [](PcxFile s) {
    s.trailing = false;
    return s;
  };
  // Width 5: even width 6.
  const Case cases[] = {
      {"1 bit", Kind(1, 1), LayoutBitmap, 0, 1, 2, 6, 0, false},
      {"1 bit, 2 planes", Kind(1, 2), LayoutPlanar2, 2, 8, 4, 6, 12, false},
      {"1 bit, 3 planes", Kind(1, 3), LayoutPlanar3, 2, 8, 6, 6, 18, false},
      {"1 bit, 4 planes", Kind(1, 4), LayoutPlanar4, 2, 8, 8, 6, 24, false},
      {"2 bits", Kind(2, 1), LayoutPacked2, 2, 8, 2, 6, 6, false},
      {"4 bits, Version 5", Kind(4, 1), LayoutPacked4, 2, 8, 4, 6, 6, true},
      {"4 bits, Version 5, no block", withoutTrailer(Kind(4, 1)), LayoutPacked4, 2, 8, 4, 6, 6, false},
      {"4 bits, Version 4", Kind(4, 1, 4), LayoutPacked4, 2, 8, 4, 6, 6, false},
      {"4 bits, 3 planes", Kind(4, 3), LayoutPacked4, 2, 8, 4, 6, 0, false},
      {"8 bits gray, Version 5", withPi(Kind(8, 1), 2), LayoutIndexed8, 1, 8, 6, 6, 0, true},
      {"8 bits gray, Version 4", withPi(Kind(8, 1, 4), 2), LayoutIndexed8, 1, 8, 6, 6, 0, false},
      {"8 bits gray, Version 5, block of colours", withColours(Kind(8, 1)), LayoutIndexed8, 2, 8, 6, 6, 0, true},
      {"8 bits, Version 5", Kind(8, 1), LayoutIndexed8, 2, 8, 6, 6, 0, true},
      {"8 bits, Version 4", Kind(8, 1, 4), LayoutIndexed8, 2, 8, 6, 6, 0, false},
      {"24 bits", Kind(8, 3), LayoutRgb24, 3, 8, 18, 18, 0, false},
      {"24 bits, odd planes", withBpl(Kind(8, 3), 5), LayoutRgb24, 3, 8, 15, 18, 15, false},
      {"32 bits", Kind(8, 4), LayoutRgba32, 3, 8, 24, 24, 0, false},
      {"32 bits, odd planes", withBpl(Kind(8, 4), 5), LayoutRgba32, 3, 8, 20, 24, 20, false},
      // Lines padded past the even width are decoded whole, aside.
      {"1 bit, padded", withBpl(Kind(1, 1), 9), LayoutBitmap, 0, 1, 9, 6, 9, false},
      {"1 bit, 3 planes, padded", withBpl(Kind(1, 3), 8), LayoutPlanar3, 2, 8, 24, 6, 24, false},
      {"2 bits, padded", withBpl(Kind(2, 1), 7), LayoutPacked2, 2, 8, 7, 6, 7, false},
      {"4 bits, padded", withBpl(Kind(4, 1), 10), LayoutPacked4, 2, 8, 10, 6, 10, true},
      {"4 bits, 3 planes, padded", withBpl(Kind(4, 3), 8), LayoutPacked4, 2, 8, 8, 6, 8, false},
      {"8 bits, padded", withBpl(Kind(8, 1), 7), LayoutIndexed8, 2, 8, 7, 6, 7, true},
      {"24 bits, padded", withBpl(Kind(8, 3), 8), LayoutRgb24, 3, 8, 24, 18, 24, false},
      {"32 bits, padded", withBpl(Kind(8, 4), 1000), LayoutRgba32, 3, 8, 4000, 24, 4000, false},
      // No block: every byte after the header is data.
      {"8 bits, Version 5, no block", withoutTrailer(Kind(8, 1)), LayoutIndexed8, 2, 8, 6, 6, 0, false},
      {"8 bits gray, Version 5, no block", withoutTrailer(withPi(Kind(8, 1), 2)), LayoutIndexed8, 1, 8, 6, 6, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = File(c.file);
    // Marks two fields with a value the plug-in would not write, to prove below that layouts other
    // than RGB and RGBA leave them alone.
    params().channelCount = 77;
    params().channelStride = 77;
    ASSERT_EQ(Start(bytes), 0);
    const PluginGlobals& g = globals();
    EXPECT_EQ(g.layout, c.layout);
    EXPECT_EQ(params().colorMode, c.colorMode);
    EXPECT_EQ(params().bitDepth, c.bitDepth);
    // For "1 bit, 4 planes" a line is 4 planes of 2 bytes, so 8, while planeLineLength is 4 times
    // the even width 6, so 24. "4 bits, 3 planes" expects 4, the bytes of a single plane.
    EXPECT_EQ(g.lineBytes, c.lineBytes);
    EXPECT_EQ(params().rowStride, c.rowStride);
    EXPECT_EQ(g.planeLineLength, c.planeLineLength);
    EXPECT_EQ(params().columnCount, 5);
    EXPECT_EQ(params().rowCount, 3);
    EXPECT_EQ(params().columnStep, 1);
    EXPECT_EQ(params().areaLeft, 0);
    EXPECT_EQ(params().areaRight, 5);
    EXPECT_EQ(params().firstChannel, 0);
    const int channels = c.layout == LayoutRgb24 ? 3 : c.layout == LayoutRgba32 ? 4 : 0;
    EXPECT_EQ(params().lastChannel, channels != 0 ? channels - 1 : 0);
    EXPECT_EQ(params().channelCount, channels != 0 ? channels : 77);
    // Planes of one row lie the even width apart, 6 for a width of 5, whatever BytesPerLine says.
    EXPECT_EQ(params().channelStride, channels != 0 ? 6 : 77);
    for (int ch = 0; ch < channels; ++ch) EXPECT_EQ(params().channelOrder[ch], ch);
    const auto size = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(kept().fileSize, bytes.size());
    EXPECT_EQ(kept().headerOffset, 0);
    EXPECT_EQ(kept().dataOffset, 128);
    // A missing block is kept as a negative number that still holds the file size: 200 bytes give
    // -201. With a block the offset is that of its marker byte, 769 bytes before the end.
    EXPECT_EQ(kept().paletteOffset, c.trailing ? size - 769 : -(size + 1));
    // The block must not be decoded as pixels, so its 769 bytes are taken off along with the 128
    // of the header.
    EXPECT_EQ(g.bytesLeft, size - 128 - (c.trailing ? 769 : 0));
    // Used equals length means the I/O chunk counts as empty, so the first byte asked for makes
    // the decoder fill it.
    EXPECT_EQ(g.ioUsed, g.ioLength);
    EXPECT_EQ(g.rowsDone, 0);
    EXPECT_EQ(static_cast<uint8_t*>(params().pixelData), g.rowChunk);
    Finish();
  }
}

TEST_F(ReadStartTest, HeaderChecks) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int16_t result;
  };
  // Returns a maker that overwrites bytes of a good file from offset at onwards. The values are
  // copied into a Bytes because the array behind an initializer_list is gone by the time the maker
  // runs.
  auto patched = [](PcxFile s, size_t at, std::initializer_list<uint8_t> values) {
    return [s, at, values = Bytes(values)]() {
      Bytes b = File(s);
      std::copy(values.begin(), values.end(), b.begin() + static_cast<long>(at));
      return b;
    };
  };
  // Makes a bare header padded with zeros, or cut, to an exact size, for the cases about file
  // length.
  auto header = [](PcxFile s, size_t size) {
    return [s, size]() {
      Bytes b = PcxHeader(s);
      b.resize(size, 0);
      return b;
    };
  };
  auto from = [](PcxFile s) { return [s]() { return File(s); }; };
  // This description is still a good one; the case that uses it overwrites the marker, 769 bytes
  // before the end.
  PcxFile wrongMarker = Kind(8, 1);
  PcxFile gray = Kind(8, 1);
  gray.paletteInfo = 2;
  for (int k = 0; k < 256; ++k)
    gray.trailer[k] = Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
  // The plane counts show two different refusals: 5 and 127 are a bad file, but 0, 128 and 255 a
  // bad request, the last two being negative as signed bytes. BytesPerLine is signed as well, so
  // the bytes 01 80 are refused and FF 7F, 32767, is accepted. A block needs 128 + 769 = 897
  // bytes, so 896 is one too short; such files and those with a wrong marker still open, without a
  // block.
  const Case cases[] = {
      {"exactly 128 bytes", header(Kind(1, 1), 128), kErrBadFile},
      {"129 bytes", header(Kind(1, 1), 129), 0},
      {"Manufacturer 11", patched(Kind(1, 1), 0, {11}), kErrBadFile},
      {"Xmin equal to Xmax", patched(Kind(1, 1), 4, {4, 0}), 0},
      {"Xmin above Xmax", patched(Kind(1, 1), 4, {5, 0}), kErrBadFile},
      {"width wraps past 32767", patched(Kind(1, 1), 8, {0xFF, 0x7F}), kErrBadFile},
      {"Ymin above Ymax", patched(Kind(1, 1), 6, {9, 0}), kErrBadFile},
      {"3 bits per pixel", patched(Kind(8, 1, 4), 3, {3}), kErrBadFile},
      {"1 bit in 5 planes", patched(Kind(1, 4), 65, {5}), kErrBadFile},
      {"1 bit in 127 planes", patched(Kind(1, 4), 65, {127}), kErrBadFile},
      {"1 bit in 0 planes", patched(Kind(1, 1), 65, {0}), kErrBadRequest},
      {"1 bit in 128 planes", patched(Kind(1, 1), 65, {128}), kErrBadRequest},
      {"1 bit in 255 planes", patched(Kind(1, 1), 65, {255}), kErrBadRequest},
      {"2 bits in 2 planes", patched(Kind(2, 1), 65, {2}), kErrBadFile},
      {"8 bits in 2 planes", patched(Kind(8, 3), 65, {2}), kErrBadFile},
      {"8 bits in 4 planes", patched(Kind(8, 3), 65, {4}), 0},
      {"8 bits in 5 planes", patched(Kind(8, 3), 65, {5}), kErrBadFile},
      {"4 bits in 4 planes", patched(Kind(4, 3), 65, {4}), kErrBadFile},
      {"4 bits in 3 planes", from(Kind(4, 3)), 0},
      {"negative BytesPerLine", patched(Kind(1, 1), 66, {0xFF, 0xFF}), kErrBadFile},
      {"BytesPerLine 0x8001", patched(Kind(8, 4), 66, {0x01, 0x80}), kErrBadFile},
      {"BytesPerLine 32767 in 4 planes", patched(Kind(8, 4), 66, {0xFF, 0x7F}), 0},
      {"BytesPerLine 0", patched(Kind(1, 1), 66, {0, 0}), 0},
      {"BytesPerLine the even width", patched(Kind(8, 1, 4), 66, {6, 0}), 0},
      {"BytesPerLine past the even width", patched(Kind(8, 1, 4), 66, {7, 0}), 0},
      {"odd fields are no grounds", patched(Kind(8, 3), 2, {9}), 0},
      {"Reserved is no ground", patched(Kind(1, 1), 64, {0x55}), 0},
      {"screen sizes and filler are no grounds", patched(Kind(1, 1), 70, {1, 2, 3, 4, 5, 6, 7}), 0},
      {"8 bits, Version 5, too short for a block", header(Kind(8, 1), 896), 0},
      {"8 bits, Version 5, 897 bytes with a block", [] { return PcxWithData(Kind(8, 1), {}); }, 0},
      {"8 bits, Version 5, wrong marker", patched(wrongMarker, File(wrongMarker).size() - 769, {11}), 0},
      {"8 bits gray, Version 5, wrong marker", patched(gray, File(gray).size() - 769, {13}), 0},
      {"8 bits, Version 4, no block", from(Kind(8, 1, 4)), 0},
      {"4 bits, Version 5, too short for a block", header(Kind(4, 1), 300), 0},
      {"4 bits, Version 5, wrong marker", patched(Kind(4, 1), File(Kind(4, 1)).size() - 769, {11}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Start(c.make()), c.result);
    // Runs for the refused cases as well, so each row also proves that a refusal leaves nothing
    // behind for the next one.
    Finish();
  }
}

TEST_F(ReadStartTest, WindowAndResolutionFromTheHeader) {
  // With a width of 1 and an Xmin of -3, Xmax is -3 too: the count is the difference plus one, and
  // a negative origin is no error.
  PcxFile s = Kind(1, 1);
  s.xmin = -3;
  s.ymin = 100;
  s.width = 1;
  s.height = 2;
  s.hDpi = 72;
  s.vDpi = -300;
  ASSERT_EQ(Start(File(s)), 0);
  EXPECT_EQ(params().columnCount, 1);
  EXPECT_EQ(params().rowCount, 2);
  // Resolutions are 16.16 fixed point, so 72 becomes 4718592. The sign of -300 is carried through
  // rather than refused.
  EXPECT_EQ(params().resolutionX, 72 * 65536);
  EXPECT_EQ(params().resolutionY, -300 * 65536);
  Finish();

  // A window that wraps keeps the values written.
  Bytes wide = File(Kind(1, 1));
  // Xmax becomes 32767 with Xmin 0, so the width is 32768, which is -32768 in 16 bits. The host's
  // field is filled in before the check refuses the file.
  wide[8] = 0xFF;
  wide[9] = 0x7F;
  EXPECT_EQ(Start(wide), kErrBadFile);
  EXPECT_EQ(params().columnCount, -32768);
  Finish();
}

TEST_F(ReadStartTest, HeaderPalettes) {
  struct Entry {
    int32_t entry;
    Rgb colour;
  };
  // Host entries run backwards from the file's pixel values: value v lands on entry n - 1 - v. Two
  // planes give n = 4, so header colour 0 is entry 3; a trailing block gives n = 256, so colour
  // 155 is entry 100. Version 3 files ignore the header colours and get fixed ones.
  struct Case {
    const char* name;
    PcxFile file;
    std::vector<Entry> entries;
    int32_t blackFrom, blackTo;  // host entries that must be black
  };
  PcxFile fourBitTrailer = Kind(4, 1);
  const Case cases[] = {
      {"2 planes", Kind(1, 2), {{3, TestColour(0, 1)}, {0, TestColour(3, 1)}}, 4, 255},
      {"4 planes", Kind(1, 4), {{15, TestColour(0, 1)}, {0, TestColour(15, 1)}}, 16, 255},
      {"2 bits", Kind(2, 1), {{3, TestColour(0, 1)}, {1, TestColour(2, 1)}}, 4, 255},
      {"Version 3, 4 planes",
       Kind(1, 4, 3),
       {{15, {0, 0, 0}}, {0, {0xFF, 0xFF, 0xFF}}, {7, {0xC6, 0xC6, 0xC6}}},
       16,
       255},
      {"Version 3, 2 planes", Kind(1, 2, 3), {{3, {0xFF, 0x55, 0x55}}, {0, {0xFF, 0xFF, 0xFF}}}, 4, 255},
      {"trailing block",
       Kind(8, 1),
       {{255, TestColour(0, 2)}, {0, TestColour(255, 2)}, {100, TestColour(155, 2)}},
       0,
       -1},
      {"4 bits with a trailing block", fourBitTrailer, {{255, TestColour(0, 2)}, {240, TestColour(15, 2)}}, 0, -1},
      {"4 bits, Version 5, header colours",
       [] {
         PcxFile s = Kind(4, 1);
         s.trailing = false;
         return s;
       }(),
       {{15, TestColour(0, 1)}, {0, TestColour(15, 1)}},
       16,
       255},
      // 8-bit pixels reach entry 255 - v, so the 16 colours sit at the top.
      {"8 bits, Version 4", Kind(8, 1, 4), {{255, TestColour(0, 1)}, {240, TestColour(15, 1)}}, 0, 239},
      {"8 bits, Version 3", Kind(8, 1, 3), {{255, {0, 0, 0}}, {254, {0, 0, 0xAA}}, {240, {0xFF, 0xFF, 0xFF}}}, 0, 239},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the palettes with non-black bytes, so entries expected to be black pass just when
    // ReadStart has written them, and not because they were zero before.
    std::memset(params().paletteRed, 0x11, 256);
    std::memset(params().paletteGreen, 0x22, 256);
    std::memset(params().paletteBlue, 0x33, 256);
    ASSERT_EQ(Start(File(c.file)), 0);
    for (const Entry& e : c.entries) {
      EXPECT_EQ((Rgb{params().paletteRed[e.entry], params().paletteGreen[e.entry], params().paletteBlue[e.entry]}),
                e.colour)
          << "entry " << e.entry;
    }
    // Cases with a full block use 0 to -1, which makes this loop run zero times. The three bytes
    // are joined with OR, so one non-zero channel is enough to fail.
    for (int32_t j = c.blackFrom; j <= c.blackTo; ++j) {
      EXPECT_EQ(params().paletteRed[j] | params().paletteGreen[j] | params().paletteBlue[j], 0) << "entry " << j;
    }
    Finish();
  }
}

TEST_F(ReadStartTest, KeptInfoIsMadeOnceAndOverwritten) {
  ASSERT_EQ(Start(File(Kind(8, 1))), 0);
  const HostHandle first = params().keptInfo;
  Finish();
  // A 200-byte monochrome file.
  Bytes mono = PcxHeader(Kind(1, 1));
  mono.resize(200, 0);
  ASSERT_EQ(Start(mono), 0);
  // The handle must stay the same across reads, while its contents must all be those of the second
  // file: a leftover palette offset would point past the end of these 200 bytes.
  EXPECT_EQ(params().keptInfo, first);
  EXPECT_EQ(kept().fileSize, 200u);
  EXPECT_EQ(kept().paletteOffset, -201);
  // 200 - 128 = 72; a one-bit file has no block to take off.
  EXPECT_EQ(globals().bytesLeft, 72);
  Finish();
}

TEST_F(ReadStartTest, HostWithoutTheMode) {
  struct Case {
    PcxFile file;
    int16_t mode;
  };
  PcxFile gray = Kind(8, 1);
  gray.paletteInfo = 2;
  for (int k = 0; k < 256; ++k)
    gray.trailer[k] = Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
  // The mode number is also the bit number in hostModes: an indexed file, mode 2, needs the bit of
  // value 4.
  const Case cases[] = {{Kind(1, 1), 0}, {Kind(1, 2), 2}, {Kind(1, 4), 2}, {Kind(2, 1), 2},
                        {Kind(4, 1), 2}, {Kind(8, 1), 2}, {gray, 1},       {Kind(8, 3), 3}};
  for (const Case& c : cases) {
    const int16_t all = kHostModesAll;
    // Clears one bit and leaves the others set, so the refusal can come from the missing mode
    // alone. The second call turns this round and offers just that bit, which must be enough.
    EXPECT_EQ(Start(File(c.file), static_cast<int16_t>(all & ~(1 << c.mode))), kErrBadRequest) << c.mode;
    EXPECT_EQ(session.LiveBuffers(), 0);
    Finish();
    EXPECT_EQ(Start(File(c.file), static_cast<int16_t>(1 << c.mode)), 0) << c.mode;
    Finish();
  }
}

// A file of 2 GiB or more cannot be addressed with the stream's positions.
TEST_F(ReadStartTest, FilesOf2GiBAreRefusedBeforeTheHeader) {
  const std::string path = ::testing::TempDir() + "pcx_sparse_2gib.pcx";
  // The sizes are one past the limit, one whose low 32 bits are a harmless 512, and the largest
  // that is accepted. The second would slip through if the size were cut to 32 bits before the
  // check.
  for (uint64_t size : {uint64_t{0x80000000}, uint64_t{0x100000200}, uint64_t{0x7FFFFFFF}}) {
    SCOPED_TRACE(size);
    {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const Bytes head = PcxHeader(Kind(1, 1));
      std::fwrite(head.data(), 1, head.size(), f);
      std::fclose(f);
      std::filesystem::resize_file(path, size);  // sparse where the file system allows
    }
    // This file is not handed to the fixture, so TearDown would not close it; the loop does so
    // itself, after Finish has let go of the stream.
    FileRef disk = SupportOpenDiskFile(path.c_str(), 0);
    ASSERT_NE(disk, nullptr);
    params().fileRef = disk;
    // An impossible answer for this file, so that a header read by mistake shows as a 5.
    params().columnCount = 999;
    session.Call(kSelectorReadPrepare);
    const int16_t result = session.Call(kSelectorReadStart);
    // The full size is recorded even when the file is then refused.
    EXPECT_EQ(kept().fileSize, size);
    if (size > 0x7FFFFFFF) {
      EXPECT_EQ(result, kErrBadFile);
      EXPECT_EQ(params().columnCount, 999);  // the header was not read
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(params().columnCount, 5);
      EXPECT_EQ(globals().bytesLeft, 0x7FFFFFFF - 128);
    }
    Finish();
    SupportCloseFile(disk);
  }
  std::remove(path.c_str());
}

TEST_F(ReadStartTest, FailurePaths) {
  // 8-bit Version 5, larger than the stream's two buffers, so the moves to
  // the trailing block and back to the data are host calls.
  PcxFile big = Kind(8, 1, 5, 256, 160);
  std::vector<uint32_t> pixels(256 * 160);
  // Neighbouring pixels differ, so run-length coding hardly shortens them. Flat pixels would
  // shrink the file until it fits the stream's buffers, and the failures planted in later host
  // calls would never be reached.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>((i * 37) ^ (i >> 5)) & 0xFF;
  const Bytes bigFile = BuildPcx(big, pixels);
  ASSERT_GT(bigFile.size(), 40000u);

  struct Case {
    const char* name;
    std::function<void(TestSession&)> fault;
    int16_t result;
    bool streamOpen;  // after ReadStart, until ReadFinish
  };
  // The numbers say which call of a kind fails, so they depend on the order of work in ReadPrepare
  // and ReadStart; an added or moved call shifts them. A failed header read and failures at the
  // trailing block come back as a bad file, while a failed size query or move back to the data
  // keeps the I/O error.
  const Case cases[] = {
      {"no memory for the stream record", [](TestSession&) { SupportFailCall(kCallNewPtrClear, 1, kErrNoMemory); },
       kErrNoMemory, false},
      {"no memory for the stream buffers", [](TestSession&) { SupportFailCall(kCallNewPtr, 1, kErrNoMemory); },
       kErrNoMemory, false},
      {"no handle for KeptInfo", [](TestSession& s) { s.faults.newHandleFailAt = 2; }, kErrNoMemory, true},
      {"size query fails", [](TestSession&) { SupportFailCall(kCallFSGetForkSize, 1, kErrIo); }, kErrIo, true},
      {"header read fails", [](TestSession&) { SupportFailCall(kCallFSRead, 1, kErrIo); }, kErrBadFile, true},
      {"move to the trailing block fails", [](TestSession&) { SupportFailCall(kCallFSSetForkPosition, 2, kErrIo); },
       kErrBadFile, true},
      {"reading at the trailing block fails", [](TestSession&) { SupportFailCall(kCallFSRead, 3, kErrIo); },
       kErrBadFile, true},
      {"move back to the data fails", [](TestSession&) { SupportFailCall(kCallFSSetForkPosition, 3, kErrIo); }, kErrIo,
       true},
      {"no row chunk", [](TestSession& s) { s.faults.allocateFailAt = 1; }, kErrNoMemory, true},
      {"no I/O chunk", [](TestSession& s) { s.faults.allocateFailAt = 2; }, kErrNoMemory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupportReset();
    // Each case has its own session, so planted faults, call counts and kept records do not carry
    // over to the next.
    TestSession fresh(PluginMain);
    FileRef f = SupportOpenMemoryFile(bigFile.data(), bigFile.size());
    fresh.params().fileRef = f;
    c.fault(fresh);
    fresh.Call(kSelectorReadPrepare);
    EXPECT_EQ(fresh.Call(kSelectorReadStart), c.result);
    EXPECT_EQ(static_cast<uint8_t*>(fresh.params().pixelData), nullptr);
    EXPECT_EQ(fresh.LiveBuffers(), 0);  // released at once
    // An open stream is two blocks, its record and its buffers. Row and I/O chunks are given back
    // by ReadStart itself when it fails, but the stream stays until ReadFinish.
    EXPECT_EQ(SupportLivePointers(), c.streamOpen ? 2 : 0);
    EXPECT_EQ(fresh.Call(kSelectorReadFinish), 0);
    EXPECT_EQ(SupportLivePointers(), 0);
    EXPECT_EQ(fresh.LiveBuffers(), 0);
    SupportCloseFile(f);
  }

  // Without the faults the same file opens and reads.
  SupportReset();
  TestSession clean(PluginMain);
  FileRef f = SupportOpenMemoryFile(bigFile.data(), bigFile.size());
  HostImage image;
  EXPECT_EQ(clean.Read(f, &image).result, 0);
  // Pixel 1 is 37, and 8-bit values reach the host reversed, so 218 is expected.
  EXPECT_EQ(image.pixels[1], 255 - pixels[1]);
  SupportCloseFile(f);
}

TEST_F(ReadStartTest, PlaneLineAllocationFailureReleasesTheOthers) {
  // The third allocation is the plane line, which a planar file needs beside the row and I/O
  // chunks. The two that succeeded before it must be given back.
  session.faults.allocateFailAt = 3;
  EXPECT_EQ(Start(File(Kind(1, 4))), kErrNoMemory);
  EXPECT_EQ(session.LiveBuffers(), 0);
  Finish();
}

TEST_F(ReadStartTest, AReadNeverFinishedIsLetGoByTheNext) {
  ASSERT_EQ(Start(File(Kind(8, 1))), 0);
  ASSERT_EQ(Start(File(Kind(1, 1))), 0);
  // Without the release there would be four. The second file is a plain one-bit one that decodes
  // straight into the row, so it adds no plane line to the count.
  EXPECT_EQ(session.LiveBuffers(), 2);  // the new row and I/O chunks
  EXPECT_EQ(SupportLivePointers(), 2);  // one stream: record and buffers
  Finish();
}

using ReadContinueTest = ReadFixture;

TEST_F(ReadContinueTest, ChunksProgressAndAdvance) {
  // Rows of 1000 bytes: 1048 rows a chunk, so 2500 rows make three chunks.
  PcxFile s = Kind(8, 1, 4, 1000, 2500);
  const Bytes bytes = File(s);
  ASSERT_EQ(Start(bytes), 0);
  EXPECT_EQ(globals().chunkRows, 1048);
  std::vector<std::pair<int16_t, int16_t>> windows;
  // Records the window as the host sees it during the call, since the plug-in changes it for the
  // next chunk. Answering 0 lets the read go on.
  session.onAdvance = [&] {
    windows.emplace_back(params().areaTop, params().areaBottom);
    return int16_t{0};
  };
  EXPECT_EQ(session.Call(kSelectorReadContinue), 0);
  // Windows are half open and join without a gap; the last has the 404 rows left over from two
  // full chunks.
  EXPECT_EQ(windows, (std::vector<std::pair<int16_t, int16_t>>{{0, 1048}, {1048, 2096}, {2096, 2500}}));
  // Cancel is asked and progress reported once a row, not once a chunk.
  EXPECT_EQ(session.stats.testCancelCalls, 2500);
  EXPECT_EQ(session.stats.reportProgressCalls, 2500);
  EXPECT_EQ(session.stats.lastProgressDone, 2500);
  EXPECT_EQ(session.stats.lastProgressTotal, 2500);
  EXPECT_EQ(static_cast<uint8_t*>(params().pixelData), nullptr);
  EXPECT_EQ(SupportAlertCount(), 0u);
  Finish();
}

TEST_F(ReadContinueTest, OneChunkAdvancesOnce) {
  ASSERT_EQ(Start(File(Kind(8, 1))), 0);
  EXPECT_EQ(session.Call(kSelectorReadContinue), 0);
  // Three rows fit one chunk, so a short last chunk must still be handed over, and not a second
  // time at the end.
  EXPECT_EQ(session.stats.advanceCalls, 1);
  EXPECT_EQ(static_cast<uint8_t*>(params().pixelData), nullptr);
  Finish();
}

TEST_F(ReadContinueTest, CancelAndAdvanceFailures) {
  struct Case {
    const char* name;
    int32_t cancelAt, advanceFailAt;
    int16_t result;
    int32_t advances, progress;
  };
  // A 0 plants no fault. Cancel is asked before a row is decoded, so call 1049 stops the read at
  // the first row of the second chunk, with 1048 rows reported and one chunk handed over. A
  // failing advance has the same counts, but its own answer, -1, is what ReadContinue returns.
  const Case cases[] = {
      {"cancel before the first row", 1, 0, kErrCanceled, 0, 0},
      {"cancel in the second chunk", 1049, 0, kErrCanceled, 1, 1048},
      {"advance fails", 0, 1, -1, 1, 1048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupportReset();
    TestSession fresh(PluginMain);
    const Bytes bytes = File(Kind(8, 1, 4, 1000, 2500));
    FileRef f = SupportOpenMemoryFile(bytes.data(), bytes.size());
    fresh.params().fileRef = f;
    fresh.faults.cancelAtCall = c.cancelAt;
    fresh.faults.advanceFailAt = c.advanceFailAt;
    fresh.Call(kSelectorReadPrepare);
    ASSERT_EQ(fresh.Call(kSelectorReadStart), 0);
    EXPECT_EQ(fresh.Call(kSelectorReadContinue), c.result);
    EXPECT_EQ(fresh.stats.advanceCalls, c.advances);
    EXPECT_EQ(fresh.stats.reportProgressCalls, c.progress);
    EXPECT_EQ(fresh.Call(kSelectorReadFinish), 0);
    EXPECT_EQ(fresh.LiveBuffers(), 0);
    EXPECT_EQ(SupportLivePointers(), 0);
    SupportCloseFile(f);
  }
}

TEST_F(ReadContinueTest, StreamFailureWhileDecoding) {
  PcxFile s = Kind(8, 1, 4, 256, 200);
  std::vector<uint32_t> pixels(256 * 200);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 77 + (i >> 8)) & 0xFF;
  const Bytes bytes = BuildPcx(s, pixels);
  // The file has to be longer than what ReadStart already pulled in, or decoding would finish from
  // memory without another host read to fail.
  ASSERT_GT(bytes.size(), 3u * 15872u);
  ASSERT_EQ(Start(bytes), 0);
  // Counts from the reads made so far, so the failure hits the first one ReadContinue makes,
  // however many ReadStart needed.
  SupportFailCall(kCallFSRead, SupportCallCount(kCallFSRead) + 1, kSupportIoError);
  // The stream's error code comes through unchanged, unlike a failed header read, which turns into
  // a bad file. It strikes within the first chunk, so no rows are handed over.
  EXPECT_EQ(session.Call(kSelectorReadContinue), kSupportIoError);
  EXPECT_EQ(session.stats.advanceCalls, 0);
  EXPECT_EQ(SupportAlertCount(), 0u);
  Finish();
}

}  // namespace
