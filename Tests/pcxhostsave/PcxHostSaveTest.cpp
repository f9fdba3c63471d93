// pcxhost save: modes and conversions, and every failure leaving the target
// as it was with no file behind.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "Commands.h"
#include "images/ImageReader.h"
#include "images/PngStream.h"
#include "images/RowWriter.h"
#include "HostPixels.h"
#include "SaveSupport.h"

namespace {

// Plug-ins that go wrong where a real one might.
void EstimateOneByteShort(int16_t selector, void* params, intptr_t* data, int16_t* result) {
  // The real plug-in runs first, so the parameters already hold its true estimate when they are
  // changed, and every other selector passes through unaltered.
  PluginMain(selector, params, data, result);
  if (selector == kSelectorEstimateFinish) {
    // Both bounds drop by the same one byte, so the distance between minimum and maximum stays
    // what the plug-in made it and only the size itself is wrong.
    static_cast<FormatParams*>(params)->estimateMin -= 1;
    static_cast<FormatParams*>(params)->estimateMax -= 1;
  }
}
// The plug-in does its share of the writing before the result is overwritten, so the cancel
// arrives after a write step has run and not at the start of the save.
void CancelledWhileWriting(int16_t selector, void* params, intptr_t* data, int16_t* result) {
  PluginMain(selector, params, data, result);
  if (selector == kSelectorWriteContinue) *result = kErrCanceled;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare with known contents or decode the result.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The luminances by the formula below are 76, 117, 43, 255, 128 and 51. The gray of 128 lies
// exactly on the bitmap threshold, where it must turn white.
const uint8_t kColours[6][3] = {{255, 0, 0}, {0, 200, 0}, {10, 20, 250}, {255, 255, 255}, {128, 128, 128}, {90, 40, 7}};

// Six colours in stretches that end inside, at and past 32 pixels.
HostImage LongStretches(int32_t width, int32_t height) {
  // Nine lengths against six colours: a length meets the same colour again only after 18
  // stretches. The lengths sum to 305, so in an image 300 wide the pattern shifts from row to row.
  static const int32_t kLengths[] = {40, 33, 1, 64, 31, 32, 2, 95, 7};
  HostImage image;
  image.mode = HostMode::Rgb;
  image.width = width;
  image.height = height;
  image.Allocate();
  size_t stretch = 0;
  // Set once for the whole image and not per row, so a stretch that reaches the end of a row goes
  // on in the next one.
  int32_t left = kLengths[0];
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // The pixel that finds nothing left is itself the first of the next stretch, hence the
      // length minus one. With 40 at first, pixels 0 to 39 use it up, and pixel 40 starts the
      // second stretch with 32 still to come.
      if (left-- == 0) {
        ++stretch;
        left = kLengths[stretch % std::size(kLengths)] - 1;
      }
      std::copy_n(kColours[stretch % 6], 3, image.Row(y) + 3 * x);
    }
  }
  return image;
}

// Six colours in stripes and blocks, none of them black.
HostImage FewColours(int32_t width, int32_t height) {
  HostImage image;
  image.mode = HostMode::Rgb;
  image.width = width;
  image.height = height;
  image.Allocate();
  for (int32_t y = 0; y < height; ++y) {
    // Stripes are three pixels wide and each row starts one colour further on: row 0 begins with
    // colour 0, row 1 with colour 1. At 11 by 4 the index runs from 0 to 6, so all six colours
    // occur, as the expected palette messages require.
    for (int32_t x = 0; x < width; ++x) std::copy_n(kColours[(x / 3 + y) % 6], 3, image.Row(y) + 3 * x);
  }
  return image;
}

HostImage SixteenColours(int32_t width, int32_t height) {
  HostImage image = MakeImage(HostMode::Indexed, width, height, 3, true);
  std::fill(image.red + 16, image.red + 256, 0);
  return image;
}

