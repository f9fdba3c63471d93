// Helpers for the saving tests: images to save, the save requests run by
// hand or as a whole, and a small strict PCX decoder of the tests' own.
#pragma once

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestImages.h"
#include "TestSupport.h"

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

// Takes the slot's value as a handle and follows it once. There is no null check, so call it after
// a request has set up the globals.
inline PluginGlobals* SessionGlobals(TestSession& session) {
  return reinterpret_cast<PluginGlobals*>(*reinterpret_cast<HostHandle>(session.dataSlot()));
}
// Null when the session holds no record. Writing through the pointer changes the plug-in's own
// record, which the tests use to plant counts and offsets.
inline KeptInfo* SessionKeptInfo(TestSession& session) {
  HostHandle handle = session.params().keptInfo;
  return handle == nullptr ? nullptr : reinterpret_cast<KeptInfo*>(*handle);
}

// Returns a copy, so the bytes stay valid after the file is closed.
inline Bytes FileBytes(FileRef file) {
  const uint8_t* data = SupportMemoryFileData(file);
  return Bytes(data, data + SupportFileSize(file));
}

// The colour every pixel shows, top row first. Bitmap: 1 is black.
inline std::vector<Rgb> ImageColours(const HostImage& image) {
  std::vector<Rgb> colours;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    for (int32_t x = 0; x < image.width; ++x) {
      switch (image.mode) {
        case HostMode::Bitmap: {
          // The leftmost pixel is the top bit: x = 10 is bit 5 of byte 1. A set bit is black here
          // but white in DecodePcx, so comparing the two also checks the inversion.
          const uint8_t level = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
          colours.push_back({level, level, level});
          break;
        }
        case HostMode::Grayscale:
          colours.push_back({row[x], row[x], row[x]});
          break;
        case HostMode::Indexed:
          colours.push_back({image.red[row[x]], image.green[row[x]], image.blue[row[x]]});
          break;
        case HostMode::Rgb:
          // Host pixels are interleaved, three bytes each, whereas the file keeps the channels in
          // separate planes.
          colours.push_back({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
          break;
      }
    }
  }
  return colours;
}

// A random image of the mode. Indexed images get 256 distinct colours, or
// with sixteenColours a palette whose entries 16 to 255 are black and entry
// 15 is not, and pixels 0 to 15.
inline HostImage MakeImage(HostMode mode, int32_t width, int32_t height, uint32_t seed, bool sixteenColours = false) {
  // The same seed gives the same image, so a failing case can be repeated.
  std::mt19937 random(seed);
  HostImage image = BlankImage(mode, width, height);
  for (int i = 0; i < 256; ++i) {
    // Red alone makes the 256 colours distinct, whatever the random green turns out to be.
    image.red[i] = static_cast<uint8_t>(i);
    image.green[i] = static_cast<uint8_t>(random());
    image.blue[i] = static_cast<uint8_t>(255 - i);
  }
  if (sixteenColours) {
    for (int i = 16; i < 256; ++i) image.red[i] = image.green[i] = image.blue[i] = 0;
    // Keeps entry 15 clearly apart from the black tail, making it the last entry that differs from
    // 255.
    image.red[15] = 200;
  }
  const uint32_t values = mode == HostMode::Indexed && sixteenColours ? 16 : 256;
  FillRandomRuns(image.pixels.data(), image.pixels.size(), &random, values);
  ClearBitmapPadding(&image);
  return image;
}

// The parameter block as a host sets it up for saving image.
inline void LoadImageParams(TestSession& session, const HostImage& image, FileRef file) {
  // Leaves keptInfo alone, so a test can switch images between an estimate and a write. Width and
  // height are cut to 16 bits; sizes above 32767 do not fit.
  FormatParams& p = session.params();
  p.fileRef = file;
  p.colorMode = static_cast<int16_t>(image.mode);
  p.rowCount = static_cast<int16_t>(image.height);
  p.columnCount = static_cast<int16_t>(image.width);
  p.bitDepth = image.mode == HostMode::Bitmap ? 1 : 8;
  p.channelCount = image.mode == HostMode::Rgb ? 3 : 1;
  p.resolutionX = image.resolutionX;
  p.resolutionY = image.resolutionY;
  std::memcpy(p.paletteRed, image.red, 256);
  std::memcpy(p.paletteGreen, image.green, 256);
  std::memcpy(p.paletteBlue, image.blue, 256);
}

// EstimatePrepare to EstimateFinish over image's rows; the first nonzero result.
inline int16_t RunEstimate(TestSession& session, const HostImage& image) {
  int16_t first = session.Call(kSelectorEstimatePrepare);
  if (first == 0) first = session.Call(kSelectorEstimateStart);
  // The plug-in asks for more rows by leaving pixelData set; null ends the loop. The finish
  // request runs even after a failure, but the earlier error is the one returned.
  while (first == 0 && session.params().pixelData != nullptr) {
    first = session.FillWindow(image);
    if (first == 0) first = session.Call(kSelectorEstimateContinue);
  }
  const int16_t finish = session.Call(kSelectorEstimateFinish);
  return first != 0 ? first : finish;
}

// WritePrepare to WriteFinish with image's rows; the first nonzero result.
inline int16_t RunWrite(TestSession& session, const HostImage& image) {
  // One WriteContinue covers the whole image and fetches later rows through this callback. It
  // holds references to the arguments, so it is cleared before returning.
  session.onAdvance = [&session, &image] { return session.FillWindow(image); };
  int16_t first = session.Call(kSelectorWritePrepare);
  if (first == 0) first = session.Call(kSelectorWriteStart);
  // The first window is filled by hand, since the callback serves the advances after it.
  if (first == 0 && session.params().pixelData != nullptr) first = session.FillWindow(image);
  if (first == 0) first = session.Call(kSelectorWriteContinue);
  const int16_t finish = session.Call(kSelectorWriteFinish);
  session.onAdvance = nullptr;
  return first != 0 ? first : finish;
}

// A file as a strict reader sees it: every scan line exactly filled, the
// encoded section ending where the trailing block begins (or the file ends).
struct PcxFile {
  std::string fault;  // empty when the file is well formed
  // bitsPerPixel counts one plane: sixteen colours are 1 bit in 4 planes, RGB 8 bits in 3.
  uint8_t version = 0, encoding = 0, bitsPerPixel = 0, planes = 0;
  int32_t width = 0, height = 0, bytesPerLine = 0, paletteInfo = 0, hdpi = 0, vdpi = 0;
  Rgb colormap[16] = {};
  bool hasTrailer = false;
  Rgb trailer[256] = {};
  std::vector<Rgb> pixels;  // top row first; 1-bit single-plane: 0 black, 1 white
};

// Stops at the first fault and returns what was read so far, so check fault before using pixels.
inline PcxFile DecodePcx(const Bytes& file) {
  PcxFile f;
  auto word = [&file](size_t at) { return static_cast<int32_t>(file[at] | file[at + 1] << 8); };
  // 128 header bytes and at least one of data; this also keeps the fixed header reads below in
  // bounds.
  if (file.size() < 129 || file[0] != 10) return f.fault = "not a PCX header", f;
  f.version = file[1];
  f.encoding = file[2];
  f.bitsPerPixel = file[3];
  f.width = word(8) - word(4) + 1;
  f.height = word(10) - word(6) + 1;
  f.hdpi = word(12);
  f.vdpi = word(14);
  for (int k = 0; k < 16; ++k) f.colormap[k] = {file[16 + 3 * k], file[17 + 3 * k], file[18 + 3 * k]};
  f.planes = file[65];
  f.bytesPerLine = word(66);
  f.paletteInfo = word(68);
  const bool eightBit = f.bitsPerPixel == 8 && f.planes == 1;
  const bool known =
      (f.bitsPerPixel == 1 && (f.planes == 1 || f.planes == 4)) || eightBit || (f.bitsPerPixel == 8 && f.planes == 3);
  if (!known) return f.fault = "a layout the writer does not make", f;
  if (f.width < 1 || f.height < 1 || f.bytesPerLine * (f.bitsPerPixel == 1 ? 8 : 1) < f.width) {
    return f.fault = "geometry", f;
  }
  size_t end = file.size();
  if (eightBit) {
    if (file.size() < 128 + 769 || file[file.size() - 769] != 12) return f.fault = "no trailing block", f;
    // Scan data has to stop at the marker, so a run cannot borrow bytes from the trailing palette.
    end = file.size() - 769;
    f.hasTrailer = true;
    for (int k = 0; k < 256; ++k) {
      const size_t at = end + 1 + 3 * static_cast<size_t>(k);
      f.trailer[k] = {file[at], file[at + 1], file[at + 2]};
    }
  }
  const size_t lineLength = static_cast<size_t>(f.bytesPerLine) * f.planes;
  Bytes line;
  size_t at = 128;
  for (int32_t y = 0; y < f.height; ++y) {
    line.clear();
    while (line.size() < lineLength) {
      if (at >= end) return f.fault = "data ends in row " + std::to_string(y), f;
      uint8_t b = file[at++];
      size_t count = 1;
      if (b >= 0xC0) {
        // The low six bits are the count: 0xC4 means the next byte four times. A count of 0 is a
        // fault.
        count = b & 0x3F;
        if (count == 0 || at >= end) return f.fault = "bad run in row " + std::to_string(y), f;
        b = file[at++];
      }
      // A run may fill a line, planes included, but not continue into the next row.
      if (line.size() + count > lineLength) return f.fault = "run past the end of row " + std::to_string(y), f;
      line.insert(line.end(), count, b);
    }
    for (int32_t x = 0; x < f.width; ++x) {
      auto bit = [&](int plane) { return (line[plane * f.bytesPerLine + x / 8] >> (7 - x % 8)) & 1; };
      if (f.bitsPerPixel == 1 && f.planes == 1) {
        const uint8_t level = bit(0) ? 255 : 0;
        f.pixels.push_back({level, level, level});
      } else if (f.bitsPerPixel == 1) {
        // Plane 0 gives the lowest bit: set bits in planes 0 and 2 make colour 5.
        f.pixels.push_back(f.colormap[bit(0) | bit(1) << 1 | bit(2) << 2 | bit(3) << 3]);
      } else if (eightBit) {
        f.pixels.push_back(f.trailer[line[x]]);
      } else {
        f.pixels.push_back({line[x], line[f.bytesPerLine + x], line[2 * f.bytesPerLine + x]});
      }
    }
  }
  // Leftover bytes are a fault too, so a file with too many rows does not pass.
  if (at != end) return f.fault = "encoded data runs on behind the last row", f;
  return f;
}
