/*
 * Checks reading and writing of PNG and netpbm images, and of DCX page tables, by making data
 * whose right answer can be worked out again and comparing it with what the library returns. Round
 * trips start from seeded random images, go out through the writers, come back through the readers
 * and are compared as expanded RGB, so that a change of mode on the way does not matter. Input
 * tests build their own PNG and netpbm bytes from a formula over pixel position, and the same
 * formula gives the expected pixels. The interop tests hand files to Pillow and the netpbm tools,
 * which have to be installed. Tests share no state beyond temporary files named after the process.
 */
#include "images/Dcx.h"
#include "images/FormatDetection.h"
#include "images/ImageReader.h"
#include "images/RasterFile.h"
#include "images/ImageChecks.h"
#include "images/Resolution.h"
#include "images/RowWriter.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ fixtures

// IndexedSixteen: colours 0 to 15 only, as a 16-colour file gives;
// IndexedFlat: stretches of one colour, as line art has.
enum class Source { Bitmap, Grayscale, IndexedColour, IndexedSixteen, IndexedFlat, IndexedGray, Rgb };

const char* SourceName(Source s) {
  switch (s) {
    case Source::Bitmap:
      return "bitmap";
    case Source::Grayscale:
      return "grayscale";
    case Source::IndexedColour:
      return "indexed colour";
    case Source::IndexedSixteen:
      return "indexed, 16 colours";
    case Source::IndexedFlat:
      return "indexed, flat stretches";
    case Source::IndexedGray:
      return "indexed gray";
    case Source::Rgb:
      return "rgb";
  }
  // Reached just for a value outside the enumeration. With no default in the switch, a compiler
  // can still warn when a new source has no name here.
  return "?";
}

// Random pixels; bitmap rows get random padding bits too, which no writer
// may pass on.
HostImage MakeImage(Source source, int32_t width, int32_t height, uint32_t seed) {
  // A fixed seed makes a failing case repeatable, since the sequence of std::mt19937 is laid down
  // by the standard. The draws below happen in a set order, palette first, so changing one of them
  // changes the pixels that follow.
  std::mt19937 rng(seed);
  HostImage image;
  // The four indexed sources share one mode and differ just in their palette or in how their
  // indices are spread, so tests must keep the Source to know which one they have.
  image.mode = source == Source::Bitmap      ? HostMode::Bitmap
               : source == Source::Grayscale ? HostMode::Grayscale
               : source == Source::Rgb       ? HostMode::Rgb
                                             : HostMode::Indexed;
  image.width = width;
  image.height = height;
  // Resolutions are 16.16 fixed point in pixels per inch, so 300 dpi is 300 << 16. The two axes
  // differ on purpose of the checks: a reader or writer that swapped them would not give these
  // values back.
  image.resolutionX = 300 << 16;
  image.resolutionY = 150 << 16;
  // The palette is filled for bitmap, grayscale and RGB images too, where the pixels make no use
  // of it. For IndexedGray the red draw is copied to green and blue, so each entry is a gray,
  // which is what lets such an image go into a PGM.
  for (int i = 0; i < 256; ++i) {
    image.red[i] = static_cast<uint8_t>(rng());
    image.green[i] = source == Source::IndexedGray ? image.red[i] : static_cast<uint8_t>(rng());
    image.blue[i] = source == Source::IndexedGray ? image.red[i] : static_cast<uint8_t>(rng());
  }
  image.Allocate();
  // Runs after Allocate, because it fills whatever size the pixel buffer was given from the mode
  // and dimensions set above. The modulus 16 keeps indices within 0 to 15 for IndexedSixteen; the
  // others take full bytes.
  for (auto& b : image.pixels) b = static_cast<uint8_t>(rng() % (source == Source::IndexedSixteen ? 16 : 256));
  if (source == Source::IndexedFlat) {
    // Stretches of 11 on even rows, of 60 on odd rows (past 32 pixels, and
    // 28 more, so that a stretch can end in the second half of 32).
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* row = image.Row(y);
      const int32_t stretch = y % 2 == 0 ? 11 : 60;
      // Copies the pixel at the start of the stretch over the rest of it, in place. With a stretch
      // of 11, x = 25 takes 25 / 11 * 11 = 22. Going left to right works because that start is at
      // or before x and is assigned to itself, so it keeps its random value.
      for (int32_t x = 0; x < width; ++x) row[x] = row[x / stretch * stretch];
    }
  }
  return image;
}

// Bits run from the high end of a byte, and a set bit is black. Pixel 10, for instance, is byte 1
// under the mask 0x80 >> 2 = 0x20.
bool IsBlack(const HostImage& image, int32_t x, int32_t y) { return (image.Row(y)[x / 8] & (0x80 >> (x % 8))) != 0; }

// The colour of every pixel, by the host's conventions, as R, G, B bytes.
std::vector<uint8_t> ExpandRgb(const HostImage& image) {
  // This is the common form that lets images of different modes be compared, such as an indexed
  // original and the RGB image its PAM reads back as. Padding bits at the end of bitmap rows are
  // not looked at, so they need a check of their own.
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    for (int32_t x = 0; x < image.width; ++x) {
      uint8_t r = 0, g = 0, b = 0;
      switch (image.mode) {
        case HostMode::Bitmap:
          r = g = b = IsBlack(image, x, y) ? 0 : 255;
          break;
        case HostMode::Grayscale:
          r = g = b = row[x];
          break;
        case HostMode::Indexed:
          // The pixel is an index into three separate tables of 256 entries, so no byte value can
          // reach outside them.
          r = image.red[row[x]];
          g = image.green[row[x]];
          b = image.blue[row[x]];
          break;
        case HostMode::Rgb:
          r = row[x * 3];
          g = row[x * 3 + 1];
          b = row[x * 3 + 2];
          break;
      }
      out.insert(out.end(), {r, g, b});
    }
  }
  return out;
}

// Writes through a memory stream, so the result can be compared byte for byte. The outcome goes to
// ok and error, and the bytes are returned on failure as well, which lets a caller check that a
// refused write put out nothing.
std::vector<uint8_t> WriteToMemory(const HostImage& image, ImageFormat format, bool& ok, std::string& error) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  ok = WriteImage(image, format, out, error);
  // The close must come before the copy: a memory stream sets data and size when it is flushed or
  // closed. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  std::vector<uint8_t> bytes(data, data + size);
  std::free(data);
  return bytes;
}

// The process id keeps test runs going on at the same time apart. Within one process the same name
// gives the same path, so a test that reuses a name overwrites its earlier file.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "imagefiles_" + std::to_string(getpid()) + "_" + name;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the function returns and others can open it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Keeps zero bytes that are in the string, but a string made from a literal ends at the literal's
// first zero. That is why test data with zero bytes in it is given as brace lists instead.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs a shell command and returns what it printed; a failed command fails
// the test: the tools are part of what the test needs.
std::string RunTool(const std::string& command) {
  // The command goes through the shell, so pipes and redirections work in it. What it prints to
  // standard error is not captured and shows up in the test's own output.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    // ADD_FAILURE records the failure without returning, because the ASSERT macros cannot be used
    // in a function that returns a value. The caller goes on with an empty string.
    ADD_FAILURE() << "cannot run: " << command;
    return {};
  }
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output has been read to its end by now, so the tool was not stopped by a closed pipe. The
  // status is 0 just when the shell ended with 0, and for a pipeline that is the status of its
  // last command.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "command failed (is the tool installed?): " << command;
  return out;
}

// ------------------------------------------------------------ round trips

struct Expect {
  // When false, the writer has to refuse the combination, and the tests leave mode unused.
  bool writable;
  HostMode mode;  // what reading it back gives
};

// The tests' own statement of what each format can hold, written out by hand so that it does not
// lean on the library's answer. It must be kept in step when the writers learn a new combination.
Expect Expected(Source source, ImageFormat format) {
  const HostMode same = source == Source::Bitmap      ? HostMode::Bitmap
                        : source == Source::Grayscale ? HostMode::Grayscale
                        : source == Source::Rgb       ? HostMode::Rgb
                                                      : HostMode::Indexed;
  switch (format) {
    case ImageFormat::Png:
      return {true, same};
    case ImageFormat::Pam:
      // PAM has no palette, so indexed pixels go out as their colours and come back as RGB, while
      // the other three modes survive.
      return {true, same == HostMode::Indexed ? HostMode::Rgb : same};
    case ImageFormat::Ppm:
      return {true, HostMode::Rgb};
    case ImageFormat::Pgm:
      // A PGM takes whatever has gray colours alone: a bitmap becomes black and white samples and
      // reads back as grayscale, and IndexedGray passes because its palette holds grays. The other
      // indexed sources have random colours and are to be refused.
      return {source == Source::Bitmap || source == Source::Grayscale || source == Source::IndexedGray,
              HostMode::Grayscale};
    case ImageFormat::Pbm:
      return {source == Source::Bitmap, HostMode::Bitmap};
  }
  return {false, same};
}

// The round trip, band and Pillow tests loop over this list, so a new Source has to be added here
// as well as to SourceName and Expected to be tested at all.
const Source kSources[] = {
    Source::Bitmap,      Source::Grayscale, Source::IndexedColour, Source::IndexedSixteen, Source::IndexedFlat,
    Source::IndexedGray, Source::Rgb};
const ImageFormat kFormats[] = {ImageFormat::Png, ImageFormat::Pam, ImageFormat::Ppm, ImageFormat::Pgm,
                                ImageFormat::Pbm};
// No width here divides by 8, so every bitmap row ends in padding bits: 17 pixels leave 7 of them,
// 100 leave 4. In flat images, 100 pixels hold a full stretch of 60 and a part of the next.
const struct { int32_t width, height; } kSizes[] = {{1, 1}, {7, 3}, {17, 5}, {31, 2}, {100, 3}};

