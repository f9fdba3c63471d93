// Colour numbers kept: the number of a pixel in the PNG that pcxhost writes
// or reads is its number in the PCX file, in every indexed layout, the
// palette is in the file's order, and a PCX file pcxhost wrote comes back
// byte for byte through PNG. The PCX side is decoded here from the file's
// bytes, the PNG side through libpng, neither through pcxhost's own code.
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ColourNumbers.h"
#include "ReadSupport.h"

namespace {

namespace fs = std::filesystem;

struct PaletteImage {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> numbers;  // one a pixel, top row first
  std::vector<Rgb> palette;
};

PaletteImage ReadPalettePng(const std::string& path) {
  PaletteImage image;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ADD_FAILURE() << "cannot open " << path, image;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    ADD_FAILURE() << path << " is not a PNG libpng reads";
    return PaletteImage{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    ADD_FAILURE() << path << " is not a palette PNG";
    return PaletteImage{};
  }
  png_set_packing(png);  // 1, 2 and 4 bits to a byte a pixel
  png_read_update_info(png, info);
  image.width = static_cast<int32_t>(png_get_image_width(png, info));
  image.height = static_cast<int32_t>(png_get_image_height(png, info));
  png_colorp colours = nullptr;
  int count = 0;
  png_get_PLTE(png, info, &colours, &count);
  for (int i = 0; i < count; ++i) image.palette.push_back(Rgb{colours[i].red, colours[i].green, colours[i].blue});
  image.numbers.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int32_t y = 0; y < image.height; ++y)
    rows[static_cast<size_t>(y)] = image.numbers.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width);
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return image;
}

void WritePalettePng(const std::string& path, const PaletteImage& image) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    FAIL() << "libpng could not write " << path;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colours;
  for (const Rgb& c : image.palette) colours.push_back(png_color{c.r, c.g, c.b});
  png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.numbers.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A PCX file's own pixel numbers and its palette by number, read the way
// the format lays them out.
struct PcxNumbers {
  int bpp = 0, planes = 0;
  std::vector<uint8_t> numbers;
  std::vector<Rgb> palette;  // colour k of the file
};

PcxNumbers DecodeNumbers(const Bytes& file) {
  PcxNumbers out;
  if (file.size() <= 128 || file[0] != 10) return ADD_FAILURE() << "not a PCX file", out;
  auto word = [&file](size_t at) { return static_cast<int32_t>(file[at] | file[at + 1] << 8); };
  const int version = file[1];
  out.bpp = file[3];
  out.planes = file[65];
  const int32_t width = word(8) - word(4) + 1, height = word(10) - word(6) + 1, bpl = word(66);
  const size_t lineBytes = static_cast<size_t>(out.planes) * static_cast<size_t>(bpl);
  const bool trailing = version >= 5 && out.planes == 1 && (out.bpp == 8 || out.bpp == 4) && file.size() >= 128 + 769 &&
                        file[file.size() - 769] == 12;
  // Run-length bytes from offset 128, every line one after the other.
  Bytes lines;
  const size_t want = lineBytes * static_cast<size_t>(height);
  for (size_t at = 128; at < file.size() && lines.size() < want;) {
    const uint8_t b = file[at++];
    if (b >= 0xC0 && at < file.size()) {
      lines.insert(lines.end(), b & 0x3F, file[at++]);
    } else {
      lines.push_back(b);
    }
  }
  if (lines.size() < want) return ADD_FAILURE() << "the data ends early", out;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* line = lines.data() + lineBytes * static_cast<size_t>(y);
    for (int32_t x = 0; x < width; ++x) {
      int k = 0;
      if (out.bpp == 1) {
        for (int p = 0; p < out.planes; ++p) k |= ((line[p * bpl + x / 8] >> (7 - x % 8)) & 1) << p;
      } else if (out.bpp == 2) {
        const int pair = (line[x / 4] >> (6 - 2 * (x % 4))) & 3;
        k = (pair >> 1) | (pair & 1) << 1;  // the upper bit weighs 1
      } else if (out.bpp == 4) {
        k = (line[x / 2] >> (x % 2 != 0 ? 0 : 4)) & 15;
      } else {
        k = line[x];
      }
      out.numbers.push_back(static_cast<uint8_t>(k));
    }
  }
  if (trailing) {
    for (int k = 0; k < 256; ++k) {
      const uint8_t* c = file.data() + file.size() - 768 + 3 * k;
      out.palette.push_back(Rgb{c[0], c[1], c[2]});
    }
  } else {
    for (int k = 0; k < 16; ++k) out.palette.push_back(Rgb{file[16 + 3 * k], file[17 + 3 * k], file[18 + 3 * k]});
  }
  return out;
}

