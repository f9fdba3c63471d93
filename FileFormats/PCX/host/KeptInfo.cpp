/*
 * Keeps the file's size and offsets in a host handle hung on the parameter block, created on first
 * need.
 */
#include <cstring>

#include "PluginGlobals.h"

KeptInfo* GetKeptInfo(const PluginGlobals* globals) {
  HostHandle handle = globals->params->keptInfo;
  return handle == nullptr ? nullptr : reinterpret_cast<KeptInfo*>(*handle);
}

int16_t EnsureKeptInfo(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  if (params->keptInfo != nullptr) return globals->result;
  params->keptInfo = params->newHandle(sizeof(KeptInfo));
  if (params->keptInfo == nullptr) {
    globals->result = kErrNoMemory;
  } else {
    // Cleared only when new; an existing record keeps its contents.
    std::memset(*params->keptInfo, 0, sizeof(KeptInfo));
  }
  return globals->result;
}
