/*
 * Encodes PNG rows and whole files, reads them back, and compares the result byte for byte with
 * the source samples. The first test filters rows and undoes them through two routines that must
 * agree. The second builds files in memory with libpng: MakePng invents the samples, Encode writes
 * them through the Append callback, and ReadPngWhole must take or decline each as its table says.
 * Files that are taken are then decoded in place, damaged and cut. It ends by reading back a file
 * from png_deflate::Writer.
 */
#include "images/PngDeflate.h"
#include "images/PngUnfilter.h"
#include "images/PngWhole.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using images::ReadPngWhole;

TEST(PngUnfilter, VectorPathMatchesPlainLoopAndUndoesTheWriter) {
  std::mt19937 rng(9);
  for (size_t bpp : {1, 3}) {
    // The lengths sit on both sides of 16 and run up to 9003 bytes. With bpp 3, 16 and 17 end in
    // the middle of a pixel.
    for (size_t n : {3, 6, 15, 16, 17, 33, 48, 300, 3001 * 3}) {
      // Kind 0 is pure noise. Kind 1 is a ramp rising by 5 a byte with 0 to 2 of jitter, wrapping
      // at 256, so neighbouring bytes predict each other closely.
      for (int kind = 0; kind < 2; ++kind) {
        std::vector<uint8_t> prev(n), row(n);
        for (size_t i = 0; i < n; ++i) {
          prev[i] = static_cast<uint8_t>(kind ? i * 5 + rng() % 3 : rng());
          row[i] = static_cast<uint8_t>(kind ? i * 5 + 7 + rng() % 3 : rng());
        }
        for (int filter = 0; filter <= 4; ++filter) {
          SCOPED_TRACE("bpp " + std::to_string(bpp) + ", " + std::to_string(n) + " bytes, filter " +
                       std::to_string(filter));
          // One byte more than the row, because the filter type goes first. Both copies below
          // start after it, and unfiltering works in place on them.
          std::vector<uint8_t> filtered(n + 1);
          png_deflate::FilterRowPlain(row.data(), prev.data(), n, bpp, filter, filtered.data());
          std::vector<uint8_t> fast(filtered.begin() + 1, filtered.end()), plain = fast;
          EXPECT_TRUE(images::UnfilterRow(static_cast<uint8_t>(filter), fast.data(), prev.data(), n, bpp));
          EXPECT_TRUE(images::UnfilterRowPlain(static_cast<uint8_t>(filter), plain.data(), prev.data(), n, bpp));
          EXPECT_EQ(fast, row);
          EXPECT_EQ(plain, row);
        }
      }
    }
  }
  // Filter types end at 4, so 5 must be refused.
  uint8_t byte = 0;
  EXPECT_FALSE(images::UnfilterRow(5, &byte, &byte, 1, 1));
}

struct Made {
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  int width = 70, height = 50;
  bool interlaced = false;
  bool extras = false;  // gAMA, tEXt, tIME, bKGD, pHYs, tRNS, and small IDAT chunks
  bool sbit = false;    // a chunk libpng reads itself
  int chrm = 0;         // cHRM: 1 sRGB's primaries and white, 2 others
};

