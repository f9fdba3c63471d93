/*
 * Turns host rows into encoded scan lines in the I/O chunk and passes each full chunk to the file
 * stream. CountScanLine and EncodeScanLine take the same line length and the same complement, so
 * both describe the same line. ioUsed carries the fill level from one line to the next, so a chunk
 * left part full after the last line still needs a FlushOutput call.
 */
#include "Encode.h"

#include "../host/PluginGlobals.h"
#include "../storage/FileStream.h"
#include "Kernels.h"
#include "LineCodec.h"
#include "PcxLayout.h"

// Rounds up to whole bytes: width 9 gives (9 + 7) / 8 = 2.
int32_t FourPlaneBytes(int32_t width) { return width < 1 ? 0 : (width + 7) / 8; }

int32_t SavedBytesPerLine(const PluginGlobals* globals) {
  if (globals->layout == LayoutPlanar4) return FourPlaneBytes(globals->params->columnCount);
  // Guards the division below; ScanLineLength then gives 0 as well.
  if (globals->planes <= 0) return 0;
  return globals->lineBytes / globals->planes;
}

int32_t ScanLineLength(const PluginGlobals* globals) {
  if (globals->planes <= 0) return 0;
  return globals->planes * SavedBytesPerLine(globals);
}

uint32_t CountScanLine(const PluginGlobals* globals, const uint8_t* line) {
  return CountLine(line, ScanLineLength(globals), ComplementsPixels(globals->params->colorMode));
}

void EncodeScanLine(PluginGlobals* globals, const uint8_t* line) {
  // Kept in locals so that the byte stores into the chunk cannot be taken
  // to alias them; written back before every flush and at the end.
  uint8_t* const chunk = globals->ioChunk;
  const uint32_t length = globals->ioLength;
  uint32_t used = globals->ioUsed;
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;
  LineEncoder encoder = StartLineEncoder(ScanLineLength(globals), flip);
  for (;;) {
    uint32_t produced = 0;
    const CodecStatus status = EncodeLine(&encoder, line, chunk + used, length - used, &produced);
    used += produced;
    // A full chunk is flushed at once, also by the line's last byte.
    if (used == length) {
      // A chunk of no bytes can never take output, so flushing it would loop forever.
      if (length == 0) break;
      globals->ioUsed = used;
      FlushOutput(globals);
      used = globals->ioUsed;
      if (globals->result != 0) break;
    }
    if (status == kCodecDone) break;
  }
  globals->ioUsed = used;
}

// bytesLeft and ioUsed move only once the write has left result at 0.
void FlushOutput(PluginGlobals* globals) {
  WriteBlock(globals, globals->ioChunk, static_cast<int32_t>(globals->ioUsed));
  if (globals->result != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(globals->ioUsed);
  globals->ioUsed = 0;
}

void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row) {
  const int32_t planeBytes = FourPlaneBytes(globals->params->columnCount);
  uint8_t* const line = globals->planeLine;
  // The planes lie back to back, the order in which a scan line is encoded: for width 10 they
  // start at bytes 0, 2, 4 and 6.
  uint8_t* const planes[4] = {line, line + planeBytes, line + 2 * planeBytes, line + 3 * planeBytes};
  Kernels().splitFourPlanes(row, globals->params->columnCount, planes, globals->highIndexRule == kHighIndexToEntry,
                            globals->highIndexEntry);
}
