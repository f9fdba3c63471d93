/*
 * Tests PNG writing from the bottom up: the row filters against a plain loop and an inverse kept
 * here, raw deflate streams joined end to end and inflated by zlib, then whole files. The writer
 * tests build a picture from a seeded generator, pass it to WritePng, which feeds it in bands into
 * memory, and read the bytes back to compare pixels. Output from one thread is the yardstick for
 * runs with other thread counts. The packing tests measure the result against ReferenceSize, which
 * compresses the whole picture with zlib in one go. One test also needs pngcheck and Python with
 * Pillow on the machine.
 */
#include "images/ImageReader.h"
#include "images/PngDeflate.h"
#include "images/RowWriter.h"
#include "Workloads.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using png_deflate::FilterRow;
using png_deflate::FilterRowPlain;

// The decoder's side of the filters, written from the format's definition.
std::vector<uint8_t> Unfilter(const uint8_t* filtered, const std::vector<uint8_t>& prev, size_t bpp) {
  // The length comes from the row above, so prev must be as long as the row; filtered must hold
  // one byte more, the filter type in front.
  const size_t n = prev.size();
  std::vector<uint8_t> row(n);
  for (size_t x = 0; x < n; ++x) {
    // Left and upper-left neighbours of the first pixel count as 0. The left one is read from row,
    // not from filtered, so bytes have to be undone from left to right.
    const int a = x >= bpp ? row[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
    int p = 0;
    switch (filtered[0]) {
      case 1:
        p = a;
        break;
      case 2:
        p = b;
        break;
      case 3:
        p = (a + b) / 2;
        break;
      case 4: {
        // Picks the neighbour nearest to a + b - c, ties going to a, then b, then c. With a = 50,
        // b = 60, c = 40 the estimate is 70, the distances are 20, 10 and 30, and b is taken.
        const int e = a + b - c, pa = std::abs(e - a), pb = std::abs(e - b), pc = std::abs(e - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      // Type 0 lands here and leaves p at 0, so the bytes pass through as they are.
      default:
        break;
    }
    // The sum is cut to eight bits, the reverse of a subtraction modulo 256: a residual of 250 on
    // a prediction of 10 gives 260, stored as 4.
    row[x] = static_cast<uint8_t>(filtered[1 + x] + p);
  }
  return row;
}

TEST(PngFilters, VectorPathMatchesPlainLoopAndUndoes) {
  std::mt19937 rng(7);
  // Noise, smooth ramps, flat stretches and 0/255 swings (the sums and the
  // average's carry at their extremes).
  auto fill = [&rng](std::vector<uint8_t>& v, int kind, int row) {
    for (size_t i = 0; i < v.size(); ++i) {
      switch (kind) {
        case 0:
          v[i] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // The row number shifts the ramp by 5, so the row above is close to this one but not
          // equal, with up to 3 of noise on each byte.
          v[i] = static_cast<uint8_t>(i * 3 + static_cast<size_t>(row) * 5 + rng() % 4);
          break;
        case 2:
          // The row number is left out, so both rows are identical and the difference from the row
          // above is 0 throughout, while steps of 40 come every 13 bytes.
          v[i] = static_cast<uint8_t>(i / 13 * 40);
          break;
        default:
          v[i] = (i + static_cast<size_t>(row)) % 3 == 0 ? 255 : (rng() % 2 ? 0 : 254);
          break;
      }
    }
  };
  int chosen[5] = {};
  for (size_t bpp : {1, 2, 3, 4, 6}) {
    // The lengths sit on and beside 16 and 32, so loops over blocks of that size run with no full
    // block, with exact blocks and with a tail of leftover bytes.
    for (size_t n : {1, 2, 3, 5, 15, 16, 17, 31, 32, 33, 48, 100, 257}) {
      // A row holds at least one whole pixel, so lengths below bpp are left out.
      if (n < bpp) continue;
      for (int kind = 0; kind < 4; ++kind) {
        std::vector<uint8_t> prev(n), row(n);
        fill(prev, kind, 0);
        fill(row, kind, 1);
        // -1 lets FilterRow choose the filter itself; 0 to 4 force that one, and the returned type
        // must then be the one asked for.
        for (int only = -1; only <= 4; ++only) {
          SCOPED_TRACE("bpp " + std::to_string(bpp) + ", " + std::to_string(n) + " bytes, kind " +
                       std::to_string(kind) + ", filter " + std::to_string(only));
          std::vector<uint8_t> fast(n + 1), plain(n + 1);
          const uint8_t f = FilterRow(row.data(), prev.data(), n, bpp, only, fast.data());
          EXPECT_EQ(f, FilterRowPlain(row.data(), prev.data(), n, bpp, only, plain.data()));
          // Compares n + 1 bytes, so the type byte in front of the row has to agree as well as the
          // residuals.
          EXPECT_EQ(fast, plain);
          EXPECT_EQ(Unfilter(fast.data(), prev, bpp), row);
          if (only >= 0) {
            EXPECT_EQ(f, only);
          }
          if (only < 0) ++chosen[f];
        }
      }
    }
  }
  // The choice itself was exercised, not one filter every time.
  for (int f = 0; f < 5; ++f) EXPECT_GT(chosen[f], 0) << "filter " << f << " never chosen";
}

// Makes one complete raw deflate stream, without zlib header or checksum. The buffer starts at the
// bound, which is enough for the worst case, and is then cut to the length the compressor returns.
std::string RawDeflate(const std::vector<uint8_t>& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::vector<uint8_t> RawInflate(const std::string& in, bool& ok) {
  z_stream z{};
  // Negative window bits tell zlib to expect raw deflate with a 32 KiB window, which matches what
  // RawDeflate makes.
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<uint8_t> out;
  uint8_t buffer[1 << 16];
  int r = Z_OK;
  // Ends on the stream's end and on errors alike: when input runs out early, inflate can make no
  // progress and returns something other than Z_OK, so a cut stream does not loop forever.
  while (r == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  // Both halves matter. If a piece in the middle still carried its final mark, inflate would
  // report the end there with input left over, and the second condition catches that.
  ok = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

TEST(PngStitch, SlicesJoinIntoOneStream) {
  std::mt19937 rng(3);
  // Noise (stored blocks), text-like runs, zeros, and one byte, at light and
  // heavy levels; the piece sizes put the end of a stream at every bit.
  for (int level : {1, 6, 12}) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("level " + std::to_string(level) + ", kind " + std::to_string(kind));
      std::vector<uint8_t> all;
      std::string joined;
      std::vector<unsigned> ends;
      std::vector<size_t> pieces = {1, 7, 100, 3001, 70000, 5, 400000, 2, 9, 13, 1};
      // These lengths run on top of the hand-picked ones, and each piece is compressed on its own,
      // so a joined stream holds 211 pieces before the last.
      for (size_t n = 1; n <= 200; ++n) pieces.push_back(n);
      for (size_t piece : pieces) {
        std::vector<uint8_t> in(piece);
        for (size_t i = 0; i < piece; ++i) {
          in[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? static_cast<uint8_t>("abcabd "[rng() % 7]) : 0;
        }
        std::string d = RawDeflate(in, level);
        // MakeNonFinal edits the stream in place so that another may follow directly. It has to
        // run before the append, since the end of d is where the next piece starts.
        ASSERT_TRUE(png_deflate::MakeNonFinal(d));
        joined += d;
        all.insert(all.end(), in.begin(), in.end());
      }
      const std::vector<uint8_t> last(5000, 'x');
      // The last piece keeps its final mark; without it the joined stream would have no end and
      // RawInflate would report failure.
      joined += RawDeflate(last, level);
      all.insert(all.end(), last.begin(), last.end());
      bool ok = false;
      EXPECT_EQ(RawInflate(joined, ok), all);
      EXPECT_TRUE(ok);
    }
  }
  // zlib's streams too: fixed codes for short input, stored blocks for
  // noise, several dynamic blocks for long text.
  for (int strategy : {Z_FIXED, Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY}) {
    std::string joined;
    std::vector<uint8_t> all;
    for (size_t piece : {size_t{3}, size_t{500}, size_t{70000}, size_t{300000}}) {
      std::vector<uint8_t> in(piece);
      // Two bytes in three come from a ten-character text and the third is random, so the data has
      // both a skewed spread of values and noise.
      for (size_t i = 0; i < piece; ++i)
        in[i] = i % 3 ? static_cast<uint8_t>("the pixel "[rng() % 10]) : static_cast<uint8_t>(rng());
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, strategy), Z_OK);
      // The bound is asked for after deflateInit2, because it depends on the settings. With that
      // much room a single deflate call with Z_FINISH completes the stream.
      std::string d(deflateBound(&z, static_cast<uLong>(piece)), '\0');
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(piece);
      z.next_out = reinterpret_cast<Bytef*>(d.data());
      z.avail_out = static_cast<uInt>(d.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      // The string was as long as the bound; cutting it to the bytes written keeps padding out of
      // the joined stream.
      d.resize(z.total_out);
      deflateEnd(&z);
      ASSERT_TRUE(png_deflate::MakeNonFinal(d)) << strategy << " " << piece;
      joined += d;
      all.insert(all.end(), in.begin(), in.end());
    }
    // All the pieces before were made non-final, so an empty stream that is final closes the whole
    // and adds no bytes to the output.
    joined += RawDeflate({}, 6);
    bool ok = false;
    EXPECT_EQ(RawInflate(joined, ok), all) << strategy;
    EXPECT_TRUE(ok);
  }
  // A stream cut anywhere is not a whole one; junk is refused without a
  // read past its end.
  const std::string whole = RawDeflate(std::vector<uint8_t>(3000, 'q'), 6) + RawDeflate({}, 1);
  // Cuts run from the empty string upwards and stop before the full length of the first stream,
  // which would be a whole one.
  for (size_t cut = 0; cut + 2 < whole.size(); ++cut) {
    std::string truncated = RawDeflate(std::vector<uint8_t>(3000, 'q'), 6);
    if (cut >= truncated.size()) break;
    truncated.resize(cut);
    EXPECT_FALSE(png_deflate::MakeNonFinal(truncated)) << cut;
  }
  std::string junk = "\x07\xFF\xFF\x12";
  EXPECT_FALSE(png_deflate::MakeNonFinal(junk));
  for (int trial = 0; trial < 2000; ++trial) {
    std::string noise(1 + rng() % 64, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // MakeNonFinal changes its argument, so it gets a copy. zlib must see the bytes as they were,
    // with the final mark that lets it report the end of the stream.
    std::string copy = noise;
    if (png_deflate::MakeNonFinal(copy)) {
      // Taken only where zlib finds a whole stream too (bytes after it
      // aside).
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = reinterpret_cast<Bytef*>(noise.data());
      z.avail_in = static_cast<uInt>(noise.size());
      uint8_t out[1 << 16];
      z.next_out = out;
      z.avail_out = sizeof out;
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << trial;
      inflateEnd(&z);
    }
  }
}

// ------------------------------------------------------------ the writer

// colours: an indexed picture's numbers stay below it.
HostImage Picture(HostMode mode, int32_t width, int32_t height, uint32_t seed, int colours = 256) {
  // The generator is seeded from the argument, so the same arguments give the same picture and a
  // failure can be repeated.
  std::mt19937 rng(seed);
  HostImage image;
  image.mode = mode;
  image.width = width;
  image.height = height;
  // The two resolutions differ, so mixing up the axes would show when the values read back are
  // compared.
  image.resolutionX = 300 << 16;
  image.resolutionY = 72 << 16;
  for (int i = 0; i < 256; ++i) {
    image.red[i] = static_cast<uint8_t>(rng());
    image.green[i] = static_cast<uint8_t>(rng());
    image.blue[i] = static_cast<uint8_t>(rng());
  }
  image.Allocate();
  // Smooth with noise, so that every filter wins somewhere.
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (size_t x = 0; x < image.RowBytes(); ++x) {
      // Rises by 1 every 3 bytes and by 2 every row, plus 0 to 8 of noise: at x = 30, y = 5 it
      // lies between 20 and 28.
      const uint32_t v = static_cast<uint32_t>(x / 3 + static_cast<size_t>(y) * 2) + rng() % 9;
      // Dividing by 7 first makes runs of equal numbers despite the noise, and the remainder keeps
      // them below colours: 20 gives number 2, and 28 gives 4, or 0 with four colours.
      row[x] = mode == HostMode::Indexed ? static_cast<uint8_t>(v / 7 % static_cast<uint32_t>(colours))
                                         : static_cast<uint8_t>(v);
    }
  }
  return image;
}

// Writes the picture through Begin, Rows and Finish into memory and returns the bytes. On failure
// ok is false, error holds the message, and whatever was written so far is returned.
std::vector<uint8_t> WritePng(const HostImage& image, int threads, bool& ok, std::string& error, int colours = 0) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  ImageRowWriter writer;
  RowWriterOptions options;
  options.threads = threads;
  options.colours = colours;
  ok = writer.Begin(image, ImageFormat::Png, out, error, options);
  // Bands of an odd height, so that slices straddle them.
  for (int32_t top = 0; ok && top < image.height; top += 37) {
    // The copy carries over mode, width and palette; height and pixels are then replaced. A
    // picture of 200 rows goes in as five bands of 37 and one of 15.
    HostImage band = image;
    band.height = std::min(37, image.height - top);
    band.pixels.assign(image.Row(top), image.Row(top) + image.RowBytes() * static_cast<size_t>(band.height));
    ok = writer.Rows(band, error);
  }
  // Finish is skipped once a step has failed, so the message of the first failure stays in error.
  ok = ok && writer.Finish(error);
  // data and size are settled only when the memory stream is flushed or closed, so the close has
  // to come before they are read. The buffer then belongs to the caller, hence the free.
  std::fclose(out);
  std::vector<uint8_t> bytes(data, data + size);
  std::free(data);
  return bytes;
}

// The process id in the name keeps test runs side by side from writing over each other's files.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "pngdeflate_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a mismatch in
// the comparison.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every pixel as R, G, B by the host's conventions.
std::vector<uint8_t> Rgb(const HostImage& image) {
  // Puts all four modes on common ground, so an indexed picture that comes back as grayscale or
  // bitmap can still be compared with its source.
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    for (int32_t x = 0; x < image.width; ++x) {
      switch (image.mode) {
        case HostMode::Bitmap: {
          // The leftmost pixel is the highest bit, and a set bit is black. Pixel 10 is in byte 1
          // under mask 0x20. Bits past the width are not looked at.
          const uint8_t v = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
          out.insert(out.end(), {v, v, v});
          break;
        }
        case HostMode::Grayscale:
          out.insert(out.end(), {row[x], row[x], row[x]});
          break;
        case HostMode::Indexed:
          out.insert(out.end(), {image.red[row[x]], image.green[row[x]], image.blue[row[x]]});
          break;
        case HostMode::Rgb:
          out.insert(out.end(), row + x * 3, row + x * 3 + 3);
          break;
      }
    }
  }
  return out;
}

TEST(PngWriter, SameBytesOnAnyThreadsAndSamePixelsForEveryReader) {
  // kRandom keeps the random palette from Picture, kRamp replaces it with evenly stepped grays,
  // and kRampAlmost then moves one entry off gray.
  enum Palette { kRandom, kRamp, kRampAlmost };
  const struct {
    const char* name;
    HostMode mode;
    int32_t width, height;
    int colours;  // what the writer is told
    Palette palette;
    int depth, colorType;  // what IHDR must say
    HostMode back;         // what reading it gives
  } cases[] = {
      // Several slices each but the last: a slice is about a mebibyte of
      // filtered rows. Widths that leave packed bytes part-filled.
      {"rgb", HostMode::Rgb, 1500, 700, 0, kRandom, 8, 2, HostMode::Rgb},
      {"gray", HostMode::Grayscale, 3001, 900, 0, kRandom, 8, 0, HostMode::Grayscale},
      {"bitmap", HostMode::Bitmap, 8003, 2300, 0, kRandom, 1, 0, HostMode::Bitmap},
      {"indexed", HostMode::Indexed, 2999, 800, 0, kRandom, 8, 3, HostMode::Indexed},
      {"16 colours", HostMode::Indexed, 4001, 700, 16, kRandom, 4, 3, HostMode::Indexed},
      {"8 colours", HostMode::Indexed, 4003, 700, 8, kRandom, 4, 3, HostMode::Indexed},
      {"4 colours", HostMode::Indexed, 6002, 900, 4, kRandom, 2, 3, HostMode::Indexed},
      {"2 colours", HostMode::Indexed, 9001, 1000, 2, kRandom, 1, 3, HostMode::Indexed},
      {"gray ramp", HostMode::Indexed, 2999, 800, 0, kRamp, 8, 0, HostMode::Grayscale},
      {"gray ramp of 16", HostMode::Indexed, 4001, 700, 16, kRamp, 4, 0, HostMode::Grayscale},
      {"gray ramp of 4", HostMode::Indexed, 6001, 900, 4, kRamp, 2, 0, HostMode::Grayscale},
      {"black and white", HostMode::Indexed, 9003, 1000, 2, kRamp, 1, 0, HostMode::Bitmap},
      {"gray ramp but one", HostMode::Indexed, 2999, 800, 0, kRampAlmost, 8, 3, HostMode::Indexed},
      {"gray ramp of 8", HostMode::Indexed, 4003, 700, 8, kRamp, 4, 3, HostMode::Indexed},
      {"told 256 of numbers below 16", HostMode::Indexed, 2001, 900, 256, kRandom, 8, 3, HostMode::Indexed},
      {"one pixel", HostMode::Rgb, 1, 1, 0, kRandom, 8, 2, HostMode::Rgb},
      {"one pixel, 2 colours", HostMode::Indexed, 1, 1, 2, kRandom, 1, 3, HostMode::Indexed},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> expected;
  uint32_t seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int numbers = c.colours > 0 ? c.colours : c.name[0] == 't' ? 16 : 256;
    HostImage image = Picture(c.mode, c.width, c.height, seed++, numbers);
    // The number of palette entries in play: the told count when it is from 2 to 16, otherwise the
    // full 256. It sets both the ramp and the PLTE length expected below.
    const int levels = c.colours >= 2 && c.colours <= 16 ? c.colours : 256;
    for (int k = 0; c.palette != kRandom && k < levels; ++k) {
      // Spreads the grays over 0 to 255: steps of 17 for 16 entries, 85 for 4, 255 for 2. Eight
      // entries also step by 17 and so end at 119, short of white; that case must come out with a
      // palette at 4 bits.
      const int step = 255 / (levels == 8 ? 15 : levels - 1);
      image.red[k] = image.green[k] = image.blue[k] = static_cast<uint8_t>(k * step);
    }
    // One blue value off by one is enough to make the entry a colour, so the file has to carry a
    // palette.
    if (c.palette == kRampAlmost) image.blue[200] = 201;
    bool ok = false;
    std::string error;
    const std::vector<uint8_t> one = WritePng(image, 1, ok, error, c.colours);
    ASSERT_TRUE(ok) << error;
    for (int threads : {2, 5, 16}) {
      EXPECT_TRUE(WritePng(image, threads, ok, error, c.colours) == one) << threads << " threads";
      EXPECT_TRUE(ok) << error;
    }
    // 33 is the 8-byte signature plus IHDR's 25 bytes: length, type, 13 bytes of body and check
    // value. The depth follows width and height at offset 24, the colour type at 25.
    ASSERT_GT(one.size(), 33u);
    EXPECT_EQ(one[24], c.depth);
    EXPECT_EQ(one[25], c.colorType);
    if (c.colorType == 3) {
      // The palette holds the entries the numbers come from, no more.
      EXPECT_EQ(std::string(one.begin() + 37, one.begin() + 41), "PLTE");
      // The next chunk's length starts at offset 33, and its low two bytes are enough here: 16
      // entries give 48, and 256 give 768, stored as 3 and 0.
      EXPECT_EQ(static_cast<size_t>(one[35]) << 8 | one[36], static_cast<size_t>(levels) * 3);
    }
    HostImage back;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageMemory(one.data(), one.size(), back, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(back.mode, c.back);
    EXPECT_EQ(back.resolutionX, image.resolutionX);
    EXPECT_EQ(back.resolutionY, image.resolutionY);
    EXPECT_TRUE(Rgb(back) == Rgb(image));
    // Raw numbers are compared only where the mode survives; a gray ramp read back as grayscale or
    // bitmap holds other bytes for the same colours.
    if (c.back == HostMode::Indexed) {
      EXPECT_TRUE(back.pixels == image.pixels);
    }
    const std::string path = TempPath(std::to_string(paths.size()) + ".png");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(one.data()), static_cast<std::streamsize>(one.size()));
    paths.push_back(path);
    expected.push_back(Rgb(image));
  }
  std::string files;
  for (const std::string& path : paths) files += " '" + path + "'";
  EXPECT_EQ(std::system(("pngcheck -q" + files + " >&2").c_str()), 0);
  const std::string script = TempPath("rgb.py");
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script) << "import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
                           "    open(p + '.rgb', 'wb').write(Image.open(p).convert('RGB').tobytes())\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "'" + files).c_str()), 0);
  // paths, expected and cases share one index: each case adds one entry to both lists, and a
  // failed ASSERT above leaves the test before they could drift apart.
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(ReadAll(paths[i] + ".rgb") == expected[i]) << cases[i].name << ": Pillow sees other pixels";
    std::remove((paths[i] + ".rgb").c_str());
    std::remove(paths[i].c_str());
  }
  std::remove(script.c_str());
}

