/*
 * Takes each host request, makes sure the state block exists and hands both to DispatchSelector.
 * The first request other than About allocates the block, and its handle stays in *data for later
 * ones.
 */
#include <cstring>

#include "PluginGlobals.h"
#include "PluginSupport.h"

PCX_EXPORT void PluginMain(int16_t selector, void* params, intptr_t* data, int16_t* result) {
  // The selector tells which record params points to, so it is tested before a field is read.
  const bool about = selector == kSelectorAbout;
  void* basicServices =
      about ? static_cast<AboutParams*>(params)->basicServices : static_cast<FormatParams*>(params)->basicServices;

  if (about && InitializePIExpressDialogs(basicServices) != 0) {
    *result = kErrDialogInit;
    return;
  }

  if (*data == 0) {
    if (about) {
      ShowAboutBox(static_cast<AboutParams*>(params));
      DeinitializePIExpressDialogs(basicServices);
      return;
    }
    HostHandle handle = static_cast<FormatParams*>(params)->newHandle(sizeof(PluginGlobals));
    if (handle == nullptr) {
      *result = kErrNoMemory;
      DeinitializePIExpressDialogs(basicServices);
      return;
    }
    *data = reinterpret_cast<intptr_t>(handle);
    // Zeroing makes stream null, which BeginOperation tests before closing it.
    std::memset(*handle, 0, sizeof(PluginGlobals));
    InitPluginGlobals(reinterpret_cast<PluginGlobals*>(*handle));
  }

  auto* handle = reinterpret_cast<HostHandle>(*data);
  DispatchSelector(selector, params, reinterpret_cast<PluginGlobals*>(*handle), result);
  DeinitializePIExpressDialogs(basicServices);
}
