// A scripted stand-in for the Windows calls of WindowsCalls.h: it answers as
// a script says, records every call in order, and runs dialogs by sending the
// dialog procedure a scripted run of messages. By default it answers as
// Windows does for a module without a manifest loaded outside any context.
#pragma once

#include <string>
#include <vector>

#include "WindowsCalls.h"

struct FakeMessage {
  uint32_t message;
  WinWParam wParam;
  WinLParam lParam;
};

struct FakeWindows {
  // The script. activateFailsAt counts activations from 1; 0 never fails.
  bool queryFails = false;
  WinDword queryError = 87;
  WinHandle hostContext = nullptr;  // what the query names; null: none
  bool moduleHandleFails = false;
  WinDword moduleHandleError = 126;
  WinModule moduleHandle = reinterpret_cast<WinModule>(0x180000000);
  std::wstring modulePath = L"C:\\Plug-ins\\PCX.dll";  // empty: the call fails
  WinDword fileNameError = 126;
  WinHandle manifestContext = nullptr;  // non-null: creation succeeds with it
  WinDword createError = kWinErrorResourceTypeNotFound;
  int activateFailsAt = 0;
  WinDword activateError = 6;
  WinDword deactivateLeavesError = 0;  // a deactivation overwrites the last error with this
  bool redirectsCommonControls = false;
  bool findThrows = false;
  // The dialog: sent these messages until the procedure ends it.
  std::vector<FakeMessage> dialogMessages = {{kWinMessageInitDialog, 0, 0}, {kWinMessageCommand, 1, 0}};
  bool dialogFails = false;
  WinDword dialogError = 1407;
  bool dialogThrows = false;
  WinWindow dialogWindow = reinterpret_cast<WinWindow>(0xD1A106);

  // What happened.
  std::vector<std::string> calls;
  WinDword lastError = 0;
  int queries = 0;
  int activations = 0;
  std::vector<WinHandle> activeStack;  // contexts active now, innermost last
  std::vector<WinCookie> liveCookies;
  WinDword queryFlags = 0;
  const void* queryAddress = nullptr;
  const void* querySubInstance = nullptr;
  WinDword queryInfoClass = 0;
  size_t queryAnswerSize = 0;
  WinDword moduleHandleFlags = 0;
  const void* moduleHandleAddress = nullptr;
  WinModule fileNameModule = nullptr;
  WinDword fileNameCapacity = 0;
  WinActCtxSource createSource{};
  std::wstring createPath;
  std::vector<WinHandle> activatedContexts;
  std::vector<WinDword> deactivateFlags;
  std::vector<WinCookie> deactivatedCookies;
  WinDword findFlags = 0;
  WinDword findSection = 0;
  std::wstring findName;
  std::vector<std::wstring> loadedLibraries;
  std::vector<WinHandle> contextsDuringLoad;
  WinModule dialogInstance = nullptr;
  const void* dialogTemplate = nullptr;
  WinWindow dialogParent = nullptr;
  WinDialogProc dialogProcedure = nullptr;
  WinLParam dialogInitValue = 0;
  WinHandle contextDuringDialog = nullptr;
  std::vector<WinDialogResult> procedureResults;
  bool dialogEnded = false;
  WinWindow endedWindow = nullptr;
  WinDialogResult endValue = 0;
};

// The one fake of the process, and a fresh default script.
FakeWindows& TheFakeWindows();
void ResetFakeWindows();