// A worker keeps its buffers from one slice to the next, and a slice's
// buffers go to a later slice once written: slices of unlike kinds one after
// another (noise, flat areas, smooth ramps, numbers below 16; a way chosen
// each, filtered or not, Huffman codes alone or matched), the last one
// shorter, must each carry their own bytes only.
TEST(PngWriter, SlicesOfUnlikeKindsAfterEachOtherKeepTheirOwnBytes) {
  const struct {
    const char* name;
    HostMode mode;
    int32_t width, height;
    int colours;  // what the writer is told; the numbers stay below it
  } cases[] = {
      {"rgb", HostMode::Rgb, 1201, 3001, 0},           {"gray", HostMode::Grayscale, 2999, 2003, 0},
      {"indexed", HostMode::Indexed, 3001, 2003, 256}, {"16 colours", HostMode::Indexed, 4001, 1999, 16},
      {"2 colours", HostMode::Indexed, 9001, 1501, 2}, {"bitmap", HostMode::Bitmap, 8003, 2999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    HostImage image;
    image.mode = c.mode;
    image.width = c.width;
    image.height = c.height;
    // A falling gray ramp gives each number its own shade, so a wrong number shows as a wrong
    // pixel in Rgb.
    for (int i = 0; i < 256; ++i) image.red[i] = image.green[i] = image.blue[i] = static_cast<uint8_t>(255 - i);
    image.Allocate();
    const uint32_t top = c.mode == HostMode::Indexed ? static_cast<uint32_t>(c.colours) : 256;
    // Kinds change every 211 rows, out of step with the slices.
    for (int32_t y = 0; y < c.height; ++y) {
      uint8_t* row = image.Row(y);
      const int kind = y / 211 % 4;
      for (size_t x = 0; x < image.RowBytes(); ++x) {
        uint32_t v = 0;
        switch (kind) {
          case 0:
            v = static_cast<uint32_t>(rng());
            break;
          case 1:
            // Flat blocks 97 bytes wide and 53 rows high: x = 200, y = 60 gives (2 + 1) * 37 =
            // 111.
            v = static_cast<uint32_t>(x / 97 + static_cast<size_t>(y) / 53) * 37;
            break;
          case 2:
            v = static_cast<uint32_t>(x / 3 + static_cast<size_t>(y)) + rng() % 3;
            break;
          default:
            v = static_cast<uint32_t>(rng()) % 16;
            break;
        }
        row[x] = static_cast<uint8_t>(v % top);
      }
    }
    bool ok = false;
    std::string error;
    const std::vector<uint8_t> one = WritePng(image, 1, ok, error, c.colours);
    ASSERT_TRUE(ok) << error;
    for (int threads : {3, 16}) {
      EXPECT_TRUE(WritePng(image, threads, ok, error, c.colours) == one) << threads << " threads";
      EXPECT_TRUE(ok) << error;
    }
    HostImage back;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageMemory(one.data(), one.size(), back, warnings, error)) << error;
    EXPECT_TRUE(Rgb(back) == Rgb(image));
    // zlib's own inflate of the image data: one stream, its Adler-32 over
    // every slice's filtered bytes.
    std::vector<uint8_t> data;
    // Walks the chunks from behind the signature. Each takes 12 bytes besides its body: length,
    // type and check value. The IDAT bodies are joined in file order, as they form one zlib
    // stream.
    for (size_t at = 8; at + 12 <= one.size();) {
      const size_t length = static_cast<size_t>(one[at]) << 24 | static_cast<size_t>(one[at + 1]) << 16 |
                            static_cast<size_t>(one[at + 2]) << 8 | one[at + 3];
      ASSERT_LE(at + 12 + length, one.size());
      if (std::memcmp(&one[at + 4], "IDAT", 4) == 0) data.insert(data.end(), &one[at + 8], &one[at + 8] + length);
      at += 12 + length;
    }
    const size_t bits = c.mode == HostMode::Rgb                        ? 24
                        : c.colours == 16                              ? 4
                        : c.colours == 2 || c.mode == HostMode::Bitmap ? 1
                                                                       : 8;
    // A row takes its packed bits rounded up to whole bytes, plus the filter type: 4001 pixels at
    // 4 bits make 2001 + 1 bytes.
    std::vector<uint8_t> raw(((static_cast<size_t>(c.width) * bits + 7) / 8 + 1) * static_cast<size_t>(c.height));
    // Goes in as the room available and comes out as the bytes produced. Surplus rows would make
    // uncompress fail for lack of room; missing ones show in the size check.
    uLongf rawSize = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &rawSize, data.data(), static_cast<uLong>(data.size())), Z_OK);
    EXPECT_EQ(rawSize, raw.size());
  }
}

