// The scripted fake of the About box's Windows calls; see FakeWindows.h.
#include <stdexcept>

#include "FakeWindows.h"

namespace {

// Answers the Windows calls from one process-wide FakeWindows, which holds both the script and the
// record. A call first logs its name and arguments, then does what the script fields say, so
// failing and throwing calls are recorded too. Scripted failures leave their code in lastError,
// where WinGetLastError finds it. Activations push onto two parallel stacks, and library loads and
// dialogs note the innermost context. The record only grows, so a test that starts without
// ResetFakeWindows sees the calls of the one before.
FakeWindows fake;

// Counts from 1 and matches one call exactly: with failsAt 2 the second activation fails and the
// third succeeds again.
bool FailsNow(int failsAt, int count) { return failsAt != 0 && failsAt == count; }

WinBool Fail(WinDword error) {
  fake.lastError = error;
  return 0;
}

}  // namespace

FakeWindows& TheFakeWindows() { return fake; }

// Assigns over the same object, so references from TheFakeWindows stay valid and see the defaults.
void ResetFakeWindows() { fake = FakeWindows{}; }

WinBool WinQueryActCtx(WinDword flags, const void* context, const void* subInstance, WinDword infoClass, void* answer,
                       size_t answerSize) {
  fake.calls.push_back("QueryActCtx");
  fake.queryFlags = flags;
  fake.queryAddress = context;
  fake.querySubInstance = subInstance;
  fake.queryInfoClass = infoClass;
  fake.queryAnswerSize = answerSize;
  ++fake.queries;
  if (fake.queryFails) return Fail(fake.queryError);
  // Checked before the answer is touched, so a buffer too small is never written to.
  if (answerSize < sizeof(WinActCtxBasicInformation)) return Fail(122);
  auto* information = static_cast<WinActCtxBasicInformation*>(answer);
  information->context = fake.hostContext;
  information->flags = 0;
  return 1;
}

WinHandle WinCreateActCtx(const WinActCtxSource* source) {
  fake.calls.push_back("CreateActCtx");
  fake.createSource = *source;
  // The copied source still points at the caller's text, so the path is kept as a string of its
  // own. A null path is recorded as empty.
  fake.createPath = source->path != nullptr ? source->path : L"";
  if (fake.manifestContext == nullptr) {
    fake.lastError = fake.createError;
    return WinInvalidHandle();
  }
  return fake.manifestContext;
}

WinBool WinActivateActCtx(WinHandle context, WinCookie* cookie) {
  fake.calls.push_back("ActivateActCtx");
  fake.activatedContexts.push_back(context);
  // The count goes up even when the activation fails; the cookie and both stacks are then left
  // alone.
  if (FailsNow(fake.activateFailsAt, ++fake.activations)) return Fail(fake.activateError);
  *cookie = 0xC00C1E0 + static_cast<WinCookie>(fake.activations);
  fake.activeStack.push_back(context);
  fake.liveCookies.push_back(*cookie);
  return 1;
}

WinBool WinDeactivateActCtx(WinDword flags, WinCookie cookie) {
  fake.calls.push_back("DeactivateActCtx");
  fake.deactivateFlags.push_back(flags);
  fake.deactivatedCookies.push_back(cookie);
  // Set before the cookie is checked, so a refused deactivation overwrites the last error as well.
  // With the default of 0 it wipes out an error the caller has not saved.
  fake.lastError = fake.deactivateLeavesError;
  // Only the innermost activation can be undone. A cookie out of order or used twice gets 0, and
  // both stacks stay as they were.
  if (fake.liveCookies.empty() || fake.liveCookies.back() != cookie) return 0;
  fake.liveCookies.pop_back();
  fake.activeStack.pop_back();
  return 1;
}

