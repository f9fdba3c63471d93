// The write requests: header, scan lines and trailing palette, laid out as
// the estimate planned them.
#include <cstdint>

#include "../codec/Encode.h"
#include "../codec/PcxLayout.h"
#include "../storage/ChunkBuffers.h"
#include "../storage/FileStream.h"
#include "Save.h"

void WriteHeader(PluginGlobals* globals) {
  const FormatParams* params = globals->params;
  globals->result = SeekFileStream(globals->stream, 0, GetKeptInfo(globals)->headerOffset);
  if (globals->result != 0) return;

  // Fields not assigned below go out as zero.
  HeaderFields header{};
  header.manufacturer = kManufacturer;
  header.version = 5;
  header.encoding = 1;  // run-length
  header.bitsPerPixel = static_cast<int8_t>(globals->bitsPerPixel);
  // The last column, not the width: 640 columns give 639.
  header.xmax = static_cast<int16_t>(params->columnCount - 1);
  header.ymax = static_cast<int16_t>(params->rowCount - 1);
  header.hDpi = DpiFromResolution(params->resolutionX);
  header.vDpi = DpiFromResolution(params->resolutionY);
  for (int32_t k = 0; k < 16; ++k) {
    // Reversed, as LoadHeaderPalette reverses 16 colours when reading: file colour 0 is host entry
    // 15 and file colour 15 is entry 0.
    header.colormap[3 * k] = params->paletteRed[15 - k];
    header.colormap[3 * k + 1] = params->paletteGreen[15 - k];
    header.colormap[3 * k + 2] = params->paletteBlue[15 - k];
  }
  header.planes = static_cast<int8_t>(globals->planes);
  header.bytesPerLine = static_cast<int16_t>(SavedBytesPerLine(globals));
  header.paletteInfo = globals->paletteInfo;
  uint8_t bytes[kHeaderSize];
  PutHeader(header, bytes);
  WriteBlock(globals, bytes, kHeaderSize);
}

// Writes the marker and 256 colours of three bytes, 769 bytes from paletteOffset on. File colour k
// is host entry 255 - k, the order LoadTrailingPalette expects.
void WriteTrailingPalette(PluginGlobals* globals) {
  const FormatParams* params = globals->params;
  globals->result = SeekFileStream(globals->stream, 0, GetKeptInfo(globals)->paletteOffset);
  if (globals->result != 0) return;
  WriteByte(globals, kTrailingPaletteMarker);
  if (globals->result != 0) return;
  for (int32_t k = 0; k < 256; ++k) {
    WriteByte(globals, params->paletteRed[255 - k]);
    WriteByte(globals, params->paletteGreen[255 - k]);
    WriteByte(globals, params->paletteBlue[255 - k]);
    if (globals->result != 0) return;
  }
}

void FillGrayRamp(FormatParams* params) {
  for (int32_t i = 0; i < 256; ++i) {
    // Falling levels, because WriteTrailingPalette reverses the entries: file colour k comes from
    // entry 255 - k and so is gray level k. This overwrites the palette in the parameter block.
    const auto level = static_cast<uint8_t>(255 - i);
    params->paletteRed[i] = level;
    params->paletteGreen[i] = level;
    params->paletteBlue[i] = level;
  }
}

// Checks the estimate, opens the stream, writes the header and then sets up the rows. A failure
// after the opening returns with the stream still open; closing it is left to WriteFinish.
void WriteStart(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  BeginOperation(globals, kOperationWrite);
  globals->damageReported = 0;
  // Offsets and layout come from the estimate: without a finished estimate of
  // this image they would place the trailing palette anywhere.
  const KeptInfo* kept = GetKeptInfo(globals);
  if (globals->estimateDone == 0 || kept == nullptr ||
      !SameSavePlan(globals->estimatePlan, CurrentSavePlan(globals, kept))) {
    globals->result = kErrBadRequest;
    return;
  }

  globals->stream = OpenFileStream(params->fileRef, 1);
  if (globals->stream == nullptr) {
    globals->result = kErrNoMemory;
    return;
  }
  WriteHeader(globals);
  if (globals->result != 0) return;

  // What remains for the scan lines: a file of 10897 bytes, less 128 of header and 769 of trailing
  // palette, leaves 10000. The result fits 32 bits because EstimateFinish refuses larger files.
  int64_t encoded = static_cast<int64_t>(kept->fileSize) - kHeaderSize;
  if (globals->layout == LayoutIndexed8) encoded -= kTrailingPaletteSize;
  globals->bytesLeft = static_cast<int32_t>(encoded);
  globals->ioUsed = 0;
  // Comes after bytesLeft is set, since AllocateChunkBuffers sizes the I/O chunk by it and would
  // take none for zero.
  StartRowChunks(globals);
}

