// Files written here and now by the independent tools, from pictures this
// test draws: the plug-in (in process and through pcxhost open) must show
// the colours the writing tool itself decodes from its file. The tools must
// be installed; a missing one fails its cases.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ReadSupport.h"

namespace {

namespace fs = std::filesystem;

// Colours 1 and 2 of a 2-bit file trade places: this reader weighs the upper
// bit of a pair 1, the tools weigh it 2.
enum class Remap { None, SwapTwoBitColours };

struct LiveCase {
  const char* name;
  const char* source;  // drawn by the test, see Draw
  const char* write;   // shell: $S source, $O the PCX file
  const char* decode;  // shell: $O to the binary PPM $R, by the writing tool
  int bpp, planes, encoding;
  Remap remap = Remap::None;
};

const char* const kNetpbmDecode = "pcxtoppm \"$O\" > \"$R\"";
const char* const kImDecode = "/usr/bin/convert \"$O\" -depth 8 \"$R\"";
const char* const kGmDecode = "gm convert \"$O\" \"$R\"";
const char* const kPillowDecode =
    "/usr/bin/python3 -c 'import sys; from PIL import Image; "
    "Image.open(sys.argv[1]).convert(\"RGB\").save(sys.argv[2])' "
    "\"$O\" \"$R\"";
#define PILLOW_SAVE(convert)                                                                \
  "/usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1])" convert \
  ".save(sys.argv[2])' "                                                                    \
  "\"$S\" \"$O\""

const LiveCase kCases[] = {
    {"netpbm_24bit", "many.ppm", "ppmtopcx -24bit \"$S\" > \"$O\"", kNetpbmDecode, 8, 3, 1},
    {"netpbm_8bit", "c16.ppm", "ppmtopcx -8bit \"$S\" > \"$O\"", kNetpbmDecode, 8, 1, 1},
    {"netpbm_planes2", "c4.ppm", "ppmtopcx -planes=2 \"$S\" > \"$O\"", kNetpbmDecode, 1, 2, 1},
    {"netpbm_planes3", "c8.ppm", "ppmtopcx -planes=3 \"$S\" > \"$O\"", kNetpbmDecode, 1, 3, 1},
    {"netpbm_planes4", "c16.ppm", "ppmtopcx -planes=4 \"$S\" > \"$O\"", kNetpbmDecode, 1, 4, 1},
    {"netpbm_packed2", "c4.ppm", "ppmtopcx -packed \"$S\" > \"$O\"", kNetpbmDecode, 2, 1, 1, Remap::SwapTwoBitColours},
    {"netpbm_packed4", "c16.ppm", "ppmtopcx -packed \"$S\" > \"$O\"", kNetpbmDecode, 4, 1, 1},
    {"netpbm_mono", "bw.pbm", "ppmtopcx \"$S\" > \"$O\"", kNetpbmDecode, 1, 1, 1},
    {"im_24bit", "many.ppm", "/usr/bin/convert \"$S\" \"$O\"", kImDecode, 8, 3, 1},
    {"im_24bit_plain", "many.ppm", "/usr/bin/convert \"$S\" -compress None \"$O\"", kImDecode, 8, 3, 0},
    {"im_palette", "c16.ppm", "/usr/bin/convert \"$S\" -type Palette \"$O\"", kImDecode, 8, 1, 1},
    {"im_palette_plain", "c16.ppm", "/usr/bin/convert \"$S\" -type Palette -compress None \"$O\"", kImDecode, 8, 1, 0},
    {"gm_24bit", "many.ppm", "gm convert \"$S\" \"$O\"", kGmDecode, 8, 3, 1},
    {"gm_24bit_plain", "many.png", "gm convert \"$S\" \"$O\"", kGmDecode, 8, 3, 0},
    {"gm_gray_plain", "gray.png", "gm convert \"$S\" \"$O\"", kGmDecode, 8, 1, 0},
    {"gm_mono_plain", "bw.png", "gm convert \"$S\" \"$O\"", kGmDecode, 1, 1, 0},
    {"pillow_rgb", "many.ppm", PILLOW_SAVE(""), kPillowDecode, 8, 3, 1},
    {"pillow_palette", "c16.ppm", PILLOW_SAVE(".convert(\"P\", palette=Image.ADAPTIVE, colors=16)"), kPillowDecode, 8,
     1, 1},
    {"pillow_gray", "gray.pgm", PILLOW_SAVE(""), kPillowDecode, 8, 1, 1},
    {"pillow_mono", "bw.pbm", PILLOW_SAVE(""), kPillowDecode, 1, 1, 1},
};

constexpr int32_t kWidth = 41, kHeight = 13;  // odd, so lines have filler

// The pictures the tools are given: many colours, n of a fixed set, gray
// levels, black and white.
HostImage Draw(const std::string& name) {
  HostImage image;
  image.width = kWidth;
  image.height = kHeight;
  const std::string stem = name.substr(0, name.find('.'));
  image.mode = stem == "gray" ? HostMode::Grayscale : stem == "bw" ? HostMode::Bitmap : HostMode::Rgb;
  image.Allocate();
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = image.Row(y);
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint32_t h = static_cast<uint32_t>(x * 7 + y * 3 + (x / 5) * (y / 3) * 11);
      if (stem == "gray") {
        row[x] = static_cast<uint8_t>(h * 5 + x);
      } else if (stem == "bw") {
        if ((h % 3) == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      } else {
        const uint32_t n = stem == "c4" ? 4 : stem == "c8" ? 8 : stem == "c16" ? 16 : 0;
        const Rgb c = n != 0 ? TestColour(h % n, 21)
                             : Rgb{static_cast<uint8_t>(x * 6 + y), static_cast<uint8_t>(y * 19 + x * 3),
                                   static_cast<uint8_t>((x * y * 7) ^ 0x5A)};
        row[3 * x] = c.r;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.b;
      }
    }
  }
  return image;
}

