#include "../host/PluginGlobals.h"
#include "../host/ResultCodes.h"

// Saving lands with its own change; until then the requests are refused.
void OptionsStart(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void EstimateStart(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void EstimateContinue(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void EstimateFinish(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void WriteStart(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void WriteContinue(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void WriteFinish(PluginGlobals* globals) { globals->result = kErrBadRequest; }
