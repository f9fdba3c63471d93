// Loading the plug-in module by path and finding its entry point by name.
#pragma once

#include <cstdint>
#include <string>

using PluginEntry = void (*)(int16_t selector, void* params, intptr_t* data, int16_t* result);

struct PluginModule {
  void* handle = nullptr;
  PluginEntry entry = nullptr;
};

#if defined(_WIN32)
// The support library from the running program's own folder, loaded once
// (paths are UTF-8 on every platform); null with a reason in error.
void* LoadSupportLibrary(std::string* error);
#endif

// Fills module and returns true, or returns false with a reason in error.
bool LoadPluginModule(const std::string& path, PluginModule* module, std::string* error);
void UnloadPluginModule(PluginModule* module);
// A symbol other than the entry point, for checks that nothing else is exported.
void* FindModuleSymbol(const PluginModule& module, const char* name);
// The module beside the support library the program loaded, else beside the
// running program.
std::string DefaultModulePath();