Rgb Gray(uint8_t level) { return {level, level, level}; }
// The weights add up to 1000 and the 500 rounds to nearest, so a gray keeps its own level: 128
// gives 128500 / 1000 = 128. That lets the same function serve for RGB and grayscale sources.
uint8_t Luminance(const Rgb& c) { return static_cast<uint8_t>((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000); }

// Each test gets a folder of its own and runs the save command inside the test process. What the
// last save printed stays in out_ and err_ until the next one replaces it, so checks on the
// messages must come before another save.
class PcxHostSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SupportReset();
    // Process number and test name keep tests that run side by side apart. The slash at the end
    // lets Path simply append a name.
    dir_ = testing::TempDir() + "pcxhost-save-" + std::to_string(getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    // Removed before it is made: a file left from an earlier run would upset the tests that
    // compare the folder's whole contents.
    ASSERT_EQ(std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()), 0);
  }
  void TearDown() override {
    // Checked after every test, so a save that fails halfway has to close its files just as a
    // successful one does.
    EXPECT_EQ(SupportOpenFiles(), 0);
    EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + name; }
  // Hidden names count too, only the two directory links are skipped, so a temporary file left
  // behind shows up whatever it is called. A folder that cannot be opened gives an empty set.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  void WriteImage(const std::string& name, const HostImage& image) {
    std::string error;
    // A failed assertion leaves only this helper. The test itself runs on and fails again where it
    // needs the file.
    ASSERT_TRUE(WriteImageFile(image, Path(name), error)) << error;
  }

  // The entry point is a parameter so that a test can put a misbehaving plug-in in place of
  // PluginMain. Both captures are ended before returning, which lets a test call this repeatedly
  // and print err_ with a failed check.
  int Save(PluginEntry entry, const std::vector<std::string>& args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CommandContext context;
    context.entry = entry;
    context.args = args;
    const int status = CommandSave(context);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }

  std::string dir_;
  std::string out_, err_;
};