// Counts the pixels whose numbers differ, naming the first few.
::testing::AssertionResult SameNumbers(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " pixels, expected " << want.size();
  }
  int wrong = 0;
  std::string report;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (++wrong <= 5)
      report += " #" + std::to_string(i) + ": " + std::to_string(got[i]) + " not " + std::to_string(want[i]) + ";";
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " numbers differ:" << report;
}

class ColourNumbersTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::path(::testing::TempDir()) / (std::string("numbers_") + info->name() + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // A command line with pcxhost as $P; true when it exits 0.
  bool Run(const std::string& line) const {
    const std::string command = "P='" + std::string(PCXHOST) + "'; " + line + " 2>'" + Path("stderr") + "'";
    const int raw = std::system(command.c_str());
    const bool ok = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    if (!ok) ADD_FAILURE() << line << ": " << LoadFile(Path("stderr")).size() << " bytes on stderr";
    return ok;
  }
};

// The XOR between the plug-in's numbering of each layout's colours and the
// file's (n - 1 for n colours), found from the header and the read start as
// pcxhost open finds it.
TEST(ReadNumbers, EachLayoutHasItsOwnFlip) {
  const struct {
    const char* file;
    int flip;
  } kCases[] = {
      {"netpbm-planar2-17x5.pcx", 3},         {"patched-planar2v3-17x5.pcx", 3}, {"netpbm-planar3-33x7.pcx", 7},
      {"netpbm-planar4-33x7.pcx", 15},        {"netpbm-packed2-33x7.pcx", 3},    {"netpbm-packed4-33x7.pcx", 15},
      {"patched-packed4trail-33x7.pcx", 255}, {"netpbm-idx8-33x7.pcx", 255},     {"patched-idx8v4-33x7.pcx", 255},
      {"patched-gray8-33x7.pcx", 0},          {"netpbm-mono-17x5.pcx", 0},       {"netpbm-rgb24-17x5.pcx", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = LoadFile(kInterop + c.file);
    ASSERT_GT(bytes.size(), 128u);
    SupportReset();
    FileRef file = SupportOpenMemoryFile(bytes.data(), bytes.size());
    HostSession session(ModuleEntry());
    session.params().fileRef = file;
    ASSERT_EQ(session.Call(kSelectorReadPrepare), 0);
    ASSERT_EQ(session.Call(kSelectorReadStart), 0);
    EXPECT_EQ(ReadNumberFlip(bytes.data(), session.params()), c.flip);
    session.Call(kSelectorReadFinish);
    SupportCloseFile(file);
  }
}

// Files the independent tools wrote in each indexed layout (netpbm's
// -planes=N, -packed and -8bit; the fixture tool where no peer writes one):
// opened, each pixel's PNG number is its file number and shows its colour;
// saved again, the PCX holds the same numbers; and that PCX, which pcxhost
// wrote, comes back through PNG byte for byte.
TEST_F(ColourNumbersTest, EveryIndexedLayoutKeepsItsNumbersThroughOpenAndSave) {
  const char* const kFiles[] = {
      "netpbm-planar2-17x5.pcx",
      "netpbm-planar3-33x7.pcx",
      "netpbm-planar4-33x7.pcx",
      "netpbm-planar4-100x60.pcx",
      "netpbm-packed2-33x7.pcx",
      "netpbm-packed4-33x7.pcx",
      "netpbm-packed4-100x60.pcx",
      "netpbm-idx8-33x7.pcx",
      "netpbm-idx8-100x60.pcx",
      "im-idx8-33x7.pcx",
      "gm-idx8raw-33x7.pcx",
      "patched-planar2v3-17x5.pcx",
      "patched-packed4trail-33x7.pcx",
      "patched-packed4v3-17x5.pcx",
      "patched-idx8v4-33x7.pcx",
      // Colours from a block right behind the pixels, and from a block
      // under PaletteInfo 2.
      "../damaged/behind3-idx8-100x60.pcx",
      "../damaged/grayinfo-idx8-100x60.pcx",
  };
  const std::vector<Row> damaged = LoadTable(kDamaged + "DAMAGED.tsv");
  for (const std::string name : kFiles) {
    SCOPED_TRACE(name);
    const PcxNumbers file = DecodeNumbers(LoadFile(kInterop + name));
    std::string reference;
    for (const Row& row : damaged) {
      if ("../damaged/" + row.at("file") == name) reference = kDamaged + row.at("reference");
    }
    if (reference.empty()) reference = kInterop + InteropRow(name).at("reference");
    HostImage shown;
    std::string error;
    ASSERT_TRUE(LoadReference(reference, &shown, &error)) << error;

    ASSERT_TRUE(Run("\"$P\" -q open '" + kInterop + name + "' '" + Path("open.png") + "'"));
    const PaletteImage png = ReadPalettePng(Path("open.png"));
    EXPECT_TRUE(SameNumbers(png.numbers, file.numbers));
    int wrongColours = 0;
    for (size_t i = 0; i < png.numbers.size() && i < shown.pixels.size() / 3; ++i) {
      const uint8_t* want = shown.pixels.data() + 3 * i;
      const Rgb got = png.numbers[i] < png.palette.size() ? png.palette[png.numbers[i]] : Rgb{1, 2, 3};
      wrongColours += got == Rgb{want[0], want[1], want[2]} ? 0 : 1;
    }
    EXPECT_EQ(wrongColours, 0);

    ASSERT_TRUE(Run("\"$P\" -q save '" + Path("open.png") + "' '" + Path("saved.pcx") + "'"));
    const Bytes saved = LoadFile(Path("saved.pcx"));
    const PcxNumbers back = DecodeNumbers(saved);
    EXPECT_TRUE(SameNumbers(back.numbers, file.numbers));
    for (size_t i = 0; i < back.numbers.size() && i < png.numbers.size(); ++i) {
      if (back.numbers[i] >= back.palette.size() || back.palette[back.numbers[i]] != png.palette[png.numbers[i]]) {
        ADD_FAILURE() << "pixel " << i << " changed colour in the saved file";
        break;
      }
    }

    ASSERT_TRUE(Run("\"$P\" -q open '" + Path("saved.pcx") + "' '" + Path("again.png") + "' && \"$P\" -q save '" +
                    Path("again.png") + "' '" + Path("again.pcx") + "'"));
    EXPECT_TRUE(LoadFile(Path("again.pcx")) == saved);
  }
}

// A palette PNG saved: its number i is the file's colour i, in the layout
// the palette picks (sixteen colours in four planes for 4, 8 or 16
// significant entries and a width of 3 or more, else 8 bits with the
// trailing block), and the file comes back through PNG byte for byte.
TEST_F(ColourNumbersTest, EveryPaletteKeepsItsNumbersThroughSaveAndOpen) {
  struct Case {
    const char* what;
    int32_t width;
    int entries;  // of the PLTE chunk
    int used;     // numbers the pixels take, 0 to used - 1
    int blackAt;  // an entry made black, or -1
    int bpp, planes;
  };
  const Case cases[] = {
      {"2 colours", 100, 2, 2, -1, 1, 4},
      {"4 colours, 3 wide", 3, 4, 4, -1, 1, 4},
      {"6 colours", 100, 6, 6, -1, 8, 1},
      {"8 colours", 100, 8, 8, -1, 1, 4},
      {"16 colours", 100, 16, 16, -1, 1, 4},
      {"16 colours, colour 0 black", 100, 16, 16, 0, 1, 4},
      {"16 colours, colour 9 black", 100, 16, 16, 9, 1, 4},
      {"16 colours, 2 wide", 2, 16, 16, -1, 8, 1},
      {"16 colours of 256 entries", 100, 256, 16, -1, 1, 4},
      {"17 colours", 100, 17, 17, -1, 8, 1},
      // Sixteen significant entries, none the colour of those past them,
      // and pixels of such numbers: kept in 8 bits.
      {"17 colours, the 17th black", 100, 256, 17, 16, 8, 1},
      {"256 colours, colour 0 black", 100, 256, 256, 0, 8, 1},
      {"256 colours", 333, 256, 256, -1, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaletteImage image;
    image.width = c.width;
    image.height = 9;
    // Entries past those used are black, as in a PNG of a 16-colour file
    // that carries all 256.
    for (int i = 0; i < c.entries; ++i) {
      image.palette.push_back(
          i >= c.used ? Rgb{0, 0, 0}
                      : Rgb{static_cast<uint8_t>(1 + i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 37)});
    }
    if (c.blackAt >= 0) image.palette[static_cast<size_t>(c.blackAt)] = Rgb{0, 0, 0};
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        // Stretches and single pixels, low numbers the commonest.
        const int n = (x / 5 + y * 3) % 7 == 0 ? (x * 31 + y * 17) % c.used : (x / 9 + y) % (c.used < 4 ? c.used : 4);
        image.numbers.push_back(static_cast<uint8_t>(n));
      }
    }
    WritePalettePng(Path("in.png"), image);
    ASSERT_TRUE(Run("\"$P\" -q save '" + Path("in.png") + "' '" + Path("out.pcx") + "'"));
    const Bytes saved = LoadFile(Path("out.pcx"));
    const PcxNumbers file = DecodeNumbers(saved);
    EXPECT_EQ(file.bpp, c.bpp);
    EXPECT_EQ(file.planes, c.planes);
    EXPECT_TRUE(SameNumbers(file.numbers, image.numbers));
    const size_t kept = std::min(image.palette.size(), file.palette.size());
    EXPECT_TRUE(std::equal(image.palette.begin(), image.palette.begin() + static_cast<std::ptrdiff_t>(kept),
                           file.palette.begin()));

    ASSERT_TRUE(Run("\"$P\" -q open '" + Path("out.pcx") + "' '" + Path("back.png") + "' && \"$P\" -q save '" +
                    Path("back.png") + "' '" + Path("again.pcx") + "'"));
    const PaletteImage back = ReadPalettePng(Path("back.png"));
    EXPECT_TRUE(SameNumbers(back.numbers, image.numbers));
    EXPECT_TRUE(std::equal(back.palette.begin(),
                           back.palette.begin() + static_cast<std::ptrdiff_t>(std::min(kept, back.palette.size())),
                           image.palette.begin()));
    EXPECT_TRUE(LoadFile(Path("again.pcx")) == saved);
  }
}