WinBool WinFindActCtxSectionString(WinDword flags, WinDword sectionId, const WinChar* name) {
  fake.calls.push_back("FindActCtxSectionString");
  fake.findFlags = flags;
  fake.findSection = sectionId;
  fake.findName = name;
  if (fake.findThrows) throw std::runtime_error("scripted failure inside the look-up");
  if (!fake.redirectsCommonControls) return Fail(14007);
  return 1;
}

WinBool WinGetModuleHandleFromAddress(WinDword flags, const void* address, WinModule* module) {
  fake.calls.push_back("GetModuleHandleEx");
  fake.moduleHandleFlags = flags;
  fake.moduleHandleAddress = address;
  if (fake.moduleHandleFails) {
    *module = nullptr;
    return Fail(fake.moduleHandleError);
  }
  *module = fake.moduleHandle;
  return 1;
}

// Truncates as Windows does: the answer is the capacity when the path does not fit.
WinDword WinGetModuleFileName(WinModule module, WinChar* buffer, WinDword capacity) {
  fake.calls.push_back("GetModuleFileName");
  fake.fileNameModule = module;
  fake.fileNameCapacity = capacity;
  // Turning away capacity 0 here also keeps capacity - 1 below from wrapping.
  if (fake.modulePath.empty() || capacity == 0) return static_cast<WinDword>(Fail(fake.fileNameError));
  const size_t length = fake.modulePath.size();
  // The default path has 19 characters: capacity 20 takes it whole and answers 19, while capacity
  // 19 takes 18 and the terminator and answers 19 with lastError 122.
  const size_t copied = length < capacity ? length : capacity - 1;
  fake.modulePath.copy(buffer, copied);
  buffer[copied] = L'\0';
  if (length >= capacity) {
    fake.lastError = 122;
    return capacity;
  }
  return static_cast<WinDword>(length);
}

WinModule WinLoadLibrary(const WinChar* name) {
  fake.calls.push_back("LoadLibrary");
  fake.loadedLibraries.push_back(name);
  fake.contextsDuringLoad.push_back(fake.activeStack.empty() ? WinInvalidHandle() : fake.activeStack.back());
  return reinterpret_cast<WinModule>(0x7FF800000000);
}

WinDialogResult WinDialogBoxIndirectParam(WinModule instance, const void* dialogTemplate, WinWindow parent,
                                          WinDialogProc procedure, WinLParam initValue) {
  fake.calls.push_back("DialogBoxIndirectParam");
  fake.dialogInstance = instance;
  fake.dialogTemplate = dialogTemplate;
  fake.dialogParent = parent;
  fake.dialogProcedure = procedure;
  fake.dialogInitValue = initValue;
  fake.contextDuringDialog = fake.activeStack.empty() ? WinInvalidHandle() : fake.activeStack.back();
  if (fake.dialogThrows) throw std::runtime_error("scripted failure inside the dialog");
  if (fake.dialogFails) {
    fake.lastError = fake.dialogError;
    return -1;
  }
  // Cleared so that the end of an earlier dialog does not stop this one after its first message.
  fake.dialogEnded = false;
  for (const FakeMessage& message : fake.dialogMessages) {
    fake.procedureResults.push_back(procedure(fake.dialogWindow, message.message, message.wParam, message.lParam));
    // Looked at only after the procedure returns, so a message that ends the dialog is still
    // handled to its end; the messages after it are not sent.
    if (fake.dialogEnded) return fake.endValue;
  }
  // A dialog nobody ends would never return; the fake gives up instead.
  fake.lastError = 1460;
  return -1;
}

WinBool WinEndDialog(WinWindow window, WinDialogResult value) {
  fake.calls.push_back("EndDialog");
  fake.endedWindow = window;
  fake.endValue = value;
  // Only raises the flag; the loop in WinDialogBoxIndirectParam does the returning.
  fake.dialogEnded = true;
  return 1;
}

WinDword WinGetLastError() {
  fake.calls.push_back("GetLastError");
  return fake.lastError;
}

void WinSetLastError(WinDword error) {
  fake.calls.push_back("SetLastError");
  fake.lastError = error;
}