TEST_F(PcxHostSaveTest, ModesAndConversions) {
  const HostImage rgb = FewColours(11, 4);
  // Every level once, so that as indexed it needs the whole palette.
  HostImage gray = MakeImage(HostMode::Grayscale, 65, 4, 4);
  // 7 is odd, so the products modulo 256 go through all 256 levels before one repeats: i = 37
  // gives 259, stored as 3.
  for (size_t i = 0; i < gray.pixels.size(); ++i) gray.pixels[i] = static_cast<uint8_t>(i * 7);
  const HostImage bitmap = MakeImage(HostMode::Bitmap, 13, 3, 5);
  const HostImage sixteen = SixteenColours(10, 3);
  const HostImage stretches = LongStretches(300, 3);
  WriteImage("rgb.png", rgb);
  WriteImage("stretches.ppm", stretches);
  WriteImage("gray.png", gray);
  WriteImage("bitmap.png", bitmap);
  WriteImage("bitmap.pbm", bitmap);
  WriteImage("sixteen.png", sixteen);

  // The expected pixels are not stored but derived: the source image's colours, each passed
  // through the colour function. The numbers are header fields as DecodePcx reports them.
  struct Case {
    const char* input;
    const char* mode;
    const HostImage* source;
    std::function<Rgb(const Rgb&)> colour;  // of the source pixel
    uint8_t bitsPerPixel;
    uint8_t planes;
    int32_t paletteInfo;
    const char* said;  // on standard error, or "" for nothing but the summary
  };
  auto same = [](const Rgb& c) { return c; };
  auto luminance = [](const Rgb& c) { return Gray(Luminance(c)); };
  // Below 128 is black, 128 and above white: the green of 200 has luminance 117 and becomes black,
  // the gray of 128 becomes white.
  auto threshold = [](const Rgb& c) { return Gray(Luminance(c) < 128 ? 0 : 255); };
  const Case cases[] = {
      {"rgb.png", "auto", &rgb, same, 8, 3, 1, ""},
      {"rgb.png", "rgb", &rgb, same, 8, 3, 1, ""},
      {"rgb.png", "grayscale", &rgb, luminance, 8, 1, 2, "converted RGB to grayscale by luminance"},
      {"rgb.png", "bitmap", &rgb, threshold, 1, 1, 1, "converted RGB to bitmap by a 50% threshold of luminance"},
      {"rgb.png", "indexed", &rgb, same, 8, 1, 1, "converted RGB to indexed with 6 palette colours"},
      {"stretches.ppm", "indexed", &stretches, same, 8, 1, 1, "converted RGB to indexed with 6 palette colours"},
      {"gray.png", "auto", &gray, same, 8, 1, 2, ""},
      {"gray.png", "indexed", &gray, same, 8, 1, 1, "converted grayscale to indexed with 256 palette colours"},
      {"gray.png", "rgb", &gray, same, 8, 3, 1, "converted grayscale to RGB"},
      {"gray.png", "bitmap", &gray, threshold, 1, 1, 1, "converted grayscale to bitmap by a 50% threshold"},
      {"bitmap.png", "auto", &bitmap, same, 1, 1, 1, ""},
      {"bitmap.pbm", "auto", &bitmap, same, 1, 1, 1, ""},
      {"bitmap.pbm", "grayscale", &bitmap, same, 8, 1, 2, "converted bitmap to grayscale"},
      {"sixteen.png", "auto", &sixteen, same, 1, 4, 1, ""},
      {"sixteen.png", "rgb", &sixteen, same, 8, 3, 1, "converted indexed to RGB"},
  };
  // The conversions' fast paths at every level the processor has.
  for (int32_t level : {0, 1, 2}) {
    // The limit is set outside the command and holds for all the cases that follow, so the full
    // table runs once per level and must give the same pixels each time.
    LimitHostVectorLevel(level);
    SCOPED_TRACE("vector level " + std::to_string(level));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.input) + " as " + c.mode);
      // One name for every case, so all saves but the first replace an existing file.
      const std::string out = Path("out.pcx");
      ASSERT_EQ(Save(PluginMain, {Path(c.input), out, "--mode", c.mode}), 0) << err_;
      // Status lines on standard error; standard output is for data only.
      EXPECT_EQ(out_, "");
      // An empty text is found in any string, so for cases without a conversion it is the line
      // count below that proves nothing more was said.
      EXPECT_NE(err_.find(c.said), std::string::npos) << err_;
      EXPECT_NE(err_.find(out + ": saved "), std::string::npos) << err_;
      // One line for the saved summary, and one more where a conversion is announced.
      EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), *c.said ? 2 : 1) << err_;

      const std::string text = ReadText(out);
      const PcxFile file = DecodePcx(Bytes(text.begin(), text.end()));
      ASSERT_EQ(file.fault, "");
      EXPECT_EQ(file.bitsPerPixel, c.bitsPerPixel);
      EXPECT_EQ(file.planes, c.planes);
      EXPECT_EQ(file.paletteInfo, c.paletteInfo);
      std::vector<Rgb> expected = ImageColours(*c.source);
      std::transform(expected.begin(), expected.end(), expected.begin(), c.colour);
      EXPECT_TRUE(file.pixels == expected);
      // The plane count matters here: the sixteen-colour file also has one bit per pixel, but its
      // four planes index a real palette and not black and white.
      if (file.bitsPerPixel == 1 && file.planes == 1) {
        // Readers that colour 1-bit files by the header see black and white.
        EXPECT_EQ(file.colormap[0], Gray(0));
        EXPECT_EQ(file.colormap[1], Gray(255));
      }
      EXPECT_EQ(Entries().count("out.pcx"), 1u);
      EXPECT_EQ(Entries().size(), 7u);  // the six inputs and the output, nothing else
    }
  }
  LimitHostVectorLevel(2);
}

