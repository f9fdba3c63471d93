// The Windows services the About box uses, under names and types of its own.
// On Windows they forward to the system; elsewhere no window can be shown
// and each call fails; the About box's unit tests answer them from a script.
#pragma once

#include <cstddef>
#include <cstdint>

using WinHandle = void*;
using WinModule = void*;
using WinWindow = void*;
using WinBool = int32_t;
using WinDword = uint32_t;
using WinCookie = uintptr_t;
using WinWParam = uintptr_t;
using WinLParam = intptr_t;
using WinDialogResult = intptr_t;
using WinChar = wchar_t;
using WinDialogProc = WinDialogResult (*)(WinWindow window, uint32_t message, WinWParam wParam, WinLParam lParam);

// Numbers as Windows defines them.
constexpr uint32_t kWinMessageInitDialog = 0x0110;
constexpr uint32_t kWinMessageCommand = 0x0111;
constexpr uint32_t kWinMessageLeftButtonDown = 0x0201;

constexpr WinDword kWinProcessDetach = 0;
constexpr WinDword kWinProcessAttach = 1;
constexpr WinDword kWinThreadAttach = 2;
constexpr WinDword kWinThreadDetach = 3;

constexpr WinDword kWinQueryActCtxIsAddress = 0x00000010;
constexpr WinDword kWinQueryActCtxNoAddRef = 0x80000000;
constexpr WinDword kWinActCtxBasicInformation = 1;
constexpr WinDword kWinModuleFromAddress = 0x00000004;
constexpr WinDword kWinModuleUnchangedRefCount = 0x00000002;
constexpr WinDword kWinActCtxResourceNameValid = 0x00000008;
constexpr WinDword kWinActCtxModuleValid = 0x00000080;
constexpr WinDword kWinSectionDllRedirection = 2;

constexpr WinDword kWinErrorFileNotFound = 2;
constexpr WinDword kWinErrorPathNotFound = 3;
constexpr WinDword kWinErrorBufferOverflow = 111;
constexpr WinDword kWinErrorResourceDataNotFound = 1812;
constexpr WinDword kWinErrorResourceTypeNotFound = 1813;
constexpr WinDword kWinErrorResourceNameNotFound = 1814;
constexpr WinDword kWinErrorResourceLangNotFound = 1815;

// All bits set: what handle-returning calls answer on failure.
inline WinHandle WinInvalidHandle() { return reinterpret_cast<WinHandle>(~uintptr_t{0}); }

// The answer of the basic-information query: the context, then flags.
struct WinActCtxBasicInformation {
  WinHandle context;
  WinDword flags;
};
static_assert(sizeof(WinActCtxBasicInformation) == 16);

// What an activation context is created from.
struct WinActCtxSource {
  WinDword flags;
  const WinChar* path;
  uintptr_t resourceId;  // an integer resource name
  WinModule module;
};

WinBool WinQueryActCtx(WinDword flags, const void* context, const void* subInstance, WinDword infoClass, void* answer,
                       size_t answerSize);
WinHandle WinCreateActCtx(const WinActCtxSource* source);
WinBool WinActivateActCtx(WinHandle context, WinCookie* cookie);
WinBool WinDeactivateActCtx(WinDword flags, WinCookie cookie);
// Whether the active context has an entry under name in the given section.
WinBool WinFindActCtxSectionString(WinDword flags, WinDword sectionId, const WinChar* name);
WinBool WinGetModuleHandleFromAddress(WinDword flags, const void* address, WinModule* module);
WinDword WinGetModuleFileName(WinModule module, WinChar* buffer, WinDword capacity);
WinModule WinLoadLibrary(const WinChar* name);
WinDialogResult WinDialogBoxIndirectParam(WinModule instance, const void* dialogTemplate, WinWindow parent,
                                          WinDialogProc procedure, WinLParam initValue);
WinBool WinEndDialog(WinWindow window, WinDialogResult value);
WinDword WinGetLastError();
void WinSetLastError(WinDword error);