// Entries past 15 that all have one colour leave a palette of sixteen
// significant entries: pixels of those numbers keep their colour in the
// sixteen-colour file through an entry of that colour, the others keep
// their numbers.
TEST_F(ColourNumbersTest, PixelsPastTheSixteenKeepTheirColour) {
  for (const int tailLike : {0, 5}) {  // the entry whose colour all past 15 share
    SCOPED_TRACE("entries past 15 coloured as entry " + std::to_string(tailLike));
    PaletteImage image;
    image.width = 40;
    image.height = 4;
    for (int i = 0; i < 16; ++i)
      image.palette.push_back(Rgb{static_cast<uint8_t>(10 + i), 20, static_cast<uint8_t>(200 - i)});
    image.palette.resize(256, image.palette[static_cast<size_t>(tailLike)]);
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x)
        image.numbers.push_back(static_cast<uint8_t>((x * 13 + y * 7) % (x % 3 == 0 ? 256 : 16)));
    }
    WritePalettePng(Path("in.png"), image);
    ASSERT_TRUE(Run("\"$P\" -q save '" + Path("in.png") + "' '" + Path("out.pcx") + "'"));
    const PcxNumbers file = DecodeNumbers(LoadFile(Path("out.pcx")));
    EXPECT_EQ(file.bpp, 1);
    EXPECT_EQ(file.planes, 4);
    ASSERT_EQ(file.numbers.size(), image.numbers.size());
    for (size_t i = 0; i < image.numbers.size(); ++i) {
      const uint8_t n = image.numbers[i];
      if (n < 16) {
        ASSERT_EQ(file.numbers[i], n) << "pixel " << i;
      } else {
        ASSERT_EQ(file.palette[file.numbers[i]], image.palette[n]) << "pixel " << i;
      }
    }
  }
}

