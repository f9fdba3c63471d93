// The About box: a modal dialog from the support library's template, run
// with this module's dialog procedure under this module's activation context.
#include "AboutBox.h"

#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"

WinModule pluginModule = nullptr;
WinHandle moduleActivationContext = WinInvalidHandle();

namespace {

// GetModuleFileNameW's buffer: MAX_PATH and one more.
constexpr WinDword kModulePathCapacity = 261;
// The resource id Windows reads a DLL's own manifest from.
constexpr uintptr_t kModuleManifestId = 3;
constexpr WinChar kCommonControls[] = L"Comctl32.dll";

// Any object of this module will do to name the module to Windows.
const char moduleAnchor = 0;

// Errors by which the context creation says the module has no manifest.
bool MeansNoManifest(WinDword error) {
  switch (error) {
    case kWinErrorFileNotFound:
    case kWinErrorPathNotFound:
    case kWinErrorResourceDataNotFound:
    case kWinErrorResourceTypeNotFound:
    case kWinErrorResourceNameNotFound:
    case kWinErrorResourceLangNotFound:
      return true;
    default:
      return false;
  }
}

// Deactivates on every way out of the scope, an exception included.
class ActivationScope {
 public:
  explicit ActivationScope(WinCookie cookie) : cookie_(cookie) {}
  ~ActivationScope() { WinDeactivateActCtx(0, cookie_); }
  ActivationScope(const ActivationScope&) = delete;
  ActivationScope& operator=(const ActivationScope&) = delete;

 private:
  WinCookie cookie_;
};

// As ActivationScope, but a failed dialog's own error survives the deactivation.
class DialogActivationScope {
 public:
  DialogActivationScope(WinCookie cookie, const WinDialogResult* result) : cookie_(cookie), result_(result) {}
  ~DialogActivationScope() {
    const bool failed = *result_ == -1;
    const WinDword error = failed ? WinGetLastError() : 0;
    WinDeactivateActCtx(0, cookie_);
    if (failed) WinSetLastError(error);
  }
  DialogActivationScope(const DialogActivationScope&) = delete;
  DialogActivationScope& operator=(const DialogActivationScope&) = delete;

 private:
  WinCookie cookie_;
  const WinDialogResult* result_;
};

// A context from the module's own manifest, or null when it has none.
bool CreateContextFromManifest(WinHandle* context) {
  WinModule module = nullptr;
  if (!WinGetModuleHandleFromAddress(kWinModuleFromAddress | kWinModuleUnchangedRefCount, &moduleAnchor, &module))
    return false;

  WinChar path[kModulePathCapacity];
  const WinDword length = WinGetModuleFileName(module, path, kModulePathCapacity);
  if (length == 0) return false;
  if (length >= kModulePathCapacity) {
    WinSetLastError(kWinErrorBufferOverflow);
    return false;
  }

  const WinActCtxSource source{kWinActCtxResourceNameValid | kWinActCtxModuleValid, path, kModuleManifestId, module};
  WinHandle created = WinCreateActCtx(&source);
  if (created == WinInvalidHandle()) {
    if (!MeansNoManifest(WinGetLastError())) return false;
    created = nullptr;
  }
  *context = created;
  return true;
}

}  // namespace

WinBool HandleLoadNotification(WinModule module, WinDword reason) {
  if (reason == kWinProcessAttach) pluginModule = module;
  return 1;
}

void ShowAboutBox(const AboutParams* about) {
  void* dialogTemplate = PIDMWinExpressDialog(pluginModule, kAboutDialogId);
  if (dialogTemplate == nullptr) return;
  WinWindow parent = *static_cast<const WinWindow*>(about->platformData);
  RunDialogInModuleContext(pluginModule, dialogTemplate, parent, AboutDlgProc, 0);
}

PCX_EXPORT WinDialogResult AboutDlgProc(WinWindow window, uint32_t message, WinWParam, WinLParam) {
  switch (message) {
    case kWinMessageInitDialog:
      CenterWindow(window, kAboutCenterMode);
      return 1;
    case kWinMessageCommand:
    case kWinMessageLeftButtonDown:
      WinEndDialog(window, 0);
      return 1;
    default:
      return 0;
  }
}

WinDialogResult RunDialogInModuleContext(WinModule instance, const void* dialogTemplate, WinWindow parent,
                                         WinDialogProc procedure, WinLParam initValue) {
  if (!EnsureModuleActivationContext()) return -1;
  WinCookie cookie = 0;
  if (!WinActivateActCtx(moduleActivationContext, &cookie)) return -1;
  WinDialogResult result = -1;
  {
    DialogActivationScope scope(cookie, &result);
    result = WinDialogBoxIndirectParam(instance, dialogTemplate, parent, procedure, initValue);
  }
  return result;
}

bool EnsureModuleActivationContext() {
  if (moduleActivationContext != WinInvalidHandle()) return true;

  WinActCtxBasicInformation answer{};
  if (!WinQueryActCtx(kWinQueryActCtxIsAddress | kWinQueryActCtxNoAddRef, &moduleAnchor, nullptr,
                      kWinActCtxBasicInformation, &answer, sizeof answer))
    return false;

  WinHandle context = answer.context;
  if (context == nullptr && !CreateContextFromManifest(&context)) return false;
  moduleActivationContext = context;

  // Loading the common controls under the context makes the version it names
  // the one the process keeps, before any dialog of ours needs them.
  WinCookie cookie = 0;
  if (!WinActivateActCtx(context, &cookie)) return true;
  ActivationScope scope(cookie);
  if (WinFindActCtxSectionString(0, kWinSectionDllRedirection, kCommonControls)) WinLoadLibrary(kCommonControls);
  return true;
}
