#include "Encode.h"

#include <cstring>

#include "../host/PluginGlobals.h"
#include "../storage/FileStream.h"
#include "PcxLayout.h"

uint32_t CountLine(const uint8_t* line, int32_t length, bool complement) {
  uint32_t count = 0;
  WalkScanLine(line, length, complement, [&count](uint8_t) {
    ++count;
    return true;
  });
  return count;
}

int32_t ScanLineLength(const PluginGlobals* globals) {
  if (globals->planes <= 0) return 0;
  return globals->planes * (globals->lineBytes / globals->planes);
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
  WalkScanLine(line, ScanLineLength(globals), ComplementsPixels(globals->params->colorMode),
               [globals, chunk, length, &used](uint8_t byte) {
                 chunk[used++] = byte;
                 if (used != length) return true;
                 globals->ioUsed = used;
                 FlushOutput(globals);
                 used = globals->ioUsed;
                 return globals->result == 0;
               });
  globals->ioUsed = used;
}

void FlushOutput(PluginGlobals* globals) {
  WriteBlock(globals, globals->ioChunk, static_cast<int32_t>(globals->ioUsed));
  if (globals->result != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(globals->ioUsed);
  globals->ioUsed = 0;
}

void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row) {
  const int32_t width = globals->params->columnCount;
  const int32_t planeBytes = globals->lineBytes / 4;
  uint8_t* const plane0 = globals->planeLine;
  uint8_t* const plane1 = plane0 + planeBytes;
  uint8_t* const plane2 = plane1 + planeBytes;
  uint8_t* const plane3 = plane2 + planeBytes;
  const bool toEntry = globals->highIndexRule == kHighIndexToEntry;
  const uint8_t entry = globals->highIndexEntry;

  // Bytes 0 to width / 8 of every plane are rewritten for each row, whole
  // bytes at a time; bits behind the last pixel come out 0 and the bytes
  // behind those are never touched, so they keep the 0 they were cleared to.
  const int32_t lastByte = width < 1 ? 0 : width / 8;
  for (int32_t j = 0; j <= lastByte; ++j) {
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    const int32_t first = j * 8;
    const int32_t end = first + 8 < width ? first + 8 : width;
    for (int32_t x = first; x < end; ++x) {
      uint8_t index = row[x];
      if (index > 15 && toEntry) index = entry;
      const uint8_t mask = globals->bitMasks[7 - (x & 7)];
      if (index & 1) b0 |= mask;
      if (index & 2) b1 |= mask;
      if (index & 4) b2 |= mask;
      if (index & 8) b3 |= mask;
    }
    plane0[j] = b0;
    plane1[j] = b1;
    plane2[j] = b2;
    plane3[j] = b3;
  }
}