void ExpectSamePixels(const HostImage& original, const HostImage& back) {
  // A failed ASSERT returns from this helper but not from the test that called it. The size has to
  // match before the pixels are compared, as the rest of the checks assume it.
  ASSERT_EQ(back.width, original.width);
  ASSERT_EQ(back.height, original.height);
  EXPECT_EQ(ExpandRgb(back), ExpandRgb(original));
  // Equal colours are not enough when both images are indexed: two indices may share a colour. So
  // the indices and all 256 palette entries must match too, including entries no pixel uses.
  if (back.mode == HostMode::Indexed && original.mode == HostMode::Indexed) {
    EXPECT_EQ(back.pixels, original.pixels);
    EXPECT_EQ(0, std::memcmp(back.red, original.red, 256));
    EXPECT_EQ(0, std::memcmp(back.green, original.green, 256));
    EXPECT_EQ(0, std::memcmp(back.blue, original.blue, 256));
  }
  if (back.mode == HostMode::Bitmap && back.width % 8) {
    for (int32_t y = 0; y < back.height; ++y) {
      // The mask covers the bits past the last pixel. For a width of 17 that is 0xFF >> 1 = 0x7F,
      // so just the top bit of the last byte may be set. The originals have random bits there,
      // which must have been cleared on the way.
      EXPECT_EQ(back.Row(y)[back.RowBytes() - 1] & (0xFF >> (back.width % 8)), 0) << "padding bits set, row " << y;
    }
  }
}

TEST(ImageFilesRoundTrip, EveryModeFormatAndSize) {
  uint32_t seed = 1;
  for (Source source : kSources) {
    for (ImageFormat format : kFormats) {
      for (const auto& size : kSizes) {
        SCOPED_TRACE(std::string(SourceName(source)) + " as format " + std::to_string(static_cast<int>(format)) + ", " +
                     std::to_string(size.width) + "x" + std::to_string(size.height));
        // The seed moves on with each image, also for combinations that are refused, so every case
        // has its own pixels and one case can be repeated from its number.
        const HostImage image = MakeImage(source, size.width, size.height, seed++);
        const Expect expect = Expected(source, format);
        bool ok = false;
        std::string error;
        const std::vector<uint8_t> bytes = WriteToMemory(image, format, ok, error);
        // A refusal must come before the first byte is written: the message says so, and the
        // stream stays empty.
        if (!expect.writable) {
          EXPECT_FALSE(ok);
          EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
          EXPECT_TRUE(bytes.empty());
          continue;
        }
        ASSERT_TRUE(ok) << error;
        HostImage back;
        std::vector<std::string> warnings;
        ASSERT_TRUE(ReadImageMemory(bytes.data(), bytes.size(), back, warnings, error)) << error;
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(back.mode, expect.mode);
        ExpectSamePixels(image, back);
        if (format == ImageFormat::Pbm && image.width % 8) {
          const size_t rowBytes = image.RowBytes();
          // The raster is the last thing in a PBM, so its start is found from the end without
          // parsing the header. A 17 x 5 image has rows of 3 bytes, so the raster is the last 15
          // bytes. This looks at the file itself, because a reader that clears padding would hide
          // bits the writer let through.
          const size_t raster = bytes.size() - rowBytes * static_cast<size_t>(image.height);
          for (int32_t y = 0; y < image.height; ++y) {
            EXPECT_EQ(bytes[raster + rowBytes * static_cast<size_t>(y + 1) - 1] & (0xFF >> (image.width % 8)), 0)
                << "PBM padding bits written, row " << y;
          }
        }
        const bool png = format == ImageFormat::Png;
        // Of these formats PNG alone carries the resolution; the others read back as the default
        // of 72 dpi. The PNG values return exactly although the file holds whole pixels per metre,
        // because 300 and 150 dpi are restored from their nearest whole number.
        EXPECT_EQ(back.resolutionX, png ? image.resolutionX : 72 << 16);
        EXPECT_EQ(back.resolutionY, png ? image.resolutionY : 72 << 16);
      }
    }
  }
}

// Written a band at a time, an image comes out as the same bytes as written
// whole, whatever the bands; rows past the image and a short image are refused.
TEST(ImageFilesRoundTrip, WrittenInBandsAsWhole) {
  uint32_t seed = 7;
  for (Source source : kSources) {
    for (ImageFormat format : kFormats) {
      const HostImage image = MakeImage(source, 29, 23, seed++);
      if (!Expected(source, format).writable) continue;
      SCOPED_TRACE(std::string(SourceName(source)) + " as format " + std::to_string(static_cast<int>(format)));
      bool ok = false;
      std::string error;
      const std::vector<uint8_t> whole = WriteToMemory(image, format, ok, error);
      ASSERT_TRUE(ok) << error;
      // With 23 rows, bands of 2 end in a band of 1 and bands of 5 in a band of 3, so a short last
      // band is covered, as are single rows and the whole image in one call.
      for (int32_t bandRows : {1, 2, 5, 23}) {
        char* data = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&data, &size);
        ImageRowWriter writer;
        HostImage info = image;
        // Begin has to manage with the mode, size, palette and resolution, since no pixels exist
        // yet when an image is written in bands.
        info.pixels.clear();
        ok = writer.Begin(info, format, out, error);
        for (int32_t top = 0; ok && top < image.height; top += bandRows) {
          // Starting from info gives the band the mode, width and palette of the whole image; just
          // the height and the pixels are its own.
          HostImage band = info;
          band.height = std::min(bandRows, image.height - top);
          band.pixels.assign(image.Row(top), image.Row(top) + band.RowBytes() * static_cast<size_t>(band.height));
          ok = writer.Rows(band, error);
        }
        // Finish is called just when the bands before it went through, so error still holds the
        // message of the step that failed.
        ok = ok && writer.Finish(error);
        std::fclose(out);
        const std::vector<uint8_t> banded(data, data + size);
        std::free(data);
        // Placed after the stream is closed and the buffer freed, because a failed ASSERT returns
        // at once and would otherwise leave both behind.
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(banded, whole) << bandRows << " rows a band";
      }
      // The bytes do not matter here, just what the writer accepts, so they are thrown away.
      std::FILE* out = std::fopen("/dev/null", "wb");
      ImageRowWriter shortWriter;
      HostImage band = image;
      band.height = 22;
      band.pixels.resize(band.RowBytes() * 22);
      EXPECT_TRUE(shortWriter.Begin(image, format, out, error)) << error;
      EXPECT_TRUE(shortWriter.Rows(band, error)) << error;
      // The same 22 rows again would make 44 of 23. The refused band must not be counted, which
      // the message from Finish shows by still naming 22 rows.
      EXPECT_FALSE(shortWriter.Rows(band, error));
      EXPECT_FALSE(shortWriter.Finish(error));
      EXPECT_NE(error.find("22 of its 23 rows"), std::string::npos) << error;
      std::fclose(out);
    }
  }
}

// A binary netpbm file in the host's layout is read a band at a time, to the
// rows a whole read gives; anything a whole read handles differently is left
// to it; a file cut after it was opened fails the band that is gone.
TEST(ImageFilesRaster, BandsOfFilesInTheHostLayout) {
  struct Case {
    Source source;
    ImageFormat format;
    // Whether RasterFile is expected to take the file. A false from Open is no error in itself: it
    // sends the caller to the whole read.
    bool banded;
  };
  // A bitmap in a PBM is packed eight pixels to a byte with 1 as black, as the host has it, but in
  // a PAM each pixel takes a byte and 0 is black, so its rows cannot be handed over as they stand.
  // PNG rows are compressed.
  const Case cases[] = {{Source::Rgb, ImageFormat::Ppm, true},       {Source::Grayscale, ImageFormat::Pgm, true},
                        {Source::Bitmap, ImageFormat::Pbm, true},    {Source::Rgb, ImageFormat::Pam, true},
                        {Source::Grayscale, ImageFormat::Pam, true}, {Source::Bitmap, ImageFormat::Pam, false},
                        {Source::Rgb, ImageFormat::Png, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SourceName(c.source)) + " as format " + std::to_string(static_cast<int>(c.format)));
    const HostImage image = MakeImage(c.source, 13, 9, 3);
    const std::string path = TempPath("raster." + std::string(c.format == ImageFormat::Png ? "png" : "pnm"));
    bool ok = false;
    std::string error;
    WriteBytes(path, WriteToMemory(image, c.format, ok, error));
    ASSERT_TRUE(ok) << error;
    HostImage whole, info, band;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageFile(path, whole, warnings, error)) << error;
    RasterFile raster;
    ASSERT_EQ(raster.Open(path, info, error), c.banded);
    if (!c.banded) continue;
    EXPECT_TRUE(info.pixels.empty());
    EXPECT_EQ(info.mode, whole.mode);
    EXPECT_EQ(info.width, whole.width);
    EXPECT_EQ(info.height, whole.height);
    // Bands of 9, 5 and 1 rows, each running to the last row, so that starting offsets other than
    // 0 are tested together with the end of the file.
    for (int32_t top : {0, 4, 8}) {
      ASSERT_TRUE(raster.ReadRows(top, 9 - top, band, error)) << error;
      EXPECT_EQ(band.height, 9 - top);
      EXPECT_TRUE(std::equal(band.pixels.begin(), band.pixels.end(), whole.Row(top))) << "from row " << top;
    }
    // Takes one byte off the end while the raster is still open. Writing the image again gives its
    // full size, and rows 4 to 8 reach into the missing byte, so reading them must fail rather
    // than return a short band.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(WriteToMemory(image, c.format, ok, error).size()) - 1), 0);
    EXPECT_FALSE(raster.ReadRows(4, 5, band, error));
    EXPECT_NE(error.find("changed"), std::string::npos) << error;
    std::remove(path.c_str());
  }
  // Plain, 16-bit, cut and missing files are read whole, which says what is wrong.
  const std::string path = TempPath("raster-other.pnm");
  HostImage info;
  std::string error;
  // The second file is complete, with 6 bytes for one 16-bit RGB pixel, and is turned down for its
  // sample size alone. The third needs 2 * 2 * 3 = 12 bytes and has 9.
  for (const std::string& bytes : {std::string("P3\n1 1\n255\n1 2 3\n"), std::string("P6\n1 1\n65535\n123456"),
                                   std::string("P6\n2 2\n255\n123456789")}) {
    WriteBytes(path, Bytes(bytes));
    RasterFile raster;
    EXPECT_FALSE(raster.Open(path, info, error)) << bytes;
  }
  std::remove(path.c_str());
  RasterFile missing;
  EXPECT_FALSE(missing.Open(TempPath("no-such-file.ppm"), info, error));
}

