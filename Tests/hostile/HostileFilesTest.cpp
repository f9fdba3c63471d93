// Hostile files through the loaded module, one group per class of fault that
// PCX readers have shipped: each file gives the result the file format
// prescribes, with at most one damaged-file alert, nothing held afterwards,
// no byte of the image left as the host's buffers came, and, where
// the file defines them, the pixels and colours it holds. The crashers
// folder holds files that once broke a reader, one line each in its table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSession.h"
#include "PcxTestFiles.h"
#include "SupportTesting.h"
#include "TestModule.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Expect {
  Opens,         // result 0, no alert
  OpensDamaged,  // result 0, exactly one alert
  BadFile,
  BadRequest,
  HostRefuses,  // the header passes; the host has no memory for the image
};

const char* Name(Expect e) {
  switch (e) {
    case Expect::Opens:
      return "opens";
    case Expect::OpensDamaged:
      return "opens-damaged";
    case Expect::BadFile:
      return "bad-file";
    case Expect::BadRequest:
      return "bad-request";
    case Expect::HostRefuses:
      return "host-refuses";
  }
  return "?";
}

struct Opened {
  int16_t result = 0;
  size_t alerts = 0;
  HostImage image;
  int32_t liveBuffers = 0;
  int32_t livePointers = 0;
  std::vector<int32_t> allocateSizes;
  bool defined = true;  // the same image whatever the host's buffers held
};

// A host that gives an image at most 64 MiB, as memory would run out.
constexpr uint64_t kHostImageLimit = 64u << 20;

Opened OpenWithFill(const Bytes& bytes, uint8_t fill) {
  Opened out;
  SupportReset();
  FileRef file = SupportOpenMemoryFile(bytes.data(), bytes.size());
  {
    TestSession session(ModuleEntry());
    session.maxImageBytes = kHostImageLimit;
    session.fill = fill;
    out.result = session.Read(file, &out.image).result;
    out.liveBuffers = session.LiveBuffers();
    out.allocateSizes = session.stats.allocateSizes;
  }
  SupportCloseFile(file);
  out.alerts = SupportAlertCount();
  out.livePointers = SupportLivePointers();
  return out;
}

// Opened twice, by hosts whose new buffers hold different bytes: an image
// that differs between the two holds bytes the plug-in never wrote.
Opened Open(const Bytes& bytes) {
  Opened out = OpenWithFill(bytes, 0xA5);
  const Opened again = OpenWithFill(bytes, 0x5A);
  out.defined = again.result == out.result && again.image.pixels == out.image.pixels &&
                std::equal(out.image.red, out.image.red + 256, again.image.red) &&
                std::equal(out.image.green, out.image.green + 256, again.image.green) &&
                std::equal(out.image.blue, out.image.blue + 256, again.image.blue);
  return out;
}

// --- files ----------------------------------------------------------------

bool IsRgb(const PcxFile& s) { return s.bitsPerPixel == 8 && (s.planes == 3 || s.planes == 4); }

uint32_t ColourCount(const PcxFile& s) {
  if (IsRgb(s)) return 0;  // every 24 or 32-bit number
  const int bits = s.bitsPerPixel * (s.bitsPerPixel == 1 ? s.planes : 1);
  return bits >= 8 ? 256u : 1u << bits;
}

uint32_t Pattern(const PcxFile& s, int32_t x, int32_t y) {
  const uint32_t h = static_cast<uint32_t>(x * 7 + y * 13 + x * y * 5 + (x >> 2) * 31);
  if (IsRgb(s)) return (h * 2654435761u) >> (s.planes == 3 ? 8 : 0);
  return h % ColourCount(s);
}

