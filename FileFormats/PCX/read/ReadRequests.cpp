#include "ReadRequests.h"

#include <cstring>

#include "../codec/Decode.h"
#include "../codec/LineCount.h"
#include "../codec/PcxLayout.h"
#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"
#include "../storage/ChunkBuffers.h"
#include "../storage/FileStream.h"

namespace {

// The stream addresses files with 32-bit positions.
constexpr uint64_t kLargestFile = 0x7FFFFFFF;

int16_t Fail(PluginGlobals* globals, int16_t code) {
  globals->result = code;
  return code;
}

void SetEntry(FormatParams* params, int32_t entry, uint8_t red, uint8_t green, uint8_t blue) {
  params->paletteRed[entry] = red;
  params->paletteGreen[entry] = green;
  params->paletteBlue[entry] = blue;
}

void ClearEntries(FormatParams* params, int32_t from) {
  for (int32_t j = from; j < 256; ++j) SetEntry(params, j, 0, 0, 0);
}

// File colour k (0 to 15) of the header, or of the fixed table for Version 3.
PaletteColor HeaderColour(const HeaderFields& header, int32_t k) {
  if (header.version == 3) return kDefaultPalette16[15 - k];
  const uint8_t* c = header.colormap + 3 * k;
  return PaletteColor{c[0], c[1], c[2]};
}

// How a layout's lines become host rows, and what the host is told of them.
// A line is decoded aside, into planeLine, wherever its planes are not laid
// out as the host row holds them: split or merged pixels, planes shorter
// than a channel, and planes padded past the row.
int16_t ChooseLayout(PluginGlobals* globals, const HeaderFields& header) {
  FormatParams* params = globals->params;
  const int32_t evenWidth = EvenWidth(params->columnCount);
  const int32_t bytesPerLine = globals->lineBytes;
  const int32_t plane = bytesPerLine > evenWidth ? bytesPerLine : evenWidth;  // one plane in planeLine
  const bool padded = bytesPerLine > evenWidth;
  params->rowStride = evenWidth;
  globals->planeLineLength = 0;
  params->bitDepth = 8;
  params->colorMode = kModeIndexed;
  globals->layout = LayoutOfHeader(header);

  switch (globals->layout) {
    case LayoutBitmap:
      params->colorMode = kModeBitmap;
      params->bitDepth = 1;
      if (padded) globals->planeLineLength = static_cast<uint32_t>(bytesPerLine);
      break;
    case LayoutPlanar2:
    case LayoutPlanar3:
    case LayoutPlanar4:
      globals->lineBytes = globals->planes * bytesPerLine;
      globals->planeLineLength = static_cast<uint32_t>(globals->planes * plane);
      break;
    case LayoutPacked2:
      globals->planeLineLength = static_cast<uint32_t>(plane);
      break;
    case LayoutPacked4:
      // One plane is split into two pixels a byte; three planes stay as they are.
      if (globals->planes == 1 || padded) globals->planeLineLength = static_cast<uint32_t>(plane);
      break;
    case LayoutIndexed8:
      if (globals->paletteInfo == 2 && globals->blockColours == 0) params->colorMode = kModeGrayscale;
      if (padded) globals->planeLineLength = static_cast<uint32_t>(bytesPerLine);
      break;
    case LayoutRgb24:
    case LayoutRgba32:
      // Red, green, blue and, with four planes, alpha: one plane a channel.
      params->colorMode = kModeRgb;
      params->channelCount = globals->planes;
      globals->lineBytes = globals->planes * bytesPerLine;
      params->rowStride = globals->planes * evenWidth;
      // Planes of another length than a channel are decoded aside and moved to their channels.
      if (bytesPerLine != evenWidth) globals->planeLineLength = static_cast<uint32_t>(globals->lineBytes);
      break;
    default:
      return Fail(globals, kErrBadRequest);
  }
  return globals->result;
}

// A line decoded into planeLine whose one plane is longer than the host row:
// the row keeps its first rowStride bytes, of those that were stored.
void KeepLineStart(PluginGlobals* globals, uint8_t* row, int32_t stored) {
  const int32_t keep = stored < globals->params->rowStride ? stored : globals->params->rowStride;
  if (keep > 0) std::memcpy(row, globals->planeLine, static_cast<size_t>(keep));
}

void ReadRow(PluginGlobals* globals, uint8_t* row) {
  uint8_t* planeLine = globals->planeLine;
  switch (globals->layout) {
    case LayoutBitmap:
    case LayoutIndexed8:
      if (planeLine == nullptr) {
        DecodeScanLine(globals, row);
      } else {
        const int32_t stored = DecodeScanLine(globals, planeLine);
        if (globals->result == 0) KeepLineStart(globals, row, stored);
      }
      break;
    case LayoutPacked4:
      if (planeLine == nullptr) {
        DecodeScanLine(globals, row);
      } else if (globals->planes != 1) {
        const int32_t stored = DecodeScanLine(globals, planeLine);
        if (globals->result == 0) KeepLineStart(globals, row, stored);
      } else {
        DecodeScanLine(globals, planeLine);
        if (globals->result == 0) UnpackFourBitPixels(globals, row);
      }
      break;
    case LayoutRgb24:
    case LayoutRgba32:
      if (planeLine == nullptr) {
        DecodeScanLine(globals, row);
      } else {
        const int32_t stored = DecodeScanLine(globals, planeLine);
        if (globals->result == 0) SpreadRgbPlanes(globals, row, stored);
      }
      break;
    case LayoutPacked2:
      DecodeScanLine(globals, planeLine);
      if (globals->result == 0) UnpackTwoBitPixels(globals, row);
      break;
    case LayoutPlanar2:
      DecodeScanLine(globals, planeLine);
      if (globals->result == 0) MergeTwoPlanes(globals, row);
      break;
    case LayoutPlanar3:
      DecodeScanLine(globals, planeLine);
      if (globals->result == 0) MergeThreePlanes(globals, row);
      break;
    case LayoutPlanar4:
      DecodeScanLine(globals, planeLine);
      if (globals->result == 0) MergeFourPlanes(globals, row);
      break;
    default:
      globals->result = kErrBadRequest;
      break;
  }
}

// Where the encoded lines of the image, walked from the start of the data,
// end when that is at or before limit; else -1. A failing read is
// kErrBadFile. Returns result.
int16_t FindLinesEnd(PluginGlobals* globals, int32_t lineBytes, int32_t lines, bool plain, int32_t limit,
                     int32_t* end) {
  *end = -1;
  const int32_t room = limit - kHeaderSize;
  if (room < 0) return globals->result;
  if (plain) {
    const int64_t bytes = lineBytes > 0 ? static_cast<int64_t>(lineBytes) * lines : 0;
    if (bytes <= room) *end = kHeaderSize + static_cast<int32_t>(bytes);
    return globals->result;
  }
  if (SeekFileStream(globals->stream, 0, kHeaderSize) != 0) return Fail(globals, kErrBadFile);
  // The decoder's kernel walks the lines into a line of its own: as fast as
  // the read decodes them.
  constexpr int32_t kBefore = 8;
  int32_t scratchBytes = 0;
  if (__builtin_add_overflow(lineBytes > 0 ? lineBytes : 0, kBefore, &scratchBytes)) return Fail(globals, kErrBadFile);
  auto* scratch = static_cast<uint8_t*>(NewPtrClear(scratchBytes));
  if (scratch == nullptr) return Fail(globals, kErrNoMemory);
  LineCount count = StartLineCount(lineBytes, lines, scratch + kBefore);
  uint8_t piece[16384];
  int32_t left = room;
  int32_t walked = 0;
  while (count.linesLeft > 0 && left > 0) {
    const int32_t n = left < static_cast<int32_t>(sizeof piece) ? left : static_cast<int32_t>(sizeof piece);
    if (ReadBlock(globals, piece, n) != 0) break;
    walked += static_cast<int32_t>(CountEncodedLines(&count, piece, static_cast<uint32_t>(n)));
    left -= n;
  }
  DisposePtr(scratch);
  if (globals->result != 0) return Fail(globals, kErrBadFile);
  if (count.linesLeft == 0) *end = kHeaderSize + walked;
  return globals->result;
}

// The 256 colours as the host holds them are the gray ramp, or all black:
// what writers of gray files put behind their pixels.
bool GrayOrBlack(const FormatParams* params) {
  bool ramp = true, black = true;
  for (int32_t k = 0; k < 256 && (ramp || black); ++k) {
    const int32_t j = 255 - k;
    const uint8_t r = params->paletteRed[j], g = params->paletteGreen[j], b = params->paletteBlue[j];
    ramp = ramp && r == k && g == k && b == k;
    black = black && (r | g | b) == 0;
  }
  return ramp || black;
}

}  // namespace

