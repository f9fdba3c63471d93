// The PNG reader that decodes on threads while the rows are used: the same
// pixels as the whole-file reader, and every fault found on the way
// declined, never handed out as rows.
#include "images/ImageReader.h"
#include "images/PngStream.h"
#include "images/PngWhole.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

void Be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void Chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* body, size_t n, bool badCrc = false) {
  Be32(out, static_cast<uint32_t>(n));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body, body + n);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(n + 4)));
  Be32(out, badCrc ? crc ^ 1 : crc);
}

// A PNG made by hand, so that each fault can be placed exactly.
// Large enough, unless told otherwise, that the inflate holds input back
// at the ends of chunks.
struct Hand {
  uint32_t width = 300, height = 600;
  uint8_t depth = 8, colorType = 2;
  int lastFilter = -1;            // the last row's filter type, when set
  int rowsShort = 0;              // rows missing from the compressed data
  bool trailingInStream = false;  // bytes after the last row, inside the stream
  bool badAdler = false;
  bool badLastCrc = false;
  bool idatAfterEnd = false;  // another IDAT once the stream has ended
  size_t cut = 0;             // bytes cut off the end
  // Pieces that start afresh, an IDAT chunk each, named by the writer's
  // chunk: rows a piece, or 0 for one stream cut anywhere.
  uint32_t sliceRows = 0;
  uint32_t claimedRows = 0;  // what the chunk says, when not sliceRows
  size_t damagePiece = 0;    // a byte of this piece's data changed (1 up), CRC made to hold
};