// libpng calls this for each piece of output. The io pointer is the vector that Encode registered
// with png_set_write_fn.
void Append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Returns false when libpng reports an error, which jumps back to the setjmp. The vectors belong
// to the caller, so that jump skips no destructor in this frame.
bool Encode(png_structp png, png_infop info, const Made& m, std::vector<png_bytep>& rows, std::vector<uint8_t>& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(m.width), static_cast<png_uint_32>(m.height), m.bitDepth,
               m.colorType, m.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int i = 0; i < 256; ++i)
    palette[i] = png_color{static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
  // 8-bit files get 200 entries and 4-bit ones 16. Entry i is red i, green 255 - i and blue the
  // low byte of i * 7, which the palette checks rely on.
  if (m.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, std::min(200, 1 << m.bitDepth));
  if (m.extras) {
    png_set_gAMA_fixed(png, info, 45455);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("made in a test");
    png_set_text(png, info, &text, 1);
    png_time when{2026, 12, 25, 10, 0, 0};
    png_set_tIME(png, info, &when);
    png_color_16 background{};
    background.index = 3;
    png_set_bKGD(png, info, &background);
    // 11811 pixels a metre times 0.0254 is 299.9994 dpi, and the test expects exactly 300 in 16.16
    // fixed point.
    png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);
    png_byte alphas[4] = {0, 80, 160, 255};
    png_color_16 transparent{};
    // A palette image gets four alpha values, for its first four entries. Other colour types pass
    // a count of 0 and use the single transparent colour.
    png_set_tRNS(png, info, alphas, m.colorType == PNG_COLOR_TYPE_PALETTE ? 4 : 0, &transparent);
    png_set_compression_buffer_size(png, 512);
  }
  if (m.chrm) {
    // Values are scaled by 100000, so the white x is 0.3127 or 0.3100. That one number is all that
    // differs between the two kinds.
    const png_fixed_point white = m.chrm == 1 ? 31270 : 31000;
    png_set_cHRM_fixed(png, info, white, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
  }
  if (m.sbit) {
    png_color_8 bits{};
    bits.red = bits.green = bits.blue = 5;
    png_set_sBIT(png, info, &bits);
  }
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

std::vector<uint8_t> MakePng(const Made& m, std::vector<uint8_t>& samples) {
  const int channels = m.colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
  // Rounds up to whole bytes: 61 one-bit pixels give (61 + 7) / 8 = 8, and 7 four-bit pixels give
  // (28 + 7) / 8 = 4.
  const size_t rowBytes = (static_cast<size_t>(m.width) * static_cast<size_t>(channels * m.bitDepth) + 7) / 8;
  samples.assign(rowBytes * static_cast<size_t>(m.height), 0);
  std::mt19937 rng(5);
  for (size_t i = 0; i < samples.size(); ++i) {
    // 8-bit indices stay below 200, the number of palette entries written. Other kinds get a slow
    // ramp with 0 to 4 of noise.
    samples[i] = static_cast<uint8_t>(m.colorType == PNG_COLOR_TYPE_PALETTE && m.bitDepth == 8 ? rng() % 200
                                                                                               : i / 3 + rng() % 5);
  }
  std::vector<png_bytep> rows;
  for (int y = 0; y < m.height; ++y) rows.push_back(samples.data() + rowBytes * static_cast<size_t>(y));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> out;
  const bool ok = Encode(png, info, m, rows, out);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out;
}

TEST(PngWhole, TakesTheCommonKindsAndLeavesTheRestToLibpng) {
  const struct {
    const char* name;
    Made made;
    bool taken;
  } cases[] = {
      {"rgb", {PNG_COLOR_TYPE_RGB, 8, 70, 50, false, false, false}, true},
      {"gray", {PNG_COLOR_TYPE_GRAY, 8, 33, 20, false, false, false}, true},
      {"palette with extras and many IDATs", {PNG_COLOR_TYPE_PALETTE, 8, 301, 90, false, true, false}, true},
      {"bitmap", {PNG_COLOR_TYPE_GRAY, 1, 61, 9, false, false, false}, true},
      {"interlaced", {PNG_COLOR_TYPE_RGB, 8, 70, 50, true, false, false}, false},
      {"16-bit", {PNG_COLOR_TYPE_RGB, 16, 7, 5, false, false, false}, false},
      {"4-bit palette", {PNG_COLOR_TYPE_PALETTE, 4, 7, 5, false, false, false}, false},
      {"with sBIT", {PNG_COLOR_TYPE_RGB, 8, 7, 5, false, false, true}, false},
      // What ImageMagick writes into every PNG; other primaries are libpng's.
      {"with sRGB's cHRM", {PNG_COLOR_TYPE_RGB, 8, 7, 5, false, false, false, 1}, true},
      {"palette with sRGB's cHRM and extras", {PNG_COLOR_TYPE_PALETTE, 8, 301, 90, false, true, false, 1}, true},
      {"with other primaries", {PNG_COLOR_TYPE_RGB, 8, 7, 5, false, false, false, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> samples;
    std::vector<uint8_t> file = MakePng(c.made, samples);
    HostImage image;
    std::vector<std::string> warnings;
    ASSERT_EQ(ReadPngWhole(file.data(), file.size(), nullptr, image, warnings), c.taken);
    EXPECT_TRUE(warnings.empty());
    if (!c.taken) continue;
    if (image.mode == HostMode::Bitmap) {
      // The host's 1 is black, PNG's 0; the padding is cleared.
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(~samples[i]);
      // The bitmap case is 61 pixels wide, so its 8-byte rows end in 3 padding bits, and 0xF8
      // keeps the 5 real ones. Another width would need another mask.
      for (size_t y = 0; y < static_cast<size_t>(image.height); ++y)
        samples[y * image.RowBytes() + image.RowBytes() - 1] &= 0xF8;
    }
    EXPECT_TRUE(image.pixels == samples);
    if (c.made.extras) {
      EXPECT_EQ(image.resolutionX, 300 << 16);
      EXPECT_EQ(image.red[199], 199);
      EXPECT_EQ(image.green[5], 250);
    }
    // In place over a copy of the file: the same image.
    HostImage inPlace;
    // Input and output share this buffer, so decoding may overwrite it. The damage checks below
    // still need file intact.
    std::vector<uint8_t> scratch = file;
    ASSERT_TRUE(ReadPngWhole(scratch.data(), scratch.size(), scratch.data(), inPlace, warnings));
    EXPECT_TRUE(inPlace.pixels == image.pixels);
    // Damage anywhere up to the image data's end is declined, for libpng
    // to name it: a wrong check value, a cut, a filter type past 4.
    std::vector<uint8_t> damaged = file;
    // Byte 20 is the top byte of the height in IHDR, after the 8-byte signature, length, type and
    // width. Flipping a bit there makes the chunk's CRC wrong.
    damaged[20] ^= 1;
    EXPECT_FALSE(ReadPngWhole(damaged.data(), damaged.size(), nullptr, image, warnings));
    // Drops the 12-byte IEND chunk and 8 bytes before it, which cuts into the last image data
    // chunk.
    EXPECT_FALSE(ReadPngWhole(file.data(), file.size() - 20, nullptr, image, warnings));
    EXPECT_TRUE(warnings.empty());
  }
  // What the writer here makes is taken too.
  HostImage image;
  image.mode = HostMode::Grayscale;
  image.width = 5;
  image.height = 2;
  image.Allocate();
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  png_deflate::Writer writer;
  std::string error;
  ASSERT_TRUE(writer.Begin(image, out, {}, error) && writer.Rows(image, error) && writer.Finish(error)) << error;
  // The stream must be closed before data and size are read, since open_memstream brings them up
  // to date only on a flush or close. The buffer is then the caller's to free.
  std::fclose(out);
  std::vector<uint8_t> file(data, data + size);
  std::free(data);
  std::vector<std::string> warnings;
  EXPECT_TRUE(ReadPngWhole(file.data(), file.size(), nullptr, image, warnings));
}

}  // namespace