void LoadHeaderPalette(PluginGlobals* globals, const HeaderFields& header, int32_t n) {
  FormatParams* params = globals->params;
  if (header.version == 3) {
    for (int32_t j = 0; j < 16; ++j) {
      SetEntry(params, j, kDefaultPalette16[j].red, kDefaultPalette16[j].green, kDefaultPalette16[j].blue);
    }
  } else {
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* c = header.colormap + 3 * k;
      SetEntry(params, n - 1 - k, c[0], c[1], c[2]);
    }
  }
  ClearEntries(params, n);
}

void LoadHeaderPaletteAtTop(PluginGlobals* globals, const HeaderFields& header) {
  FormatParams* params = globals->params;
  ClearEntries(params, 0);
  for (int32_t k = 0; k < 16; ++k) {
    const PaletteColor c = HeaderColour(header, k);
    SetEntry(params, 255 - k, c.red, c.green, c.blue);
  }
}

int16_t FindTrailingBlock(PluginGlobals* globals, bool* present) {
  *present = false;
  const KeptInfo* kept = GetKeptInfo(globals);
  if (kept->paletteOffset < kHeaderSize) return globals->result;
  if (SeekFileStream(globals->stream, 0, kept->paletteOffset) != 0) return Fail(globals, kErrBadFile);
  const uint8_t marker = ReadByte(globals);
  if (globals->result != 0) return Fail(globals, kErrBadFile);
  *present = marker == kTrailingPaletteMarker;
  return globals->result;
}

