#include "LineCount.h"

#include "Kernels.h"
#include "PcxLayout.h"

LineCount StartLineCount(int32_t lineBytes, int32_t lines, uint8_t* line) {
  // A line of no bytes takes nothing from the file.
  return LineCount{lineBytes, lineBytes > 0 ? lines : 0, 0, -1, line};
}

uint32_t CountEncodedLines(LineCount* count, const uint8_t* data, uint32_t n) {
  const int32_t lineBytes = count->lineBytes;
  int32_t filled = count->filled;
  int32_t linesLeft = count->linesLeft;
  uint32_t used = 0;
  if (count->runCount >= 0 && linesLeft > 0 && n > 0) {
    ++used;  // the value byte of a run code that ended the last piece
    filled += count->runCount;
    count->runCount = -1;
    if (filled >= lineBytes) {  // a run past the line's end is cut there
      filled = 0;
      --linesLeft;
    }
  }
  const DecodeRunsKernel decode = Kernels().decodeRuns;
  while (linesLeft > 0 && used < n) {
    const KernelResult done = decode(data + used, n - used, count->line, filled, lineBytes, 0);
    used += done.consumed;
    filled += done.produced;
    if (filled < lineBytes && used < n) {
      // The kernel stops before a run code that is the piece's last byte.
      count->runCount = data[used++] & kRunCountMask;
      break;
    }
    if (filled >= lineBytes) {
      filled = 0;
      --linesLeft;
    }
  }
  count->filled = filled;
  count->linesLeft = linesLeft;
  return used;
}
