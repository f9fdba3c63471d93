// The About box's Windows calls, forwarded to the system, and the module's
// load notification.
#include <windows.h>

#include "AboutBox.h"
#include "WindowsCalls.h"

// WindowsCalls.h spells these numbers out without windows.h; a value that differs from the
// system's stops the build here, since the wrappers pass them on unconverted.
static_assert(kWinMessageInitDialog == WM_INITDIALOG);
static_assert(kWinMessageCommand == WM_COMMAND);
static_assert(kWinMessageLeftButtonDown == WM_LBUTTONDOWN);
static_assert(kWinProcessDetach == DLL_PROCESS_DETACH && kWinProcessAttach == DLL_PROCESS_ATTACH);
static_assert(kWinThreadAttach == DLL_THREAD_ATTACH && kWinThreadDetach == DLL_THREAD_DETACH);
static_assert(kWinQueryActCtxIsAddress == QUERY_ACTCTX_FLAG_ACTCTX_IS_ADDRESS);
static_assert(kWinQueryActCtxNoAddRef == QUERY_ACTCTX_FLAG_NO_ADDREF);
static_assert(kWinActCtxBasicInformation == ActivationContextBasicInformation);
static_assert(kWinModuleFromAddress == GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS);
static_assert(kWinModuleUnchangedRefCount == GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
static_assert(kWinActCtxResourceNameValid == ACTCTX_FLAG_RESOURCE_NAME_VALID);
static_assert(kWinActCtxModuleValid == ACTCTX_FLAG_HMODULE_VALID);
static_assert(kWinSectionDllRedirection == ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION);
static_assert(kWinErrorFileNotFound == ERROR_FILE_NOT_FOUND && kWinErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(kWinErrorBufferOverflow == ERROR_BUFFER_OVERFLOW);
static_assert(kWinErrorResourceDataNotFound == ERROR_RESOURCE_DATA_NOT_FOUND);
static_assert(kWinErrorResourceTypeNotFound == ERROR_RESOURCE_TYPE_NOT_FOUND);
static_assert(kWinErrorResourceNameNotFound == ERROR_RESOURCE_NAME_NOT_FOUND);
static_assert(kWinErrorResourceLangNotFound == ERROR_RESOURCE_LANG_NOT_FOUND);
// The query writes its answer straight into the caller's WinActCtxBasicInformation, so the sizes
// must agree.
static_assert(sizeof(WinActCtxBasicInformation) == sizeof(ACTIVATION_CONTEXT_BASIC_INFORMATION));
static_assert(sizeof(WinChar) == sizeof(WCHAR));

WinBool WinQueryActCtx(WinDword flags, const void* context, const void* subInstance, WinDword infoClass, void* answer,
                       size_t answerSize) {
  // The last argument would receive the size written; it may be null because a buffer is supplied.
  return QueryActCtxW(flags, const_cast<void*>(context), const_cast<void*>(subInstance), infoClass, answer, answerSize,
                      nullptr);
}

// Windows checks cbSize and reads the optional fields only as the flags name them. Failure gives
// INVALID_HANDLE_VALUE, the same all-bits-set value as WinInvalidHandle().
WinHandle WinCreateActCtx(const WinActCtxSource* source) {
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = source->flags;
  request.lpSource = source->path;
  request.lpResourceName = MAKEINTRESOURCEW(source->resourceId);
  request.hModule = static_cast<HMODULE>(source->module);
  return CreateActCtxW(&request);
}

// Activation belongs to the calling thread, and the cookie is what WinDeactivateActCtx needs to
// undo it. A null context activates the process default.
WinBool WinActivateActCtx(WinHandle context, WinCookie* cookie) {
  ULONG_PTR value = 0;
  const BOOL activated = ActivateActCtx(context, &value);
  *cookie = value;
  return activated;
}

WinBool WinDeactivateActCtx(WinDword flags, WinCookie cookie) { return DeactivateActCtx(flags, cookie); }

// Only the yes or no is passed on; the section data is dropped, but its cbSize must be set for the
// call to work.
WinBool WinFindActCtxSectionString(WinDword flags, WinDword sectionId, const WinChar* name) {
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  return FindActCtxSectionStringW(flags, nullptr, sectionId, name, &data);
}

WinBool WinGetModuleHandleFromAddress(WinDword flags, const void* address, WinModule* module) {
  HMODULE found = nullptr;
  // With the from-address flag the argument is no string but any address inside the module, hence
  // the cast.
  const BOOL ok = GetModuleHandleExW(flags, static_cast<LPCWSTR>(address), &found);
  *module = found;
  return ok;
}

// A path that doesn't fit is cut and the capacity returned, which is why CreateContextFromManifest
// takes a length of at least the capacity as overflow. Zero means failure.
WinDword WinGetModuleFileName(WinModule module, WinChar* buffer, WinDword capacity) {
  return GetModuleFileNameW(static_cast<HMODULE>(module), buffer, capacity);
}

WinModule WinLoadLibrary(const WinChar* name) { return LoadLibraryW(name); }

WinDialogResult WinDialogBoxIndirectParam(WinModule instance, const void* dialogTemplate, WinWindow parent,
                                          WinDialogProc procedure, WinLParam initValue) {
  // Blocks until WinEndDialog is called, and gives its value, or -1 on failure. The procedure's
  // cast relies on parameters of matching size and the single calling convention of 64-bit
  // Windows.
  return DialogBoxIndirectParamA(static_cast<HINSTANCE>(instance), static_cast<LPCDLGTEMPLATEA>(dialogTemplate),
                                 static_cast<HWND>(parent), reinterpret_cast<DLGPROC>(procedure), initValue);
}

// The dialog is only marked to end here; it closes once the dialog procedure has returned.
WinBool WinEndDialog(WinWindow window, WinDialogResult value) { return EndDialog(static_cast<HWND>(window), value); }

WinDword WinGetLastError() { return GetLastError(); }

void WinSetLastError(WinDword error) { SetLastError(error); }

// Runs under the loader lock, so only the handle is recorded here; loading the common controls
// waits for EnsureModuleActivationContext. A zero result on process attach would make the load
// fail.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return HandleLoadNotification(instance, reason);
}