std::vector<uint8_t> HandPng(const Hand& h) {
  const size_t samples = h.width * (h.colorType == 2 ? 3 : 1);
  const size_t rowBytes = (samples * h.depth + 7) / 8;
  std::vector<uint8_t> raw;
  std::mt19937 rng(21);
  for (uint32_t y = 0; y + static_cast<uint32_t>(h.rowsShort) < h.height; ++y) {
    const bool last = y + 1 == h.height;
    raw.push_back(static_cast<uint8_t>(last && h.lastFilter >= 0 ? h.lastFilter : y % 5));
    for (size_t i = 0; i < rowBytes; ++i) raw.push_back(static_cast<uint8_t>(rng() % 7 + (i & 0x30)));
  }
  if (h.trailingInStream) raw.insert(raw.end(), 40, 9);
  // One zlib stream; with pieces, a full flush after each, which leaves
  // nothing after it referring to what came before.
  std::vector<std::vector<uint8_t>> pieces(1);
  {
    z_stream s{};
    EXPECT_EQ(deflateInit(&s, 6), Z_OK);
    const size_t step = h.sliceRows ? (rowBytes + 1) * h.sliceRows : raw.size();
    std::vector<uint8_t> buffer(compressBound(static_cast<uLong>(raw.size())) + 1024);
    for (size_t at = 0; at < raw.size(); at += step) {
      const size_t n = std::min(step, raw.size() - at);
      const bool last = at + n == raw.size();
      s.next_in = raw.data() + at;
      s.avail_in = static_cast<uInt>(n);
      s.next_out = buffer.data();
      s.avail_out = static_cast<uInt>(buffer.size());
      EXPECT_EQ(deflate(&s, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
      pieces.back().assign(buffer.data(), buffer.data() + (buffer.size() - s.avail_out));
      if (!last) pieces.emplace_back();
    }
    deflateEnd(&s);
  }
  if (h.badAdler) pieces.back().back() ^= 0x40;
  if (h.damagePiece) pieces[h.damagePiece - 1][pieces[h.damagePiece - 1].size() / 2] ^= 0x10;
  std::vector<uint8_t> z;
  for (const auto& piece : pieces) z.insert(z.end(), piece.begin(), piece.end());
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Be32(ihdr, h.width);
  Be32(ihdr, h.height);
  ihdr.insert(ihdr.end(), {h.depth, h.colorType, 0, 0, 0});
  Chunk(out, "IHDR", ihdr.data(), ihdr.size());
  if (h.colorType == 3) {
    std::vector<uint8_t> palette;
    for (int i = 0; i < (1 << h.depth); ++i)
      palette.insert(palette.end(), {uint8_t(i * 9), uint8_t(255 - i), uint8_t(i * 3)});
    Chunk(out, "PLTE", palette.data(), palette.size());
  }
  if (h.sliceRows) {
    std::vector<uint8_t> rows;
    Be32(rows, h.claimedRows ? h.claimedRows : h.sliceRows);
    Chunk(out, images::kPngSliceChunk, rows.data(), rows.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      Chunk(out, "IDAT", pieces[i].data(), pieces[i].size(), i + 1 == pieces.size() && h.badLastCrc);
    }
  } else {
    // Image data in pieces of many sizes, some of them empty.
    size_t at = 0;
    for (size_t piece = 1; at < z.size(); piece = piece * 3 + 1) {
      const size_t n = std::min(z.size() - at, piece % 9000);
      const bool last = at + n == z.size();
      Chunk(out, "IDAT", z.data() + at, n, last && h.badLastCrc);
      at += n;
    }
  }
  if (h.idatAfterEnd) Chunk(out, "IDAT", z.data(), 10);
  Chunk(out, "IEND", nullptr, 0);
  out.resize(out.size() - h.cut);
  return out;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/pngstream-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

// Every row through the stream in uneven bands, or false once it declines.
bool StreamAll(const std::string& path, int threads, HostImage& whole, bool* declined) {
  images::PngRowStream stream;
  std::vector<std::string> warnings;
  HostImage band;
  if (!stream.Open(path, threads, whole, warnings)) return false;
  whole.Allocate();
  for (int32_t top = 0; top < whole.height; top += 7) {
    const int32_t rows = std::min(7, whole.height - top);
    if (!stream.ReadRows(top, rows, band)) {
      *declined = stream.Declined();
      return false;
    }
    std::copy(band.pixels.begin(), band.pixels.end(),
              whole.pixels.begin() + static_cast<std::ptrdiff_t>(whole.RowBytes() * top));
  }
  *declined = stream.Declined();
  return !*declined;
}

// Rows of 512 RGB pixels, filter bytes and all, that the stream decodes
// without threads.
constexpr uint32_t kBoundRows = images::PngRowStream::kInlineBytes / (1 + 512 * 3);

TEST(PngRowStream, ReadsThePixelsTheUsualReadersRead) {
  const struct {
    const char* name;
    Hand hand;
  } cases[] = {
      {"rgb over many slots", {700, 400, 8, 2}},
      {"gray", {33, 20, 8, 0}},
      {"bitmap over many slots", {3001, 1500, 1, 0}},
      {"one row", {5000, 1, 8, 2}},
      // Packed rows the whole-file reader leaves to libpng.
      {"4-bit palette", {901, 300, 4, 3}},
      {"2-bit palette", {333, 20, 2, 3}},
      {"1-bit palette", {77, 9, 1, 3}},
      {"4-bit gray", {901, 300, 4, 0}},
      {"2-bit gray", {35, 40, 2, 0}},
      // Pieces that start afresh, inflated side by side; those whose first
      // row looks at the row above are undone in turn.
      {"rgb in pieces", {.width = 700, .height = 400, .sliceRows = 37}},
      {"gray in pieces of one row", {.width = 300, .height = 1800, .colorType = 0, .sliceRows = 1}},
      {"bitmap in pieces", {.width = 3001, .height = 1500, .depth = 1, .colorType = 0, .sliceRows = 100}},
      {"4-bit palette in pieces", {.width = 901, .height = 1200, .depth = 4, .colorType = 3, .sliceRows = 64}},
      // Decoded within the reads up to the bound, on threads past it.
      {"rgb at the bound", {512, kBoundRows, 8, 2}},
      {"rgb a row past the bound", {512, kBoundRows + 1, 8, 2}},
      {"rgb in pieces at the bound", {.width = 512, .height = kBoundRows, .sliceRows = 40}},
      {"rgb in pieces a row past the bound", {.width = 512, .height = kBoundRows + 1, .sliceRows = 40}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = HandPng(c.hand);
    HostImage expected;
    std::vector<std::string> warnings;
    std::string error;
    // As libpng reads it, where the whole-file reader does not.
    ASSERT_TRUE(ReadImageMemory(bytes.data(), bytes.size(), expected, warnings, error)) << c.name << error;
    TempFile file(bytes);
    for (int threads : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      HostImage got;
      bool declined = true;
      ASSERT_TRUE(StreamAll(file.path, threads, got, &declined));
      EXPECT_EQ(got.mode, expected.mode);
      EXPECT_EQ(got.width, expected.width);
      EXPECT_TRUE(got.pixels == expected.pixels);
      EXPECT_TRUE(std::equal(got.red, got.red + 256, expected.red) &&
                  std::equal(got.blue, got.blue + 256, expected.blue));
    }
  }
}

TEST(PngRowStream, DeclinesEveryFaultFoundOnTheWay) {
  const struct {
    const char* name;
    Hand hand;
  } cases[] = {
      {"a wrong checksum of the stream", {.badAdler = true}},
      {"a wrong check value on the last chunk", {.badLastCrc = true}},
      {"a filter type past 4 in the last row", {.lastFilter = 5}},
      {"a row too few", {.rowsShort = 1}},
      {"bytes after the last row", {.trailingInStream = true}},
      {"image data after the stream's end", {.idatAfterEnd = true}},
      {"the file cut inside the image data", {.cut = 12 + 12 + 300}},
      {"pieces: a wrong checksum of the stream", {.badAdler = true, .sliceRows = 30}},
      {"pieces: data changed in a middle piece", {.sliceRows = 30, .damagePiece = 3}},
      {"pieces: a wrong check value on the last chunk", {.badLastCrc = true, .sliceRows = 30}},
      {"pieces: image data after the stream's end", {.idatAfterEnd = true, .sliceRows = 30}},
  };
  for (const auto& c : cases) {
    TempFile file(HandPng(c.hand));
    for (int threads : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      HostImage got;
      bool declined = false;
      EXPECT_FALSE(StreamAll(file.path, threads, got, &declined));
      EXPECT_TRUE(declined);
    }
  }
  // The writer's chunk is only a hint, and one that does not hold is not
  // trusted: read in turn, the file is whole; side by side, it is declined.
  for (uint32_t claimed : {29u, 31u}) {
    SCOPED_TRACE("pieces of 30 rows said to be " + std::to_string(claimed));
    Hand hand;
    hand.sliceRows = 30;
    hand.claimedRows = claimed;
    const std::vector<uint8_t> bytes = HandPng(hand);
    HostImage expected, got;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadImageMemory(bytes.data(), bytes.size(), expected, warnings, error)) << error;
    TempFile file(bytes);
    bool declined = true;
    ASSERT_TRUE(StreamAll(file.path, 1, got, &declined));
    EXPECT_TRUE(got.pixels == expected.pixels);
    EXPECT_FALSE(StreamAll(file.path, 0, got, &declined));
    EXPECT_TRUE(declined);
  }
  // Kinds and files it does not take are left whole to the usual reader.
  Hand sixteen;
  sixteen.depth = 16;
  TempFile other(HandPng(sixteen));
  TempFile text(std::vector<uint8_t>{'P', '6', '\n'});
  for (const std::string& path : {other.path, text.path, std::string("/dev/null"), std::string("/nonexistent")}) {
    images::PngRowStream stream;
    HostImage image;
    std::vector<std::string> warnings;
    EXPECT_FALSE(stream.Open(path, 0, image, warnings)) << path;
  }
}

}  // namespace
