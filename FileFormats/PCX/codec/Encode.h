// Scan-line encoding, size counting and plane splitting for saving.
#pragma once

#include <cstdint>

struct PluginGlobals;

// The one walk over a scan line that both the counter and the encoder are
// made of, so the estimate and the file cannot disagree. emit(byte) receives
// every byte of the encoded line in order and answers false to stop.
template <typename Emit>
inline void WalkScanLine(const uint8_t* line, int32_t length, bool complement, Emit&& emit) {
  int32_t p = 0;
  while (p < length) {
    const uint8_t v = line[p];
    const uint8_t c = complement ? static_cast<uint8_t>(~v) : v;
    // Equal bytes behind p, at most 62 and never past the line's last byte.
    int32_t limit = length - 1 - p;
    if (limit > 62) limit = 62;
    int32_t k = 0;
    while (k < limit && line[p + 1 + k] == v) ++k;
    if (k >= 1) {
      if (!emit(static_cast<uint8_t>(0xC0 + k + 1))) return;
      if (!emit(c)) return;
      p += k + 1;
    } else {
      if (c >= 0xC0 && !emit(static_cast<uint8_t>(0xC1))) return;
      if (!emit(c)) return;
      p += 1;
    }
  }
}

// Encoded size of length bytes.
uint32_t CountLine(const uint8_t* line, int32_t length, bool complement);

// Bytes walked per scan line: planes × (lineBytes / planes).
int32_t ScanLineLength(const PluginGlobals* globals);

// Appends the encoded scan line at ioUsed, flushing whenever the I/O chunk
// fills; a failing flush is left in result and ends the line.
void EncodeScanLine(PluginGlobals* globals, const uint8_t* line);
uint32_t CountScanLine(const PluginGlobals* globals, const uint8_t* line);
// The row's index bytes as four bit planes in planeLine.
void SplitFourPlanes(PluginGlobals* globals, const uint8_t* row);
// Writes the filled part of the I/O chunk to the file stream.
void FlushOutput(PluginGlobals* globals);

// How SplitFourPlanes stores an index past 15 (PluginGlobals.highIndexRule).
enum HighIndexRule : uint8_t {
  kHighIndexLowBits = 0,   // its low four bits
  kHighIndexToEntry = 1,   // highIndexEntry, an entry among 0 to 15 of the same colour
  kHighIndexUndecided = 2, // low bits; the estimate also counts the rows as LayoutIndexed8
};
