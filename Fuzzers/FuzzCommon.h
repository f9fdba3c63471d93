// What the fuzz targets share: the loaded module and a hard stop on a broken promise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PluginModule.h"

inline void FuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

// The module the fuzz target was built with, loaded once, as a host loads it.
inline PluginEntry FuzzModuleEntry() {
  static PluginEntry entry = [] {
    PluginModule module;
    std::string error;
    if (!LoadPluginModule(PCX_FUZZ_MODULE, &module, &error)) {
      std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
      std::abort();
    }
    return module.entry;
  }();
  return entry;
}
