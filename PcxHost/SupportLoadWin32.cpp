// pcxhost.exe imports the support library delay-loaded: the loader never
// looks for it; the program loads it from its own folder before its first
// call (LoadSupportLibrary), and the delay-load helper is handed that one.
#include <windows.h>
// windows.h first: delayimp.h uses its types.
#include <delayimp.h>

#include <string>

#include "Messages.h"
#include "PluginModule.h"

namespace {

FARPROC WINAPI SupportLoadHook(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (lstrcmpiA(info->szDll, "PLUGIN.dll") != 0) return nullptr;
  std::string error;
  void* support = LoadSupportLibrary(&error);
  if (support == nullptr) {
    // Returning null would let the helper search the path for it.
    SayFailure(error);
    ExitProcess(1);
  }
  return reinterpret_cast<FARPROC>(support);
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = SupportLoadHook;
