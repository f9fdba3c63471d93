// Scan lines as pure code: the run-length decoder and encoder over pieces
// of input and output, and the size counter. Each call takes what it is
// given and says where it stopped; refilling, flushing and the alert are
// the caller's.
#pragma once

#include <cstdint>
#include <cstring>

#include "Kernels.h"
#include "PcxLayout.h"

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
inline CodecStatus DecodeLine(LineDecoder* decoder, const uint8_t* in, uint32_t inCount, uint32_t* consumed,
                              uint8_t* line);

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
// byte, and the next call goes on where this one stopped; kCodecDone may
// leave it full too.
inline CodecStatus EncodeLine(LineEncoder* encoder, const uint8_t* line, uint8_t* out, uint32_t outCount,
                              uint32_t* produced);

// The bytes EncodeLine emits for line[0, length).
inline uint32_t CountLine(const uint8_t* line, int32_t length, bool complement);

// The definitions, inlined into the request-side functions that call them
// once a line, which then keep the line's state in registers.

[[gnu::always_inline]] inline CodecStatus DecodeLine(LineDecoder* decoder, const uint8_t* in, uint32_t inCount,
                                                     uint32_t* consumed, uint8_t* line) {
  const int32_t lineBytes = decoder->lineBytes;
  const uint8_t flip = decoder->flip;
  int32_t i = decoder->stored;
  uint32_t used = 0;
  CodecStatus status = kCodecNeedsInput;
  if (i >= lineBytes) {
    status = kCodecDone;
  } else if (decoder->plain != 0) {
    const uint32_t room = static_cast<uint32_t>(lineBytes - i);
    const uint32_t n = inCount < room ? inCount : room;
    uint8_t* to = line + i;
    for (uint32_t k = 0; k < n; ++k) to[k] = in[k] ^ flip;
    used = n;
    i += static_cast<int32_t>(n);
    if (i == lineBytes) status = kCodecDone;
  } else {
    const DecodeRunsKernel decode = Kernels().decodeRuns;
    for (;;) {
      if (decoder->runCount >= 0) {
        if (used == inCount) break;
        const uint8_t value = in[used++] ^ flip;
        int32_t count = decoder->runCount;
        decoder->runCount = -1;
        const bool cut = count > lineBytes - i;
        if (cut) count = lineBytes - i;
        std::memset(line + i, value, static_cast<size_t>(count));
        i += count;
        if (cut) {
          status = kCodecDamaged;
          break;
        }
        if (i == lineBytes) {
          status = kCodecDone;
          break;
        }
      }
      if (used == inCount) break;
      const KernelResult done = decode(in + used, inCount - used, line, i, lineBytes, flip);
      used += done.consumed;
      i += done.produced;
      if (done.overran) {
        status = kCodecDamaged;
        break;
      }
      if (i == lineBytes) {
        status = kCodecDone;
        break;
      }
      if (used == inCount) break;
      // The kernel stops before a run code that is the input's last byte:
      // its value comes with the next piece.
      decoder->runCount = in[used++] & kRunCountMask;
    }
  }
  decoder->stored = i;
  *consumed = used;
  return status;
}

namespace line_codec {

// The stretch the kernel left, a byte at a time: groups of 63 from the
// left, each its run code (none for a single byte below 0xC0) and its
// value. False once the output is full with some of it still to come.
[[gnu::always_inline]] inline bool EmitStretch(LineEncoder* e, uint8_t* out, uint32_t outCount, uint32_t* used) {
  while (e->stretch > 0) {
    const int32_t group = e->stretch < 63 ? e->stretch : 63;
    if (e->codeOut == 0 && (group >= 2 || e->value >= kRunCodeFlags)) {
      if (*used == outCount) return false;
      out[(*used)++] = static_cast<uint8_t>(kRunCodeFlags + group);
      e->codeOut = 1;
    }
    if (*used == outCount) return false;
    out[(*used)++] = e->value;
    e->codeOut = 0;
    e->stretch -= group;
  }
  return true;
}

}  // namespace line_codec

[[gnu::always_inline]] inline CodecStatus EncodeLine(LineEncoder* encoder, const uint8_t* line, uint8_t* out,
                                                     uint32_t outCount, uint32_t* produced) {
  const EncodeRunsKernel encode = Kernels().encodeRuns;
  const int32_t lineLength = encoder->lineLength;
  uint32_t used = 0;
  CodecStatus status = kCodecDone;
  for (;;) {
    if (!line_codec::EmitStretch(encoder, out, outCount, &used)) {
      status = kCodecOutputFull;
      break;
    }
    int32_t at = encoder->at;
    if (at >= lineLength) break;
    if (used == outCount) {
      status = kCodecOutputFull;
      break;
    }
    // The kernel never fills the output: it stops before the first stretch
    // whose code does not fit with a byte to spare.
    const KernelResult done = encode(line, at, lineLength, out + used, outCount - used, encoder->flip);
    at += static_cast<int32_t>(done.consumed);
    used += static_cast<uint32_t>(done.produced);
    if (!done.overran) {
      encoder->at = at;
      break;
    }
    int32_t n = 1;
    while (at + n < lineLength && line[at + n] == line[at]) ++n;
    encoder->stretch = n;
    encoder->value = line[at] ^ encoder->flip;
    encoder->codeOut = 0;
    encoder->at = at + n;
  }
  *produced = used;
  return status;
}

inline uint32_t CountLine(const uint8_t* line, int32_t length, bool complement) {
  return Kernels().countRuns(line, length, complement ? 0xFF : 0x00);
}