// A number past the palette the writer was told of cannot be packed into
// the bits it chose: the write fails rather than write other pixels.
TEST(PngWriter, NumberPastTheToldPaletteFails) {
  for (int colours : {2, 4, 8, 16}) {
    SCOPED_TRACE(colours);
    HostImage image = Picture(HostMode::Indexed, 300, 200, 5, colours);
    // The first number not allowed, put in the last pixel of its row. Eight colours are stored at
    // 4 bits, where an 8 would still fit, so that case shows the limit is the told count and not
    // the bit width.
    image.Row(150)[299] = static_cast<uint8_t>(colours);
    bool ok = true;
    std::string error;
    WritePng(image, 1, ok, error, colours);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("past the image's palette"), std::string::npos) << error;
  }
}

// Unfiltered uses filter 0 throughout. The other two take the rows as FilterRow chooses them,
// HuffmanOfFiltered coding them without matches and Filtered with zlib's default strategy.
enum class Reference { Unfiltered, HuffmanOfFiltered, Filtered };

// The references are zlib over the whole image: unfiltered rows at a level,
// or the writer's own filtered rows in Huffman codes alone.
uLong ReferenceSize(const HostImage& image, Reference reference, int level) {
  const size_t rowBytes = image.RowBytes();
  const size_t bpp = static_cast<size_t>(image.Channels());
  std::vector<uint8_t> rows((rowBytes + 1) * static_cast<size_t>(image.height));
  const std::vector<uint8_t> zeros(rowBytes, 0);
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* out = rows.data() + (rowBytes + 1) * static_cast<size_t>(y);
    if (reference == Reference::Unfiltered) {
      out[0] = 0;
      std::memcpy(out + 1, image.Row(y), rowBytes);
    } else {
      // The first row has none above it and is filtered against zeros; later rows use the original
      // row above, not its filtered bytes.
      FilterRow(image.Row(y), y ? image.Row(y - 1) : zeros.data(), rowBytes, bpp, -1, out);
    }
  }
  z_stream z{};
  // Positive window bits add the zlib header and checksum, so the size can be held against the
  // contents of IDAT.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8,
                         reference == Reference::HuffmanOfFiltered ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY),
            Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(rows.size())));
  z.next_in = rows.data();
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const uLong size = z.total_out;
  deflateEnd(&z);
  return size;
}