std::vector<uint32_t> Pixels(const PcxFile& s, std::function<uint32_t(int32_t, int32_t)> pixel = nullptr) {
  std::vector<uint32_t> pixels(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
  for (int32_t y = 0; y < s.height; ++y) {
    for (int32_t x = 0; x < s.width; ++x)
      pixels[static_cast<size_t>(y) * s.width + x] = pixel ? pixel(x, y) : Pattern(s, x, y);
  }
  return pixels;
}

PcxFile FileKind(int bpp, int planes, int32_t width, int32_t height, int32_t bpl = -1) {
  PcxFile s;
  s.bitsPerPixel = static_cast<int8_t>(bpp);
  s.planes = static_cast<int8_t>(planes);
  s.width = width;
  s.height = height;
  s.bytesPerLine = bpl;
  for (uint32_t k = 0; k < 16; ++k) s.header[k] = TestColour(k, 1);
  for (uint32_t k = 0; k < 256; ++k) s.trailer[k] = TestColour(k, 2);
  s.trailing = bpp == 8 && planes == 1;
  return s;
}

void Word(Bytes& b, size_t at, int32_t v) { PutWord(b, at, v); }

// What the host shows for file colour k of a sound file of this kind (of a
// 32-bit one, the colour; its alpha is AlphaOf).
Rgb Expected(const PcxFile& s, uint32_t k) {
  if (IsRgb(s)) {
    if (s.planes == 4) k >>= 8;
    return Rgb{static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
  }
  if (s.bitsPerPixel == 1 && s.planes == 1) return k != 0 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  if (s.bitsPerPixel == 8 && s.paletteInfo == 2) {
    return Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
  }
  if (s.trailing) return s.trailer[k];
  if (s.bitsPerPixel == 8 && s.version >= 5)
    return Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
  if (s.bitsPerPixel == 8) return k < 16 ? s.header[k] : Rgb{0, 0, 0};  // no block: the header's 16
  return s.header[k];
}

Rgb Shown(const HostImage& image, int32_t x, int32_t y) {
  const uint8_t* row = image.Row(y);
  switch (image.mode) {
    case HostMode::Bitmap:
      return (row[x / 8] & (0x80 >> (x % 8))) != 0 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    case HostMode::Grayscale:
      return Rgb{row[x], row[x], row[x]};
    case HostMode::Indexed:
      return Rgb{image.red[row[x]], image.green[row[x]], image.blue[row[x]]};
    case HostMode::Rgb: {
      const int32_t ch = image.Channels();
      return Rgb{row[ch * x], row[ch * x + 1], row[ch * x + 2]};
    }
  }
  return Rgb{};
}

// The alpha the host holds for a pixel: 255 where the image has none.
uint8_t AlphaShown(const HostImage& image, int32_t x, int32_t y) { return image.alpha ? image.Row(y)[4 * x + 3] : 255; }

// The first rows of image show the colours of pixels in the file s.
::testing::AssertionResult ShowsRows(const HostImage& image, const PcxFile& s, const std::vector<uint32_t>& pixels,
                                     int32_t rows) {
  if (image.width != s.width || image.height != s.height) {
    return ::testing::AssertionFailure() << "size " << image.width << "x" << image.height;
  }
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < s.width; ++x) {
      const uint32_t k = pixels[static_cast<size_t>(y) * s.width + x];
      const Rgb want = Expected(s, k);
      const Rgb got = Shown(image, x, y);
      if (!(got == want)) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << "," << y << ") shows " << int(got.r) << "," << int(got.g) << "," << int(got.b)
               << " not " << int(want.r) << "," << int(want.g) << "," << int(want.b);
      }
      const uint8_t alpha = IsRgb(s) && s.planes == 4 ? static_cast<uint8_t>(k) : 255;
      if (AlphaShown(image, x, y) != alpha) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << "," << y << ") alpha " << int(AlphaShown(image, x, y)) << " not " << int(alpha);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// --- the table ------------------------------------------------------------

struct HostileCase {
  std::string name;
  Bytes bytes;
  Expect expect;
  // Checks on the opened image, when the file defines its pixels.
  std::function<::testing::AssertionResult(const Opened&)> check;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<HostileCase>& param) {
  std::string name = param.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// A sound file of s, with patches applied to its bytes, checked pixel for pixel.
HostileCase Exact(const std::string& name, const PcxFile& s, std::function<void(Bytes&)> patch = nullptr,
                  std::function<uint32_t(int32_t, int32_t)> pixel = nullptr) {
  const std::vector<uint32_t> pixels = Pixels(s, pixel);
  Bytes bytes = BuildPcx(s, pixels);
  if (patch) patch(bytes);
  return {name, bytes, Expect::Opens, [s, pixels](const Opened& o) { return ShowsRows(o.image, s, pixels, s.height); }};
}

HostileCase Refused(const std::string& name, const PcxFile& s, Expect expect,
                    std::function<void(Bytes&)> patch = nullptr) {
  Bytes bytes = BuildPcx(s, Pixels(s));
  if (patch) patch(bytes);
  return {name, bytes, expect, nullptr};
}

// A file of s, patched, that opens as expect and shows the pixels of shown:
// s read another way, such as without its block.
HostileCase Shows(const std::string& name, const PcxFile& s, Expect expect, std::function<void(Bytes&)> patch,
                  const PcxFile& shown, std::function<uint32_t(int32_t, int32_t)> pixel = nullptr) {
  const std::vector<uint32_t> pixels = Pixels(s, pixel);
  Bytes bytes = BuildPcx(s, pixels);
  if (patch) patch(bytes);
  return {name, bytes, expect,
          [shown, pixels](const Opened& o) { return ShowsRows(o.image, shown, pixels, shown.height); }};
}

// s as read without its trailing block.
PcxFile WithoutBlock(PcxFile s) {
  s.trailing = false;
  return s;
}

// A file of s whose plane padding holds junk the reader must drop.
HostileCase JunkPadded(const std::string& name, const PcxFile& s, uint8_t junk) {
  const std::vector<uint32_t> pixels = Pixels(s);
  const int32_t used = s.bitsPerPixel == 8 ? s.width : (s.width * s.bitsPerPixel + 7) / 8;
  std::vector<std::vector<uint8_t>> lines;
  for (int32_t y = 0; y < s.height; ++y) {
    std::vector<uint8_t> line = PackLine(s, pixels.data() + static_cast<size_t>(y) * s.width);
    for (int p = 0; p < s.planes; ++p) {
      for (int32_t i = used; i < s.Bpl(); ++i) line[static_cast<size_t>(p * s.Bpl() + i)] = junk;
    }
    lines.push_back(line);
  }
  return {name, PcxWithData(s, EncodeLines(s, lines)), Expect::Opens,
          [s, pixels](const Opened& o) { return ShowsRows(o.image, s, pixels, s.height); }};
}

std::function<void(Bytes&)> SetWord(size_t at, int32_t v) {
  return [at, v](Bytes& b) { Word(b, at, v); };
}
std::function<void(Bytes&)> SetByte(size_t at, uint8_t v) {
  return [at, v](Bytes& b) { b[at] = v; };
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, GivesThePrescribedResult) {
  const HostileCase& c = GetParam();
  const Opened o = Open(c.bytes);
  switch (c.expect) {
    case Expect::Opens:
    case Expect::OpensDamaged:
      ASSERT_EQ(o.result, 0);
      EXPECT_EQ(o.alerts, c.expect == Expect::OpensDamaged ? 1u : 0u) << "damaged-file alerts";
      EXPECT_TRUE(o.defined) << "bytes of the image left as the host's buffers held them";
      if (c.check) {
        EXPECT_TRUE(c.check(o));
      }
      break;
    case Expect::BadFile:
      EXPECT_EQ(o.result, kErrBadFile);
      break;
    case Expect::BadRequest:
      EXPECT_EQ(o.result, kErrBadRequest);
      break;
    case Expect::HostRefuses:
      EXPECT_EQ(o.result, kErrNoMemory);
      if (c.check) {
        EXPECT_TRUE(c.check(o));
      }
      break;
  }
  if (c.expect != Expect::Opens && c.expect != Expect::OpensDamaged) {
    EXPECT_EQ(o.alerts, 0u);
  }
  EXPECT_EQ(o.liveBuffers, 0) << "chunk buffers held after the finish request";
  EXPECT_EQ(o.livePointers, 0) << "stream blocks held after the finish request";
}

// Trusting BytesPerLine or the planes against the width.
std::vector<HostileCase> BytesPerLineCases() {
  std::vector<HostileCase> cases;
  {
    // BytesPerLine 0: nothing is decoded, every row keeps its zero bytes,
    // and the file is damaged: it holds none of its pixels.
    PcxFile s = FileKind(1, 1, 17, 3, 0);
    cases.push_back({"mono bpl 0", BuildPcx(FileKind(1, 1, 17, 3), Pixels(s)), Expect::OpensDamaged, nullptr});
    Word(cases.back().bytes, 66, 0);
    cases.back().check = [](const Opened& o) {
      const bool zero = std::all_of(o.image.pixels.begin(), o.image.pixels.end(), [](uint8_t b) { return b == 0; });
      return zero ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "rows not zero";
    };
  }
  cases.push_back(Exact("mono bpl 3 the least, odd", FileKind(1, 1, 17, 3, 3)));
  cases.push_back(Exact("8 bit bpl 17 odd", FileKind(8, 1, 17, 3, 17)));
  cases.push_back(Exact("rgb bpl 17 below the even width", FileKind(8, 3, 17, 3, 17)));
  cases.push_back(Exact("rgba bpl 17 below the even width", FileKind(8, 4, 17, 3, 17)));
  // Every layout at the even width, and padded 1, 2 and 61 bytes past it:
  // the padding is decoded and dropped.
  const struct {
    const char* name;
    int bpp, planes;
  } kinds[] = {{"mono", 1, 1},  {"2 planes", 1, 2}, {"3 planes", 1, 3}, {"4 planes", 1, 4}, {"2 bit", 2, 1},
               {"4 bit", 4, 1}, {"8 bit", 8, 1},    {"rgb", 8, 3},      {"rgba", 8, 4}};
  for (const auto& kind : kinds) {
    for (int32_t past : {0, 1, 2, 61}) {
      const std::string name = std::string(kind.name) + " bpl " + std::to_string(18 + past) +
                               (past == 0 ? " the even width" : " past the even width");
      cases.push_back(Exact(name, FileKind(kind.bpp, kind.planes, 17, 3, 18 + past)));
    }
    cases.push_back(JunkPadded(std::string(kind.name) + " padding of 0xC7 dropped",
                               FileKind(kind.bpp, kind.planes, 17, 3, 21), 0xC7));
  }
  {
    PcxFile s = FileKind(4, 3, 17, 3, 25);
    cases.push_back({"4 bit 3 planes bpl 25 past the even width", BuildPcx(s, Pixels(s)), Expect::Opens, nullptr});
  }
  cases.push_back(Refused("8 bit bpl 0xFFFF negative", FileKind(8, 1, 17, 3), Expect::BadFile, SetWord(66, 0xFFFF)));
  cases.push_back(Refused("rgba bpl 0x8001 negative", FileKind(8, 4, 17, 3), Expect::BadFile, SetWord(66, 0x8001)));
  cases.push_back(
      Refused("8 bit bpl 0x8000 on a width of 17", FileKind(8, 1, 17, 3), Expect::BadFile, SetWord(66, 0x8000)));
  cases.push_back(Exact("rgb width 32767 bpl 0x8000", FileKind(8, 3, 32767, 1, 0x8000)));
  return cases;
}

// Signed header fields: windows, planes and depths at their extremes.
std::vector<HostileCase> SignedFieldCases() {
  std::vector<HostileCase> cases;
  const PcxFile mono = FileKind(1, 1, 17, 3);
  auto window = [](int32_t xmin, int32_t xmax) {
    return [xmin, xmax](Bytes& b) {
      Word(b, 4, xmin);
      Word(b, 8, xmax);
    };
  };
  cases.push_back(Refused("xmin above xmax", mono, Expect::BadFile, window(5, 4)));
  cases.push_back(Refused("window 0 to 32767 wraps to -32768", mono, Expect::BadFile, window(0, 32767)));
  cases.push_back(Refused("window -1 to 32766 wraps to -32768", mono, Expect::BadFile, window(-1, 32766)));
  cases.push_back(Refused("window -32768 to 32767 wraps to 0", mono, Expect::BadFile, window(-32768, 32767)));
  cases.push_back(Refused("ymin above ymax", mono, Expect::BadFile, [](Bytes& b) {
    Word(b, 6, 100);
    Word(b, 10, 99);
  }));
  {
    // 32767 - (-32768) + 1 in 16 bits is 2: a window of two pixels.
    PcxFile s = FileKind(8, 1, 2, 3);
    cases.push_back(Exact("window 32767 to -32768 wraps to 2", s, window(32767, -32768)));
  }
  {
    PcxFile s = FileKind(1, 1, 17, 3);
    s.xmin = -100;
    s.ymin = -32768;
    cases.push_back(Exact("negative origin", s));
  }
  cases.push_back(Exact("width 1 height 1 mono", FileKind(1, 1, 1, 1)));
  cases.push_back(Exact("width 1 height 1 rgb", FileKind(8, 3, 1, 1, 1)));
  cases.push_back(Exact("width 32767 8 bit", FileKind(8, 1, 32767, 2)));
  cases.push_back(Exact("height 32767 mono", FileKind(1, 1, 9, 32767)));
  for (int planes : {0, -1, -128}) {
    cases.push_back(Refused("1 bit planes " + std::to_string(planes), mono, Expect::BadRequest,
                            SetByte(65, static_cast<uint8_t>(planes))));
  }
  for (int planes : {5, 127}) {
    cases.push_back(Refused("1 bit planes " + std::to_string(planes), mono, Expect::BadFile,
                            SetByte(65, static_cast<uint8_t>(planes))));
  }
  for (int planes : {0, 2, 5, 127, -1, -3, -4}) {
    cases.push_back(Refused("8 bit planes " + std::to_string(planes), FileKind(8, 1, 17, 3), Expect::BadFile,
                            SetByte(65, static_cast<uint8_t>(planes))));
  }
  cases.push_back(Refused("2 bit planes 2", FileKind(2, 1, 17, 3), Expect::BadFile, SetByte(65, 2)));
  cases.push_back(Refused("4 bit planes 2", FileKind(4, 1, 17, 3), Expect::BadFile, SetByte(65, 2)));
  cases.push_back(Refused("4 bit planes 4", FileKind(4, 1, 17, 3), Expect::BadFile, SetByte(65, 4)));
  cases.push_back(Exact("8 bit planes 4 red green blue alpha", FileKind(8, 4, 17, 3)));
  // Every bit depth: 1, 2, 4 and 8 are read, every other value is refused.
  for (int bpp : {0, 3, 5, 6, 7, 9, 16, 24, 32, 127, -1, -8, -128}) {
    cases.push_back(Refused("bit depth " + std::to_string(bpp), FileKind(8, 1, 17, 3), Expect::BadFile,
                            SetByte(3, static_cast<uint8_t>(bpp))));
  }
  {
    // Four bits in three planes pass the checks and are read as written.
    PcxFile s = FileKind(4, 3, 17, 3);
    cases.push_back({"4 bit planes 3", BuildPcx(s, Pixels(s)), Expect::Opens, nullptr});
  }
  {
    PcxFile s = FileKind(8, 1, 17, 3);
    s.version = -1;  // below 5: the header's colours
    s.trailing = false;
    cases.push_back(Exact("version -1 8 bit", s));
  }
  {
    PcxFile s = FileKind(8, 3, 5, 2, 6);
    s.hDpi = -300;
    HostileCase c = Exact("negative dpi", s);
    auto pixels = c.check;
    c.check = [pixels](const Opened& o) {
      if (o.image.resolutionX != static_cast<int32_t>(static_cast<uint32_t>(-300) << 16)) {
        return ::testing::AssertionFailure() << "resolution " << o.image.resolutionX;
      }
      return pixels(o);
    };
    cases.push_back(c);
  }
  {
    PcxFile s = FileKind(8, 1, 17, 3);
    s.encoding = 0xFF;  // anything but 0 is read as runs
    cases.push_back(Exact("encoding 255", s));
  }
  return cases;
}

// Allocating from header numbers before any data arrived: the plug-in asks
// for no more than a row chunk of 1 MiB (or one line) and an I/O chunk no
// longer than the data the file holds.
std::vector<HostileCase> AllocationCases() {
  std::vector<HostileCase> cases;
  auto bounded = [](size_t dataBytes) {
    return [dataBytes](const Opened& o) {
      for (size_t i = 0; i < o.allocateSizes.size(); ++i) {
        const int32_t size = o.allocateSizes[i];
        if (size > (1 << 20)) return ::testing::AssertionFailure() << "asked for " << size << " bytes";
        if (i == 1 && static_cast<size_t>(size) > dataBytes) {
          return ::testing::AssertionFailure() << "an I/O chunk of " << size << " for " << dataBytes << " bytes";
        }
      }
      return ::testing::AssertionSuccess();
    };
  };
  {
    PcxFile s = FileKind(8, 1, 32767, 32767);
    Bytes b = PcxWithData(s, Bytes{0xC5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
    cases.push_back({"8 bit 32767x32767 with 10 bytes", b, Expect::HostRefuses, bounded(10)});
  }
  {
    PcxFile s = FileKind(1, 1, 32767, 32767);
    cases.push_back({"mono 32767x32767 with 1 byte", PcxWithData(s, Bytes{0x00}), Expect::HostRefuses, bounded(1)});
  }
  {
    PcxFile s = FileKind(8, 3, 32767, 200);
    HostileCase c{"rgb 32767x200 with 1 byte", PcxWithData(s, Bytes{0x07}), Expect::OpensDamaged, bounded(1)};
    cases.push_back(c);
  }
  {
    PcxFile s = FileKind(1, 4, 32767, 100);
    cases.push_back(
        {"4 planes 32767x100 with 3 bytes", PcxWithData(s, Bytes{0xC9, 0x00, 0x11}), Expect::OpensDamaged, bounded(3)});
  }
  {
    // Lines claimed 32767 bytes a plane over a width of 1: one line buffer
    // of 4 x 32767 bytes, and each line stops where the filler does.
    PcxFile s = FileKind(8, 4, 1, 32767, 32767);
    cases.push_back({"rgba 1x32767 bpl 32767 with 3 bytes", PcxWithData(s, Bytes{0xC5, 0x01, 0x02}),
                     Expect::OpensDamaged, bounded(3)});
    PcxFile mono = FileKind(1, 1, 9, 32767, 32767);
    cases.push_back(
        {"mono 9x32767 bpl 32767 with 1 byte", PcxWithData(mono, Bytes{0x00}), Expect::OpensDamaged, bounded(1)});
  }
  return cases;
}

// A file of s whose encoded section is data, the trailing block kept where
// s has one.
HostileCase Damaged(const std::string& name, const PcxFile& s, const Bytes& data,
                    std::function<::testing::AssertionResult(const Opened&)> check,
                    Expect expect = Expect::OpensDamaged) {
  return {name, PcxWithData(s, data), expect, check};
}

// The bytes row y of the image holds, as the host got them.
std::function<::testing::AssertionResult(const Opened&)> RowIs(int32_t y, std::vector<Rgb> colours) {
  return [y, colours](const Opened& o) {
    for (size_t x = 0; x < colours.size(); ++x) {
      const Rgb got = Shown(o.image, static_cast<int32_t>(x), y);
      if (!(got == colours[x])) {
        return ::testing::AssertionFailure()
               << "row " << y << " pixel " << x << ": " << int(got.r) << "," << int(got.g) << "," << int(got.b);
      }
    }
    return ::testing::AssertionSuccess();
  };
}

std::function<::testing::AssertionResult(const Opened&)> All(
    std::vector<std::function<::testing::AssertionResult(const Opened&)>> checks) {
  return [checks](const Opened& o) {
    for (const auto& check : checks) {
      ::testing::AssertionResult r = check(o);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  };
}

// Runs overrunning the line buffer: the line is filled to its end, the rest
// of the run dropped, one alert, and the next line starts after the run.
std::vector<HostileCase> OverrunCases() {
  std::vector<HostileCase> cases;
  {
    PcxFile s = FileKind(8, 1, 5, 3);  // lines of 6 bytes
    const Rgb t7 = s.trailer[7], t1 = s.trailer[1], t2 = s.trailer[2];
    cases.push_back(
        Damaged("8 bit run of 63 in a line of 6", s, Bytes{0xFF, 0x07, 1, 2, 1, 2, 1, 2, 0xC6, 0x02},
                All({RowIs(0, {t7, t7, t7, t7, t7}), RowIs(1, {t1, t2, t1, t2, t1}), RowIs(2, {t2, t2, t2, t2, t2})})));
  }
  {
    PcxFile s = FileKind(1, 1, 16, 2);  // lines of 2 bytes
    const Rgb w{255, 255, 255}, k{0, 0, 0};
    std::vector<Rgb> white(16, w), row1;
    for (int x = 0; x < 16; ++x) row1.push_back(x < 8 ? k : w);
    cases.push_back(Damaged("mono run of 63 in a line of 2", s, Bytes{0xFF, 0xFF, 0x00, 0xC1, 0xFF},
                            All({RowIs(0, white), RowIs(1, row1)})));
  }
  {
    PcxFile s = FileKind(1, 4, 5, 2);  // 4 planes of 2 bytes
    const Rgb c15 = s.header[15], c0 = s.header[0];
    cases.push_back(Damaged("4 planes run of 63 in a line of 8", s, Bytes{0xFF, 0xFF, 0xC8, 0x00},
                            All({RowIs(0, std::vector<Rgb>(5, c15)), RowIs(1, std::vector<Rgb>(5, c0))})));
  }
  {
    PcxFile s = FileKind(8, 3, 5, 2, 5);  // planes of 5 bytes, apart from their channels
    const Rgb grey{9, 9, 9};
    cases.push_back(Damaged("rgb odd bpl run of 63 in a line of 15", s, Bytes{0xFF, 0x09, 0xCF, 0x09},
                            All({RowIs(0, std::vector<Rgb>(5, grey)), RowIs(1, std::vector<Rgb>(5, grey))})));
  }
  {
    PcxFile s = FileKind(2, 1, 7, 2);  // lines of 2 bytes
    cases.push_back(
        Damaged("2 bit run of 63 in a line of 2", s, Bytes{0xFF, 0x00, 0xC2, 0xFF},
                All({RowIs(0, std::vector<Rgb>(7, s.header[0])), RowIs(1, std::vector<Rgb>(7, s.header[3]))})));
  }
  {
    PcxFile s = FileKind(8, 1, 4, 1);
    cases.push_back(Damaged("run of count 0 stores nothing", s, Bytes{0xC0, 0x55, 1, 2, 3, 4},
                            RowIs(0, {s.trailer[1], s.trailer[2], s.trailer[3], s.trailer[4]}), Expect::Opens));
  }
  return cases;
}

// Runs crossing planes are part of the line and read whole; runs crossing
// rows overrun their line.
std::vector<HostileCase> CrossingCases() {
  std::vector<HostileCase> cases;
  cases.push_back(Exact("4 planes runs across every plane", FileKind(1, 4, 16, 4), nullptr,
                        [](int32_t, int32_t y) { return static_cast<uint32_t>(y % 2 == 0 ? 15 : 0); }));
  // Planes 0 and 1 all zero: one run over both.
  cases.push_back(Exact("3 planes odd bpl runs across planes", FileKind(1, 3, 9, 3, 3), nullptr,
                        [](int32_t x, int32_t) { return static_cast<uint32_t>(x < 8 ? 4 : 0); }));
  cases.push_back(Exact("rgb runs across the channels", FileKind(8, 3, 8, 3), nullptr,
                        [](int32_t, int32_t y) { return static_cast<uint32_t>(0x010101 * (y + 1)); }));
  cases.push_back(Exact("rgb odd bpl runs across the channels", FileKind(8, 3, 7, 3, 7), nullptr,
                        [](int32_t, int32_t y) { return static_cast<uint32_t>(0x030303 * (y + 1)); }));
  // Zero pixels at both ends of a plane: one run over a plane's end, its
  // padding and the next plane's start.
  cases.push_back(
      Exact("rgba padded runs across the padding", FileKind(8, 4, 9, 3, 14), nullptr,
            [](int32_t x, int32_t y) { return x < 2 || x > 6 ? 0u : 0x10203040u * static_cast<uint32_t>(x + y); }));
  cases.push_back(Exact("4 planes padded runs across the padding", FileKind(1, 4, 16, 3, 20), nullptr,
                        [](int32_t x, int32_t) { return static_cast<uint32_t>(x < 8 ? 0 : 9); }));
  {
    PcxFile s = FileKind(8, 1, 4, 3);  // one run for all three rows
    const Rgb t5 = s.trailer[5];
    cases.push_back(Damaged("8 bit one run across three rows", s, Bytes{0xCC, 0x05}, RowIs(0, {t5, t5, t5, t5})));
  }
  {
    PcxFile s = FileKind(1, 1, 8, 2);  // a run of 4 over lines of 2 bytes
    std::vector<Rgb> black(8, Rgb{0, 0, 0});
    cases.push_back(Damaged("mono run across two rows", s, Bytes{0xC4, 0x00}, RowIs(0, black)));
  }
  {
    PcxFile s = FileKind(1, 4, 8, 2, 2);  // lines of 8 bytes; a run of 12 reaches row 1's planes
    cases.push_back(Damaged("4 planes run across rows", s, Bytes{0xCC, 0xFF, 0xC4, 0x00},
                            RowIs(0, std::vector<Rgb>(8, s.header[15]))));
  }
  return cases;
}

// Planes split by BytesPerLine, not by the width; odd BytesPerLine and
// widths that are not a multiple of 8.
std::vector<HostileCase> PlaneSplitCases() {
  std::vector<HostileCase> cases;
  cases.push_back(Exact("3 planes width 10 bpl 4", FileKind(1, 3, 10, 3, 4)));
  cases.push_back(Exact("2 planes width 9 bpl 6", FileKind(1, 2, 9, 3, 6)));
  cases.push_back(Exact("4 planes width 17 bpl 4", FileKind(1, 4, 17, 3, 4)));
  cases.push_back(Exact("rgb width 5 bpl 6", FileKind(8, 3, 5, 3, 6)));
  cases.push_back(Exact("2 bit width 5 bpl 6", FileKind(2, 1, 5, 3, 6)));
  return cases;
}

std::vector<HostileCase> OddWidthCases() {
  std::vector<HostileCase> cases;
  for (int32_t w = 1; w <= 17; ++w) {
    const std::string width = " width " + std::to_string(w);
    cases.push_back(Exact("mono" + width, FileKind(1, 1, w, 3, (w + 7) / 8)));
    cases.push_back(Exact("4 planes" + width, FileKind(1, 4, w, 3, (w + 7) / 8)));
    cases.push_back(Exact("2 planes" + width, FileKind(1, 2, w, 3, (w + 7) / 8)));
    cases.push_back(Exact("2 bit" + width, FileKind(2, 1, w, 3, (w + 3) / 4)));
    cases.push_back(Exact("4 bit" + width, FileKind(4, 1, w, 3, (w + 1) / 2)));
    cases.push_back(Exact("8 bit" + width, FileKind(8, 1, w, 3, w)));
    cases.push_back(Exact("rgb" + width, FileKind(8, 3, w, 3, w)));
  }
  return cases;
}

// The trailing block is at file size - 769, marked by 12, and nowhere else.
std::vector<HostileCase> TrailingBlockCases() {
  std::vector<HostileCase> cases;
  {
    // The data is full of 12s; only the one at size - 769 is the marker.
    PcxFile s = FileKind(8, 1, 17, 5);
    cases.push_back(Exact("8 bit data full of markers", s, nullptr,
                          [](int32_t x, int32_t) { return static_cast<uint32_t>(x % 2 == 0 ? 12 : 200); }));
  }
  PcxFile s = FileKind(8, 1, 17, 5);
  for (uint32_t k = 0; k < 256; ++k) {
    if (s.trailer[k].r == 12) s.trailer[k].r = 13;  // no stray marker inside the block
  }
  // A block missing or cut: the pixels as gray levels, with one alert.
  cases.push_back(Shows(
      "8 bit block cut by a byte", s, Expect::OpensDamaged, [](Bytes& b) { b.pop_back(); }, WithoutBlock(s)));
  cases.push_back(Shows(
      "8 bit block missing", s, Expect::OpensDamaged, [](Bytes& b) { b.resize(b.size() - 769); }, WithoutBlock(s)));
  cases.push_back(Shows(
      "8 bit marker 0", s, Expect::OpensDamaged, [](Bytes& b) { b[b.size() - 769] = 0; }, WithoutBlock(s)));
  {
    // Gray files are written without one: no alert.
    PcxFile gray = s;
    gray.paletteInfo = 2;
    cases.push_back(Shows(
        "gray marker 13", gray, Expect::Opens, [](Bytes& b) { b[b.size() - 769] = 13; }, WithoutBlock(gray)));
    cases.push_back(Shows(
        "gray block missing", gray, Expect::Opens, [](Bytes& b) { b.resize(b.size() - 769); }, WithoutBlock(gray)));
  }
  {
    PcxFile small = FileKind(8, 1, 1, 1);
    small.trailing = false;
    cases.push_back(Shows("8 bit file too short for a block", small, Expect::OpensDamaged, nullptr, small));
  }
  {
    // 897 bytes: header and block, no data.
    PcxFile empty = FileKind(8, 1, 6, 2);
    cases.push_back(Damaged("8 bit no data at all", empty, Bytes{}, RowIs(0, std::vector<Rgb>(6, empty.trailer[255]))));
  }
  {
    PcxFile four = FileKind(4, 1, 9, 3);
    four.trailing = true;
    cases.push_back(Exact("4 bit with a block", four));
    four.trailing = false;
    cases.push_back(Exact("4 bit version 5 without a block", four));
    // A block without its marker is not a block: the header's colours.
    PcxFile unmarked = four;
    HostileCase c = Exact("4 bit block without its marker", unmarked, [](Bytes& b) {
      Bytes block(769, 0x33);
      b.insert(b.end(), block.begin(), block.end());
    });
    cases.push_back(c);
    // 16-colour pixels with no block, one of whose bytes stands at size -
    // 769 and is 12: the pixels reach it, so it is no marker. Bytes of two
    // pixels alternate, 0x0C and 0x1C: plain bytes, no runs.
    PcxFile stray = FileKind(4, 1, 1000, 2);
    stray.trailing = false;
    auto pixel = [](int32_t x, int32_t) { return static_cast<uint32_t>(x % 2 == 1 ? 12 : (x / 2 + 1) % 2); };
    HostileCase strayCase = Exact("4 bit stray marker in the pixels", stray, nullptr, pixel);
    const bool marked = strayCase.bytes[strayCase.bytes.size() - 769] == 12;
    strayCase.check = [marked, shows = strayCase.check](const Opened& o) {
      if (!marked) return ::testing::AssertionFailure() << "no 12 at size - 769";
      return shows(o);
    };
    cases.push_back(strayCase);
    // The same over 20000 bytes of pixels: the walk crosses pieces it reads.
    stray.height = 40;
    HostileCase longer = Exact("4 bit stray marker past the first pieces", stray, nullptr, pixel);
    longer.check = [marked = longer.bytes[longer.bytes.size() - 769] == 12, shows = longer.check](const Opened& o) {
      if (!marked) return ::testing::AssertionFailure() << "no 12 at size - 769";
      return shows(o);
    };
    cases.push_back(longer);
    stray.height = 2;
    // The same pixels with a block behind them: its colours.
    PcxFile blocked = stray;
    blocked.trailing = true;
    cases.push_back(Exact("4 bit pixels full of markers and a block", blocked, nullptr, pixel));
    // Bytes between the pixels and the block do not hide it.
    PcxFile withBlock = four;
    withBlock.trailing = true;
    cases.push_back(
        Exact("4 bit block after padding bytes", withBlock, [](Bytes& b) { b.insert(b.end() - 769, 5, 0x0C); }));
  }
  {
    PcxFile v4 = FileKind(8, 1, 17, 3);
    v4.version = 4;
    v4.trailing = false;
    cases.push_back(Exact("8 bit version 4 header colours", v4));
  }
  return cases;
}

// A trailer whose bytes hold no 12, so that no stray marker stands at size - 769.
PcxFile NoStrayMarkers(PcxFile s) {
  for (Rgb& c : s.trailer) {
    for (uint8_t* v : {&c.r, &c.g, &c.b}) {
      if (*v == 12) *v = 13;
    }
  }
  return s;
}

std::function<void(Bytes&)> Append(size_t n, uint8_t value) {
  return [n, value](Bytes& b) { b.insert(b.end(), n, value); };
}

// The block right behind the pixels, bytes of no image after it: its
// colours, no alert. A 12 there without room for a block is none.
std::vector<HostileCase> BlockBehindTheImageCases() {
  std::vector<HostileCase> cases;
  const PcxFile s = NoStrayMarkers(FileKind(8, 1, 17, 5));
  cases.push_back(Exact("8 bit block at the end", s));
  for (size_t stray : {1, 3, 100}) {
    cases.push_back(Exact("8 bit " + std::to_string(stray) + " bytes after the block", s, Append(stray, 0)));
  }
  cases.push_back(Exact("8 bit 3 bytes of 12 after the block", s, Append(3, 12)));
  {
    PcxFile plain = s;
    plain.encoding = 0;
    cases.push_back(Exact("8 bit plain lines 3 bytes after the block", plain, Append(3, 0xC5)));
  }
  {
    // Over 40000 bytes of pixels: the walk to the block's marker crosses pieces.
    PcxFile wide = NoStrayMarkers(FileKind(8, 1, 1000, 40));
    cases.push_back(Exact("8 bit 3 bytes after the block behind long data", wide, Append(3, 0)));
  }
  // Bytes between the pixels and a block at size - 769 do not hide it.
  cases.push_back(Exact("8 bit stray bytes before the block", s, [](Bytes& b) { b.insert(b.end() - 769, 5, 0x0C); }));
  cases.push_back(Shows(
      "8 bit marker behind the image, 767 bytes after it", s, Expect::OpensDamaged,
      [](Bytes& b) { b.resize(b.size() - 2); }, WithoutBlock(s)));
  cases.push_back(Shows(
      "8 bit marker behind the image, 500 bytes after it", s, Expect::OpensDamaged,
      [](Bytes& b) { b.resize(b.size() - 269); }, WithoutBlock(s)));
  cases.push_back(Shows(
      "8 bit marker 13 behind the image, 3 bytes after the block", s, Expect::OpensDamaged,
      [](Bytes& b) {
        b[b.size() - 769] = 13;
        b.insert(b.end(), 3, 0);
      },
      WithoutBlock(s)));
  {
    // Version 4 files have no block: the header's colours, as before.
    PcxFile v4 = s;
    v4.version = 4;
    v4.trailing = false;
    cases.push_back(Exact("8 bit version 4 a block's bytes behind the image", v4, [](Bytes& b) {
      b.push_back(12);
      b.insert(b.end(), 771, 0x40);
    }));
  }
  return cases;
}

// PaletteInfo 2 marks gray files, whose block is the gray ramp, all zero or
// missing; a block of colours is shown as every reader shows it.
std::vector<HostileCase> GrayWithColoursCases() {
  std::vector<HostileCase> cases;
  auto inMode = [](HostMode mode, std::function<::testing::AssertionResult(const Opened&)> shows) {
    return [mode, shows](const Opened& o) {
      if (o.image.mode != mode) return ::testing::AssertionFailure() << "mode " << static_cast<int>(o.image.mode);
      return shows(o);
    };
  };
  PcxFile colours = NoStrayMarkers(FileKind(8, 1, 17, 5));
  colours.paletteInfo = 2;
  PcxFile asIndexed = colours;
  asIndexed.paletteInfo = 1;
  PcxFile ramp = colours;
  for (uint32_t k = 0; k < 256; ++k)
    ramp.trailer[k] = Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k)};
  PcxFile zero = colours;
  for (Rgb& c : zero.trailer) c = Rgb{};
  struct Row {
    const char* name;
    PcxFile file, shown;
    HostMode mode;
    std::function<void(Bytes&)> patch;
    Expect expect;
  };
  const Row rows[] = {
      {"gray block of colours", colours, asIndexed, HostMode::Indexed, nullptr, Expect::Opens},
      {"gray block of colours behind the image", colours, asIndexed, HostMode::Indexed, Append(3, 0), Expect::Opens},
      {"gray ramp", ramp, ramp, HostMode::Grayscale, nullptr, Expect::Opens},
      {"gray ramp behind the image", ramp, ramp, HostMode::Grayscale, Append(3, 0), Expect::Opens},
      {"gray all zero block", zero, zero, HostMode::Grayscale, nullptr, Expect::Opens},
      {"gray no block", colours, WithoutBlock(colours), HostMode::Grayscale, [](Bytes& b) { b.resize(b.size() - 769); },
       Expect::Opens},
  };
  for (const Row& r : rows) {
    HostileCase c = Shows(r.name, r.file, r.expect, r.patch, r.shown);
    c.check = inMode(r.mode, c.check);
    cases.push_back(c);
  }
  return cases;
}

// BytesPerLine short of what the width needs: the file opens as before with
// the damaged-file alert, the pixels past its lines being none of the file's.
std::vector<HostileCase> ShortLineCases() {
  std::vector<HostileCase> cases;
  const struct {
    const char* name;
    int bpp, planes;
    int32_t needed;  // of a width of 17
  } kinds[] = {{"mono", 1, 1, 3},  {"2 planes", 1, 2, 3}, {"3 planes", 1, 3, 3},       {"4 planes", 1, 4, 3},
               {"2 bit", 2, 1, 5}, {"4 bit", 4, 1, 9},    {"4 bit 3 planes", 4, 3, 9}, {"8 bit", 8, 1, 17},
               {"rgb", 8, 3, 17},  {"rgba", 8, 4, 17}};
  for (const auto& kind : kinds) {
    // The data of lines of one byte short, and of lines the file holds with 0 claimed.
    for (int32_t bpl : {kind.needed - 1, 0}) {
      const PcxFile s = FileKind(kind.bpp, kind.planes, 17, 3, bpl == 0 ? kind.needed : bpl);
      HostileCase c{std::string(kind.name) + " bpl " + std::to_string(bpl) + " short of " + std::to_string(kind.needed),
                    BuildPcx(s, Pixels(s)), Expect::OpensDamaged, nullptr};
      Word(c.bytes, 66, bpl);
      cases.push_back(c);
    }
    HostileCase enough = Exact(std::string(kind.name) + " bpl " + std::to_string(kind.needed) + " just enough",
                               FileKind(kind.bpp, kind.planes, 17, 3, kind.needed));
    if (kind.bpp == 4 && kind.planes == 3) enough.check = nullptr;  // bytes passed on unsplit, no colours of its own
    cases.push_back(enough);
  }
  return cases;
}

// Leaks on error paths: files refused at each stage of the start request,
// and by the host; every case of the table checks nothing is held.
std::vector<HostileCase> ErrorPathCases() {
  std::vector<HostileCase> cases;
  const PcxFile s = FileKind(8, 1, 17, 3);
  cases.push_back(Refused("manufacturer 11", s, Expect::BadFile, SetByte(0, 11)));
  cases.push_back(Refused("bad window", s, Expect::BadFile, SetWord(8, 0xFFF0)));
  cases.push_back(Refused("bad depth", s, Expect::BadFile, SetByte(3, 3)));
  cases.push_back(Refused("bad bpl", s, Expect::BadFile, SetWord(66, 0xFFF0)));
  cases.push_back(Refused("bad planes", s, Expect::BadFile, SetByte(65, 6)));
  cases.push_back(Refused("no planes", FileKind(1, 1, 17, 3), Expect::BadRequest, SetByte(65, 0)));
  cases.push_back({"empty file", Bytes{}, Expect::BadFile, nullptr});
  return cases;
}

// Checks so strict that sound files are refused.
std::vector<HostileCase> SoundFileCases() {
  std::vector<HostileCase> cases;
  for (int version : {0, 2, 3, 4, 5}) {
    PcxFile s = FileKind(1, 1, 19, 4);
    s.version = static_cast<int8_t>(version);
    cases.push_back(Exact("mono version " + std::to_string(version), s));
  }
  PcxFile rgb = FileKind(8, 3, 11, 4);
  cases.push_back(Exact("reserved byte set", rgb, SetByte(64, 0x77)));
  cases.push_back(Exact("filler set", rgb, [](Bytes& b) { std::fill(b.begin() + 74, b.begin() + 128, 0xEE); }));
  cases.push_back(Exact("screen size and palette info set", rgb, [](Bytes& b) {
    Word(b, 68, 0);
    Word(b, 70, 640);
    Word(b, 72, 0xFFFF);
  }));
  {
    PcxFile s = rgb;
    s.hDpi = 0;
    s.vDpi = 0;
    cases.push_back(Exact("dpi 0", s));
  }
  {
    PcxFile s = rgb;
    s.encoding = 0;
    cases.push_back(Exact("encoding 0 plain lines", s));
  }
  cases.push_back(
      Exact("bytes after the data of a file without a block", rgb, [](Bytes& b) { b.insert(b.end(), 100, 0xC5); }));
  {
    PcxFile s = FileKind(1, 4, 13, 3);
    s.version = 3;
    HostileCase c{"4 planes version 3 opens", BuildPcx(s, Pixels(s)), Expect::Opens, nullptr};
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TrustedBytesPerLine, Hostile, ::testing::ValuesIn(BytesPerLineCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SignedHeaderFields, Hostile, ::testing::ValuesIn(SignedFieldCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(AllocationFromHeader, Hostile, ::testing::ValuesIn(AllocationCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(RunsOverrunningTheLine, Hostile, ::testing::ValuesIn(OverrunCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(RunsCrossingPlanesAndRows, Hostile, ::testing::ValuesIn(CrossingCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(PlanesSplitByBytesPerLine, Hostile, ::testing::ValuesIn(PlaneSplitCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(OddBytesPerLineAndWidths, Hostile, ::testing::ValuesIn(OddWidthCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(TrailingBlockPlace, Hostile, ::testing::ValuesIn(TrailingBlockCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(BlockBehindTheImage, Hostile, ::testing::ValuesIn(BlockBehindTheImageCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(GrayWithColours, Hostile, ::testing::ValuesIn(GrayWithColoursCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(LinesShortOfTheWidth, Hostile, ::testing::ValuesIn(ShortLineCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(LeaksOnErrorPaths, Hostile, ::testing::ValuesIn(ErrorPathCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(TooStrictChecks, Hostile, ::testing::ValuesIn(SoundFileCases()), CaseName);

// --- short data: cut at every byte -----------------------------------------

struct Cut {
  const char* name;
  PcxFile file;
};

class ShortData : public ::testing::TestWithParam<Cut> {};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// Output left uninitialised on short data: a file cut at any byte of its
// header is refused; cut at any byte of its data it opens with one alert,
// every row wholly in the file as written and no byte unwritten. A trailing
// block stays at the end of the cut file.
TEST_P(ShortData, CutAtEveryByte) {
  const PcxFile& s = GetParam().file;
  const std::vector<uint32_t> pixels = Pixels(s);
  std::vector<std::vector<uint8_t>> lines;
  for (int32_t y = 0; y < s.height; ++y) lines.push_back(PackLine(s, pixels.data() + static_cast<size_t>(y) * s.width));
  const Bytes data = EncodeLines(s, lines);
  std::vector<size_t> lineEnds;  // where each encoded line ends in the data
  size_t end = 0;
  for (const auto& line : lines) {
    end += EncodeLines(s, {line}).size();
    lineEnds.push_back(end);
  }
  ASSERT_EQ(end, data.size());

  const Bytes whole = PcxWithData(s, data);
  for (size_t n = 0; n <= 128; ++n) {
    const Opened o = Open(Bytes(whole.begin(), whole.begin() + static_cast<long>(std::min(n, whole.size()))));
    EXPECT_EQ(o.result, kErrBadFile) << "cut at " << n;
    EXPECT_EQ(o.liveBuffers + o.livePointers, 0) << "cut at " << n;
  }
  for (size_t n = 1; n <= data.size(); ++n) {
    const Bytes cut(data.begin(), data.begin() + static_cast<long>(n));
    const Opened o = Open(PcxWithData(s, cut));
    ASSERT_EQ(o.result, 0) << "data cut at " << n;
    EXPECT_EQ(o.alerts, n < data.size() ? 1u : 0u) << "data cut at " << n;
    EXPECT_TRUE(o.defined) << "data cut at " << n;
    const auto whole_rows =
        static_cast<int32_t>(std::upper_bound(lineEnds.begin(), lineEnds.end(), n) - lineEnds.begin());
    EXPECT_TRUE(ShowsRows(o.image, s, pixels, whole_rows)) << "data cut at " << n;
    EXPECT_EQ(o.liveBuffers + o.livePointers, 0) << "data cut at " << n;
  }
}

Cut MakeCut(const char* name, int bpp, int planes, int32_t width, int32_t height, int32_t bpl = -1) {
  return Cut{name, FileKind(bpp, planes, width, height, bpl)};
}

const Cut kCuts[] = {
    MakeCut("mono_13x4", 1, 1, 13, 4),
    MakeCut("planar4_9x3", 1, 4, 9, 3),
    MakeCut("packed2_7x3", 2, 1, 7, 3),
    MakeCut("indexed8_7x3_with_block", 8, 1, 7, 3),
    MakeCut("rgb_5x3_odd_bpl", 8, 3, 5, 3, 5),
    MakeCut("rgba_5x3_odd_bpl", 8, 4, 5, 3, 5),
    MakeCut("rgba_5x3_padded", 8, 4, 5, 3, 9),
    MakeCut("planar4_9x3_padded", 1, 4, 9, 3, 5),
    MakeCut("indexed8_7x3_padded_with_block", 8, 1, 7, 3, 12),
};

INSTANTIATE_TEST_SUITE_P(UninitialisedOutputOnShortData, ShortData, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut>& param) { return std::string(param.param.name); });

// --- crashers --------------------------------------------------------------

// Files that once broke a reader, each with its expected result in
// CRASHERS.tsv: file, expect (opens, opens-damaged, bad-file, bad-request,
// host-refuses), width and height when it opens, and a note.
TEST(Crashers, EachGivesItsResult) {
  const std::string folder = std::string(PCX_FIXTURES) + "/crashers/";
  std::ifstream table(folder + "CRASHERS.tsv");
  ASSERT_TRUE(table.good());
  std::string line;
  std::getline(table, line);  // the column names
  int files = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    ASSERT_GE(fields.size(), 4u) << line;
    std::ifstream in(folder + fields[0], std::ios::binary);
    ASSERT_TRUE(in.good()) << fields[0];
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Opened o = Open(bytes);
    const std::string& expect = fields[1];
    SCOPED_TRACE(fields[0]);
    if (expect == Name(Expect::Opens) || expect == Name(Expect::OpensDamaged)) {
      EXPECT_EQ(o.result, 0);
      EXPECT_EQ(o.alerts, expect == Name(Expect::Opens) ? 0u : 1u);
      EXPECT_EQ(std::to_string(o.image.width) + "x" + std::to_string(o.image.height), fields[2]);
    } else if (expect == Name(Expect::BadFile)) {
      EXPECT_EQ(o.result, kErrBadFile);
    } else if (expect == Name(Expect::BadRequest)) {
      EXPECT_EQ(o.result, kErrBadRequest);
    } else if (expect == Name(Expect::HostRefuses)) {
      EXPECT_EQ(o.result, kErrNoMemory);
    } else {
      ADD_FAILURE() << "unknown expectation " << expect;
    }
    EXPECT_EQ(o.liveBuffers, 0);
    EXPECT_EQ(o.livePointers, 0);
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