// A palette whose entries 0 to 239 share one colour, which one of the last
// sixteen has too, makes the plug-in take sixteen colours whatever it is
// handed: saved with a warning, every pixel in its colour.
TEST_F(ColourNumbersTest, APaletteOnlySixteenColoursCanTakeKeepsItsColours) {
  PaletteImage image;
  image.width = 40;
  image.height = 3;
  image.palette.assign(256, Rgb{0, 0, 0});
  for (int k = 240; k < 256; ++k) {
    image.palette[static_cast<size_t>(k)] =
        k == 245 ? Rgb{0, 0, 0} : Rgb{static_cast<uint8_t>(k), 99, static_cast<uint8_t>(300 - k)};
  }
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x)
      image.numbers.push_back(static_cast<uint8_t>(x % 3 == 0 ? 0 : 240 + (x + y) % 16));
  }
  WritePalettePng(Path("in.png"), image);
  ASSERT_TRUE(Run("\"$P\" save '" + Path("in.png") + "' '" + Path("out.pcx") + "'"));
  EXPECT_NE(LoadFile(Path("stderr")).size(), 0u);
  const std::string said(reinterpret_cast<const char*>(LoadFile(Path("stderr")).data()),
                         LoadFile(Path("stderr")).size());
  EXPECT_NE(said.find("warning: " + Path("out.pcx") + ": saved in 16 colours"), std::string::npos) << said;
  const PcxNumbers file = DecodeNumbers(LoadFile(Path("out.pcx")));
  EXPECT_EQ(file.bpp, 1);
  EXPECT_EQ(file.planes, 4);
  ASSERT_EQ(file.numbers.size(), image.numbers.size());
  for (size_t i = 0; i < image.numbers.size(); ++i) {
    ASSERT_EQ(file.palette[file.numbers[i]], image.palette[image.numbers[i]]) << "pixel " << i;
  }
}

