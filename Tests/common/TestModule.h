// The module under test, loaded once for the whole program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "PluginModule.h"

inline PluginEntry ModuleEntry() {
  static PluginModule module = [] {
    PluginModule m;
    std::string error;
    if (!LoadPluginModule(PCX_TEST_MODULE, &m, &error)) ADD_FAILURE() << error;
    return m;
  }();
  return module.entry;
}
