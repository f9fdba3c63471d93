// The About box's Windows calls where there is no window system: the support
// library gives no dialog template here, so none of them is reached by a
// request, and each fails as Windows would without one. The loader gives no
// load notification either: the module records the base of its own mapping,
// as Windows hands a DLL its base as the handle.
#include <dlfcn.h>

#include "AboutBox.h"

namespace {

// ERROR_CALL_NOT_IMPLEMENTED.
constexpr WinDword kWinErrorNotImplemented = 120;

WinDword lastError = 0;

WinBool NotHere() {
  lastError = kWinErrorNotImplemented;
  return 0;
}

const char loadAnchor = 0;

__attribute__((constructor)) void OnModuleLoad() {
  Dl_info info{};
  if (dladdr(&loadAnchor, &info) != 0) HandleLoadNotification(info.dli_fbase, kWinProcessAttach);
}

}  // namespace

WinBool WinQueryActCtx(WinDword, const void*, const void*, WinDword, void*, size_t) { return NotHere(); }

WinHandle WinCreateActCtx(const WinActCtxSource*) {
  NotHere();
  return WinInvalidHandle();
}

WinBool WinActivateActCtx(WinHandle, WinCookie*) { return NotHere(); }

WinBool WinDeactivateActCtx(WinDword, WinCookie) { return NotHere(); }

WinBool WinFindActCtxSectionString(WinDword, WinDword, const WinChar*) { return NotHere(); }

WinBool WinGetModuleHandleFromAddress(WinDword, const void*, WinModule* module) {
  *module = nullptr;
  return NotHere();
}

WinDword WinGetModuleFileName(WinModule, WinChar*, WinDword) { return static_cast<WinDword>(NotHere()); }

WinModule WinLoadLibrary(const WinChar*) {
  NotHere();
  return nullptr;
}

WinDialogResult WinDialogBoxIndirectParam(WinModule, const void*, WinWindow, WinDialogProc, WinLParam) {
  NotHere();
  return -1;
}

WinBool WinEndDialog(WinWindow, WinDialogResult) { return NotHere(); }

WinDword WinGetLastError() { return lastError; }

void WinSetLastError(WinDword error) { lastError = error; }