class LiveInterop : public ::testing::TestWithParam<LiveCase> {
 protected:
  fs::path dir;
  void SetUp() override {
    dir =
        fs::path(::testing::TempDir()) / (std::string("pcx_live_") + GetParam().name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs a shell line in dir; a failing line (a missing tool among them)
  // comes back with its error output.
  ::testing::AssertionResult Shell(const std::string& line) {
    const std::string err = (dir / "err.txt").string();
    const std::string command = "cd '" + dir.string() + "' && export S='" + GetParam().source +
                                "' O=out.pcx R=ref.ppm P='" + PCXHOST + "' && { " + line + " ; } 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return ::testing::AssertionSuccess();
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ::testing::AssertionFailure() << "`" << line << "` failed: " << text;
  }
};

TEST_P(LiveInterop, ShowsWhatTheWriterDecodes) {
  const LiveCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(WriteImageFile(Draw(c.source), (dir / c.source).string(), error)) << error;
  ASSERT_TRUE(Shell(c.write));
  ASSERT_TRUE(Shell(c.decode));

  const Bytes pcx = LoadFile((dir / "out.pcx").string());
  ASSERT_GE(pcx.size(), 128u);
  // The writer made the kind of file this case is about.
  EXPECT_EQ(pcx[3], c.bpp);
  EXPECT_EQ(pcx[65], c.planes);
  EXPECT_EQ(pcx[2], c.encoding);

  HostImage decoded;
  ASSERT_TRUE(LoadReference((dir / "ref.ppm").string(), &decoded, &error)) << error;
  auto expected = [&](int32_t x, int32_t y) {
    const Rgb seen = Shown(decoded, x, y);
    if (c.remap != Remap::SwapTwoBitColours) return seen;
    for (int k = 0; k < 4; ++k) {
      const uint8_t* h = pcx.data() + 16 + 3 * k;
      if (Rgb{h[0], h[1], h[2]} == seen) {
        const uint8_t* swapped = pcx.data() + 16 + 3 * (k == 1 ? 2 : k == 2 ? 1 : k);
        return Rgb{swapped[0], swapped[1], swapped[2]};
      }
    }
    return Rgb{1, 2, 3};  // not a header colour: cannot match
  };

  HostImage image;
  const ReadOutcome outcome = ReadPcx(pcx, &image);
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.alerts, 0u) << outcome.firstAlert;
  EXPECT_TRUE(ShowsColours(image, kWidth, kHeight, expected));

  // And the same through pcxhost into a PNG.
  ASSERT_TRUE(Shell("\"$P\" open out.pcx shown.png"));
  HostImage png;
  ASSERT_TRUE(LoadReference((dir / "shown.png").string(), &png, &error)) << error;
  EXPECT_TRUE(ShowsColours(png, kWidth, kHeight, expected));
}

INSTANTIATE_TEST_SUITE_P(, LiveInterop, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
