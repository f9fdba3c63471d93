#include "Kernels.h"
#include "LineCodec.h"
#include "PcxLayout.h"

namespace {

// The stretch the kernel left, a byte at a time: groups of 63 from the
// left, each its run code (none for a single byte below 0xC0) and its
// value. False once the output is full with some of it still to come.
bool EmitStretch(LineEncoder* e, uint8_t* out, uint32_t outCount, uint32_t* used) {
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

}  // namespace

CodecStatus EncodeLine(LineEncoder* encoder, const uint8_t* line, uint8_t* out, uint32_t outCount,
                       uint32_t* produced) {
  const EncodeRunsKernel encode = Kernels().encodeRuns;
  const int32_t lineLength = encoder->lineLength;
  uint32_t used = 0;
  CodecStatus status = kCodecDone;
  for (;;) {
    if (!EmitStretch(encoder, out, outCount, &used)) {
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

uint32_t CountLine(const uint8_t* line, int32_t length, bool complement) {
  return Kernels().countRuns(line, length, complement ? 0xFF : 0x00);
}