TEST_F(PcxHostSaveTest, FailuresLeaveTheTargetAsItWas) {
  HostImage manyColours = MakeImage(HostMode::Rgb, 40, 20, 8);
  for (int32_t y = 0; y < 20; ++y) {
    for (int32_t x = 0; x < 40; ++x) {
      uint8_t* p = manyColours.Row(y) + 3 * x;
      // The factors keep each channel within a byte, 39 * 6 = 234 and 19 * 12 = 228, so nothing
      // wraps and all 800 pixels differ, well over the 256 an indexed image can hold.
      p[0] = static_cast<uint8_t>(x * 6);
      p[1] = static_cast<uint8_t>(y * 12);
      p[2] = 9;
    }
  }
  WriteImage("many.png", manyColours);
  WriteImage("small.png", FewColours(30, 20));
  {
    std::ofstream bad(Path("bad.pam"));
    // The height is no number, so the header already fails and no pixel data is needed.
    bad << "P7\nWIDTH 3\nHEIGHT x\n";
  }
  // A PNG found damaged only at its end, once much of it has been saved
  // from: judged by the reader that names the fault, as any damage is.
  WriteImage("late.png", MakeImage(HostMode::Rgb, 900, 700, 8));
  {
    std::string bytes = ReadText(Path("late.png"));
    // The closing IEND chunk takes 12 bytes (length, type and check value, four each), so the 13th
    // from the end is the last byte of the check value before it. Flipping one bit leaves the
    // image data itself intact.
    bytes[bytes.size() - 13] ^= 1;  // the last image data's check value, before IEND
    // The unnamed stream closes at the end of the statement, so the whole file is on disk before a
    // case reads it.
    std::ofstream(Path("late.png"), std::ios::binary) << bytes;
  }

  struct Case {
    const char* what;
    std::vector<std::string> args;  // IN and OUT relative to the test's folder
    PluginEntry entry;
    int32_t failWrite;  // 0: none, else the nth FSWrite fails
    const char* named;  // the file the message names
    const char* words;  // part of the message
  };
  const Case cases[] = {
      {"input missing", {"none.png", "old.pcx"}, PluginMain, 0, "none.png", ""},
      {"bad header", {"bad.pam", "old.pcx"}, PluginMain, 0, "bad.pam", ""},
      {"damage at a PNG's end", {"late.png", "old.pcx"}, PluginMain, 0, "late.png", "PNG: IDAT: CRC error"},
      {"too many colours for indexed",
       {"many.png", "old.pcx", "--mode", "indexed"},
       PluginMain,
       0,
       "many.png",
       "more than 256 colours"},
      {"the first file write fails",
       {"small.png", "old.pcx"},
       PluginMain,
       1,
       "old.pcx",
       "the write failed: input/output error (-36)"},
      {"cancelled while writing", {"small.png", "old.pcx"}, CancelledWhileWriting, 0, "old.pcx", "canceled"},
      {"the estimate is wrong", {"small.png", "old.pcx"}, EstimateOneByteShort, 0, "old.pcx", "but estimated"},
      {"no folder for the target", {"small.png", "missing/new.pcx"}, PluginMain, 0, "missing/new.pcx", "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Written anew for each case, in a block of its own so that the stream is closed before the
      // save starts. Damage done by one case cannot carry over to the next.
      std::ofstream old(Path("old.pcx"));
      old << "old contents";
    }
    // Taken once old.pcx exists, so equality afterwards rules out both a file left behind and a
    // target that went missing.
    const std::set<std::string> before = Entries();
    SupportReset();
    // Armed after the reset and right before the save, and only in the case that asks for it.
    if (c.failWrite != 0) SupportFailCall(kCallFSWrite, c.failWrite, kErrIo);
    std::vector<std::string> args = c.args;
    // Only the first two arguments are file names. The options after them must reach the command
    // unchanged.
    args[0] = Path(args[0]);
    args[1] = Path(args[1]);
    EXPECT_EQ(Save(c.entry, args), 1);
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix: the message must open with the program and the file at fault, which is the input in
    // some cases and the target in others.
    EXPECT_EQ(err_.rfind("pcxhost: " + Path(c.named) + ": ", 0), 0u) << err_;
    EXPECT_NE(err_.find(c.words), std::string::npos) << err_;
    // A single line also means that a failed save printed no summary and no conversion notice
    // beside its error.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_TRUE(ReadText(Path("old.pcx")) == "old contents");
    EXPECT_EQ(Entries(), before);
  }
}

