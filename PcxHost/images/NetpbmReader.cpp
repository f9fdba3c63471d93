/*
 * Reads the netpbm forms P1 to P7 from a byte source into a host image of 8-bit gray, 8-bit RGB or
 * packed bitmap rows. The header is parsed first into a layout of kind, size, maxval, depth and
 * mode, and the raster code works from that layout alone. Sizes and known lengths are checked
 * before pixels are allocated. The raster then takes one of three paths: digits as text, file rows
 * copied straight into the image, or binary rows converted through a scale table. The source is
 * read forward only, so the raster must be read directly after the header. When reading fails
 * partway, the image may be left partly filled.
 */
#include "images/NetpbmReader.h"

#include <algorithm>

#include "images/ImageChecks.h"

namespace images {
namespace {

// Takes the number as 64 bits, before it is narrowed to the layout's int32_t, so an oversized
// value is refused rather than wrapped.
bool CheckDimension(PnmReader& r, const char* what, uint64_t value) {
  if (value == 0 || value > static_cast<uint64_t>(kMaxImageDimension)) {
    return r.Fail(std::string(what) + " " + std::to_string(value) + " is out of range (1 to " +
                  std::to_string(kMaxImageDimension) + ")");
  }
  return true;
}

// The upper limit keeps a sample within two bytes and the scale table within 65536 entries.
// Refusing zero keeps the table's division by 2 * maxval valid.
bool CheckMaxval(PnmReader& r, uint64_t value) {
  if (value == 0 || value > 65535) {
    return r.Fail("maxval " + std::to_string(value) + " is out of range (1 to 65535)");
  }
  return true;
}

// PAM's header: KEYWORD value lines up to ENDHDR.
bool ReadPamHeader(PnmReader& r, PnmLayout& layout, std::vector<std::string>& warnings) {
  // The caller has already consumed "P7", so the next character must be the newline that ends that
  // line.
  int c = SourceGet(*r.source);
  if (c != '\n') return r.Fail("header does not start with \"P7\" and a newline");
  uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false, haveTuple = false;
  std::string tuple;
  std::string line;
  for (;;) {
    line.clear();
    for (c = SourceGet(*r.source); c != EOF && c != '\n'; c = SourceGet(*r.source)) {
      // A cap on the line length, so that input without a newline cannot grow the string without
      // end.
      if (line.size() >= 1024) return r.Fail("header line is too long");
      line.push_back(static_cast<char>(c));
    }
    // The end of input counts as truncation even right after the word ENDHDR, since its newline
    // must be there before the raster can begin.
    if (c == EOF) return r.Fail("header is truncated (no ENDHDR)");
    size_t at = 0;
    while (at < line.size() && IsPnmSpace(static_cast<unsigned char>(line[at]))) ++at;
    // Blank lines and comment lines carry nothing. A # is a comment only as the first character
    // that is not a space.
    if (at == line.size() || line[at] == '#') continue;
    size_t end = at;
    while (end < line.size() && !IsPnmSpace(static_cast<unsigned char>(line[end]))) ++end;
    const std::string keyword = line.substr(at, end - at);
    size_t valueAt = end;
    while (valueAt < line.size() && IsPnmSpace(static_cast<unsigned char>(line[valueAt]))) ++valueAt;
    size_t valueEnd = line.size();
    while (valueEnd > valueAt && IsPnmSpace(static_cast<unsigned char>(line[valueEnd - 1]))) --valueEnd;
    const std::string value = line.substr(valueAt, valueEnd - valueAt);
    if (keyword == "ENDHDR") {
      if (!value.empty()) return r.Fail("header has junk after ENDHDR");
      break;
    }
    if (keyword == "TUPLTYPE") {
      // Repeated TUPLTYPE lines are joined with one space: "RGB" followed by "ALPHA" gives "RGB
      // ALPHA", which is not the known name "RGB_ALPHA".
      if (!tuple.empty() && !value.empty()) tuple += ' ';
      tuple += value;
      haveTuple = true;
      continue;
    }
    // The keyword picks the number to fill and the flag that catches a second line for it. Lines
    // may come in any order, so presence is checked only after ENDHDR.
    uint64_t* slot = nullptr;
    bool* seen = nullptr;
    if (keyword == "WIDTH") slot = &width, seen = &haveWidth;
    if (keyword == "HEIGHT") slot = &height, seen = &haveHeight;
    if (keyword == "DEPTH") slot = &depth, seen = &haveDepth;
    if (keyword == "MAXVAL") slot = &maxval, seen = &haveMaxval;
    if (!slot) return r.Fail("header has an unknown line \"" + keyword + "\"");
    if (*seen) return r.Fail("header has " + keyword + " twice");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      return r.Fail("header has no number for " + keyword);
    }
    *seen = true;
    *slot = 0;
    // Stops growing at 10^12, so a long run of digits cannot wrap round to a plausible size. The
    // capped value still fails the range checks below.
    for (char digit : value)
      *slot = std::min<uint64_t>(*slot * 10 + static_cast<uint64_t>(digit - '0'), 1000000000000ull);
  }
  if (!haveWidth) return r.Fail("header has no WIDTH");
  if (!haveHeight) return r.Fail("header has no HEIGHT");
  if (!haveDepth) return r.Fail("header has no DEPTH");
  if (!haveMaxval) return r.Fail("header has no MAXVAL");
  if (!CheckDimension(r, "width", width) || !CheckDimension(r, "height", height) || !CheckMaxval(r, maxval)) {
    return false;
  }
  // More than four channels have no host mode to go to, even under an unknown tuple type.
  if (depth == 0 || depth > 4) return r.Fail("depth " + std::to_string(depth) + " is not handled (1 to 4)");

