// Encoded scan lines walked as the decoder takes them, into a scratch line
// no one reads: how many bytes a number of lines spans in the file.
#pragma once

#include <cstdint>

#include "LineCodec.h"

struct LineCount {
  LineDecoder decoder;  // the line being walked
  int32_t linesLeft;    // lines still to be walked; 0 once they are all done
  uint8_t* line;        // lineBytes bytes, with 8 readable bytes before them
};

LineCount StartLineCount(int32_t lineBytes, int32_t lines, uint8_t* line);

// Walks run-length encoded bytes from data until the lines are done or the
// n bytes are used up. Returns how many it took; a line or a run cut
// between pieces goes on in the next call.
uint32_t CountEncodedLines(LineCount* count, const uint8_t* data, uint32_t n);