int16_t ReadTrailingColours(PluginGlobals* globals) {
  uint8_t colours[768];
  if (ReadBlock(globals, colours, sizeof colours) != 0) return Fail(globals, kErrBadFile);
  FormatParams* params = globals->params;
  for (int32_t k = 0; k < 256; ++k) SetEntry(params, 255 - k, colours[3 * k], colours[3 * k + 1], colours[3 * k + 2]);
  return globals->result;
}

int16_t LoadTrailingPalette(PluginGlobals* globals) {
  bool present = false;
  if (FindTrailingBlock(globals, &present) != 0) return globals->result;
  if (!present) return Fail(globals, kErrBadFile);
  return ReadTrailingColours(globals);
}

void LoadGrayRamp(PluginGlobals* globals) {
  for (int32_t k = 0; k < 256; ++k) {
    const auto level = static_cast<uint8_t>(k);
    SetEntry(globals->params, 255 - k, level, level, level);
  }
}

int16_t ReadHeader(PluginGlobals* globals, HeaderFields* header) {
  FormatParams* params = globals->params;
  KeptInfo* kept = GetKeptInfo(globals);

  uint64_t size = 0;
  const int16_t sizeStatus = FSGetForkSize(params->fileRef, &size);
  if (sizeStatus != 0) return Fail(globals, sizeStatus);
  kept->fileSize = size;
  if (size <= static_cast<uint64_t>(kHeaderSize) || size > kLargestFile) return Fail(globals, kErrBadFile);

  globals->bytesLeft = static_cast<int32_t>(size);
  kept->headerOffset = 0;
  kept->dataOffset = kHeaderSize;
  kept->paletteOffset = static_cast<int32_t>(size) - kTrailingPaletteSize;
  const int32_t noPalette = static_cast<int32_t>(~static_cast<uint32_t>(size));  // -(size + 1)

  const int16_t seekStatus = SeekFileStream(globals->stream, 0, kept->headerOffset);
  if (seekStatus != 0) return Fail(globals, seekStatus);

  uint8_t bytes[kHeaderSize];
  if (ReadBlock(globals, bytes, kHeaderSize) != 0) return Fail(globals, kErrBadFile);
  const HeaderStatus status = ParseHeader(bytes, sizeof bytes, header);
  // The parameter block takes each field the checks have passed.
  if (status == kHeaderNotPcx) return Fail(globals, kErrBadFile);
  params->columnCount = HeaderWidth(*header);
  params->rowCount = HeaderHeight(*header);
  if (status == kHeaderEmptyWindow) return Fail(globals, kErrBadFile);
  params->resolutionX = ResolutionFromDpi(header->hDpi);
  params->resolutionY = ResolutionFromDpi(header->vDpi);
  if (status != kHeaderOk) return Fail(globals, kErrBadFile);

  const int32_t bytesPerLine = HeaderBytesPerLine(*header);
  const HeaderPalette palette = PaletteOfHeader(*header);
  kept->paletteOffset = palette.source == kPaletteTrailing ? kept->paletteOffset : noPalette;
  switch (palette.source) {
    case kPaletteNone:
      break;
    case kPaletteHeader:
    case kPaletteFixed:
      // 8-bit colour pixels, whose complemented value 255 - v picks the
      // entry, find the colours at the top.
      if (header->bitsPerPixel == 8 && header->paletteInfo != 2) {
        LoadHeaderPaletteAtTop(globals, *header);
      } else {
        LoadHeaderPalette(globals, *header, palette.colours);
      }
      break;
    case kPaletteGrayLevels:
      LoadGrayRamp(globals);
      break;
    case kPaletteTrailing: {
      bool present = false;
      const bool plain = header->encoding == 0;
      const bool fourBits = header->bitsPerPixel == 4;
      if (FindTrailingBlock(globals, &present) != 0) return globals->result;
      // A 12 at size - 769 that the pixels of a 16-colour file reach is one
      // of theirs.
      if (present && fourBits) {
        int32_t end = -1;
        if (FindLinesEnd(globals, bytesPerLine, params->rowCount, plain, kept->paletteOffset, &end) != 0) {
          return globals->result;
        }
        present = end >= 0;
      }
      if (present) {
        if (fourBits ? LoadTrailingPalette(globals) != 0 : ReadTrailingColours(globals) != 0) {
          return globals->result;
        }
        globals->bytesLeft -= kTrailingPaletteSize;
        globals->nibbleBase = 0xF0;
      } else if (!fourBits) {
        // Some writers put the block right behind the pixels and leave
        // bytes of their own after it. Only files without a block at
        // size - 769 pay for the walk to find it.
        int32_t end = -1;
        if (FindLinesEnd(globals, bytesPerLine, params->rowCount, plain, kept->paletteOffset, &end) != 0) {
          return globals->result;
        }
        if (end >= 0) {
          kept->paletteOffset = end;
          if (FindTrailingBlock(globals, &present) != 0) return globals->result;
        }
        if (present) {
          if (ReadTrailingColours(globals) != 0) return globals->result;
          globals->bytesLeft = end;
        }
      }
      if (present) {
        // Gray files' blocks hold the ramp or nothing; one holding
        // colours is what every reader shows.
        if (!fourBits && header->paletteInfo == 2 && !GrayOrBlack(params)) globals->blockColours = 1;
        break;
      }
      kept->paletteOffset = noPalette;
      if (palette.withoutBlock == kPaletteGrayLevels) {
        // 256 colours with their block missing or cut off: every pixel is
        // still there, shown as gray levels. Grayscale files are written
        // without one by some tools; any other is damaged.
        LoadGrayRamp(globals);
        if (header->paletteInfo != 2) globals->damagePending = 1;
      } else {
        LoadHeaderPalette(globals, *header, palette.coloursWithoutBlock);
      }
      break;
    }
  }

  // Lines shorter than the width leave pixels the file does not hold.
  if (bytesPerLine < (params->columnCount * header->bitsPerPixel + 7) / 8) globals->damagePending = 1;

  globals->bitsPerPixel = static_cast<uint8_t>(header->bitsPerPixel);
  globals->planes = header->planes;
  globals->lineBytes = bytesPerLine;
  globals->paletteInfo = header->paletteInfo;
  globals->plainLines = header->encoding == 0 ? 1 : 0;
  return globals->result;
}

