// Save options and the exact size estimate, which also plans the file layout
// the write then follows.
#include <cstdint>
#include <cstring>

#include "../codec/Encode.h"
#include "../codec/PcxLayout.h"
#include "../storage/ChunkBuffers.h"
#include "Save.h"

namespace {

constexpr uint64_t kLargestFile = 0x7FFFFFFF;  // stream positions and offsets are 32-bit

bool SameColour(const FormatParams* params, int32_t a, int32_t b) {
  return params->paletteRed[a] == params->paletteRed[b] && params->paletteGreen[a] == params->paletteGreen[b] &&
         params->paletteBlue[a] == params->paletteBlue[b];
}

// Indexed images: the four-plane layout when the palette has 4, 8 or 16
// significant entries and the image is wider than 2 pixels. Pixels past entry
// 15 all have entry 255's colour; they keep it through an entry of that colour
// among the 16 when there is one. With 16 significant entries there may be
// none: then the estimate also counts the rows as LayoutIndexed8 and takes
// that layout if such a pixel turns up.
void ChooseIndexedLayout(PluginGlobals* globals) {
  const FormatParams* params = globals->params;
  // An index turned into a count: if entries 16 to 254 all equal entry 255 and entry 15 does not,
  // this is 16.
  const int32_t significant = LastSignificantEntry(params) + 1;
  const bool fourPlanes = significant == 4 || significant == 8 || significant == 16;
  if (!fourPlanes || params->columnCount <= 2) {
    globals->layout = LayoutIndexed8;
    globals->bitsPerPixel = 8;
    globals->planes = 1;
    return;
  }
  // lineBytes stays at the 8-bit row length set by EstimateStart, because the host still delivers
  // one byte per pixel; SplitFourPlanes builds the plane line from it.
  globals->layout = LayoutPlanar4;
  globals->bitsPerPixel = 1;
  globals->planes = 4;
  globals->planeLineLength = static_cast<uint32_t>(4 * FourPlaneBytes(params->columnCount));
  // Stands only if the search below finds nothing. With 4 or 8 significant entries it does find
  // one, since entry 4 or 8 already has entry 255's colour, so the undecided case needs 16.
  globals->highIndexRule = kHighIndexUndecided;
  for (int32_t entry = 0; entry < 16; ++entry) {
    if (SameColour(params, entry, 255)) {
      globals->highIndexRule = kHighIndexToEntry;
      globals->highIndexEntry = static_cast<uint8_t>(entry);
      break;
    }
  }
}

// width is the number of pixels, so padding at the row's end is not examined. A width of 100 takes
// one block of 64 and then 36 single bytes.
bool HasHighIndex(const uint8_t* row, int32_t width) {
  int32_t x = 0;
  // Eight words at a time: a loop with an exit per byte is not vectorised.
  for (; x + 64 <= width; x += 64) {
    uint64_t any = 0;
    for (int k = 0; k < 8; ++k) {
      uint64_t word;
      // memcpy because the row need not be aligned for 64-bit reads.
      std::memcpy(&word, row + x + 8 * k, sizeof word);
      any |= word;
    }
    // A byte above 15 has a bit in its upper half: 16 is 0x10 and is caught, 15 is 0x0F and is
    // not. Or-ing the words first keeps such a bit from whichever word it came.
    if ((any & 0xF0F0F0F0F0F0F0F0ull) != 0) return true;
  }
  for (; x < width; ++x) {
    if (row[x] > 15) return true;
  }
  return false;
}

}  // namespace

int32_t LastSignificantEntry(const FormatParams* params) {
  int32_t i = 254;
  while (SameColour(params, i, 255)) {
    --i;
    // Leaves before entry 3 is compared, so 3 means that entries 4 to 254 all match entry 255,
    // whatever entry 3 holds.
    if (i <= 3) break;
  }
  return i;
}

void PublishRowLayout(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  params->rowStride = globals->lineBytes;
  params->columnStep = 1;
  params->firstChannel = 0;
  if (globals->layout == LayoutRgb24) {
    params->lastChannel = 2;
    // An RGB row holds its three channels one after the other: 300 bytes per line put them at 0,
    // 100 and 200.
    params->channelStride = globals->lineBytes / globals->planes;
    for (int16_t c = 0; c < 3; ++c) params->channelOrder[c] = c;
  } else {
    params->lastChannel = 0;
  }
  params->areaLeft = 0;
  params->areaRight = globals->shape.columnCount;
}

void PublishWindow(PluginGlobals* globals) {
  globals->params->areaTop = static_cast<int16_t>(globals->rowsDone);
  // The bottom is exclusive. After 349 rows, a chunk of 349 is the window 349 to 698; with no rows
  // left, top and bottom coincide.
  globals->params->areaBottom = static_cast<int16_t>(globals->rowsDone + globals->rowsInChunk);
}

