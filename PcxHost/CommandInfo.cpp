// pcxhost info: the header's fields, and what the plug-in's read start
// made of them.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "HostSession.h"
#include "PcxInput.h"
#include "SupportTesting.h"
#include "codec/PcxLayout.h"

namespace {

constexpr const char kInfoUsage[] = "usage: pcxhost info IN.pcx\n";

constexpr int16_t kReadPrepare = 1, kReadStart = 2, kReadFinish = 4;

const char* ModeWord(int16_t mode) {
  switch (mode) {
    case 0: return "bitmap";
    case 1: return "grayscale";
    case 2: return "indexed";
    case 3: return "rgb";
    default: return "unknown";
  }
}

int32_t Word(const uint8_t* header, int offset) {
  return static_cast<int16_t>(header[offset] | (header[offset + 1] << 8));
}

// How the plug-in turns the file's lines into host rows, as its layout table has it.
std::string LayoutWords(int bpp, int planes, int32_t bytesPerLine, int32_t width) {
  if (bpp == 1 && planes == 1) return "bitmap (1 bit, 1 plane, stored as is)";
  if (bpp == 1) return "planar" + std::to_string(planes) + " (1 bit in " + std::to_string(planes) +
                       " planes, merged to a colour number a pixel)";
  if (bpp == 2) return "packed2 (2 bits a pixel, upper bit weighs 1, one byte a pixel)";
  if (bpp == 4 && planes == 1) return "packed4 (4 bits a pixel, split high nibble first)";
  if (bpp == 4) return "packed4 (4 bits in 3 planes, bytes passed on unsplit)";
  if (planes == 1) return "indexed8 (8 bits, 1 plane, one byte a pixel)";
  std::string words = "rgb24 (8 bits in 3 planes, one plane a channel";
  if (bytesPerLine < EvenWidth(width)) words += ", planes placed by BytesPerLine";
  return words + ")";
}

std::string ResolutionWords(int32_t fixed) {
  char text[32];
  if ((fixed & 0xFFFF) == 0) {
    std::snprintf(text, sizeof text, "%d", fixed / 65536);
  } else {
    std::snprintf(text, sizeof text, "%.3f", fixed / 65536.0);
  }
  return text;
}

}  // namespace

int CommandInfo(const CommandContext& context) {
  if (context.args.size() != 1) {
    std::fputs(kInfoUsage, stderr);
    return 2;
  }
  const std::string& in = context.args[0];
  FileRef file = OpenPcxInput(in);
  if (file == nullptr) return 1;

  // The header as the file holds it.
  const uint64_t size = SupportFileSize(file);
  uint8_t header[kHeaderSize] = {};
  size_t got = 0;
  if (std::FILE* raw = std::fopen(in.c_str(), "rb")) {
    got = std::fread(header, 1, sizeof header, raw);
    std::fclose(raw);
  }
  std::printf("file: %s\n", in.c_str());
  std::printf("file size: %" PRIu64 "\n", size);
  const int bpp = static_cast<int8_t>(header[kOffBitsPerPixel]);
  const int planes = static_cast<int8_t>(header[kOffNPlanes]);
  const int version = static_cast<int8_t>(header[kOffVersion]);
  const int32_t bytesPerLine = Word(header, kOffBytesPerLine);
  if (got < sizeof header) {
    std::printf("header: only %zu of %d bytes\n", got, kHeaderSize);
  } else {
    const int encoding = header[kOffEncoding];
    std::printf("manufacturer: %d\n", header[kOffManufacturer]);
    std::printf("version: %d\n", version);
    std::printf("encoding: %d (%s)\n", encoding, encoding == 0 ? "plain bytes" : "run-length");
    std::printf("bits per pixel: %d\n", bpp);
    std::printf("planes: %d\n", planes);
    std::printf("window: %d %d %d %d\n", Word(header, kOffXmin), Word(header, kOffYmin), Word(header, kOffXmax),
                Word(header, kOffYmax));
    std::printf("header dpi: %d %d\n", Word(header, kOffHDpi), Word(header, kOffVDpi));
    std::printf("bytes per line: %d\n", bytesPerLine);
    const int32_t paletteInfo = Word(header, kOffPaletteInfo);
    std::printf("palette info: %d (%s)\n", paletteInfo, paletteInfo == 2 ? "grayscale" : "colour");
    std::printf("header colours:");
    for (int k = 0; k < 16; ++k) {
      const uint8_t* c = header + kOffColormap + 3 * k;
      std::printf(" %02x%02x%02x", c[0], c[1], c[2]);
    }
    std::printf("\n");
  }

  // What the plug-in makes of it: a ReadStart, and what it told the host.
  SupportReset();
  HostSession session(context.entry);
  session.params().fileRef = file;
  int16_t result = session.Call(kReadPrepare);
  if (result == 0) result = session.Call(kReadStart);
  const FormatParams& p = session.params();
  if (result == 0) {
    const auto* kept = reinterpret_cast<const KeptInfo*>(*p.keptInfo);
    std::printf("colour mode: %s\n", ModeWord(p.colorMode));
    std::printf("bit depth: %d\n", p.bitDepth);
    std::printf("size: %d x %d\n", p.columnCount, p.rowCount);
    std::printf("resolution: %s x %s dpi\n", ResolutionWords(p.resolutionX).c_str(),
                ResolutionWords(p.resolutionY).c_str());
    std::printf("layout: %s\n", LayoutWords(bpp, planes, bytesPerLine, p.columnCount).c_str());
    std::printf("row stride: %d\n", p.rowStride);
    if (p.colorMode == 3) std::printf("channel stride: %d\n", p.channelStride);
    const int64_t dataEnd = kept->paletteOffset >= 0 ? kept->paletteOffset : static_cast<int64_t>(size);
    std::printf("encoded data: %" PRId64 " bytes from offset %d\n", dataEnd - kept->dataOffset, kept->dataOffset);
    std::string source;
    const int colours = bpp == 1 ? 1 << planes : bpp == 2 ? 4 : 16;
    if (p.colorMode != 2) {
      source = std::string("none (") + ModeWord(p.colorMode) + ")";
    } else if (kept->paletteOffset >= 0) {
      source = "trailing block at offset " + std::to_string(kept->paletteOffset) + ", 256 colours";
    } else if (bpp == 4 && planes == 3) {
      source = "none (the host's own table)";
    } else {
      source = version == 3 ? "fixed 16-colour table (Version 3)" : "header";
      source += ", " + std::to_string(colours) + " colours";
      if (bpp == 8) source += ", shown by pixel values 0 to 15";
    }
    std::printf("palette source: %s\n", source.c_str());
  }
  session.Call(kReadFinish);
  SupportCloseFile(file);
  if (result != 0) {
    std::fflush(stdout);
    return PluginFailure(in, result);
  }
  return 0;
}