// A PNG the streaming reader takes at first and declines at its very end
// (more image data than its rows take) is saved from the reader that
// takes it with a warning: once, converted or not, with the warning and
// the conversion said once, and the bytes of the same pixels saved from a
// PPM.
TEST_F(PcxHostSaveTest, APngDeclinedLateIsSavedOnceByTheOtherReader) {
  // Each of the 48 rows is a filter byte and 192 bytes of RGB, 9264 bytes in all, and 40 zero
  // bytes are compressed after them. The chunk check values are computed over this data and so are
  // right: the surplus is the only thing odd about the file. The PPM gets the same raw bytes and
  // serves as the reference.
  ASSERT_EQ(
      std::system(("/usr/bin/python3 -c \"import struct, zlib, sys\n"
                   "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                   "raw = b''.join(bytes((x * 7 + y * 3) & 255 for x in range(3 * 64)) for y in range(48))\n"
                   "rows = b''.join(b'\\0' + raw[y * 192:(y + 1) * 192] for y in range(48))\n"
                   "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', "
                   "64, 48, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(rows + bytes(40))) + chunk(b'IEND', b''))\n"
                   "open(sys.argv[2], 'wb').write(b'P6\\n64 48\\n255\\n' + raw)\" " +
                   Path("late.png") + " " + Path("same.ppm"))
                      .c_str()),
      0);
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--mode", "grayscale"}}) {
    SCOPED_TRACE(mode.empty() ? "as it is" : mode[1]);
    std::vector<std::string> args = {Path("same.ppm"), Path("from-ppm.pcx")};
    args.insert(args.end(), mode.begin(), mode.end());
    ASSERT_EQ(Save(PluginMain, args), 0) << err_;
    // With a mode given, the first line is the conversion notice. Without one it is the saved
    // line, which is not used below.
    const std::string converted = err_.substr(0, err_.find('\n') + 1);
    args[0] = Path("late.png");
    args[1] = Path("from-png.pcx");
    ASSERT_EQ(Save(PluginMain, args), 0) << err_;
    const size_t warning = err_.find("pcxhost: warning: " + Path("late.png") + ": PNG: ");
    ASSERT_NE(warning, std::string::npos) << err_;
    EXPECT_EQ(err_.find("pcxhost: warning: ", warning + 1), std::string::npos) << err_;
    // The warning and the saved line, and with a mode the conversion notice as well. A second
    // attempt that repeated a message would raise the count.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), mode.empty() ? 2 : 3) << err_;
    if (!mode.empty()) {
      // The two notices name different input files, so only the part from ": converted" on is
      // compared.
      EXPECT_NE(err_.find(converted.substr(converted.find(": converted"))), std::string::npos) << err_;
    }
    EXPECT_TRUE(ReadText(Path("from-png.pcx")) == ReadText(Path("from-ppm.pcx")));
  }
}

// The PNG stream decodes an image of up to a bound within the save's reads,
// a larger one on threads: either side of it, in every mode, the PCX file
// is the one the same pixels make from PPM.
TEST_F(PcxHostSaveTest, APngEitherSideOfTheStreamsBoundSavesAsItsPpm) {
  // A row is stored as one filter byte and 512 * 3 sample bytes, 1537 in all. The division rounds
  // down, so this many rows still fit the bound and one more goes past it.
  const int32_t boundRows = static_cast<int32_t>(images::PngRowStream::kInlineBytes / (1 + 512 * 3));
  for (int32_t rows : {boundRows, boundRows + 1}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const HostImage rgb = MakeImage(HostMode::Rgb, 512, rows, static_cast<uint32_t>(rows));
    WriteImage("in.png", rgb);
    WriteImage("in.ppm", rgb);
    for (const char* mode : {"rgb", "grayscale", "bitmap"}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(Save(PluginMain, {Path("in.ppm"), Path("from-ppm.pcx"), "--mode", mode}), 0) << err_;
      ASSERT_EQ(Save(PluginMain, {Path("in.png"), Path("from-png.pcx"), "--mode", mode}), 0) << err_;
      // Equal output alone would not show that the PNG was read without complaint. err_ holds the
      // second save's messages here, those for the PNG.
      EXPECT_EQ(err_.find("warning"), std::string::npos) << err_;
      EXPECT_TRUE(ReadText(Path("from-png.pcx")) == ReadText(Path("from-ppm.pcx")));
    }
  }
}

