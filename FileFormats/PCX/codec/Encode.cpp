#include "Encode.h"

#include "../host/PluginGlobals.h"
#include "../storage/FileStream.h"
#include "Kernels.h"
#include "PcxLayout.h"

uint32_t CountLine(const uint8_t* line, int32_t length, bool complement) {
  return Kernels().countRuns(line, length, complement ? 0xFF : 0x00);
}

int32_t FourPlaneBytes(int32_t width) { return width < 1 ? 0 : (width + 7) / 8; }

int32_t SavedBytesPerLine(const PluginGlobals* globals) {
  if (globals->layout == LayoutPlanar4) return FourPlaneBytes(globals->params->columnCount);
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

namespace {

struct EncodeOutput {
  PluginGlobals* globals;
  uint8_t* chunk;
  uint32_t length;
  uint32_t used;
};

// One byte into the chunk, flushing it when full; false once a flush failed.
bool Emit(EncodeOutput* out, uint8_t byte) {
  out->chunk[out->used++] = byte;
  if (out->used != out->length) return true;
  out->globals->ioUsed = out->used;
  FlushOutput(out->globals);
  out->used = out->globals->ioUsed;
  return out->globals->result == 0;
}

// A stretch the quick way cannot take: 63 bytes or more, or the chunk nearly full.
bool EmitStretch(EncodeOutput* out, int32_t n, uint8_t c) {
  for (; n >= 63; n -= 63) {
    if (!Emit(out, kRunCodeFlags + 63) || !Emit(out, c)) return false;
  }
  if (n == 0) return true;
  if (n >= 2) {
    if (!Emit(out, static_cast<uint8_t>(kRunCodeFlags + n))) return false;
  } else if (c >= kRunCodeFlags && !Emit(out, 0xC1)) {
    return false;
  }
  return Emit(out, c);
}

}  // namespace

void EncodeScanLine(PluginGlobals* globals, const uint8_t* line) {
  // Kept in locals so that the byte stores into the chunk cannot be taken
  // to alias them; written back before every flush and at the end.
  uint8_t* const chunk = globals->ioChunk;
  const uint32_t length = globals->ioLength;
  uint32_t used = globals->ioUsed;
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;
  const int32_t lineLength = ScanLineLength(globals);
  const EncodeRunsKernel encode = Kernels().encodeRuns;
  int32_t at = 0;
  while (at < lineLength) {
    const KernelResult done = encode(line, at, lineLength, chunk + used, length - used, flip);
    at += static_cast<int32_t>(done.consumed);
    used += static_cast<uint32_t>(done.produced);
    if (!done.overran) break;
    // The stretch that fills the chunk, a byte at a time with the flushes.
    int32_t n = 1;
    while (at + n < lineLength && line[at + n] == line[at]) ++n;
    EncodeOutput out{globals, chunk, length, used};
    const bool ok = EmitStretch(&out, n, line[at] ^ flip);
    used = out.used;
    if (!ok) break;
    at += n;
  }
  globals->ioUsed = used;
}

void FlushOutput(PluginGlobals* globals) {
  WriteBlock(globals, globals->ioChunk, static_cast<int32_t>(globals->ioUsed));
  if (globals->result != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(globals->ioUsed);
  globals->ioUsed = 0;
}

void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row) {
  const int32_t planeBytes = FourPlaneBytes(globals->params->columnCount);
  uint8_t* const line = globals->planeLine;
  uint8_t* const planes[4] = {line, line + planeBytes, line + 2 * planeBytes, line + 3 * planeBytes};
  Kernels().splitFourPlanes(row, globals->params->columnCount, planes, globals->highIndexRule == kHighIndexToEntry,
                            globals->highIndexEntry);
}
