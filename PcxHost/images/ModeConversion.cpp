// Images carried over to another host mode, a band of source rows at a time.
#include "images/ModeConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "HostKernels.h"
#include "images/ImageFormat.h"

namespace images {

namespace {

struct Rgb8 {
  uint8_t r, g, b;
};

// image gives the mode and palette of row.
Rgb8 PixelColour(const HostImage& image, const uint8_t* row, int32_t x) {
  switch (image.mode) {
    case HostMode::Bitmap: {
      const uint8_t level = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
      return {level, level, level};
    }
    case HostMode::Grayscale:
      return {row[x], row[x], row[x]};
    case HostMode::Indexed:
      return {image.red[row[x]], image.green[row[x]], image.blue[row[x]]};
    case HostMode::Rgb:
      break;
  }
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

uint8_t Luminance(const Rgb8& c) { return static_cast<uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000); }

// The two most common conversions a row at a time, with no per-pixel
// question of the source's mode.
void RgbRowToGray(const uint8_t* rgb, int32_t width, uint8_t* row) {
  for (int32_t x = 0; x < width; ++x) row[x] = Luminance({rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]});
}

void RgbRowToBitmap(const uint8_t* rgb, int32_t width, uint8_t* row) {
  for (int32_t x0 = 0; x0 < width; x0 += 8) {
    const int32_t n = std::min(8, width - x0);
    uint32_t bits = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* p = rgb + 3 * (x0 + i);
      bits |= static_cast<uint32_t>(Luminance({p[0], p[1], p[2]}) < 128) << (7 - i);
    }
    row[x0 / 8] = static_cast<uint8_t>(bits);
  }
}

// Palette entries of exact colours, in the order the colours first appear.
// A table over every 24-bit colour holds entry + 1 (0 for a colour not yet
// seen): one load a pixel and no branch that noise defeats. Its pages are
// fresh zero pages, touched only where a colour falls, so at most 256 of
// them ever are.
struct ColourIndex {
  struct Free {
    void operator()(uint16_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint16_t[], Free> table;
  int colours = 0;
  void Prepare() {
    table.reset(static_cast<uint16_t*>(std::calloc(size_t{1} << 24, sizeof(uint16_t))));
    if (!table) throw std::bad_alloc();
  }
};

uint32_t ColourKey(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16;
}

// The entry of a colour not in the table yet; -1 once 256 are taken.
int AddColour(ColourIndex& index, uint32_t key, HostImage& out) {
  if (index.colours == 256) return -1;
  const int entry = index.colours++;
  out.red[entry] = static_cast<uint8_t>(key);
  out.green[entry] = static_cast<uint8_t>(key >> 8);
  out.blue[entry] = static_cast<uint8_t>(key >> 16);
  index.table[key] = static_cast<uint16_t>(entry + 1);
  return entry;
}

// One RGB row as palette entries; false once it needs a 257th colour.
bool IndexRgbRow(const uint8_t* rgb, int32_t width, uint8_t* row, ColourIndex& index, HostImage& out) {
  uint16_t* const table = index.table.get();
  const auto equalStretch = HostKernelTable().equalStretch;
  uint32_t lastKey = 0xFFFFFFFFu;
  int32_t x = 0;
  while (x < width) {
    const uint32_t key = ColourKey(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    int entry = table[key] - 1;
    if (entry < 0 && (entry = AddColour(index, key, out)) < 0) return false;
    row[x++] = static_cast<uint8_t>(entry);
    if (key != lastKey) {
      lastKey = key;
      continue;
    }
    // Two equal pixels: a stretch of them is likely, and cheaper compared
    // than looked up. On noise this is seldom reached.
    const auto fill = static_cast<uint8_t>(entry);
    if (x < width) x = equalStretch(rgb, x, width, row, fill);
    while (x + 5 <= width && std::memcmp(rgb + 3 * x, rgb + 3 * x - 3, 15) == 0) {
      std::memset(row + x, fill, 5);
      x += 5;
    }
  }
  return true;
}

// A row of any other mode as palette entries, a pixel at a time.
bool IndexAnyRow(const HostImage& header, const uint8_t* in, uint8_t* row, ColourIndex& index, HostImage& out) {
  for (int32_t x = 0; x < header.width; ++x) {
    const Rgb8 c = PixelColour(header, in, x);
    const uint32_t key = ColourKey(c.r, c.g, c.b);
    int entry = index.table[key] - 1;
    if (entry < 0 && (entry = AddColour(index, key, out)) < 0) return false;
    row[x] = static_cast<uint8_t>(entry);
  }
  return true;
}

}  // namespace

bool ConvertImage(ImageSource& source, HostMode mode, HostImage& out, std::string& how, SourceError& error) {
  const HostImage& image = source.Header();
  out = HostImage{};
  out.mode = mode;
  out.width = image.width;
  out.height = image.height;
  out.resolutionX = image.resolutionX;
  out.resolutionY = image.resolutionY;
  // Only a bitmap's rows are built up from a clear start; the others are
  // written whole.
  if (mode == HostMode::Bitmap) {
    out.Allocate();
  } else {
    out.AllocateUncleared();
  }
  how = std::string("converted ") + ModeName(image.mode) + " to " + ModeName(mode);

  // Bands of about a megabyte.
  const size_t inRowBytes = image.RowBytes();
  const int32_t bandRows = std::max<int32_t>(1, static_cast<int32_t>((size_t{1} << 20) / inRowBytes));
  const bool rgb = image.mode == HostMode::Rgb && image.Channels() == 3;
  ColourIndex index;
  if (mode == HostMode::Indexed) index.Prepare();
  for (int32_t top = 0; top < image.height; top += bandRows) {
    const int32_t rows = std::min(bandRows, image.height - top);
    const uint8_t* band = source.Rows(top, rows, error);
    if (band == nullptr) return false;
    for (int32_t y = top; y < top + rows; ++y) {
      uint8_t* row = out.Row(y);
      const uint8_t* in = band + inRowBytes * static_cast<size_t>(y - top);
      if (mode == HostMode::Indexed) {
        const bool indexed = image.mode == HostMode::Rgb ? IndexRgbRow(in, image.width, row, index, out)
                                                         : IndexAnyRow(image, in, row, index, out);
        if (!indexed) {
          error.text = std::string("the ") + ModeName(image.mode) +
                       " image has more than 256 colours and cannot be saved as indexed";
          return false;
        }
        continue;
      }
      if (rgb && mode == HostMode::Grayscale) {
        RgbRowToGray(in, image.width, row);
        continue;
      }
      if (rgb && mode == HostMode::Bitmap) {
        RgbRowToBitmap(in, image.width, row);
        continue;
      }
      for (int32_t x = 0; x < image.width; ++x) {
        const Rgb8 c = PixelColour(image, in, x);
        switch (mode) {
          case HostMode::Bitmap:
            if (Luminance(c) < 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            break;
          case HostMode::Grayscale:
            row[x] = Luminance(c);
            break;
          case HostMode::Rgb:
            row[3 * x] = c.r;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.b;
            break;
          case HostMode::Indexed:
            break;
        }
      }
    }
  }
  if (mode == HostMode::Indexed) how += " with " + std::to_string(index.colours) + " palette colours";
  if (mode == HostMode::Bitmap && image.mode != HostMode::Bitmap) how += " by a 50% threshold of luminance";
  if (mode == HostMode::Grayscale && image.mode != HostMode::Bitmap) how += " by luminance";
  return true;
}

}  // namespace images