  struct Known {
    const char* name;
    uint64_t depth;
    HostMode mode;
    bool alpha;
  };
  static const Known known[] = {
      {"BLACKANDWHITE", 1, HostMode::Bitmap, false},
      {"BLACKANDWHITE_ALPHA", 2, HostMode::Bitmap, true},
      {"GRAYSCALE", 1, HostMode::Grayscale, false},
      {"GRAYSCALE_ALPHA", 2, HostMode::Grayscale, true},
      {"RGB", 3, HostMode::Rgb, false},
      {"RGB_ALPHA", 4, HostMode::Rgb, true},
  };
  const Known* match = nullptr;
  for (const Known& k : known) {
    if (tuple == k.name) match = &k;
  }
  bool alpha = false;
  // A known tuple type must agree with the depth, as the raster loops step by depth but choose
  // their channels by mode.
  if (match) {
    if (match->depth != depth) {
      return r.Fail("TUPLTYPE " + tuple + " needs DEPTH " + std::to_string(match->depth) + ", not " +
                    std::to_string(depth));
    }
    // The bitmap conversion sets a bit for sample 0 alone, which splits black from white only when
    // 1 is the other value.
    if (match->mode == HostMode::Bitmap && maxval != 1) {
      return r.Fail("TUPLTYPE " + tuple + " needs MAXVAL 1, not " + std::to_string(maxval));
    }
    layout.mode = match->mode;
    alpha = match->alpha;
  } else {
    // Without a usable tuple type the depth decides: 1 is gray, 2 gray with alpha, 3 RGB and 4 RGB
    // with alpha. A depth of 1 with maxval 1 thus becomes grayscale with values 0 and 255, not a
    // bitmap. Only a type that was named but not known gives a warning.
    if (haveTuple && !tuple.empty()) warnings.push_back("PAM tuple type \"" + tuple + "\" unknown; read by its depth");
    layout.mode = depth >= 3 ? HostMode::Rgb : HostMode::Grayscale;
    alpha = depth == 2 || depth == 4;
  }
  if (alpha) warnings.push_back("alpha channel dropped");
  layout.width = static_cast<int32_t>(width);
  layout.height = static_cast<int32_t>(height);
  layout.maxval = static_cast<uint32_t>(maxval);
  layout.depth = static_cast<int>(depth);
  return true;
}

// Plain (ASCII) rasters: one value per sample, or per pixel in P1 where the
// digits need not be separated.
bool ReadPlainRaster(PnmReader& r, const PnmLayout& layout, HostImage& image, const std::vector<uint8_t>& scale) {
  const size_t samplesPerRow = static_cast<size_t>(layout.width) * static_cast<size_t>(layout.depth);
  for (int32_t y = 0; y < layout.height; ++y) {
    // Rows are held one at a time as their text arrives, and the row pointer is fetched after that
    // for each row.
    HoldRows(image, static_cast<size_t>(y) + 1);
    uint8_t* row = image.Row(y);
    for (size_t i = 0; i < samplesPerRow; ++i) {
      int c = SourceGet(*r.source);
      while (IsPnmSpace(c)) c = SourceGet(*r.source);
      if (c == EOF) return r.Fail("pixel data is truncated");
      if (c < '0' || c > '9') return r.Fail("pixel data has a character that is not a digit");
      // In P1 each digit is a whole pixel, so "101" is three pixels and the character after a
      // digit is left for the next turn.
      if (layout.kind == 1) {
        if (c > '1') return r.Fail("pixel data has a value other than 0 or 1");
        // The leftmost pixel is the highest bit: pixel 10 goes to byte 1 as 0x80 >> 2, which is
        // 0x20. A 0 writes nothing, so the row has to start out zeroed.
        if (c == '1') row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        continue;
      }
      uint32_t value = 0;
      while (c >= '0' && c <= '9') {
        // The cap lies above the largest maxval, so an overlong number is still refused below, and
        // the multiplication stays within 32 bits.
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 1000000);
        c = SourceGet(*r.source);
      }
      // The end of input may close the last sample. If more samples are due, the next turn reads
      // EOF again and reports truncation.
      if (c != EOF && !IsPnmSpace(c)) return r.Fail("pixel data has a character that is not a digit");
      // Must come before the lookup, as scale has just maxval + 1 entries.
      if (value > layout.maxval) return r.Fail("pixel data has a sample above maxval");
      row[i] = scale[value];
    }
  }
  return true;
}

}  // namespace

