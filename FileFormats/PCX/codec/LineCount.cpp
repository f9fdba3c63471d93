#include "LineCount.h"

LineCount StartLineCount(int32_t lineBytes, int32_t lines, uint8_t* line) {
  // A line of no bytes takes nothing from the file.
  return LineCount{StartLineDecoder(lineBytes, 0, false), lineBytes > 0 ? lines : 0, line};
}

uint32_t CountEncodedLines(LineCount* count, const uint8_t* data, uint32_t n) {
  uint32_t used = 0;
  while (count->linesLeft > 0 && used < n) {
    uint32_t consumed = 0;
    const CodecStatus status = DecodeLine(&count->decoder, data + used, n - used, &consumed, count->line);
    used += consumed;
    if (status == kCodecNeedsInput) break;
    // A run past the line's end is cut there, as the read cuts it.
    count->decoder = StartLineDecoder(count->decoder.lineBytes, 0, false);
    --count->linesLeft;
  }
  return used;
}
