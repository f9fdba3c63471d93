#include "../host/PluginGlobals.h"
#include "../host/ResultCodes.h"

// Reading lands with its own change; until then the requests are refused.
void ReadStart(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void ReadContinue(PluginGlobals* globals) { globals->result = kErrBadRequest; }
void ReadFinish(PluginGlobals* globals) { globals->result = kErrBadRequest; }