void WriteContinue(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  if (!OperationUnderWay(globals, kOperationWrite)) return;
  // Not an error: the rows are finished, or the start failed and its buffers were freed.
  if (params->pixelData == nullptr) return;
  if (globals->stream == nullptr || globals->rowChunk == nullptr || globals->ioChunk == nullptr ||
      GetKeptInfo(globals) == nullptr) {
    // No write under way.
    globals->result = kErrBadRequest;
    return;
  }
  const bool fourPlanes = globals->layout == LayoutPlanar4;
  while (params->pixelData != nullptr) {
    // Tested on each turn because advance ran host code since the last one.
    if (!RowShapeKept(globals)) return;
    const uint8_t* row = globals->rowChunk;
    for (int32_t r = 0; r < globals->rowsInChunk; ++r, row += globals->lineBytes) {
      if (params->testCancel() != 0) {
        globals->result = kErrCanceled;
        return;
      }
      if (!RowShapeKept(globals)) return;
      if (fourPlanes) {
        SplitFourPlanes(globals, row);
        EncodeScanLine(globals, globals->planeLine);
      } else {
        EncodeScanLine(globals, row);
      }
      if (globals->result != 0) return;
      ++globals->rowsDone;
      params->reportProgress(globals->rowsDone, params->rowCount);
    }
    const int32_t rowsLeft = globals->shape.rowCount - globals->rowsDone;
    globals->rowsInChunk = rowsLeft < globals->chunkRows ? rowsLeft : globals->chunkRows;
    if (globals->rowsInChunk < 0) globals->rowsInChunk = 0;
    PublishWindow(globals);
    // Leaves before advance, so the host is not asked to fill an empty window.
    if (globals->rowsInChunk == 0) break;
    globals->result = params->advance();
    if (globals->result != 0) return;
  }

  params->pixelData = nullptr;
  // The trailing palette's place comes from the record the start took.
  if (!RowShapeKept(globals)) return;
  // The tail of the scan lines may still be in the I/O chunk. It has to go out before
  // WriteTrailingPalette moves the stream to paletteOffset.
  if (globals->ioUsed != 0) FlushOutput(globals);
  if (globals->result != 0) return;
  // Rows that encode to another size than they were counted at would put the
  // trailing palette inside or behind the scan lines.
  if (globals->bytesLeft != 0 || globals->rowsDone != globals->shape.rowCount) {
    globals->result = kErrBadRequest;
    return;
  }
  if (globals->layout == LayoutIndexed8) {
    // Gray images have no palette of their own to save, so the ramp must be in place before the
    // palette is written.
    if (globals->paletteInfo == 2) FillGrayRamp(params);
    WriteTrailingPalette(globals);
  }
}

// Cleans up after a completed, failed or cancelled write alike, so each resource is handled
// whether or not the start got as far as taking it.
void WriteFinish(PluginGlobals* globals) {
  if (!OperationUnderWay(globals, kOperationWrite)) return;
  globals->params->pixelData = nullptr;
  FreeChunkBuffers(globals);
  if (globals->stream != nullptr) {
    const int16_t closed = CloseFileStream(globals->stream);
    globals->stream = nullptr;
    // A failing close replaces the result, while a successful one leaves an earlier error
    // standing.
    if (closed != 0) globals->result = closed;
  }
  EndOperation(globals);
}