// The header is taken from one read of the file's start: headers that end
// about where that read does, or far beyond it, give the rows all the same.
TEST(ImageFilesRaster, HeadersOfAnyLength) {
  const std::string raster = "abcdefghijklmnopqr";  // 3x2 RGB
  const std::string path = TempPath("raster-long.ppm");
  // The lengths step across 4096 one byte at a time, so the header ends just before, at and just
  // after that point, and 9000 lies well past it.
  for (size_t headerBytes : {4094u, 4095u, 4096u, 4097u, 4098u, 9000u}) {
    SCOPED_TRACE("header of " + std::to_string(headerBytes) + " bytes");
    const std::string tail = "\n3 2\n255\n";
    // The comment line takes up the slack: 4 bytes in front and 9 in the tail leave 4083 letters
    // for a header of 4096. The assertion below guards this sum.
    const std::string header = "P6\n#" + std::string(headerBytes - 4 - tail.size(), 'x') + tail;
    ASSERT_EQ(header.size(), headerBytes);
    WriteBytes(path, Bytes(header + raster));
    HostImage info, band;
    std::string error;
    RasterFile file;
    ASSERT_TRUE(file.Open(path, info, error)) << error;
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 2);
    ASSERT_TRUE(file.ReadRows(1, 1, band, error)) << error;
    // A row is 3 * 3 = 9 bytes, so row 1 starts at byte 9 of the raster. A wrong raster offset
    // would show as shifted letters.
    EXPECT_EQ(std::string(band.pixels.begin(), band.pixels.end()), raster.substr(9));
  }
  // Cut inside a long header: left to the whole read.
  WriteBytes(path, Bytes("P6\n#" + std::string(5000, 'x')));
  HostImage info;
  std::string error;
  RasterFile cut;
  EXPECT_FALSE(cut.Open(path, info, error));
  std::remove(path.c_str());
}

// A save asks for every row twice (the estimate, then the write). A raster
// of at most a band is read once and its rows kept, so a file cut after
// that first read still gives them; a larger one is read for each pass, and
// once cut says so instead of handing out rows it no longer has. Headers
// short and long: the raster within the header's read, and past it.
TEST(ImageFilesRaster, RowsOfABandAreReadOnceAndLargerOnesEachTime) {
  // The last two cases differ by one row and lie on either side of the limit: 1000 * 349 * 3 =
  // 1047000 bytes are kept, 1050000 are not. The comment of 5000 bytes pushes a small raster well
  // away from the start of the file.
  const struct Case {
    int32_t width, height;
    size_t comment;
    bool held;
  } cases[] = {{5, 3, 0, true}, {40, 30, 0, true}, {40, 30, 5000, true}, {1000, 349, 0, true}, {1000, 350, 0, false}};
  const std::string path = TempPath("raster-once.ppm");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " after a comment of " +
                 std::to_string(c.comment));
    const size_t rasterBytes = static_cast<size_t>(c.width) * c.height * 3;
    // Ties the table to the library's constant: if the limit is changed, this stops the test until
    // the sizes are chosen anew, instead of letting it pass without testing the edge.
    ASSERT_EQ(rasterBytes <= RasterFile::kHeldRasterBytes, c.held);
    std::vector<uint8_t> bytes;
    const std::string header = "P6\n#" + std::string(c.comment, 'x') + "\n" + std::to_string(c.width) + " " +
                               std::to_string(c.height) + "\n255\n";
    bytes.assign(header.begin(), header.end());
    // i * 7 alone would repeat after 256 bytes. The slowly growing i / 251 breaks that up, so rows
    // taken from a wrong offset are unlikely to look right.
    for (size_t i = 0; i < rasterBytes; ++i) bytes.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    WriteBytes(path, bytes);
    RasterFile file;
    HostImage info;
    std::string error;
    ASSERT_TRUE(file.Open(path, info, error)) << error;
    const size_t rowBytes = static_cast<size_t>(c.width) * 3;
    const int32_t last = c.height - 1;
    images::SourceError why;
    const uint8_t* first = file.Rows(0, c.height, why);
    ASSERT_NE(first, nullptr) << why.text;
    EXPECT_EQ(std::memcmp(first, bytes.data() + header.size(), rasterBytes), 0);
    // Leaves the header and the first row. The last row is gone in every case, since the images
    // have at least 3 rows, so an answer for it can come from memory alone.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(header.size() + rowBytes)), 0);
    const uint8_t* again = file.Rows(last, 1, why);
    // A kept raster must still give the right bytes. A larger one must return null and give its
    // reason in why, so callers have to check the pointer before using it.
    if (c.held) {
      ASSERT_NE(again, nullptr) << why.text;
      EXPECT_EQ(std::memcmp(again, bytes.data() + header.size() + rowBytes * last, rowBytes), 0);
    } else {
      EXPECT_EQ(again, nullptr);
      EXPECT_NE(why.text.find("changed"), std::string::npos) << why.text;
    }
  }
  std::remove(path.c_str());
}

TEST(ImageFilesRoundTrip, ThroughFilesAndPipes) {
  const HostImage image = MakeImage(Source::Rgb, 17, 5, 99);
  // The upper-case extension is there to show that the format is chosen without regard to case.
  for (const char* name : {"rt.png", "rt.PPM", "rt.pam"}) {
    SCOPED_TRACE(name);
    const std::string path = TempPath(name);
    std::string error;
    ASSERT_TRUE(WriteImageFile(image, path, error)) << error;
    ImageKind kind = ImageKind::Unknown;
    ASSERT_TRUE(DetectImageFileKind(path, kind, error)) << error;
    // Tells the names apart by the letters after the dot: \"pn\" occurs in rt.png alone. Both
    // netpbm files are detected as the same kind, since PPM and PAM share it.
    EXPECT_EQ(kind, name[3] == 'p' && name[4] == 'n' ? ImageKind::Png : ImageKind::Pnm);
    HostImage back;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageFile(path, back, warnings, error)) << error;
    ExpectSamePixels(image, back);
    // A pipe has no size to check against in advance.
    std::FILE* pipe = popen(("cat '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    HostImage piped;
    // EXPECT rather than ASSERT, so that the pipe is closed even when the read fails.
    EXPECT_TRUE(ReadImage(pipe, piped, warnings, error)) << error;
    pclose(pipe);
    ExpectSamePixels(image, piped);
    std::remove(path.c_str());
  }
}

TEST(ImageFilesRoundTrip, RefusedWriteLeavesNoFile) {
  const HostImage image = MakeImage(Source::Rgb, 7, 3, 5);
  const std::string path = TempPath("refused.pbm");
  std::string error;
  // The extension asks for PBM, which cannot hold RGB. The refusal must leave nothing on the disk
  // that could be taken for a finished file.
  EXPECT_FALSE(WriteImageFile(image, path, error));
  EXPECT_NE(error.find("PBM"), std::string::npos) << error;
  EXPECT_FALSE(FileExists(path));
  HostImage empty;
  EXPECT_FALSE(WriteImageFile(empty, TempPath("empty.png"), error));
  EXPECT_FALSE(FileExists(TempPath("empty.png")));
  // Starts as Png so that the check below proves something: on failure the function has to set the
  // kind to Unknown, not leave it as it was.
  ImageKind kind = ImageKind::Png;
  EXPECT_FALSE(DetectImageFileKind("/nonexistent-dir/x.png", kind, error));
  EXPECT_EQ(kind, ImageKind::Unknown);
  EXPECT_FALSE(WriteImageFile(image, "/nonexistent-dir/x.png", error));
  EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos) << error;
}