void StartRowChunks(PluginGlobals* globals) {
  const bool channels = globals->layout == LayoutRgb24;
  // Layout, planes, lineBytes, planeLineLength and bytesLeft must be set before this call: the row
  // shape and the buffer sizes are taken from them. From here on the row and column counts come
  // from the shape, not from the parameter block.
  TakeRowShape(globals, globals->lineBytes, channels, channels ? globals->lineBytes / globals->planes : 0, true);
  // The layout came from columnCount; a host callback since may have rewritten it.
  if (globals->lineBytes < 1 || globals->shape.columnCount < 1 || globals->shape.rowCount < 0) {
    globals->result = kErrBadRequest;
    return;
  }
  if (AllocateChunkBuffers(globals, static_cast<uint32_t>(globals->lineBytes)) != 0) {
    FreeChunkBuffers(globals);
    return;
  }
  PublishRowLayout(globals);
  globals->rowsDone = 0;
  const int32_t rows = globals->shape.rowCount;
  globals->rowsInChunk = rows < globals->chunkRows ? rows : globals->chunkRows;
  PublishWindow(globals);
}

SavePlan CurrentSavePlan(const PluginGlobals* globals, const KeptInfo* kept) {
  const FormatParams* params = globals->params;
  SavePlan plan{};
  plan.colorMode = params->colorMode;
  plan.rowCount = params->rowCount;
  plan.columnCount = params->columnCount;
  plan.layout = globals->layout;
  plan.bitsPerPixel = globals->bitsPerPixel;
  plan.planes = globals->planes;
  plan.paletteInfo = globals->paletteInfo;
  plan.lineBytes = globals->lineBytes;
  plan.planeLineLength = globals->planeLineLength;
  plan.fileSize = kept->fileSize;
  plan.headerOffset = kept->headerOffset;
  plan.paletteOffset = kept->paletteOffset;
  return plan;
}

// A field added to SavePlan must be filled in CurrentSavePlan and compared here, or a write could
// start on an estimate that differs in it.
bool SameSavePlan(const SavePlan& a, const SavePlan& b) {
  return a.colorMode == b.colorMode && a.rowCount == b.rowCount && a.columnCount == b.columnCount &&
         a.layout == b.layout && a.bitsPerPixel == b.bitsPerPixel && a.planes == b.planes &&
         a.paletteInfo == b.paletteInfo && a.lineBytes == b.lineBytes && a.planeLineLength == b.planeLineLength &&
         a.fileSize == b.fileSize && a.headerOffset == b.headerOffset && a.paletteOffset == b.paletteOffset;
}

void OptionsStart(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  params->pixelData = nullptr;
  globals->estimateDone = 0;
  // The cast turns negative modes into large numbers, so one comparison admits just 0 to 3.
  if (static_cast<uint16_t>(params->colorMode) > 3) {
    globals->result = kErrBadRequest;
    return;
  }
  EnsureKeptInfo(globals);
}

void EstimateStart(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  BeginOperation(globals, kOperationEstimate);
  globals->estimateDone = 0;
  // No rows can be laid out for an image without columns.
  if (params->columnCount < 1 || params->rowCount < 0) {
    globals->result = kErrBadRequest;
    return;
  }
  if (EnsureKeptInfo(globals) != 0) return;
  KeptInfo* kept = GetKeptInfo(globals);
  kept->headerOffset = 0;
  kept->dataOffset = kHeaderSize;
  // The size starts with the header; EstimateContinue adds the encoded length of each row to it.
  // paletteOffset stays -1 unless EstimateFinish finds that a trailing palette is needed.
  kept->fileSize = kHeaderSize;
  kept->paletteOffset = -1;

  globals->ioUsed = 0;
  globals->ioLength = 0;
  // Zero here makes AllocateChunkBuffers do without an I/O chunk, as an estimate counts bytes and
  // writes none.
  globals->bytesLeft = 0;
  globals->planeLineLength = 0;
  globals->paletteInfo = 1;
  globals->lineBytes = EvenWidth(params->columnCount);
  globals->highIndexRule = kHighIndexLowBits;
  globals->highIndexEntry = 0;
  globals->highIndexSeen = 0;
  globals->fallbackBytes = 0;

  switch (params->colorMode) {
    case kModeBitmap:
      globals->layout = LayoutBitmap;
      globals->bitsPerPixel = 1;
      globals->planes = 1;
      // One bit per pixel, rounded up to whole 16-bit units: 16 columns give 31 >> 3 = 3, made
      // even 2; 17 columns give 32 >> 3 = 4.
      globals->lineBytes = ((params->columnCount + 15) >> 3) & ~1;
      break;
    case kModeGrayscale:
      globals->layout = LayoutIndexed8;
      globals->bitsPerPixel = 8;
      globals->planes = 1;
      // WriteContinue takes this 2 as the order to fill the palette with the gray ramp before
      // writing it.
      globals->paletteInfo = 2;
      break;
    case kModeRgb:
      globals->layout = LayoutRgb24;
      globals->bitsPerPixel = 8;
      globals->planes = 3;
      globals->lineBytes = 3 * EvenWidth(params->columnCount);
      break;
    default:
      ChooseIndexedLayout(globals);
      break;
  }

  StartRowChunks(globals);
}

