// The Windows calls of a loaded module, seen from its host process: the
// module's imports of them are routed through recorders that call the real
// functions and note what they were given and answered.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct ModuleCall {
  std::string name;
  uintptr_t handle = 0;  // the context, module or dialog instance given
  uintptr_t answer = 0;  // what came back: a handle, a context named, a result
  DWORD flags = 0;
  DWORD error = 0;                // the thread's last error right after the real call
  std::wstring text;              // a path or a library name given
  uintptr_t resource = 0;         // CreateActCtxW: the resource id
  const void* address = nullptr;  // QueryActCtxW and GetModuleHandleExW: the address named
  // DialogBoxIndirectParamA only.
  const void* dialogTemplate = nullptr;
  uintptr_t parent = 0;
  const void* procedure = nullptr;
  intptr_t initValue = 0;
  uintptr_t activeContext = ~uintptr_t{0};  // the thread's context while the dialog ran
};

// Everything recorded since the last ForgetModuleCalls, in call order.
const std::vector<ModuleCall>& RecordedModuleCalls();
std::vector<std::string> RecordedCallNames();
void ForgetModuleCalls();

// Routes module's imports through the recorders; false, with the names that
// could not be routed, when the module imports one of them otherwise.
bool RecordModuleCalls(HMODULE module, std::string* unrouted);

// A deactivation that leaves this last error behind, as some systems' may;
// 0 leaves the error as the real call left it.
void SetDeactivationLastError(DWORD error);