// The format follows from the extension of the last path component, in either case, so
// \"dir.png/f\" has none. The name \"-\" stands for PAM. In the refused rows the format column is
// a filler and is not compared.
TEST(ImageFilesNames, OutputFormatByExtension) {
  const struct {
    const char* path;
    bool ok;
    ImageFormat format;
  } cases[] = {
      {"a.png", true, ImageFormat::Png},      {"A.PNG", true, ImageFormat::Png},  {"x/y.Pam", true, ImageFormat::Pam},
      {"b.ppm", true, ImageFormat::Ppm},      {"c.pgm", true, ImageFormat::Pgm},  {"d.pbm", true, ImageFormat::Pbm},
      {"-", true, ImageFormat::Pam},          {"noext", false, ImageFormat::Png}, {"e.jpg", false, ImageFormat::Png},
      {"dir.png/f", false, ImageFormat::Png}, {"f.pcx", false, ImageFormat::Png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ImageFormat format = ImageFormat::Png;
    std::string error;
    EXPECT_EQ(ImageFormatForPath(c.path, format, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(format, c.format);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// Pairs of a head that is just enough and one that just misses. PNG needs its 8 signature bytes, 7
// do not do; a netpbm magic needs white space after the digit; a BMP must have zeros in bytes 6 to
// 9; the TIFF byte order must agree with where its zero stands. An empty head has to give Unknown
// as well.
TEST(ImageFilesNames, KindByContent) {
  const struct {
    std::vector<uint8_t> head;
    ImageKind kind;
  } cases[] = {
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ImageKind::Png},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, ImageKind::Unknown},
      {Bytes("P6\n1 1\n255\n"), ImageKind::Pnm},
      {Bytes("P7\nWIDTH"), ImageKind::Pnm},
      {Bytes("P1 "), ImageKind::Pnm},
      {Bytes("P8\n"), ImageKind::Unknown},
      {Bytes("P6x"), ImageKind::Unknown},
      {{0x0A, 5, 1, 8, 0, 0}, ImageKind::Pcx},
      {{0x0A, 0, 1, 1}, ImageKind::Pcx},
      {{0x0A, 5, 1, 3}, ImageKind::Unknown},
      {{0x0A, 1, 1, 8}, ImageKind::Unknown},
      {Bytes("hello"), ImageKind::Unknown},
      {{}, ImageKind::Unknown},
      {{0xB1, 0x68, 0xDE, 0x3A}, ImageKind::Dcx},
      {{0xB1, 0x68, 0xDE}, ImageKind::Unknown},
      {{0xFF, 0xD8, 0xFF, 0xE0}, ImageKind::Jpeg},
      {{0xFF, 0xD8, 0x00}, ImageKind::Unknown},
      {Bytes("GIF87a"), ImageKind::Gif},
      {Bytes("GIF89a\x01"), ImageKind::Gif},
      {Bytes("GIF88a"), ImageKind::Unknown},
      {{'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0}, ImageKind::Bmp},
      {{'B', 'M', 0x36, 0, 0, 0, 1, 0, 0, 0}, ImageKind::Unknown},
      {{'I', 'I', '*', 0}, ImageKind::Tiff},
      {{'M', 'M', 0, '*'}, ImageKind::Tiff},
      {{'I', 'I', 0, '*'}, ImageKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectImageKind(c.head.data(), c.head.size()), c.kind) << std::string(c.head.begin(), c.head.end());
  }
}

// ------------------------------------------------------------ DCX tables

// The magic number and table, as much of them as size bytes hold, then 0xAB.
std::vector<uint8_t> DcxBytes(const std::vector<uint32_t>& table, size_t size) {
  // Bytes that put does not reach keep the value 0xAB, so anything read from behind the table is
  // plainly not a zero that could end it.
  std::vector<uint8_t> bytes(size, 0xAB);
  const auto put = [&](size_t at, uint32_t v) {
    // Stores the low byte first and stops at size, which is how a cut table is made. With a size
    // of 11 and two entries, the second begins at 4 + 4 = 8 and gets just 3 of its 4 bytes.
    for (size_t k = 0; k < 4 && at + k < size; ++k) bytes[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, dcx::kMagic);
  for (size_t i = 0; i < table.size(); ++i) put(4 + 4 * i, table[i]);
  return bytes;
}

TEST(ImageFilesDcx, TablesAtTheirEdges) {
  const struct {
    std::vector<uint32_t> table;
    size_t size;
    dcx::Status status;
    // Counted from 1, so for the offsets 16, 16 the entry at fault is 2. It is 0 when no entry is
    // to blame, as on success or with a wrong magic number.
    size_t badEntry;
    std::vector<dcx::Page> pages;
  } cases[] = {
      // A page may start right behind the 0, and the last may be one byte.
      {{12, 0}, 13, dcx::Status::Ok, 0, {{12, 1}}},
      {{16, 20, 0}, 30, dcx::Status::Ok, 0, {{16, 4}, {20, 10}}},
      {{11, 0}, 20, dcx::Status::IntoTable, 1, {}},
      {{12, 0}, 12, dcx::Status::OutsideFile, 1, {}},
      {{16, 16, 0}, 30, dcx::Status::Backwards, 2, {}},
      {{16, 30, 0}, 30, dcx::Status::OutsideFile, 2, {}},
      {{0}, 30, dcx::Status::NoPages, 1, {}},
      {{16, 20}, 11, dcx::Status::TableCut, 2, {}},
      {{}, 3, dcx::Status::NotDcx, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.table.size()) + " entries");
    const std::vector<uint8_t> bytes = DcxBytes(c.table, c.size);
    dcx::Table table;
    // The table's own size decides the edges: the magic number, one offset and the closing 0 take
    // 12 bytes, so a page at 12 is the earliest allowed and 11 lies in the table. A page runs to
    // the next offset or, for the last, to the end of the file: offsets 16 and 20 in 30 bytes give
    // sizes 4 and 10.
    EXPECT_EQ(dcx::Parse(bytes.data(), bytes.size(), table), c.status);
    EXPECT_EQ(table.badEntry, c.badEntry);
    ASSERT_EQ(table.pages.size(), c.pages.size());
    for (size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(table.pages[i].offset, c.pages[i].offset);
      EXPECT_EQ(table.pages[i].size, c.pages[i].size);
    }
  }
  // 1023 pages fill the table that 1024 entries hold; a 1024th leaves no 0.
  std::vector<uint32_t> full(1023);
  // Pages of one byte each, one behind the other, so the offsets rise by 1 and the last page ends
  // exactly at the end of the file made below.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint32_t>(dcx::kWrittenHeaderSize + i);
  full.push_back(0);
  std::vector<uint8_t> bytes = DcxBytes(full, dcx::kWrittenHeaderSize + 1023);
  dcx::Table table;
  EXPECT_EQ(dcx::Parse(bytes.data(), bytes.size(), table), dcx::Status::Ok);
  EXPECT_EQ(table.pages.size(), 1023u);
  // Puts a further valid offset where the closing 0 was, and the file grows by a byte so that this
  // page lies inside it. The missing end is then the one thing left for Parse to object to.
  full.back() = static_cast<uint32_t>(dcx::kWrittenHeaderSize + 1023);
  bytes = DcxBytes(full, dcx::kWrittenHeaderSize + 1024);
  EXPECT_EQ(dcx::Parse(bytes.data(), bytes.size(), table), dcx::Status::NoEnd);
}

TEST(ImageFilesDcx, WrittenHeadersParseBack) {
  std::vector<uint8_t> header;
  std::string error;
  ASSERT_TRUE(dcx::WriteHeader({300, 1, 77}, header, error)) << error;
  ASSERT_EQ(header.size(), dcx::kWrittenHeaderSize);
  // WriteHeader puts out the header alone, with the same size for any number of pages. The 378
  // bytes added are 300 + 1 + 77, the pages themselves; Parse needs them because the last page's
  // size comes from the file's length.
  header.resize(header.size() + 378, 0x0A);
  dcx::Table table;
  ASSERT_EQ(dcx::Parse(header.data(), header.size(), table), dcx::Status::Ok);
  ASSERT_EQ(table.pages.size(), 3u);
  EXPECT_EQ(table.pages[0].offset, dcx::kWrittenHeaderSize);
  // The sizes passed in become running offsets: the second page starts 300 bytes after the first,
  // and the third gets its 77 bytes from what is left behind 300 + 1.
  EXPECT_EQ(table.pages[1].offset, dcx::kWrittenHeaderSize + 300);
  EXPECT_EQ(table.pages[2].size, 77u);
  EXPECT_FALSE(dcx::WriteHeader({}, header, error));
  EXPECT_FALSE(dcx::WriteHeader(std::vector<uint64_t>(1024, 10), header, error));
  EXPECT_EQ(error, "a DCX file holds at most 1023 pages, not 1024");
  EXPECT_TRUE(dcx::WriteHeader(std::vector<uint64_t>(1023, 10), header, error));
  // Offsets are 32 bits: a page may end at 4 GiB but not start there.
  EXPECT_TRUE(dcx::WriteHeader({(uint64_t{1} << 32) - dcx::kWrittenHeaderSize}, header, error));
  EXPECT_FALSE(dcx::WriteHeader({(uint64_t{1} << 32) - dcx::kWrittenHeaderSize, 1}, header, error));
}

// ------------------------------------------------------------ resolution

TEST(ImageFilesResolution, PixelsPerMetreConversions) {
  // An inch is 0.0254 m, so 72 dpi is 72 / 0.0254 = 2834.6, stored as 2835. Read back, 2835 is
  // 72.009 dpi, but since 72 is what would be stored as 2835, it is taken as exactly 72. For 5925
  // no whole number fits (150 gives 5906), so 150.495 * 65536 = 9862840 is kept.
  const struct {
    int32_t resolution;
    uint32_t ppm;
    int32_t back;  // what the ppm reads as
  } cases[] = {
      {72 << 16, 2835, 72 << 16},          {300 << 16, 11811, 300 << 16},
      {96 << 16, 3780, 96 << 16},          {1 << 16, 39, 1 << 16},
      {32767 << 16, 1290039, 32767 << 16}, {(150 << 16) | 0x8000, 5925, 9862840},  // 150.5 dpi; 5925 ppm is 150.495 dpi
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(PixelsPerMetreFromResolution(c.resolution), c.ppm);
    int32_t back = 0;
    ASSERT_TRUE(ResolutionFromPixelsPerMetre(c.ppm, back));
    EXPECT_EQ(back, c.back);
  }
  int32_t unused = 0;
  EXPECT_EQ(PixelsPerMetreFromResolution(0), 0u);
  EXPECT_FALSE(ResolutionFromPixelsPerMetre(0, unused));
  // This many pixels per metre is over 109 million dpi, far past the 32767 and a fraction that
  // 16.16 fixed point can hold in a signed 32-bit number.
  EXPECT_FALSE(ResolutionFromPixelsPerMetre(0xFFFFFFFFu, unused));
  ASSERT_TRUE(ResolutionFromPixelsPerMetre(1, unused));  // 0.0254 dpi
  // 0.0254 * 65536 is 1664.6, rounded to 1665. The nearest whole dpi is 0, which does not count as
  // a whole resolution, so the fraction stands.
  EXPECT_EQ(unused, 1665);
}

// The conversions round by hand; they must agree with the maths library's
// rounding everywhere, halves included (50 ppm is 1.27 dpi, 5 ppm 0.127).
TEST(ImageFilesResolution, RoundsAsTheMathsLibraryDoes) {
  // A second way to the same answer, in floating point, against which the library's whole-number
  // arithmetic is compared. The factor 254 / 10000 is the 0.0254 m of an inch.
  const auto reference = [](uint32_t ppm, int32_t& resolution) {
    const double dpi = static_cast<double>(ppm) * 254.0 / 10000.0;
    const long long whole = std::llround(dpi);
    // A whole dpi wins when turning it back gives the very ppm that was read. For 3780 that is 96;
    // for 3781 the nearest is also 96, but 96 gives 3780, so the fraction is kept as 6293907.
    if (whole >= 1 && whole <= kMaxImageDimension &&
        static_cast<uint32_t>(std::llround(static_cast<double>(whole << 16) * 10000.0 / (65536.0 * 254.0))) == ppm) {
      resolution = static_cast<int32_t>(whole << 16);
      return true;
    }
    const double fixed = std::round(dpi * 65536.0);
    // The lower test refuses what would round to zero, the upper one what a signed 32-bit number
    // cannot hold. The check has to come before the cast, which is undefined for values out of
    // range.
    if (fixed < 1.0 || fixed > 2147483647.0) return false;
    resolution = static_cast<int32_t>(fixed);
    return true;
  };
  std::vector<uint32_t> ppms;
  for (uint32_t p = 1; p < 200000; ++p) ppms.push_back(p);
  // Covers the top of the range closely: 32767 dpi is 1290039, and from 1290079 on the value
  // passes 32768 dpi and has to be refused by both sides.
  for (uint32_t p = 1290000; p < 1291000; ++p) ppms.push_back(p);
  for (uint32_t p : {84546000u, 84546030u, 84546031u, 84546032u, 0x7FFFFFFFu, 0xFFFFFFFEu}) ppms.push_back(p);
  for (uint32_t ppm : ppms) {
    int32_t mine = -1, theirs = -1;
    const bool gotMine = ResolutionFromPixelsPerMetre(ppm, mine);
    ASSERT_EQ(gotMine, reference(ppm, theirs)) << ppm;
    // The values are compared just when both conversions succeeded; after a refusal neither is
    // meant to be used.
    if (gotMine) {
      ASSERT_EQ(mine, theirs) << ppm;
    }
  }
  // Runs up to 1 << 22, which is 64 dpi, in steps of 7. As 7 is odd, the steps go through many
  // different fractions instead of landing on the same few.
  for (int32_t r = 1; r < (1 << 22); r += 7) {
    ASSERT_EQ(PixelsPerMetreFromResolution(r),
              static_cast<uint32_t>(std::llround(static_cast<double>(r) * 10000.0 / (65536.0 * 254.0))))
        << r;
  }
}

// ------------------------------------------------------------ PNG input

// PNGs made here with libpng directly, so reading is tested on files the
// library's own writer cannot make.
struct PngFixture {
  // The test tables fill these fields by position, so a new field belongs at the end; put in the
  // middle, it would shift the meaning of the values in the longer rows.
  const char* name;
  int colorType;
  int bitDepth;
  int width, height;
  bool interlace = false;
  // Number of PLTE entries, needed for palette images alone. It also limits the sample values, so
  // no pixel points past the palette.
  int paletteSize = 0;
  bool trns = false;
  int physUnit = -1;  // -1: no pHYs
  uint32_t ppmX = 0, ppmY = 0;
  int32_t resolutionX = 72 << 16, resolutionY = 72 << 16;  // read from pHYs
  bool everyValue = false;                                 // 256x256 gray16 holding each value once
};

// Samples stored per pixel. A palette image falls under the default because its one sample is the
// index.
int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// A value that depends on nothing but position and channel, so the expected pixel is worked out
// again rather than stored. The arithmetic is unsigned and may wrap, and the result lies below
// modulus, which must not be 0. At x = y = c = 0 with modulus 256 it is 12345 % 256 = 57.
uint32_t Sample(uint32_t x, uint32_t y, uint32_t c, uint32_t modulus) {
  return (x * 7919u + y * 104729u + c * 15485863u + x * y * 31u + 12345u) % modulus;
}

uint32_t PngSample(const PngFixture& fixture, int x, int y, int c) {
  // With 256 x 256 pixels this runs from 0 to 65535, so the reduction from 16 to 8 bits is checked
  // for each possible sample.
  if (fixture.everyValue) return static_cast<uint32_t>(y * fixture.width + x);
  const uint32_t modulus = fixture.colorType == PNG_COLOR_TYPE_PALETTE ? static_cast<uint32_t>(fixture.paletteSize)
                                                                       : (1u << fixture.bitDepth);
  return Sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(c), modulus);
}

// The products wrap at 8 bits: red for i = 7 is 260, stored as 4. As the factors are odd, no two
// of the 256 entries share a red, green or blue, so a wrong index always shows. Entry 0 is 1, 2, 3
// and not black, unlike the unused entries of an image read back.
png_color PaletteEntry(int i) {
  return png_color{static_cast<png_byte>(i * 37 + 1), static_cast<png_byte>(i * 91 + 2),
                   static_cast<png_byte>(i * 53 + 3)};
}

// Sixteen-bit samples go out high byte first, smaller ones are packed from the high end of each
// byte. Samples must fit their depth, or they would spill into their neighbours, and depths must
// divide 8 so that no sample crosses a byte. MakePnm uses this as well, with a depth of 1, for PBM
// rows.
std::vector<uint8_t> PackRow(const std::vector<uint32_t>& samples, int bitDepth) {
  std::vector<uint8_t> row;
  if (bitDepth == 16) {
    for (uint32_t s : samples) row.insert(row.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    return row;
  }
  row.assign((samples.size() * static_cast<size_t>(bitDepth) + 7) / 8, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t bit = i * static_cast<size_t>(bitDepth);
    // At depth 2, sample 5 begins at bit 10, which is byte 1, shifted left by 8 - 2 - 2 = 4. The
    // row starts out as zeros, so or-ing is enough and the padding stays 0.
    row[bit / 8] |= static_cast<uint8_t>(samples[i] << (8 - bitDepth - bit % 8));
  }
  return row;
}

// The write callback for libpng, which may call it many times for one image. The pointer it gets
// back is the vector handed to png_set_write_fn.
void AppendBytes(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

bool EncodePng(png_structp png, png_infop info, const PngFixture& fixture, std::vector<std::vector<uint8_t>>& rows,
               std::vector<png_bytep>& pointers, std::vector<uint8_t>& out) {
  // An error in libpng jumps back to here, past any destructors. The vectors therefore belong to
  // MakePng and come in by reference, and the locals of this function are plain data. It must run
  // before the first libpng call that can fail.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(fixture.width), static_cast<png_uint_32>(fixture.height),
               fixture.bitDepth, fixture.colorType, fixture.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int i = 0; i < fixture.paletteSize; ++i) palette[i] = PaletteEntry(i);
  if (fixture.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, fixture.paletteSize);
  png_byte alphas[256];
  for (int i = 0; i < 256; ++i) alphas[i] = static_cast<png_byte>(i);
  png_color_16 transparent{};
  // For a palette, tRNS gives an alpha for each entry; for gray it names one transparent value
  // instead, here 0, and the count of alphas is 0.
  if (fixture.trns)
    png_set_tRNS(png, info, alphas, fixture.colorType == PNG_COLOR_TYPE_PALETTE ? fixture.paletteSize : 0,
                 &transparent);
  if (fixture.physUnit >= 0) png_set_pHYs(png, info, fixture.ppmX, fixture.ppmY, fixture.physUnit);
  // The pointers go straight into the rows' buffers, so rows must not be changed until
  // png_write_png has returned.
  for (auto& row : rows) pointers.push_back(row.data());
  png_set_rows(png, info, pointers.data());
  // IDENTITY tells libpng that the rows are already packed the way PNG stores them, which PackRow
  // has seen to. Interlacing is still done by libpng.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

std::vector<uint8_t> MakePng(const PngFixture& fixture) {
  std::vector<std::vector<uint8_t>> rows;
  const int channels = Channels(fixture.colorType);
  for (int y = 0; y < fixture.height; ++y) {
    std::vector<uint32_t> samples;
    for (int x = 0; x < fixture.width; ++x) {
      for (int c = 0; c < channels; ++c) samples.push_back(PngSample(fixture, x, y, c));
    }
    rows.push_back(PackRow(samples, fixture.bitDepth));
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> pointers;
  std::vector<uint8_t> out;
  const bool ok = EncodePng(png, info, fixture, rows, pointers, out);
  // Runs after success and failure alike, as EncodePng returns normally in both cases. This is why
  // the jump is kept inside that function.
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok) << "test PNG not made: " << fixture.name;
  return out;
}

// The expected 8-bit value, rounded to the nearest and not cut off. From 16 bits, 128 * 255 /
// 65535 is 0.498 and gives 0, while 129 gives 0.502 and so 1.
uint8_t Scale8(uint32_t v, uint32_t maxval) {
  return static_cast<uint8_t>(std::lround(static_cast<double>(v) * 255.0 / maxval));
}

TEST(ImageFilesPngInput, EveryColourTypeAndDepth) {
  using S = PngFixture;
  const S fixtures[] = {
      {"gray 1", PNG_COLOR_TYPE_GRAY, 1, 17, 5},
      {"gray 1 interlaced", PNG_COLOR_TYPE_GRAY, 1, 17, 5, true},
      {"gray 2", PNG_COLOR_TYPE_GRAY, 2, 7, 3},
      {"gray 4 with tRNS", PNG_COLOR_TYPE_GRAY, 4, 7, 3, false, 0, true},
      {"gray 8", PNG_COLOR_TYPE_GRAY, 8, 1, 1},
      {"gray 16", PNG_COLOR_TYPE_GRAY, 16, 17, 5},
      {"gray 16 every value", PNG_COLOR_TYPE_GRAY, 16, 256, 256, false, 0, false, -1, 0, 0, 72 << 16, 72 << 16, true},
      {"gray+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 7, 3},
      {"gray+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 7, 3},
      {"palette 1, 2 entries", PNG_COLOR_TYPE_PALETTE, 1, 17, 5, false, 2},
      {"palette 2, 3 entries", PNG_COLOR_TYPE_PALETTE, 2, 7, 3, false, 3},
      {"palette 4, 11 entries, interlaced", PNG_COLOR_TYPE_PALETTE, 4, 17, 5, true, 11},
      {"palette 8, 256 entries, tRNS", PNG_COLOR_TYPE_PALETTE, 8, 17, 5, false, 256, true},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, 7, 3},
      {"rgb 16 interlaced", PNG_COLOR_TYPE_RGB, 16, 17, 5, true},
      {"rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 7, 3},
      {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 1, 1},
      {"pHYs 300 x 600 dpi", PNG_COLOR_TYPE_GRAY, 8, 1, 1, false, 0, false, PNG_RESOLUTION_METER, 11811, 23622,
       300 << 16, 600 << 16},
      // 3780 is the nearest to 96 dpi, so it is 96; 3781 is 96.0374 dpi.
      {"pHYs 96 dpi", PNG_COLOR_TYPE_GRAY, 8, 1, 1, false, 0, false, PNG_RESOLUTION_METER, 3780, 3781, 96 << 16,
       6293907},
      {"pHYs 0.508 dpi", PNG_COLOR_TYPE_GRAY, 8, 1, 1, false, 0, false, PNG_RESOLUTION_METER, 20, 20, 33292, 33292},
      {"pHYs aspect only", PNG_COLOR_TYPE_GRAY, 8, 1, 1, false, 0, false, PNG_RESOLUTION_UNKNOWN, 5000, 5000},
  };
  for (const S& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const std::vector<uint8_t> bytes = MakePng(fixture);
    HostImage image;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadImageMemory(bytes.data(), bytes.size(), image, warnings, error)) << error;
    ASSERT_EQ(image.width, fixture.width);
    ASSERT_EQ(image.height, fixture.height);
    const int channels = Channels(fixture.colorType);
    // Worked out from the colour type, so the fixtures with tRNS expect no warning about alpha and
    // their colours must come through as stored.
    const bool alpha = channels == 2 || channels == 4;
    // The 16-bit reduction is said once, after any word of alpha.
    const bool sixteen = fixture.bitDepth == 16;
    ASSERT_EQ(warnings.size(), (alpha ? 1u : 0u) + (sixteen ? 1u : 0u));
    if (sixteen) {
      EXPECT_EQ(warnings.back(), "16-bit samples reduced to 8 bits");
    }
    if (alpha) {
      EXPECT_NE(warnings[0].find("alpha"), std::string::npos) << warnings[0];
    }
    // Used for gray and RGB samples. Palette indices are compared as they are, since scaling them
    // would point them at other entries.
    const uint32_t maxval = (1u << fixture.bitDepth) - 1;
    HostMode mode = HostMode::Grayscale;
    if (fixture.colorType == PNG_COLOR_TYPE_GRAY && fixture.bitDepth == 1) mode = HostMode::Bitmap;
    if (fixture.colorType == PNG_COLOR_TYPE_PALETTE) mode = HostMode::Indexed;
    if (channels >= 3) mode = HostMode::Rgb;
    ASSERT_EQ(image.mode, mode);
    // Mismatches are counted and judged once, because a failure per pixel would bury the report
    // for the 256 x 256 image under thousands of lines.
    int wrong = 0;
    for (int y = 0; y < fixture.height; ++y) {
      for (int x = 0; x < fixture.width; ++x) {
        if (mode == HostMode::Bitmap) {
          wrong += IsBlack(image, x, y) != (PngSample(fixture, x, y, 0) == 0);
        } else if (mode == HostMode::Indexed) {
          wrong += image.Row(y)[x] != PngSample(fixture, x, y, 0);
        } else {
          const int colours = mode == HostMode::Rgb ? 3 : 1;
          for (int c = 0; c < colours; ++c) {
            // The expected sample is computed for the colour channels and the loop stops before
            // alpha. The colours therefore have to arrive as stored, neither blended nor
            // multiplied with the alpha.
            wrong += image.Row(y)[x * colours + c] != Scale8(PngSample(fixture, x, y, c), maxval);
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    if (mode == HostMode::Indexed) {
      for (int i = 0; i < 256; ++i) {
        // Entries past the file's palette must read as black rather than hold whatever was there
        // before.
        const png_color want = i < fixture.paletteSize ? PaletteEntry(i) : png_color{0, 0, 0};
        EXPECT_EQ(image.red[i], want.red) << i;
        EXPECT_EQ(image.green[i], want.green) << i;
        EXPECT_EQ(image.blue[i], want.blue) << i;
      }
    }
    EXPECT_EQ(image.resolutionX, fixture.resolutionX);
    EXPECT_EQ(image.resolutionY, fixture.resolutionY);
  }
}

// ------------------------------------------------------------ netpbm input

struct PnmFixture {
  const char* name;
  int kind;  // 1 to 7
  // Empty for a PAM without a TUPLTYPE line, and for the other kinds, which have no such line.
  const char* tuple;
  int depth;
  uint32_t maxval;
  int width, height;
  bool everyValue = false;  // sample i is i
  bool comments = false;
};

uint32_t PnmSample(const PnmFixture& fixture, int x, int y, int c) {
  // The modulus is maxval + 1, so a sample can reach maxval but not pass it, which the reader
  // would refuse. With a width of 1001 and a maxval of 1000, each value occurs once.
  if (fixture.everyValue) return static_cast<uint32_t>(y * fixture.width + x) % (fixture.maxval + 1);
  return Sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(c), fixture.maxval + 1);
}

std::string MakePnm(const PnmFixture& fixture) {
  std::ostringstream out;
  // Goes between the numbers of the P1 to P6 header. With comments, the line break that ends the
  // comment is part of the gap.
  const char* gap = fixture.comments ? " # a comment\n " : " ";
  if (fixture.kind == 7) {
    out << "P7\n# made by hand\nWIDTH " << fixture.width << "\nHEIGHT " << fixture.height << "\nDEPTH " << fixture.depth
        << "\nMAXVAL " << fixture.maxval << "\n";
    if (*fixture.tuple) out << "TUPLTYPE " << fixture.tuple << "\n";
    out << "ENDHDR\n";
  } else {
    out << 'P' << fixture.kind << gap << fixture.width << gap << fixture.height;
    if (fixture.kind != 1 && fixture.kind != 4) out << gap << fixture.maxval;
    // Exactly one white space byte may stand between the last number and a binary raster, so no
    // gap with its comment goes here: further bytes would be taken for pixels.
    out << '\n';
  }
  for (int y = 0; y < fixture.height; ++y) {
    if (fixture.kind == 4) {
      std::vector<uint32_t> bits;
      for (int x = 0; x < fixture.width; ++x) bits.push_back(PnmSample(fixture, x, y, 0));
      while (bits.size() % 8) bits.push_back(1);  // padding set, to be ignored
      for (uint8_t b : PackRow(bits, 1)) out << static_cast<char>(b);
      continue;
    }
    for (int x = 0; x < fixture.width; ++x) {
      for (int c = 0; c < fixture.depth; ++c) {
        const uint32_t v = PnmSample(fixture, x, y, c);
        if (fixture.kind == 1) {
          // In a plain PBM the digits may run together, so both ways of writing them are put into
          // one file.
          out << v << (y % 2 ? "" : " ");  // odd rows without separators
        } else if (fixture.kind <= 3) {
          // Breaks the line in the middle of pixels and rows, because a reader may not rely on
          // where the lines of a plain file end.
          out << v << ((x + c) % 5 == 4 ? "\n" : "  ");
        } else if (fixture.maxval > 255) {
          out << static_cast<char>(v >> 8) << static_cast<char>(v & 0xFF);
        } else {
          out << static_cast<char>(v);
        }
      }
    }
    // Plain files alone get this line end; in a binary raster it would count as a sample.
    if (fixture.kind <= 3) out << '\n';
  }
  return out.str();
}

TEST(ImageFilesPnmInput, EveryKindDepthAndMaxval) {
  const PnmFixture fixtures[] = {
      {"P1", 1, "", 1, 1, 17, 5},
      {"P4", 4, "", 1, 1, 17, 5},
      {"P4 with comments", 4, "", 1, 1, 8, 2, false, true},
      {"P2 maxval 1000", 2, "", 1, 1000, 7, 3},
      {"P3 maxval 65535", 3, "", 3, 65535, 7, 3},
      {"P5 maxval 1", 5, "", 1, 1, 7, 3},
      {"P5 maxval 3", 5, "", 1, 3, 17, 5},
      {"P5 maxval 255", 5, "", 1, 255, 1, 1},
      {"P5 maxval 256", 5, "", 1, 256, 7, 3},
      {"P5 every 16-bit value", 5, "", 1, 65535, 256, 256, true},
      {"P5 every value to 1000", 5, "", 1, 1000, 1001, 1, true},
      {"P6 maxval 255 with comments", 6, "", 3, 255, 17, 5, false, true},
      {"P6 maxval 4095", 6, "", 3, 4095, 7, 3},
      {"P7 BLACKANDWHITE", 7, "BLACKANDWHITE", 1, 1, 17, 5},
      {"P7 BLACKANDWHITE_ALPHA", 7, "BLACKANDWHITE_ALPHA", 2, 1, 7, 3},
      {"P7 GRAYSCALE", 7, "GRAYSCALE", 1, 255, 7, 3},
      {"P7 GRAYSCALE_ALPHA 16-bit", 7, "GRAYSCALE_ALPHA", 2, 65535, 7, 3},
      {"P7 RGB maxval 15", 7, "RGB", 3, 15, 17, 5},
      {"P7 RGB_ALPHA", 7, "RGB_ALPHA", 4, 255, 7, 3},
      {"P7 no tuple type, depth 3", 7, "", 3, 255, 7, 3},
      {"P7 unknown tuple type, depth 1", 7, "HEIGHTMAP", 1, 255, 7, 3},
  };
  for (const PnmFixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const std::string text = MakePnm(fixture);
    HostImage image;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadImageMemory(reinterpret_cast<const uint8_t*>(text.data()), text.size(), image, warnings, error))
        << error;
    ASSERT_EQ(image.width, fixture.width);
    ASSERT_EQ(image.height, fixture.height);
    EXPECT_EQ(image.resolutionX, 72 << 16);
    const bool alpha = fixture.depth == 2 || fixture.depth == 4;
    // A tuple type the reader does not know gives a warning and the depth decides the mode. A PAM
    // without a tuple type is read by its depth too, but without a warning.
    const bool unknownTuple = std::strcmp(fixture.tuple, "HEIGHTMAP") == 0;
    // The limit is one byte per sample, so a maxval of 256 or 1000 brings the same warning about
    // 16 bits as 65535 does.
    const bool sixteen = fixture.maxval > 255;
    ASSERT_EQ(warnings.size(), (alpha || unknownTuple ? 1u : 0u) + (sixteen ? 1u : 0u));
    if (sixteen) {
      EXPECT_EQ(warnings.back(), "16-bit samples reduced to 8 bits");
    }
    if (alpha) {
      EXPECT_NE(warnings[0].find("alpha"), std::string::npos) << warnings[0];
    }
    // Comparing 13 characters takes in BLACKANDWHITE_ALPHA too, as that is the length of the
    // shared part.
    const bool bitmap = fixture.kind == 1 || fixture.kind == 4 || std::strncmp(fixture.tuple, "BLACKANDWHITE", 13) == 0;
    const HostMode mode = bitmap ? HostMode::Bitmap : fixture.depth >= 3 ? HostMode::Rgb : HostMode::Grayscale;
    ASSERT_EQ(image.mode, mode);
    int wrong = 0;
    for (int y = 0; y < fixture.height; ++y) {
      if (bitmap && fixture.width % 8) {
        // The P4 fixtures set their padding bits on purpose, so a reader that copied rows
        // unchanged would be caught here.
        wrong += (image.Row(y)[image.RowBytes() - 1] & (0xFF >> (fixture.width % 8))) != 0;
      }
      for (int x = 0; x < fixture.width; ++x) {
        if (bitmap) {
          // PBM's 1 is black, PAM BLACKANDWHITE's 0 is.
          const bool black = fixture.kind == 7 ? PnmSample(fixture, x, y, 0) == 0 : PnmSample(fixture, x, y, 0) == 1;
          wrong += IsBlack(image, x, y) != black;
          continue;
        }
        const int colours = mode == HostMode::Rgb ? 3 : 1;
        for (int c = 0; c < colours; ++c) {
          wrong += image.Row(y)[x * colours + c] != Scale8(PnmSample(fixture, x, y, c), fixture.maxval);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// ------------------------------------------------------------ strict reading

std::string WithPixels(const std::string& header, size_t bytes) { return header + std::string(bytes, '\x01'); }

// A chunk is its length, its four-letter type, the data and a CRC, with the numbers high byte
// first. The length counts the data alone.
void PutChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(v >> shift));
  };
  put32(static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and the data but not the
  // length.
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(static_cast<uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// A gray 8-bit header and an empty IDAT: enough to be judged by its size.
std::vector<uint8_t> PngWithIhdr(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
  }
  // Bit depth 8 and colour type 0, then zeros for compression, filter and interlace. With the rest
  // valid and the CRC right, a refusal has to be about the size.
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  PutChunk(png, "IHDR", ihdr);
  PutChunk(png, "IDAT", {});
  return png;
}

TEST(ImageFilesStrict, BadFilesFailWithOneLine) {
  const std::vector<uint8_t> goodPng = MakePng({"rgb", PNG_COLOR_TYPE_RGB, 8, 17, 5});
  // The cuts follow from the layout: the signature is 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 =
  // 25, so 20 falls inside it and 33 right behind it. Taking 20 bytes off the end removes the 12
  // of IEND and 8 of the chunk before it.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(goodPng.begin(), goodPng.begin() + static_cast<long>(n)); };
  std::vector<uint8_t> badCrc = goodPng;
  // Byte 20 is the first byte of the height, behind the signature, the chunk's length and type,
  // and the width. Changing it without the CRC makes the two disagree.
  badCrc[20] ^= 1;
  // A valid PAM header short of its ENDHDR line, so each case can add the one line it is about
  // before closing it. With substr(3) the magic is dropped, which makes room for a second WIDTH.
  const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n";
  // Short files miss by a single byte where that can be done: 2 x 2 RGB at 16 bits needs 24 bytes
  // and has 23, and a P4 of 9 x 2 needs 4 and has 3. Samples too large are one above the maxval,
  // such as 0x65 = 101 for 100.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;  // part of the message
  } cases[] = {
      {"empty", {}, "empty"},
      {"text", Bytes("hello world"), "not a PNG or netpbm"},
      {"PCX", {0x0A, 5, 1, 8, 0, 0, 0, 0}, "PCX"},
      {"P alone", Bytes("P"), "not a PNG or netpbm"},
      {"P8", Bytes("P8\n1 1\n255\n"), "not a PNG or netpbm"},
      {"magic only", Bytes("P5"), "truncated"},
      {"no width", Bytes("P5\n"), "truncated"},
      {"no height", Bytes("P5\n1"), "truncated"},
      {"no maxval", Bytes("P5\n1 1\n"), "truncated"},
      {"width 0", Bytes(WithPixels("P5\n0 1\n255\n", 4)), "width 0"},
      {"height 0", Bytes(WithPixels("P5\n1 0\n255\n", 4)), "height 0"},
      {"width too large", Bytes(WithPixels("P5\n32768 1\n255\n", 40000)), "width 32768"},
      {"height absurd", Bytes("P6\n1 99999999999999999999999\n255\n"), "out of range"},
      {"PBM width too large", Bytes("P4\n1 40000\n"), "height 40000"},
      {"negative width", Bytes("P5\n-1 1\n255\n\x01"), "no number"},
      {"letters in width", Bytes("P5\n1x 1\n255\n\x01"), "junk"},
      {"maxval 0", Bytes(WithPixels("P5\n1 1\n0\n", 1)), "maxval 0"},
      {"maxval 65536", Bytes(WithPixels("P5\n1 1\n65536\n", 2)), "maxval 65536"},
      {"no space after maxval", Bytes("P5\n1 1\n255"), "truncated"},
      {"comment ends header", Bytes("P5\n1 1\n255#\n\x01"), "junk"},
      {"short P5", Bytes(WithPixels("P5\n2 2\n255\n", 3)), "truncated"},
      {"short P6 16-bit", Bytes(WithPixels("P6\n2 2\n65535\n", 23)), "truncated"},
      {"short P4", Bytes(WithPixels("P4\n9 2\n", 3)), "truncated"},
      {"sample above maxval", Bytes("P5\n2 1\n100\n\x05\x65"), "above maxval"},
      {"16-bit sample above maxval", Bytes("P5\n1 1\n1000\n\x03\xE9"), "above maxval"},
      {"plain truncated", Bytes("P2\n2 1\n3\n1\n"), "truncated"},
      {"plain above maxval", Bytes("P2\n2 1\n3\n1 4\n"), "above maxval"},
      {"plain junk", Bytes("P3\n1 1\n255\n1 2 x\n"), "not a digit"},
      {"plain PBM 2", Bytes("P1\n2 1\n0 2\n"), "0 or 1"},
      {"PAM no ENDHDR", Bytes(pam), "ENDHDR"},
      {"PAM no newline after magic", Bytes("P7 WIDTH 1\n"), "P7"},
      {"PAM missing WIDTH", Bytes("P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01"), "no WIDTH"},
      {"PAM missing MAXVAL", Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n\x01"), "no MAXVAL"},
      {"PAM WIDTH twice", Bytes("P7\nWIDTH 1\n" + pam.substr(3) + "ENDHDR\n\x01"), "twice"},
      {"PAM WIDTH not a number", Bytes("P7\nWIDTH one\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01"), "no number"},
      {"PAM unknown line", Bytes(pam + "COLOURS 3\nENDHDR\n\x01"), "unknown line"},
      {"PAM depth 0", Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 0\nMAXVAL 255\nENDHDR\n"), "depth 0"},
      {"PAM depth 5", Bytes(WithPixels("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", 5)), "depth 5"},
      {"PAM RGB of depth 1", Bytes(pam + "TUPLTYPE RGB\nENDHDR\n\x01"), "needs DEPTH 3"},
      {"PAM BLACKANDWHITE of maxval 255", Bytes(pam + "TUPLTYPE BLACKANDWHITE\nENDHDR\n\x01"), "needs MAXVAL 1"},
      {"PAM BLACKANDWHITE sample 2",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x02"), "above maxval"},
      {"PAM junk after ENDHDR", Bytes(pam + "ENDHDR x\n\x01"), "junk"},
      {"PAM short", Bytes(WithPixels(pam + "TUPLTYPE GRAYSCALE\nENDHDR\n", 0)), "truncated"},
      {"PNG signature only", cut(8), "truncated"},
      {"PNG cut in IHDR", cut(20), "truncated"},
      {"PNG cut after IHDR", cut(33), "truncated"},
      {"PNG cut in IDAT", cut(goodPng.size() - 20), "truncated"},
      {"PNG IHDR CRC", badCrc, "CRC"},
      {"PNG width 0", PngWithIhdr(0, 1), "IHDR"},
      {"PNG too wide", PngWithIhdr(40000, 1), "more than 32767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempPath("bad");
    WriteBytes(path, c.bytes);
    // From memory, from a file whose size is known, and from a pipe.
    for (int via = 0; via < 3; ++via) {
      HostImage image;
      std::vector<std::string> warnings;
      std::string error;
      bool ok = false;
      if (via == 0) {
        ok = ReadImageMemory(c.bytes.data(), c.bytes.size(), image, warnings, error);
      } else if (via == 1) {
        ok = ReadImageFile(path, image, warnings, error);
      } else {
        std::FILE* pipe = popen(("cat '" + path + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        ok = ReadImage(pipe, image, warnings, error);
        pclose(pipe);
      }
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      // The message has to stay on one line, whichever way the bytes came in, and the same part of
      // the text is expected from all three ways.
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    std::remove(path.c_str());
  }
}

// ------------------------------------------------------------ interop

// Pillow's view of each image file named: mode, size, pHYs in pixels per
// metre, palette and indices when it has them, and every pixel as RGB.
const char* const kDumpScript = R"(
import sys
from PIL import Image
for path in sys.argv[1:]:
    im = Image.open(path)
    im.load()
    print(im.mode, im.size[0], im.size[1])
    dpi = im.info.get('dpi')
    print('%d %d' % (round(dpi[0] / 0.0254), round(dpi[1] / 0.0254)) if dpi else 'none')
    if im.mode == 'P':
        print(bytes(im.getpalette()).hex())
        print(im.tobytes().hex())
    else:
        print('-')
        print('-')
    print(im.convert('RGB').tobytes().hex())
)";

struct PillowView {
  std::string mode;
  int width = 0, height = 0;
  // The two pixels per metre as text, across and then down, or \"none\" when Pillow reports no
  // resolution.
  std::string ppm;
  std::vector<uint8_t> palette, indices, rgb;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // The script prints \"-\" in place of a palette and indices for images without them, so that the
  // number of lines per file stays the same.
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One Python start for all the files: it is the slow part.
std::vector<PillowView> AskPillow(const std::vector<std::string>& paths) {
  const std::string script = TempPath("dump.py");
  // The stream is closed at the end of this statement, so Python finds the whole script when it is
  // started below.
  std::ofstream(script) << kDumpScript;
  std::string command = "/usr/bin/python3 '" + script + "'";
  for (const std::string& path : paths) command += " '" + path + "'";
  std::istringstream in(RunTool(command));
  std::remove(script.c_str());
  std::vector<PillowView> views;
  // Follows the script's output in step: five lines per file, in the order of the paths. When the
  // output is short, the remaining views stay empty and the failed command has already been
  // recorded by RunTool.
  for (size_t i = 0; i < paths.size(); ++i) {
    PillowView view;
    std::string line, palette, indices, rgb;
    in >> view.mode >> view.width >> view.height;
    // Takes the rest of the first line, as reading the numbers with >> stops in front of its line
    // end. Without this, ppm would be read as an empty line and the fields after it would be off
    // by one.
    std::getline(in, line);
    std::getline(in, view.ppm);
    std::getline(in, palette);
    std::getline(in, indices);
    std::getline(in, rgb);
    view.palette = FromHex(palette);
    view.indices = FromHex(indices);
    view.rgb = FromHex(rgb);
    views.push_back(view);
  }
  return views;
}

TEST(ImageFilesInterop, PillowReadsWhatIsWritten) {
  const struct {
    ImageFormat format;
    const char* extension;
  } formats[] = {
      {ImageFormat::Png, "png"}, {ImageFormat::Ppm, "ppm"}, {ImageFormat::Pgm, "pgm"},
      {ImageFormat::Pbm, "pbm"}, {ImageFormat::Pam, "pam"},
  };
  struct Written {
    std::string what;
    HostImage image;
    ImageFormat format;
    HostMode mode;
  };
  std::vector<Written> written;
  // Filled in step with written: entry i of one belongs to entry i of the other, and so does view
  // i later. Anything that skips a case must skip it in both.
  std::vector<std::string> paths;
  uint32_t seed = 500;
  for (Source source : kSources) {
    for (const auto& f : formats) {
      if (!Expected(source, f.format).writable) continue;
      for (const auto& size : kSizes) {
        Written w{std::string(SourceName(source)) + " as " + f.extension + ", " + std::to_string(size.width) + "x" +
                      std::to_string(size.height),
                  MakeImage(source, size.width, size.height, seed++), f.format, Expected(source, f.format).mode};
        // Half a dpi across, so that the file has to carry a resolution that is no whole number,
        // while 150 stays for the vertical.
        w.image.resolutionX = (150 << 16) | 0x8000;
        const std::string path = TempPath("interop" + std::to_string(written.size()) + "." + f.extension);
        std::string error;
        ASSERT_TRUE(WriteImageFile(w.image, path, error)) << error;
        if (f.format == ImageFormat::Pam) {
          // Pillow has no PAM reader: netpbm's own converter goes between.
          RunTool("pamtopnm '" + path + "' > '" + path + ".pnm'");
          // The PAM has done its work once converted. The path noted for Pillow, and removed after
          // the comparison, is that of the converted file.
          std::remove(path.c_str());
          paths.push_back(path + ".pnm");
        } else {
          paths.push_back(path);
        }
        written.push_back(std::move(w));
      }
    }
  }
  const std::vector<PillowView> views = AskPillow(paths);
  ASSERT_EQ(views.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const Written& w = written[i];
    const PillowView& view = views[i];
    SCOPED_TRACE(w.what);
    std::remove(paths[i].c_str());
    // Pillow's own names for the modes: 1 for black and white, L for gray, P for a palette.
    const char* mode = w.mode == HostMode::Bitmap      ? "1"
                       : w.mode == HostMode::Grayscale ? "L"
                       : w.mode == HostMode::Indexed   ? "P"
                                                       : "RGB";
    EXPECT_EQ(view.mode, mode);
    EXPECT_EQ(view.width, w.image.width);
    EXPECT_EQ(view.height, w.image.height);
    EXPECT_EQ(view.rgb, ExpandRgb(w.image));
    if (w.mode == HostMode::Indexed) {
      std::vector<uint8_t> palette;
      // Interleaves the three tables into the order Pillow gives, over all 256 entries, so the
      // file must hold the unused ones as well.
      for (int c = 0; c < 256; ++c) palette.insert(palette.end(), {w.image.red[c], w.image.green[c], w.image.blue[c]});
      EXPECT_EQ(view.palette, palette);
      EXPECT_EQ(view.indices, w.image.pixels);
    }
    EXPECT_EQ(view.ppm, w.format == ImageFormat::Png ? "5925 5906" : "none");  // 150.5 and 150 dpi
  }
}

TEST(ImageFilesInterop, ReadsWhatNetpbmWrites) {
  // The original goes out as PPM; netpbm turns it into other files, which
  // must read back as the original.
  const HostImage image = MakeImage(Source::Rgb, 17, 5, 777);
  const std::string ppm = TempPath("original.ppm");
  const std::string out = TempPath("converted");
  std::string error;
  ASSERT_TRUE(WriteImageFile(image, ppm, error)) << error;
  // The alpha added here is the image's own red channel, so it varies from pixel to pixel, and a
  // reader that blended with it would change the colours. Scaling to 65535 multiplies a sample by
  // 257, so 200 becomes 51400 and comes back as exactly 200 when reduced.
  const struct {
    const char* name;
    std::string command;
    bool alpha;
  } cases[] = {
      {"16-bit PPM", "pamdepth 65535 '" + ppm + "'", false},
      {"plain PPM", "pnmtoplainpnm '" + ppm + "'", false},
      {"16-bit interlaced PNG", "pamdepth 65535 '" + ppm + "' | pnmtopng -interlace", false},
      {"PAM with alpha", "pamstack -quiet -tupletype=RGB_ALPHA '" + ppm + "' <(pamchannel -infile='" + ppm + "' 0)",
       true},
      {"PNG with alpha",
       "pamstack -quiet -tupletype=RGB_ALPHA '" + ppm + "' <(pamchannel -infile='" + ppm + "' 0) | pamtopng", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bash is called by name because popen uses sh, which need not know the <( ) form. The whole
    // command stands in double quotes with the paths in single quotes, so a new command must not
    // contain double quotes itself.
    RunTool("bash -c \"" + c.command + " > '" + out + "'\"");
    HostImage back;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageFile(out, back, warnings, error)) << error;
    EXPECT_EQ(back.mode, HostMode::Rgb);
    // pnmtopng finds the 16-bit samples exact in 8 and writes 8.
    const bool sixteen = std::strcmp(c.name, "16-bit PPM") == 0;
    EXPECT_EQ(warnings.size(), (c.alpha ? 1u : 0u) + (sixteen ? 1u : 0u));
    ExpectSamePixels(image, back);
  }
  std::remove(ppm.c_str());
  std::remove(out.c_str());
}

}  // namespace