// Leaves the source at the first byte of the raster, because Number consumes exactly one
// whitespace character after the last value. More would eat into binary pixels.
bool ReadPnmHeader(PnmReader& r, PnmLayout& layout, std::vector<std::string>& warnings) {
  int p = SourceGet(*r.source);
  int digit = SourceGet(*r.source);
  if (p != 'P' || digit < '1' || digit > '7') return r.Fail("not a netpbm file");
  layout.kind = digit - '0';
  // Indexed by the digit after P. Entry 0 is never used, as a digit below 1 is refused above.
  static const char* const names[] = {"", "PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
  r.name = names[layout.kind];
  if (layout.kind == 7) return ReadPamHeader(r, layout, warnings);

  // P1 and P4 have no maxval in their header, so the 1 set here stands for them.
  uint64_t width = 0, height = 0, maxval = 1;
  if (!r.Number("width", width) || !CheckDimension(r, "width", width)) return false;
  if (!r.Number("height", height) || !CheckDimension(r, "height", height)) return false;
  const bool bitmap = layout.kind == 1 || layout.kind == 4;
  if (!bitmap && (!r.Number("maxval", maxval) || !CheckMaxval(r, maxval))) return false;
  layout.width = static_cast<int32_t>(width);
  layout.height = static_cast<int32_t>(height);
  layout.maxval = static_cast<uint32_t>(maxval);
  const bool rgb = layout.kind == 3 || layout.kind == 6;
  layout.depth = rgb ? 3 : 1;
  layout.mode = bitmap ? HostMode::Bitmap : rgb ? HostMode::Rgb : HostMode::Grayscale;
  return true;
}

// Both raster paths check for missing data, but bytes after the last row are neither read nor
// refused.
bool ReadPnm(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  PnmReader r;
  r.source = &source;
  PnmLayout layout;
  if (!ReadPnmHeader(r, layout, warnings)) {
    error = r.error;
    return false;
  }
  const size_t width = static_cast<size_t>(layout.width);
  const size_t height = static_cast<size_t>(layout.height);
  const bool plain = layout.kind <= 3;
  const size_t sampleBytes = layout.maxval > 255 ? 2 : 1;
  // P4 packs eight pixels to a byte, so a width of 10 takes 2 bytes. A 16-bit RGB row of 10 pixels
  // takes 10 * 3 * 2 = 60.
  const size_t fileRowBytes =
      layout.kind == 4 ? (width + 7) / 8 : width * static_cast<size_t>(layout.depth) * sampleBytes;
  // Refuse short data before allocating for it, where the length is known.
  // A plain raster needs at least a digit and a separator per sample.
  const uint64_t samples = static_cast<uint64_t>(width) * height * static_cast<uint64_t>(layout.depth);
  // The last sample needs no separator, hence the minus one: two P2 samples fit in three bytes, as
  // in "0 1". P1 digits may touch, so there one byte a sample is enough. A negative bytesLeft
  // means the length is unknown.
  if (plain && source.bytesLeft >= 0 &&
      static_cast<uint64_t>(source.bytesLeft) < (layout.kind == 1 ? samples : samples * 2 - 1)) {
    error = std::string(r.name) + ": pixel data is truncated";
    return false;
  }
  if (!plain && source.bytesLeft >= 0 && static_cast<uint64_t>(source.bytesLeft) < fileRowBytes * height) {
    error = std::string(r.name) + ": pixel data is truncated (" + std::to_string(source.bytesLeft) + " of " +
            std::to_string(fileRowBytes * height) + " bytes)";
    return false;
  }

  image.mode = layout.mode;
  image.width = layout.width;
  image.height = layout.height;
  // These headers hold no resolution, so both axes get the same fixed 72 in the upper 16 bits.
  image.resolutionX = image.resolutionY = 72 << 16;
  if (!CheckImageSize(image.width, image.height, image.mode, error)) return false;
  if (layout.maxval > 255) warnings.push_back("16-bit samples reduced to 8 bits");
  // A file's length was checked above: its pixels are there. From a pipe
  // they are taken as they arrive.
  if (source.bytesLeft >= 0) image.Allocate();

  // One entry per legal sample value, so a sample must be checked against maxval before it is used
  // as an index.
  std::vector<uint8_t> scale(layout.maxval + 1);
  for (uint32_t v = 0; v <= layout.maxval; ++v) {
    // Scales v to 0..255, rounding to nearest with halves up. With maxval 2, sample 1 gives (510 +
    // 2) / 4 = 128, and v equal to maxval always gives 255.
    scale[v] = static_cast<uint8_t>((static_cast<uint64_t>(v) * 510 + layout.maxval) / (2ull * layout.maxval));
  }

  if (plain) {
    if (!ReadPlainRaster(r, layout, image, scale)) {
      error = r.error;
      return false;
    }
    return true;
  }

  const size_t hostRowBytes = image.RowBytes();
  const int outChannels = layout.mode == HostMode::Rgb ? 3 : 1;
  // Direct means a file row already has the bytes of a host row: packed bits, or 8-bit samples at
  // full range with no alpha to drop.
  const bool direct =
      layout.kind == 4 || (layout.mode != HostMode::Bitmap && layout.maxval == 255 && layout.depth == outChannels);
  if (direct) {
    const size_t total = fileRowBytes * height;
    size_t got = 0;
    // About a mebibyte at a time.
    const size_t bandRows = std::max<size_t>(1, (size_t{1} << 20) / fileRowBytes);
    // A short read leaves got behind y * fileRowBytes, which ends the loop, so no later band is
    // placed after a gap. A row of 3000 bytes gives bands of 349 rows, and a row over a mebibyte
    // still gets a band of one.
    for (size_t y = 0; y < height && got == y * fileRowBytes; y += bandRows) {
      const size_t rows = std::min(bandRows, height - y);
      HoldRows(image, y + rows);
      got += SourceRead(source, image.pixels.data() + y * fileRowBytes, rows * fileRowBytes);
    }
    if (got != total) {
      error = std::string(r.name) + ": pixel data is truncated (" + std::to_string(got) + " of " +
              std::to_string(total) + " bytes)";
      return false;
    }
    // The spare bits of a row's last byte may hold anything in the file, so they are masked off:
    // six of them for a width of 10.
    if (layout.kind == 4 && width % 8) {
      const uint8_t mask = LastByteMask(layout.width);
      for (size_t y = 0; y < height; ++y) image.pixels[y * hostRowBytes + hostRowBytes - 1] &= mask;
    }
    return true;
  }

  std::vector<uint8_t> fileRow(fileRowBytes);
  const size_t depth = static_cast<size_t>(layout.depth);
  for (size_t y = 0; y < height; ++y) {
    const size_t got = SourceRead(source, fileRow.data(), fileRowBytes);
    if (got != fileRowBytes) {
      error = std::string(r.name) + ": pixel data is truncated (" + std::to_string(y * fileRowBytes + got) + " of " +
              std::to_string(fileRowBytes * height) + " bytes)";
      return false;
    }
    HoldRows(image, y + 1);
    uint8_t* dst = image.Row(static_cast<int32_t>(y));
    const uint8_t* src = fileRow.data();
    // The largest sample of the row, alpha included. It is compared with maxval once per row
    // rather than at each sample.
    uint32_t highest = 0;
    if (layout.mode == HostMode::Bitmap) {
      // BLACKANDWHITE: sample 0 is black, the host's set bit.
      for (size_t x = 0; x < width; ++x) {
        uint32_t v = sampleBytes == 2 ? (static_cast<uint32_t>(src[x * depth * 2]) << 8 | src[x * depth * 2 + 1])
                                      : src[x * depth];
        highest = std::max(highest, v);
        if (v == 0) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
      // The alpha samples are not kept, but they still have to be within maxval.
      if (depth == 2) {
        for (size_t x = 0; x < width; ++x) {
          uint32_t v =
              sampleBytes == 2 ? (static_cast<uint32_t>(src[x * 4 + 2]) << 8 | src[x * 4 + 3]) : src[x * 2 + 1];
          highest = std::max(highest, v);
        }
      }
    } else if (sampleBytes == 1) {
      const uint8_t* lut = scale.data();
      // At maxval 255 a byte cannot be too large, so the scan is skipped and highest stays 0.
      if (layout.maxval < 255) {
        for (size_t i = 0; i < fileRowBytes; ++i) highest = std::max<uint32_t>(highest, src[i]);
      }
      // A row with a sample above maxval is not converted, since that sample would index past the
      // end of the table. The check below reports it.
      if (layout.maxval >= highest) {
        // With no alpha the row is one run of samples. Otherwise each pixel steps by depth, and
        // the channels beyond outChannels are passed over.
        if (depth == static_cast<size_t>(outChannels)) {
          for (size_t i = 0; i < fileRowBytes; ++i) dst[i] = lut[src[i]];
        } else {
          for (size_t x = 0; x < width; ++x) {
            for (int ch = 0; ch < outChannels; ++ch) dst[x * outChannels + ch] = lut[src[x * depth + ch]];
          }
        }
      }
    } else {
      for (size_t i = 0; i < width * depth; ++i) {
        // Two-byte samples come high byte first: 0x12 0x34 is 0x1234.
        highest = std::max<uint32_t>(highest, static_cast<uint32_t>(src[i * 2]) << 8 | src[i * 2 + 1]);
      }
      if (layout.maxval >= highest) {
        const uint8_t* lut = scale.data();
        for (size_t x = 0; x < width; ++x) {
          for (int ch = 0; ch < outChannels; ++ch) {
            const size_t i = (x * depth + static_cast<size_t>(ch)) * 2;
            dst[x * outChannels + ch] = lut[static_cast<uint32_t>(src[i]) << 8 | src[i + 1]];
          }
        }
      }
    }
    if (highest > layout.maxval) {
      error = std::string(r.name) + ": pixel data has a sample above maxval (" + std::to_string(highest) + " > " +
              std::to_string(layout.maxval) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace images
