// The plug-in's state block, kept in the host's data slot between requests.
#pragma once

#include <cstdint>

#include "HostRecords.h"

struct FileStream;

// A save as the estimate planned it, for checking that a write follows it.
struct SavePlan {
  int16_t colorMode;
  int16_t rowCount;
  int16_t columnCount;
  int16_t layout;
  uint8_t bitsPerPixel;
  int16_t planes;
  int16_t paletteInfo;
  int32_t lineBytes;
  uint32_t planeLineLength;
  uint64_t fileSize;
  int32_t headerOffset;
  int32_t paletteOffset;
};

// Which operation's requests are in play: set by its start request, whatever
// that start then answers, and ended by its finish.
enum OperationKind : uint8_t {
  kOperationNone = 0,
  kOperationRead = 1,
  kOperationEstimate = 2,
  kOperationWrite = 3,
};

// The host's fields that size or place the rows, as the start request took
// them when it sized the buffers.
struct RowShape {
  HostHandle keptInfo;
  int32_t rowStride;
  int32_t channelStride;
  int16_t colorMode;
  int16_t rowCount;
  int16_t columnCount;
  uint8_t taken;
  uint8_t hasChannels;   // channelStride places the channels of a row
  uint8_t usesKeptInfo;  // the continue requests count into or read the record
};

struct PluginGlobals {
  FormatParams* params;
  int16_t result;
  FileStream* stream;
  uint32_t ioUsed;
  uint32_t ioLength;
  int32_t bytesLeft;
  uint8_t* ioChunk;
  BufferId ioChunkId;
  uint8_t* rowChunk;
  BufferId rowChunkId;
  uint8_t* planeLine;
  BufferId planeLineId;
  int32_t lineBytes;
  int32_t chunkRows;
  int32_t rowsInChunk;
  int32_t rowsDone;
  uint8_t bitsPerPixel;
  int16_t paletteInfo;
  int16_t planes;
  int16_t layout;
  // Reading: how the file's lines are stored and how split 4-bit pixels meet the palette.
  uint8_t plainLines;     // Encoding 0: scan lines hold plain bytes, no run codes
  uint8_t nibbleBase;     // added to each 4-bit pixel: 0xF0 when the trailing block holds the colours
  uint8_t damagePending;  // damage the header shows (no colour block, short lines): told at the end of the read
  uint8_t blockColours;   // PaletteInfo 2 over a block of colours: opened as indexed
  uint32_t planeLineLength;
  uint8_t bitMasks[8];
  uint8_t damageReported;

  // Saving, in the four-plane layout: how an index past 15 is stored
  // (HighIndexRule), and while that is undecided, whether the estimate met
  // such a pixel and the rows' encoded size as LayoutIndexed8.
  uint8_t highIndexRule;
  uint8_t highIndexEntry;
  uint8_t highIndexSeen;
  uint64_t fallbackBytes;
  // What the last finished estimate planned; a write must find the same.
  uint8_t estimateDone;
  SavePlan estimatePlan;

  uint8_t operation;  // OperationKind
  RowShape shape;
  BufferServices* bufferServices;  // the table the held buffers came from
};

PCX_EXPORT void PluginMain(int16_t selector, void* params, intptr_t* data, int16_t* result);

void DispatchSelector(int16_t selector, void* params, PluginGlobals* globals, int16_t* result);
void InitPluginGlobals(PluginGlobals* globals);

void ReadPrepare(PluginGlobals* globals);
void OptionsPrepare(PluginGlobals* globals);
void EstimatePrepare(PluginGlobals* globals);
void WritePrepare(PluginGlobals* globals);
void AnswerPropertyQuery(PluginGlobals* globals);

int16_t EnsureKeptInfo(PluginGlobals* globals);

// A start request: releases the buffers and stream another operation left
// behind, then marks operation as under way.
void BeginOperation(PluginGlobals* globals, uint8_t operation);
// Whether operation is the one under way; otherwise result is kErrBadRequest.
bool OperationUnderWay(PluginGlobals* globals, uint8_t operation);
void EndOperation(PluginGlobals* globals);
// Takes colorMode, rowCount, columnCount and (when usesKeptInfo) the keptInfo
// handle from the parameter block, with the row layout the request publishes.
void TakeRowShape(PluginGlobals* globals, int32_t rowStride, bool hasChannels, int32_t channelStride,
                  bool usesKeptInfo);
// Whether the host's fields still hold the taken shape; otherwise result is
// kErrBadRequest. Asked before every row, so kept inline.
bool RefuseChangedShape(PluginGlobals* globals);
inline bool RowShapeKept(PluginGlobals* globals) {
  const FormatParams* params = globals->params;
  const RowShape& shape = globals->shape;
  const bool kept = shape.taken != 0 && params->colorMode == shape.colorMode && params->rowCount == shape.rowCount &&
                    params->columnCount == shape.columnCount && params->rowStride == shape.rowStride &&
                    (shape.hasChannels == 0 || params->channelStride == shape.channelStride) &&
                    (shape.usesKeptInfo == 0 || params->keptInfo == shape.keptInfo);
  return kept || RefuseChangedShape(globals);
}
KeptInfo* GetKeptInfo(const PluginGlobals* globals);

// Handlers of the other subsystems, dispatched from here.
//
// A host that breaks the request sequences gets refusals, never writes
// outside the plug-in's buffers:
// - every start request lets go of whatever an earlier operation still holds
//   and marks its own operation as under way; each continue and finish
//   request of another operation than that one is refused with
//   kErrBadRequest, and touches nothing;
// - the fields that size or place the rows (colorMode, rowCount,
//   columnCount, rowStride, channelStride where the layout has channels, and
//   the keptInfo handle where the rows count into the record) are taken when
//   the start request sizes the buffers; a continue request that finds one
//   of them changed, between requests or in one of the host's callbacks, is
//   refused with kErrBadRequest before it reads or writes another row. The
//   window (areaTop to areaRight, pixelData) is the plug-in's to set: it
//   only tests pixelData for null;
// - buffers go back to the table that lent them, whatever bufferServices
//   names by then.
void ReadStart(PluginGlobals* globals);
void ReadContinue(PluginGlobals* globals);
void ReadFinish(PluginGlobals* globals);
void OptionsStart(PluginGlobals* globals);
void EstimateStart(PluginGlobals* globals);
void EstimateContinue(PluginGlobals* globals);
void EstimateFinish(PluginGlobals* globals);
void WriteStart(PluginGlobals* globals);
void WriteContinue(PluginGlobals* globals);
void WriteFinish(PluginGlobals* globals);
void ShowAboutBox(const AboutParams* about);