// Counts the rows of one window, then publishes the next and returns, so the host comes back once
// per chunk. WriteContinue, in contrast, loops over all chunks itself.
void EstimateContinue(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  if (!OperationUnderWay(globals, kOperationEstimate)) return;
  KeptInfo* kept = GetKeptInfo(globals);
  if (globals->rowChunk == nullptr || kept == nullptr) {
    // The estimate's start failed: no rows to count.
    params->pixelData = nullptr;
    globals->result = kErrBadRequest;
    return;
  }
  if (!RowShapeKept(globals)) return;
  const bool fourPlanes = globals->layout == LayoutPlanar4;
  const bool undecided = fourPlanes && globals->highIndexRule == kHighIndexUndecided;
  const bool complement = ComplementsPixels(params->colorMode);
  const uint8_t* row = globals->rowChunk;
  for (int32_t r = 0; r < globals->rowsInChunk; ++r, row += globals->lineBytes) {
    if (params->testCancel() != 0) {
      globals->result = kErrCanceled;
      return;
    }
    // testCancel ran host code, so the shape is tested again before the row is read.
    if (!RowShapeKept(globals)) return;
    if (fourPlanes) {
      SplitFourPlanes(globals, row);
      kept->fileSize += CountScanLine(globals, globals->planeLine);
      if (undecided) {
        // Both sizes are kept while the choice is open: the four-plane one in fileSize, the 8-bit
        // one here. Rows already passed cannot be fetched again at the end, when the choice falls.
        globals->fallbackBytes += CountLine(row, globals->lineBytes, complement);
        if (globals->highIndexSeen == 0 && HasHighIndex(row, params->columnCount)) globals->highIndexSeen = 1;
      }
    } else {
      kept->fileSize += CountScanLine(globals, row);
    }
    ++globals->rowsDone;
    params->reportProgress(globals->rowsDone, params->rowCount);
  }
  const int32_t rowsLeft = globals->shape.rowCount - globals->rowsDone;
  globals->rowsInChunk = rowsLeft < globals->chunkRows ? rowsLeft : globals->chunkRows;
  if (globals->rowsInChunk < 0) globals->rowsInChunk = 0;
  PublishWindow(globals);
  // A null pixelData stands for the end of the rows.
  if (globals->rowsInChunk == 0) params->pixelData = nullptr;
}

void EstimateFinish(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  if (!OperationUnderWay(globals, kOperationEstimate)) return;
  params->pixelData = nullptr;
  FreeChunkBuffers(globals);
  // Copied before EndOperation, so that the tests and the plan below do not depend on what it
  // leaves in the globals.
  const RowShape shape = globals->shape;
  EndOperation(globals);
  KeptInfo* kept = GetKeptInfo(globals);
  // Rows were counted only if the start laid them out, and into the record it took.
  if (kept == nullptr || shape.taken == 0 || params->keptInfo != shape.keptInfo) {
    globals->result = kErrBadRequest;
    return;
  }
  if (globals->layout == LayoutPlanar4 && globals->highIndexRule == kHighIndexUndecided &&
      globals->highIndexSeen != 0) {
    // A pixel's colour the 16 entries cannot show: keep every index instead.
    globals->layout = LayoutIndexed8;
    globals->bitsPerPixel = 8;
    globals->planes = 1;
    globals->planeLineLength = 0;
    globals->highIndexRule = kHighIndexLowBits;
    // Replaces the four-plane count altogether. lineBytes needs no change, as it already was the
    // 8-bit row length.
    kept->fileSize = static_cast<uint64_t>(kept->dataOffset) + globals->fallbackBytes;
  }
  // Not one byte of rows was counted, as with an image of zero rows, which EstimateStart lets
  // through.
  if (kept->fileSize == static_cast<uint64_t>(static_cast<int64_t>(kept->dataOffset))) {
    globals->result = kErrBadRequest;
    return;
  }
  const bool trailer = globals->layout == LayoutIndexed8;
  const uint64_t total = kept->fileSize + (trailer ? kTrailingPaletteSize : 0);
  // Tested before the casts to int32_t below, which a larger size would not survive.
  if (total > kLargestFile) {
    globals->result = kErrBadRequest;
    return;
  }
  if (trailer) {
    // The old size is the palette's offset, so it must be stored before the palette is added: 5000
    // bytes of header and rows put the marker at 5000.
    kept->paletteOffset = static_cast<int32_t>(kept->fileSize);
    kept->fileSize = total;
  }
  params->estimateMin = static_cast<int32_t>(kept->fileSize);
  params->estimateMax = static_cast<int32_t>(kept->fileSize);
  // Only an estimate that saw every row can stand behind a write, and only
  // of the image its rows were laid out for.
  if (shape.taken != 0 && globals->rowsDone == shape.rowCount) {
    globals->estimateDone = 1;
    // Taken last, after the layout and the palette's place are settled. The mode and dimensions
    // are then overwritten with those the rows were counted under, so an image changed since then
    // no longer matches in WriteStart.
    globals->estimatePlan = CurrentSavePlan(globals, kept);
    globals->estimatePlan.colorMode = shape.colorMode;
    globals->estimatePlan.rowCount = shape.rowCount;
    globals->estimatePlan.columnCount = shape.columnCount;
  }
}