// 16-bit samples become 8, alpha goes with a warning, the density becomes the
// header's resolution.
TEST_F(PcxHostSaveTest, WhatTheInputSaysBesidesItsPixels) {
  const std::string in = Path("alpha.png");
  // PNG64 forces 16-bit samples with alpha. An 8-bit level is scaled by 257, so 10 is stored as
  // 2570 and must come back as 10 when reduced.
  ASSERT_EQ(
      std::system(("convert -size 4x3 'xc:rgba(10,20,200,0.5)' -density 300 -units PixelsPerInch PNG64:" + in).c_str()),
      0);
  ASSERT_EQ(Save(PluginMain, {in, Path("out.pcx")}), 0) << err_;
  EXPECT_EQ(err_.rfind("pcxhost: warning: " + in + ": alpha channel dropped\npcxhost: warning: " + in +
                           ": 16-bit samples reduced to 8 bits\n",
                       0),
            0u)
      << err_;
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 3) << err_;  // and the saved line
  const std::string text = ReadText(Path("out.pcx"));
  const PcxFile file = DecodePcx(Bytes(text.begin(), text.end()));
  ASSERT_EQ(file.fault, "");
  EXPECT_EQ(file.planes, 3);
  // PNG keeps density in whole pixels per metre: 300 per inch is stored as 11811, which converts
  // back to slightly under 300, so the header is right only if the value is rounded.
  EXPECT_EQ(file.hdpi, 300);
  EXPECT_EQ(file.vdpi, 300);
  // The colour comes through as it was given although alpha was one half: dropping the channel
  // must not blend the pixels with a background.
  EXPECT_TRUE(file.pixels == std::vector<Rgb>(12, Rgb{10, 20, 200}));
}

// 16-colour files as pcxhost saves them, planes of ⌈width / 8⌉ bytes, read
// by every independent reader with the colours of the input.
TEST_F(PcxHostSaveTest, SixteenColourFilesEveryReaderReads) {
  struct Written {
    int32_t width;
    std::string pcx;
    std::vector<Rgb> colours;
  };
  std::vector<Written> files;
  // Widths 3 to 40 meet every remainder modulo 8 several times, so the last byte of a plane is
  // tried with each number of used bits. The height varies between 2 and 4.
  for (int32_t width = 3; width <= 40; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    const HostImage image = SixteenColours(width, 2 + width % 3);
    const std::string in = "w" + std::to_string(width) + ".png";
    WriteImage(in, image);
    const std::string out = Path("w" + std::to_string(width) + ".pcx");
    ASSERT_EQ(Save(PluginMain, {Path(in), out}), 0) << err_;
    const std::string text = ReadText(out);
    const PcxFile file = DecodePcx(Bytes(text.begin(), text.end()));
    ASSERT_EQ(file.fault, "");
    EXPECT_EQ(file.bitsPerPixel, 1);
    EXPECT_EQ(file.planes, 4);
    // Not rounded up to an even count: width 9 gives 2 bytes, width 17 gives 3.
    EXPECT_EQ(file.bytesPerLine, (width + 7) / 8);
    files.push_back({width, out, ImageColours(image)});
  }
  // A single Python process converts all the files before the comparison starts. The names it
  // writes are those the loop below builds for the reader called pillow, whose command is
  // therefore null.
  std::string pillow =
      "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
      "    Image.open(p).convert(\"RGB\").save(p + \".pillow.ppm\")'";
  for (const Written& w : files) pillow += " " + w.pcx;
  ASSERT_EQ(std::system(pillow.c_str()), 0);
  const struct {
    const char* name;
    const char* command;  // %s: the PCX file, %s: the PPM to write
  } readers[] = {{"netpbm", "pcxtoppm %s >%s"},
                 {"ImageMagick", "convert %s -depth 8 %s"},
                 {"GraphicsMagick", "gm convert %s -depth 8 %s"},
                 {"pillow", nullptr}};
  for (const Written& w : files) {
    for (const auto& reader : readers) {
      SCOPED_TRACE("width " + std::to_string(w.width) + " read by " + reader.name);
      const std::string ppm = w.pcx + "." + reader.name + ".ppm";
      if (reader.command != nullptr) {
        char command[1024];
        // The fields of the format are filled in order, first the PCX file to read and then the
        // PPM to write.
        std::snprintf(command, sizeof command, reader.command, w.pcx.c_str(), ppm.c_str());
        ASSERT_EQ(std::system(command), 0);
      }
      HostImage shown;
      std::vector<std::string> warnings;
      std::string error;
      ASSERT_TRUE(ReadImageFile(ppm, shown, warnings, error)) << error;
      EXPECT_EQ(shown.width, w.width);
      // An exact match, which also catches padding bits shown as pixels or planes taken in the
      // wrong order.
      EXPECT_TRUE(ImageColours(shown) == w.colours);
    }
  }
}

