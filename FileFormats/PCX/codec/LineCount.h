// Encoded scan lines walked as the decoder takes them, into a scratch line
// no one reads: how many bytes a number of lines spans in the file.
#pragma once

#include <cstdint>

struct LineCount {
  int32_t lineBytes;  // decoded bytes of one line
  int32_t linesLeft;  // lines still to be walked; 0 once they are all done
  int32_t filled;     // decoded bytes of the current line so far
  int32_t runCount;   // a run code's count whose value byte is still to come, else -1
  uint8_t* line;      // lineBytes bytes, with 8 readable bytes before them
};

LineCount StartLineCount(int32_t lineBytes, int32_t lines, uint8_t* line);

// Walks run-length encoded bytes from data until the lines are done or the
// n bytes are used up, by the decoder's kernel. Returns how many it took;
// the state carries a line or a run cut between pieces over to the next call.
uint32_t CountEncodedLines(LineCount* count, const uint8_t* data, uint32_t n);