void ReadStart(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  params->pixelData = nullptr;
  globals->damageReported = 0;
  globals->nibbleBase = 0;
  globals->plainLines = 0;
  globals->damagePending = 0;
  globals->blockColours = 0;

  BeginOperation(globals, kOperationRead);

  globals->stream = OpenFileStream(params->fileRef, 0);
  if (globals->stream == nullptr) {
    globals->result = kErrNoMemory;
    return;
  }
  if (EnsureKeptInfo(globals) != 0) return;

  HeaderFields header{};
  if (ReadHeader(globals, &header) != 0) return;
  globals->bytesLeft -= kHeaderSize;

  if (ChooseLayout(globals, header) != 0) return;
  if (((params->hostModes >> params->colorMode) & 1) == 0) {
    globals->result = kErrBadRequest;
    return;
  }

  const bool channels = globals->layout == LayoutRgb24 || globals->layout == LayoutRgba32;
  const int32_t rowStride = params->rowStride;
  TakeRowShape(globals, rowStride, channels, channels ? rowStride / globals->planes : 0, false);
  if (AllocateChunkBuffers(globals, static_cast<uint32_t>(rowStride)) == 0) {
    const int16_t seekStatus = SeekFileStream(globals->stream, 0, GetKeptInfo(globals)->dataOffset);
    if (seekStatus != 0) globals->result = seekStatus;
  }
  if (globals->result != 0) {
    FreeChunkBuffers(globals);
    return;
  }

  params->columnStep = 1;
  params->firstChannel = 0;
  if (channels) {
    params->lastChannel = static_cast<int16_t>(globals->planes - 1);
    params->channelStride = globals->shape.channelStride;
    for (int16_t c = 0; c < globals->planes; ++c) params->channelOrder[c] = c;
  } else {
    params->lastChannel = 0;
  }
  params->areaLeft = 0;
  params->areaRight = globals->shape.columnCount;

  globals->ioUsed = globals->ioLength;
  globals->rowsDone = 0;
}

