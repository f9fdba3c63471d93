// Scan lines as pure code: the run-length decoder and encoder over pieces
// of input and output, and the size counter. Each call takes what it is
// given and says where it stopped; refilling, flushing and the alert are
// the caller's.
#pragma once

#include <cstdint>

enum CodecStatus : uint8_t {
  kCodecDone,        // the line is whole
  kCodecNeedsInput,  // decoding: the input is used up before the line is whole
  kCodecDamaged,     // decoding: the line is whole, and a run went past its end; its rest is dropped
  kCodecOutputFull,  // encoding: the output is full before the line is encoded
};

// One line being decoded, across as many pieces of input as it takes.
struct LineDecoder {
  int32_t lineBytes;  // decoded bytes of the line
  int32_t stored;     // bytes of the line stored so far
  int32_t runCount;   // the count of a run code whose value byte is still to come, else -1
  uint8_t flip;       // 0xFF complements every byte stored, 0x00 keeps it
  uint8_t plain;      // the line holds plain bytes, no run codes (Encoding 0)
};

constexpr LineDecoder StartLineDecoder(int32_t lineBytes, uint8_t flip, bool plain) {
  return LineDecoder{lineBytes, 0, -1, flip, static_cast<uint8_t>(plain ? 1 : 0)};
}

// Decodes in[0, inCount) into line[stored, lineBytes) and sets *consumed to
// the bytes taken. A run code of count 0 takes its value byte and stores
// nothing. Bytes of the line not stored keep what they held; the eight
// before line + stored may be read. A line of no bytes is done at once.
CodecStatus DecodeLine(LineDecoder* decoder, const uint8_t* in, uint32_t inCount, uint32_t* consumed, uint8_t* line);

// One line being encoded, across as many pieces of output as it takes.
struct LineEncoder {
  int32_t lineLength;  // bytes of the line
  int32_t at;          // the next byte of the line to encode
  int32_t stretch;     // equal bytes still to emit a byte at a time, 0 when none
  uint8_t value;       // their written value
  uint8_t codeOut;     // the run code of the stretch's current group is out
  uint8_t flip;        // 0xFF complements every byte written
};

constexpr LineEncoder StartLineEncoder(int32_t lineLength, uint8_t flip) {
  return LineEncoder{lineLength, 0, 0, 0, 0, flip};
}

// Encodes line[at, lineLength) into out[0, outCount) and sets *produced to
// the bytes stored. Equal bytes become runs of 2 to 63 cut from the left, a
// single byte of 0xC0 or more takes 0xC1 before it; no run crosses the end
// of the line. kCodecOutputFull comes with the output filled to its last
// byte; the next call goes on where this one stopped.
CodecStatus EncodeLine(LineEncoder* encoder, const uint8_t* line, uint8_t* out, uint32_t outCount,
                       uint32_t* produced);

// The bytes EncodeLine emits for line[0, length).
uint32_t CountLine(const uint8_t* line, int32_t length, bool complement);