// Each kind of picture packs at least about as well as the way that suits
// it: palette numbers name colours, so a dithered palette picture packs as
// its numbers unfiltered (the residuals of noise between unrelated numbers
// pack far worse); flat art and text keep their repeats; grain packs best in
// Huffman codes alone. Flat shapes must still gain from the filters.
TEST(PngWriter, EachKindOfPicturePacksAsTheWayThatSuitsIt) {
  enum Kind { kDithered, kShapes, kGrain, kGlyphs };
  const struct {
    const char* name;
    HostMode mode;
    int colours;
    Kind kind;
    Reference reference;
    int zlibLevel;
    double most;  // of the reference's size
  } cases[] = {
      {"256 colours, dithered", HostMode::Indexed, 256, kDithered, Reference::Unfiltered, 6, 1.02},
      // Numbers below 16 take the heavier level.
      {"16 colours, dithered", HostMode::Indexed, 16, kDithered, Reference::Unfiltered, 8, 1.02},
      {"16 colours, flat shapes", HostMode::Indexed, 16, kShapes, Reference::Unfiltered, 6, 0.9},
      {"gray with grain", HostMode::Grayscale, 256, kGrain, Reference::HuffmanOfFiltered, 1, 1.02},
      {"rgb with grain", HostMode::Rgb, 256, kGrain, Reference::HuffmanOfFiltered, 1, 1.02},
      {"rgb text on flat panels", HostMode::Rgb, 256, kGlyphs, Reference::Unfiltered, 6, 1.02},
      {"rgb flat shapes", HostMode::Rgb, 256, kShapes, Reference::Unfiltered, 6, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    HostImage image;
    image.mode = c.mode;
    image.width = 1500;
    image.height = 1400;
    for (int i = 0; i < 256; ++i) {
      image.red[i] = static_cast<uint8_t>(rng());
      image.green[i] = static_cast<uint8_t>(rng());
      image.blue[i] = static_cast<uint8_t>(rng());
    }
    image.Allocate();
    // Glyphs: a few small tiles of anti-aliased-looking bytes, placed at
    // random over a flat panel.
    std::vector<std::vector<uint8_t>> glyphs(12, std::vector<uint8_t>(8 * 10 * 3));
    for (auto& g : glyphs) {
      // About a quarter of the bytes are 240, a quarter random and half 40, the panel's own value.
      for (uint8_t& v : g) v = static_cast<uint8_t>(rng() % 4 == 0 ? 240 : rng() % 3 == 0 ? rng() : 40);
    }
    const size_t channels = static_cast<size_t>(image.Channels());
    for (int32_t y = 0; y < image.height; ++y) {
      uint8_t* row = image.Row(y);
      for (size_t i = 0; i < image.RowBytes(); ++i) {
        const int32_t x = static_cast<int32_t>(i / channels);
        // Grows along the diagonal from 0 to just below the highest number, so the picture passes
        // through nearly the whole range.
        const double ramp = (x + y) * (c.colours - 1) / double(image.width + image.height);
        int v = 0;
        switch (c.kind) {
          case kDithered:
            // Adding a random fraction before cutting to an integer dithers between two
            // neighbours: 5.25 becomes 5 about three times in four and 6 otherwise.
            v = std::min(static_cast<int>(ramp + std::uniform_real_distribution<double>(0, 1)(rng)), c.colours - 1);
            break;
          case kShapes:
            // Rectangles 97 pixels wide and 61 high, with channels 50 apart. With 16 colours and
            // one channel, x = 200, y = 130 gives 14 + 6 = 20, so number 4.
            v = ((x / 97) * 7 + (y / 61) * 3 + static_cast<int>(i % channels) * 50) % c.colours;
            break;
          case kGrain:
            v = std::clamp(static_cast<int>(ramp / 2 + 60 + std::normal_distribution<double>(0, 2.5)(rng)), 0, 255);
            break;
          case kGlyphs:
            v = 40;
            break;
        }
        row[i] = static_cast<uint8_t>(v);
      }
    }
    if (c.kind == kGlyphs) {
      for (int32_t line = 0; line + 10 <= image.height; line += 14) {
        for (int32_t x = static_cast<int32_t>(rng() % 40); x + 8 <= image.width;
             x += 8 + static_cast<int32_t>(rng() % 3)) {
          const auto& g = glyphs[rng() % glyphs.size()];
          // Copies a tile row of 8 pixels at 3 bytes each, which fits the RGB mode of the one case
          // with glyphs. The loop bounds keep whole tiles inside the picture.
          for (int32_t gy = 0; gy < 10; ++gy) std::memcpy(image.Row(line + gy) + x * 3, g.data() + gy * 24, 24);
        }
      }
    }
    const uLong reference = ReferenceSize(image, c.reference, c.zlibLevel);
    bool ok = false;
    std::string error;
    // The colour count is not passed on, so even the 16-colour pictures are written without the
    // writer being told of it.
    const std::vector<uint8_t> png = WritePng(image, 0, ok, error);
    ASSERT_TRUE(ok) << error;
    // The whole file counts, chunks included. A factor of 1.02 allows 2 percent over the
    // reference; 0.9 demands at least a tenth less.
    EXPECT_LE(static_cast<double>(png.size()), c.most * static_cast<double>(reference))
        << png.size() << " against " << reference;
    HostImage back;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageMemory(png.data(), png.size(), back, warnings, error)) << error;
    EXPECT_TRUE(back.pixels == image.pixels);
  }
}

