#include "Decode.h"

#include <cstring>

#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"
#include "../storage/FileStream.h"
#include "Kernels.h"
#include "LineCodec.h"
#include "PcxLayout.h"

void ReportDamage(PluginGlobals* globals) {
  if (globals->damageReported != 0) return;
  PIZStopAlert(kDamagedFileAlert, nullptr);
  globals->damageReported = 1;
}

void RefillInput(PluginGlobals* globals) {
  if (globals->bytesLeft == 0) {
    // Past the end of the data: run codes 0xFF, which decode as runs of 0xFF.
    ReportDamage(globals);
    // ioLength stays as the last read left it, so the whole chunk counts as unread filler and the
    // next line can decode from it.
    globals->ioUsed = 0;
    if (globals->ioLength != 0) std::memset(globals->ioChunk, 0xFF, globals->ioLength);
    return;
  }
  const uint32_t left = static_cast<uint32_t>(globals->bytesLeft);
  const uint32_t n = left < globals->ioLength ? left : globals->ioLength;
  // A failed read leaves bytesLeft, ioUsed and ioLength as they were.
  if (ReadBlock(globals, globals->ioChunk, static_cast<int32_t>(n)) != 0) return;
  globals->bytesLeft -= static_cast<int32_t>(n);
  globals->ioUsed = 0;
  // The length can only shrink here: with 1000 bytes left and a chunk of 4096, it becomes 1000 and
  // bytesLeft 0.
  globals->ioLength = n;
}

int32_t DecodeScanLine(PluginGlobals* globals, uint8_t* destination) {
  const int32_t lineBytes = globals->lineBytes;
  if (lineBytes <= 0) return 0;
  const uint8_t flip = ComplementsPixels(globals->params->colorMode) ? 0xFF : 0x00;
  LineDecoder decoder = StartLineDecoder(lineBytes, flip, globals->plainLines != 0);

  // The chunk cursor lives in locals: stores through destination may alias
  // the state block, which would otherwise be reloaded for every byte.
  const uint8_t* in = globals->ioChunk;
  uint32_t used = globals->ioUsed;
  uint32_t length = globals->ioLength;
  for (;;) {
    if (used == length) {
      globals->ioUsed = used;
      RefillInput(globals);
      in = globals->ioChunk;
      used = globals->ioUsed;
      length = globals->ioLength;
      // Once the alert is out, every refill ends the line it happens in.
      if (globals->result != 0 || globals->damageReported != 0) break;
    }
    uint32_t consumed = 0;
    const CodecStatus status = DecodeLine(&decoder, in + used, length - used, &consumed, destination);
    used += consumed;
    if (status == kCodecNeedsInput) continue;
    if (status == kCodecDamaged) ReportDamage(globals);
    break;
  }
  globals->ioUsed = used;
  return decoder.stored;
}

namespace {

// The planes of the line in planeLine, lineBytes / planes bytes apart.
template <int Planes>
void MergePlanes(PluginGlobals* globals, uint8_t* row, MergePlanesKernel merge) {
  const int32_t planeBytes = globals->lineBytes / Planes;
  const uint8_t* line = globals->planeLine;
  // The kernels take four pointers whatever the plane count; slots past Planes repeat plane 0 so
  // that each holds a real address.
  const uint8_t* const planes[4] = {line, line + planeBytes, line + (Planes > 2 ? 2 * planeBytes : 0),
                                    line + (Planes > 3 ? 3 * planeBytes : 0)};
  merge(planes, row, globals->params->columnCount);
}

}  // namespace

void MergeTwoPlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<2>(globals, row, Kernels().mergeTwoPlanes); }
// A pixel whose bits in planes 0, 1 and 2 are 1, 0 and 1 becomes 1 + 4 = 5.
void MergeThreePlanes(PluginGlobals* globals, uint8_t* row) {
  MergePlanes<3>(globals, row, Kernels().mergeThreePlanes);
}
void MergeFourPlanes(PluginGlobals* globals, uint8_t* row) { MergePlanes<4>(globals, row, Kernels().mergeFourPlanes); }

void UnpackTwoBitPixels(PluginGlobals* globals, uint8_t* row) {
  Kernels().unpackTwoBits(globals->planeLine, row, globals->params->columnCount, 0);
}

void UnpackFourBitPixels(PluginGlobals* globals, uint8_t* row) {
  Kernels().unpackFourBits(globals->planeLine, row, globals->params->columnCount, globals->nibbleBase);
}

void SpreadRgbPlanes(PluginGlobals* globals, uint8_t* row, int32_t stored) {
  const int32_t planes = globals->planes;
  // planes must not be 0 here.
  const int32_t planeBytes = globals->lineBytes / planes;
  const int32_t channelStride = globals->params->channelStride;
  // A plane padded past its channel keeps only the channel's bytes.
  const int32_t keep = planeBytes < channelStride ? planeBytes : channelStride;
  for (int32_t p = 0; p < planes; ++p) {
    // Valid bytes from the start of this plane on: with 250 stored and planes of 100, the three
    // get 100, 100 and 50. Once none are left, later planes have none either.
    int32_t n = stored - p * planeBytes;
    if (n <= 0) break;
    if (n > keep) n = keep;
    std::memcpy(row + p * channelStride, globals->planeLine + p * planeBytes, static_cast<size_t>(n));
  }
}