void ReadContinue(PluginGlobals* globals) {
  if (globals->result != 0 || !OperationUnderWay(globals, kOperationRead)) return;
  FormatParams* params = globals->params;
  while (params->pixelData != nullptr) {
    // A read whose start failed holds no buffers to decode into.
    if (globals->rowChunk == nullptr || globals->stream == nullptr) {
      globals->result = kErrBadRequest;
      return;
    }
    if (!RowShapeKept(globals)) return;
    const int32_t rowsLeft = params->rowCount - globals->rowsDone;
    globals->rowsInChunk = rowsLeft < globals->chunkRows ? rowsLeft : globals->chunkRows;
    params->areaTop = static_cast<int16_t>(globals->rowsDone);
    params->areaBottom = static_cast<int16_t>(globals->rowsDone + globals->rowsInChunk);
    if (globals->rowsInChunk == 0) {
      params->pixelData = nullptr;
      // Told once the pixels are in, so that the notice cuts no line short.
      if (globals->damagePending != 0) ReportDamage(globals);
      return;
    }

    uint8_t* row = globals->rowChunk;
    for (int32_t r = 0; r < globals->rowsInChunk; ++r, row += params->rowStride) {
      if (params->testCancel() != 0) {
        globals->result = kErrCanceled;
        return;
      }
      if (!RowShapeKept(globals)) return;
      ReadRow(globals, row);
      if (globals->result != 0) return;
      ++globals->rowsDone;
      params->reportProgress(globals->rowsDone, params->rowCount);
    }

    globals->result = params->advance();
    if (globals->result != 0) return;
  }
}

void ReadFinish(PluginGlobals* globals) {
  if (!OperationUnderWay(globals, kOperationRead)) return;
  globals->params->pixelData = nullptr;
  FreeChunkBuffers(globals);
  if (globals->stream != nullptr) {
    // A read stream holds nothing to write; its latched error was reported
    // by the request that met it.
    CloseFileStream(globals->stream);
    globals->stream = nullptr;
  }
  EndOperation(globals);
}