// A small image packs no larger than zlib's highest level makes of it either
// way the peers write it (each row by the filter of the smallest residuals,
// or unfiltered), and reads back to the same pixels.
TEST(PngWriter, SmallImagesPackNoLargerThanZlibsHighestLevel) {
  const struct {
    const char* name;
    HostImage image;
  } cases[] = {
      {"photo", MakeWorkload(Workload::PhotoRgb, 64, 64)},
      {"photo, odd size", MakeWorkload(Workload::PhotoRgb, 45, 71)},
      {"line art", MakeWorkload(Workload::LineArt8, 64, 64)},
      {"gray", Picture(HostMode::Grayscale, 90, 70, 3)},
      {"256 colours", Picture(HostMode::Indexed, 64, 64, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    std::string error;
    const std::vector<uint8_t> png = WritePng(c.image, 0, ok, error);
    ASSERT_TRUE(ok) << error;
    // The chunks around the zlib stream: signature, IHDR, PLTE, pHYs, IDAT's frame, IEND.
    const size_t palette = c.image.mode == HostMode::Indexed ? 12 + 256 * 3 : 0;
    // pHYs takes 9 + 12 bytes, IDAT's frame and IEND 12 each: 78 in all, or 858 with a full
    // palette. What remains is the zlib stream, which ReferenceSize measures too, and no margin is
    // given.
    const size_t frame = 8 + 25 + palette + 21 + 12 + 12;
    ASSERT_GT(png.size(), frame);
    for (Reference reference : {Reference::Unfiltered, Reference::Filtered}) {
      EXPECT_LE(png.size() - frame, ReferenceSize(c.image, reference, 9)) << static_cast<int>(reference);
    }
    EXPECT_TRUE(WritePng(c.image, 1, ok, error) == png);
    HostImage back;
    std::vector<std::string> warnings;
    ASSERT_TRUE(ReadImageMemory(png.data(), png.size(), back, warnings, error)) << error;
    EXPECT_TRUE(back.pixels == c.image.pixels);
  }
}

}  // namespace
