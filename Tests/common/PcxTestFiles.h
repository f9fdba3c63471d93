// Small PCX files made by the tests themselves: a header from a few fields,
// scan lines packed from colour numbers, and a plain run-length encoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct PcxFile {
  int8_t version = 5;
  uint8_t encoding = 1;
  int8_t bitsPerPixel = 8;
  int8_t planes = 1;
  int16_t xmin = 0, ymin = 0;
  int32_t width = 1, height = 1;
  int32_t bytesPerLine = -1;  // -1: the least that holds a line, rounded up to even
  int16_t paletteInfo = 1;
  int16_t hDpi = 72, vDpi = 72;
  Rgb header[16];         // Colormap
  bool trailing = false;  // append a 769-byte block
  Rgb trailer[256];

  int32_t BitsPerPlaneLine() const { return width * bitsPerPixel; }
  int32_t MinBytesPerLine() const { return (BitsPerPlaneLine() + 7) / 8; }
  int32_t Bpl() const {
    if (bytesPerLine >= 0) return bytesPerLine;
    const int32_t least = MinBytesPerLine();
    return least + (least & 1);
  }
};

inline void PutWord(std::vector<uint8_t>& out, size_t at, int32_t value) {
  out[at] = static_cast<uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

inline std::vector<uint8_t> PcxHeader(const PcxFile& s) {
  std::vector<uint8_t> h(128, 0);
  h[0] = 10;
  h[1] = static_cast<uint8_t>(s.version);
  h[2] = s.encoding;
  h[3] = static_cast<uint8_t>(s.bitsPerPixel);
  PutWord(h, 4, s.xmin);
  PutWord(h, 6, s.ymin);
  PutWord(h, 8, s.xmin + s.width - 1);
  PutWord(h, 10, s.ymin + s.height - 1);
  PutWord(h, 12, s.hDpi);
  PutWord(h, 14, s.vDpi);
  for (int k = 0; k < 16; ++k) {
    h[16 + 3 * k] = s.header[k].r;
    h[17 + 3 * k] = s.header[k].g;
    h[18 + 3 * k] = s.header[k].b;
  }
  h[65] = static_cast<uint8_t>(s.planes);
  PutWord(h, 66, s.Bpl());
  PutWord(h, 68, s.paletteInfo);
  return h;
}

// Runs of up to 63 equal bytes; a single byte of 0xC0 or more as a run of one.
inline void EncodeRuns(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 63 && data[i + run] == data[i]) ++run;
    if (run > 1 || data[i] >= 0xC0) {
      out.push_back(static_cast<uint8_t>(0xC0 | run));
    }
    out.push_back(data[i]);
    i += run;
  }
}

// One decoded scan line (all planes) from one row of colour numbers; for
// 24-bit files the numbers are 0xRRGGBB, for 32-bit ones 0xRRGGBBAA.
inline std::vector<uint8_t> PackLine(const PcxFile& s, const uint32_t* pixels) {
  const int32_t bpl = s.Bpl();
  std::vector<uint8_t> line(static_cast<size_t>(bpl) * static_cast<size_t>(s.planes), 0);
  for (int32_t x = 0; x < s.width; ++x) {
    const uint32_t v = pixels[x];
    for (int p = 0; p < s.planes; ++p) {
      uint8_t* plane = line.data() + static_cast<size_t>(p) * bpl;
      switch (s.bitsPerPixel) {
        case 1:
          if (x / 8 < bpl && ((v >> p) & 1)) plane[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          break;
        case 2: {
          // The upper bit of a pair weighs 1, the lower 2.
          if (x / 4 >= bpl) break;
          const int shift = 6 - 2 * (x % 4);
          const uint32_t bits = ((v & 1) << 1) | ((v >> 1) & 1);
          plane[x / 4] |= static_cast<uint8_t>(bits << shift);
          break;
        }
        case 4:
          if (x / 2 < bpl) plane[x / 2] |= static_cast<uint8_t>((v & 15) << (x % 2 == 0 ? 4 : 0));
          break;
        default:
          // Three or four planes: 0xRRGGBB, or 0xRRGGBBAA with alpha.
          if (x < bpl)
            plane[x] = static_cast<uint8_t>(s.planes >= 3 ? (v >> (8 * (s.planes - 1 - p))) & 0xFF : v & 0xFF);
          break;
      }
    }
  }
  return line;
}

// The encoded data section of decoded lines, each line on its own.
inline std::vector<uint8_t> EncodeLines(const PcxFile& s, const std::vector<std::vector<uint8_t>>& lines) {
  std::vector<uint8_t> out;
  for (const auto& line : lines) {
    if (s.encoding == 0) {
      out.insert(out.end(), line.begin(), line.end());
    } else {
      EncodeRuns(line.data(), line.size(), out);
    }
  }
  return out;
}

inline std::vector<uint8_t> TrailingBlock(const PcxFile& s) {
  std::vector<uint8_t> t(769);
  t[0] = 12;
  for (int k = 0; k < 256; ++k) {
    t[1 + 3 * k] = s.trailer[k].r;
    t[2 + 3 * k] = s.trailer[k].g;
    t[3 + 3 * k] = s.trailer[k].b;
  }
  return t;
}

// A whole file from rows of colour numbers (height rows of width each).
inline std::vector<uint8_t> BuildPcx(const PcxFile& s, const std::vector<uint32_t>& pixels) {
  std::vector<std::vector<uint8_t>> lines;
  for (int32_t y = 0; y < s.height; ++y) lines.push_back(PackLine(s, pixels.data() + static_cast<size_t>(y) * s.width));
  std::vector<uint8_t> file = PcxHeader(s);
  const std::vector<uint8_t> data = EncodeLines(s, lines);
  file.insert(file.end(), data.begin(), data.end());
  if (s.trailing) {
    const std::vector<uint8_t> t = TrailingBlock(s);
    file.insert(file.end(), t.begin(), t.end());
  }
  return file;
}

// A file of the given header and raw data section, for damaged-data cases.
inline std::vector<uint8_t> PcxWithData(const PcxFile& s, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> file = PcxHeader(s);
  file.insert(file.end(), data.begin(), data.end());
  if (s.trailing) {
    const std::vector<uint8_t> t = TrailingBlock(s);
    file.insert(file.end(), t.begin(), t.end());
  }
  return file;
}

// Distinct, easily told apart colours for palettes.
inline Rgb TestColour(uint32_t k, uint32_t salt = 0) {
  const uint32_t h = (k + 1) * 2654435761u ^ (salt * 40503u);
  return Rgb{static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8)};
}

// The fixed 16 colours of Version 3 files by file colour number, as the
// file format defines them (EGA order).
inline Rgb FixedColour(uint32_t k) {
  static const Rgb table[16] = {
      {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
      {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0xAA, 0x00}, {0x84, 0x84, 0x84},
      {0xC6, 0xC6, 0xC6}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
      {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
  };
  return table[k & 15];
}
