/*
 * Tracks which operation the host has under way and the row shape its start request took.
 * BeginOperation has to run before TakeRowShape, because it clears the shape along with the old
 * stream and buffers.
 */
#include "../storage/ChunkBuffers.h"
#include "../storage/FileStream.h"
#include "PluginGlobals.h"

void BeginOperation(PluginGlobals* globals, uint8_t operation) {
  // An operation the host abandoned: what it held would leak otherwise.
  FreeChunkBuffers(globals);
  if (globals->stream != nullptr) {
    CloseFileStream(globals->stream);
    globals->stream = nullptr;
  }
  // This sets taken to 0, so RowShapeKept refuses rows until TakeRowShape runs again.
  globals->shape = RowShape{};
  globals->operation = operation;
}

bool OperationUnderWay(PluginGlobals* globals, uint8_t operation) {
  if (globals->operation == operation && operation != kOperationNone) return true;
  globals->result = kErrBadRequest;
  return false;
}

void EndOperation(PluginGlobals* globals) {
  globals->operation = kOperationNone;
  globals->shape = RowShape{};
}

void TakeRowShape(PluginGlobals* globals, int32_t rowStride, bool hasChannels, int32_t channelStride,
                  bool usesKeptInfo) {
  const FormatParams* params = globals->params;
  RowShape& shape = globals->shape;
  shape.colorMode = params->colorMode;
  shape.rowCount = params->rowCount;
  shape.columnCount = params->columnCount;
  shape.rowStride = rowStride;
  shape.hasChannels = hasChannels ? 1 : 0;
  // Three planes at an even width of 100 give rowStride 300 and channelStride 100. Without
  // channels 0 is stored, and RowShapeKept skips that comparison.
  shape.channelStride = hasChannels ? channelStride : 0;
  shape.usesKeptInfo = usesKeptInfo ? 1 : 0;
  shape.keptInfo = usesKeptInfo ? params->keptInfo : nullptr;
  shape.taken = 1;
}

bool RefuseChangedShape(PluginGlobals* globals) {
  globals->result = kErrBadRequest;
  return false;
}
