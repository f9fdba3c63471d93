// Steps shared by the save-option, estimate and write requests.
#pragma once

#include <cstdint>

#include "../host/PluginGlobals.h"

// The highest entry from 4 to 254 whose colour differs from entry 255, or 3.
int32_t LastSignificantEntry(const FormatParams* params);

// Row layout of the pixel window for lineBytes-long rows, and the window of
// the next chunk (rowsDone up to rowsDone + rowsInChunk).
void PublishRowLayout(PluginGlobals* globals);
void PublishWindow(PluginGlobals* globals);
// The chunk buffers for lineBytes-long rows and the first chunk's window;
// on failure the buffers are freed and the result says why.
void StartRowChunks(PluginGlobals* globals);

// The save as the request's fields and KeptInfo now describe it.
SavePlan CurrentSavePlan(const PluginGlobals* globals, const KeptInfo* kept);
bool SameSavePlan(const SavePlan& a, const SavePlan& b);

void WriteHeader(PluginGlobals* globals);
void WriteTrailingPalette(PluginGlobals* globals);
void FillGrayRamp(FormatParams* params);
