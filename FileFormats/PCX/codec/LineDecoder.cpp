/*
 * Decodes one scan line from input that may come in pieces, going on from the position and pending
 * run count kept in the decoder. Plain lines are copied byte by byte; for the rest the kernel does
 * the bulk, and the loop around it joins a run code to a value byte that arrives in a later call.
 */
#include <cstring>

#include "Kernels.h"
#include "LineCodec.h"
#include "PcxLayout.h"

CodecStatus DecodeLine(LineDecoder* decoder, const uint8_t* in, uint32_t inCount, uint32_t* consumed, uint8_t* line) {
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
      // A pending count of 0 still has a value byte to take, so -1 marks none.
      if (decoder->runCount >= 0) {
        if (used == inCount) break;
        const uint8_t value = in[used++] ^ flip;
        int32_t count = decoder->runCount;
        decoder->runCount = -1;
        // With 4 bytes left, a pending count of 10 stores 4 and ends the line as damaged.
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
      // Tested before the full-line check: a cut run fills the line too and would pass for
      // kCodecDone.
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
