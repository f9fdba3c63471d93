// The About box and the module-wide values it runs on.
#pragma once

#include "../host/HostRecords.h"
#include "WindowsCalls.h"

// This module's own handle, from the load notification.
extern WinModule pluginModule;
// The module's activation context: WinInvalidHandle() until looked up, then
// the context found or created, or null for the process default.
extern WinHandle moduleActivationContext;

// The load notification's work; always reports success.
WinBool HandleLoadNotification(WinModule module, WinDword reason);

PCX_EXPORT WinDialogResult AboutDlgProc(WinWindow window, uint32_t message, WinWParam wParam, WinLParam lParam);

// DialogBoxIndirectParamA under the module's context: the dialog's end value, or -1.
WinDialogResult RunDialogInModuleContext(WinModule instance, const void* dialogTemplate, WinWindow parent,
                                         WinDialogProc procedure, WinLParam initValue);
bool EnsureModuleActivationContext();

// The About box's dialog id and what it asks CenterWindow for.
constexpr int32_t kAboutDialogId = 16000;
constexpr int32_t kAboutCenterMode = 259;