// A dithered photograph-like picture in 256 colours, its commonest colours
// at the lowest numbers: pcxhost's PCX is no larger than ImageMagick's of
// the same numbers.
TEST_F(ColourNumbersTest, A256ColourSaveIsNoLargerThanAPeersOfTheSameNumbers) {
  PaletteImage image;
  image.width = 640;
  image.height = 200;
  for (int i = 0; i < 256; ++i)
    image.palette.push_back(
        Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2 + 60), static_cast<uint8_t>(255 - i)});
  uint32_t seed = 12345;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      seed = seed * 1103515245u + 12345u;
      // A smooth level with noise around it, folded so low numbers are commonest.
      const int level = (x + y) / 8 % 64 + static_cast<int>(seed >> 28) - 8;
      image.numbers.push_back(static_cast<uint8_t>(level < 0 ? -level : level));
    }
  }
  WritePalettePng(Path("photo.png"), image);
  ASSERT_TRUE(Run("\"$P\" -q save '" + Path("photo.png") + "' '" + Path("pcxhost.pcx") + "' && /usr/bin/convert '" +
                  Path("photo.png") + "' '" + Path("im.pcx") + "'"));
  const Bytes ours = LoadFile(Path("pcxhost.pcx")), theirs = LoadFile(Path("im.pcx"));
  const PcxNumbers a = DecodeNumbers(ours), b = DecodeNumbers(theirs);
  ASSERT_EQ(a.bpp, 8);
  ASSERT_EQ(b.bpp, 8);
  ASSERT_TRUE(SameNumbers(b.numbers, image.numbers)) << "ImageMagick renumbered the colours";
  EXPECT_TRUE(SameNumbers(a.numbers, image.numbers));
  EXPECT_LE(ours.size(), theirs.size());
}

}  // namespace