TEST_F(PcxHostSaveTest, ReplacesAFileKeepingItsPermissions) {
  WriteImage("small.png", FewColours(5, 5));
  const std::string out = Path("kept.pcx");
  {
    std::ofstream old(out);
    old << "old";
  }
  // Deliberately not 0644, the mode a new file gets under the common mask of 022, so that kept
  // permissions can be told from fresh ones.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  ASSERT_EQ(Save(PluginMain, {Path("small.png"), out}), 0) << err_;
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The first two bytes of a PCX header, its fixed mark and version 5, show that the old text is
  // really gone and not just that the mode survived.
  EXPECT_EQ(ReadText(out).substr(0, 2), std::string("\x0A\x05"));

  // The mask belongs to the whole process and the save runs inside it, so a fixed one makes the
  // result predictable: 0666 without 022 is 0644. The previous mask is put back after the save.
  const mode_t mask = umask(022);
  ASSERT_EQ(Save(PluginMain, {Path("small.png"), Path("new.pcx")}), 0) << err_;
  umask(mask);
  ASSERT_EQ(stat(Path("new.pcx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The first line names what was not understood; the usage follows.
TEST_F(PcxHostSaveTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{}, "pcxhost: save needs IN and OUT\n"},
      {{"in.png"}, "pcxhost: save needs IN and OUT\n"},
      {{"in.png", "out.pcx", "extra"}, "pcxhost: more than IN and OUT (--out-dir DIR takes many files)\n"},
      {{"in.png", "out.pcx", "--mode", "cmyk"},
       "pcxhost: unknown mode cmyk (auto, bitmap, grayscale, indexed or rgb)\n"},
      {{"in.png", "out.pcx", "--mode"}, "pcxhost: --mode needs a value\n"},
      {{"in.png", "out.pcx", "--mdoe", "rgb"}, "pcxhost: unknown option --mdoe\n"},
      {{"in.png", "out.pcx", "--to", "png"}, "pcxhost: unknown option --to\n"},
      {{"a.png", "b.png", "--out-dir", "d", "-j", "0"}, "pcxhost: --jobs needs a number from 1 to 1024, not 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    // Status 2 tells a misused command line from a save that failed, which gives 1.
    EXPECT_EQ(Save(PluginMain, c.args), 2);
    EXPECT_EQ(err_.rfind(c.said, 0), 0u) << err_;
    // The newline in front requires the usage to begin a line of its own after the message.
    EXPECT_NE(err_.find("\nusage: pcxhost save"), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
  }
}

// The built program, its module beside it.
TEST_F(PcxHostSaveTest, TheProgramExitsWithItsStatus) {
  WriteImage("small.png", FewColours(12, 7));
  struct Case {
    std::string args;
    int status;
  };
  const Case cases[] = {
      {Path("small.png") + " " + Path("out.pcx") + " --mode grayscale", 0},
      {Path("none.png") + " " + Path("out2.pcx"), 1},
      {Path("small.png"), 2},
  };
  for (const Case& c : cases) {
    // The output is thrown away, as only the status counts here. What system returns is a wait
    // status, so it has to be tested for a normal exit before the program's own status can be
    // taken from it.
    const int raw = std::system((std::string(PCXHOST_PROGRAM) + " save " + c.args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.args;
  }
  const std::string text = ReadText(Path("out.pcx"));
  const PcxFile file = DecodePcx(Bytes(text.begin(), text.end()));
  EXPECT_EQ(file.fault, "");
  // 2 is what the grayscale saves above carry, so the option took effect in the program as well.
  EXPECT_EQ(file.paletteInfo, 2);
  // The failed save must not have created out2.pcx.
  EXPECT_EQ(Entries(), (std::set<std::string>{"small.png", "out.pcx"}));
}

}  // namespace
