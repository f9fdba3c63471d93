#include "ModuleCalls.h"

#include <cstring>

namespace {

// Shared by all routed modules and not locked, so recorded calls and the reading of the list
// belong on one thread. It grows until ForgetModuleCalls empties it.
std::vector<ModuleCall> calls;
// 0 means that the real last error is passed on.
DWORD deactivationLastError = 0;

using QueryActCtxFn = BOOL(WINAPI*)(DWORD, HANDLE, PVOID, ULONG, PVOID, SIZE_T, SIZE_T*);
using CreateActCtxFn = HANDLE(WINAPI*)(PCACTCTXW);
using ActivateActCtxFn = BOOL(WINAPI*)(HANDLE, ULONG_PTR*);
using DeactivateActCtxFn = BOOL(WINAPI*)(DWORD, ULONG_PTR);
using FindActCtxSectionStringFn = BOOL(WINAPI*)(DWORD, const GUID*, ULONG, LPCWSTR, PACTCTX_SECTION_KEYED_DATA);
using GetModuleHandleExFn = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
using GetModuleFileNameFn = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
using LoadLibraryFn = HMODULE(WINAPI*)(LPCWSTR);
using DialogBoxIndirectParamFn = INT_PTR(WINAPI*)(HINSTANCE, LPCDLGTEMPLATEA, HWND, DLGPROC, LPARAM);
using EndDialogFn = BOOL(WINAPI*)(HWND, INT_PTR);

// These pointers are null until Route fills them, and a recorder calls through its pointer without
// checking. There is one per function, not one per module.
QueryActCtxFn realQueryActCtx;
CreateActCtxFn realCreateActCtx;
ActivateActCtxFn realActivateActCtx;
DeactivateActCtxFn realDeactivateActCtx;
FindActCtxSectionStringFn realFindActCtxSectionString;
GetModuleHandleExFn realGetModuleHandleEx;
GetModuleFileNameFn realGetModuleFileName;
LoadLibraryFn realLoadLibrary;
DialogBoxIndirectParamFn realDialogBoxIndirectParam;
EndDialogFn realEndDialog;

uintptr_t Bits(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

BOOL WINAPI RecordQueryActCtx(DWORD flags, HANDLE context, PVOID subInstance, ULONG infoClass, PVOID answer,
                              SIZE_T answerSize, SIZE_T* written) {
  const BOOL ok = realQueryActCtx(flags, context, subInstance, infoClass, answer, answerSize, written);
  ModuleCall call;
  call.name = "QueryActCtxW";
  call.error = GetLastError();
  call.flags = flags;
  call.address = context;
  // The basic information names the context first.
  if (ok && answer != nullptr && answerSize >= sizeof(HANDLE)) call.answer = Bits(*static_cast<HANDLE*>(answer));
  // The answer field is taken by the context's handle, so the success flag goes into handle here.
  call.handle = ok;
  calls.push_back(call);
  // Adding the entry may allocate memory and so change the last error. The caller must find the
  // value the real function left, and the other recorders end the same way.
  SetLastError(call.error);
  return ok;
}

HANDLE WINAPI RecordCreateActCtx(PCACTCTXW request) {
  const HANDLE created = realCreateActCtx(request);
  ModuleCall call;
  call.name = "CreateActCtxW";
  call.error = GetLastError();
  call.answer = Bits(created);
  call.flags = request->dwFlags;
  call.text = request->lpSource != nullptr ? request->lpSource : L"";
  // Kept as a number, because a resource name may be an integer ID instead of a pointer to text.
  // This field and hModule are copied whatever the flags say; dwFlags tells whether they mean
  // anything.
  call.resource = Bits(request->lpResourceName);
  call.handle = Bits(request->hModule);
  calls.push_back(call);
  SetLastError(call.error);
  return created;
}

BOOL WINAPI RecordActivateActCtx(HANDLE context, ULONG_PTR* cookie) {
  const BOOL ok = realActivateActCtx(context, cookie);
  ModuleCall call;
  call.name = "ActivateActCtx";
  call.error = GetLastError();
  call.handle = Bits(context);
  call.answer = ok;
  calls.push_back(call);
  SetLastError(call.error);
  return ok;
}

BOOL WINAPI RecordDeactivateActCtx(DWORD flags, ULONG_PTR cookie) {
  const BOOL ok = realDeactivateActCtx(flags, cookie);
  ModuleCall call;
  call.name = "DeactivateActCtx";
  call.error = GetLastError();
  call.flags = flags;
  call.answer = ok;
  calls.push_back(call);
  // Lets a test make deactivation disturb the last error: after SetDeactivationLastError(5) the
  // module sees 5, while the entry keeps the real value.
  SetLastError(deactivationLastError != 0 ? deactivationLastError : call.error);
  return ok;
}

BOOL WINAPI RecordFindActCtxSectionString(DWORD flags, const GUID* extension, ULONG section, LPCWSTR name,
                                          PACTCTX_SECTION_KEYED_DATA data) {
  const BOOL ok = realFindActCtxSectionString(flags, extension, section, name, data);
  ModuleCall call;
  call.name = "FindActCtxSectionStringW";
  call.error = GetLastError();
  call.flags = flags;
  call.resource = section;
  call.text = name != nullptr ? name : L"";
  call.answer = ok;
  calls.push_back(call);
  SetLastError(call.error);
  return ok;
}

BOOL WINAPI RecordGetModuleHandleEx(DWORD flags, LPCWSTR name, HMODULE* module) {
  const BOOL ok = realGetModuleHandleEx(flags, name, module);
  ModuleCall call;
  call.name = "GetModuleHandleExW";
  call.error = GetLastError();
  call.flags = flags;
  // Only the pointer is kept. Depending on the flags it may be an address inside a module and not
  // a string, so it must not be read as text.
  call.address = name;
  call.answer = ok && module != nullptr ? Bits(*module) : 0;
  calls.push_back(call);
  SetLastError(call.error);
  return ok;
}

DWORD WINAPI RecordGetModuleFileName(HMODULE module, LPWSTR buffer, DWORD capacity) {
  const DWORD length = realGetModuleFileName(module, buffer, capacity);
  ModuleCall call;
  call.name = "GetModuleFileNameW";
  call.error = GetLastError();
  call.handle = Bits(module);
  call.flags = capacity;
  call.answer = length;
  // When the buffer is too small the returned length equals the capacity and the path is cut off.
  // With a capacity of 260, a length of 40 is copied, but 260 leaves the text empty.
  if (length > 0 && length < capacity) call.text.assign(buffer, length);
  calls.push_back(call);
  SetLastError(call.error);
  return length;
}

HMODULE WINAPI RecordLoadLibrary(LPCWSTR name) {
  const HMODULE loaded = realLoadLibrary(name);
  ModuleCall call;
  call.name = "LoadLibraryW";
  call.error = GetLastError();
  call.text = name != nullptr ? name : L"";
  call.answer = Bits(loaded);
  calls.push_back(call);
  SetLastError(call.error);
  return loaded;
}

INT_PTR WINAPI RecordDialogBoxIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate, HWND parent,
                                            DLGPROC procedure, LPARAM initValue) {
  ModuleCall call;
  call.name = "DialogBoxIndirectParamA";
  call.handle = Bits(instance);
  call.dialogTemplate = dialogTemplate;
  call.parent = Bits(parent);
  call.procedure = reinterpret_cast<const void*>(procedure);
  call.initValue = initValue;
  HANDLE active = nullptr;
  if (GetCurrentActCtx(&active)) {
    call.activeContext = Bits(active);
    // GetCurrentActCtx adds a reference to the context, which is given back here. The number in
    // the entry serves for comparison only.
    if (active != nullptr) ReleaseActCtx(active);
  }
  // The dialog's own calls come while it runs, so its entry goes first.
  const size_t index = calls.size();
  calls.push_back(call);
  const INT_PTR result = realDialogBoxIndirectParam(instance, dialogTemplate, parent, procedure, initValue);
  const DWORD error = GetLastError();
  // Reached by index, because calls recorded while the dialog ran may have moved the vector's
  // elements. For the same reason the list must not be emptied while a dialog is open.
  calls[index].answer = static_cast<uintptr_t>(result);
  calls[index].error = error;
  SetLastError(error);
  return result;
}

BOOL WINAPI RecordEndDialog(HWND window, INT_PTR value) {
  const BOOL ok = realEndDialog(window, value);
  ModuleCall call;
  call.name = "EndDialog";
  call.error = GetLastError();
  call.handle = Bits(window);
  // Holds the value passed to EndDialog, not its success flag, so it can be compared with the
  // dialog call's answer.
  call.answer = static_cast<uintptr_t>(value);
  calls.push_back(call);
  SetLastError(call.error);
  return ok;
}

// Rewrites the slot of one by-name import in the module's import address table.
bool RouteImport(HMODULE module, const char* library, const char* function, void* replacement, void** original) {
  // A module handle is the address the image is loaded at, and the offsets in its headers count
  // from there.
  auto* base = reinterpret_cast<uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  // The descriptor table has no count; an entry whose name is 0 ends it.
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name != 0;
       ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), library) != 0) continue;
    // Two parallel arrays: names still tells what each import is called, while the loader has
    // filled slots with the functions' addresses. They advance together, so the matching name
    // gives the slot to change.
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD protection = 0;
      // The page holding the slot may be read-only once the module is loaded, so it is made
      // writable for the change and set back afterwards.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) return false;
      *original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

// One Fn for both the recorder and the pointer makes the compiler reject a recorder whose
// signature differs from the real function's.
template <typename Fn>
bool Route(HMODULE module, const char* library, const char* function, Fn replacement, Fn* original,
           std::string* unrouted) {
  void* found = nullptr;
  if (RouteImport(module, library, function, reinterpret_cast<void*>(replacement), &found)) {
    // A module routed twice keeps the real function behind the recorder.
    if (found != reinterpret_cast<void*>(replacement)) *original = reinterpret_cast<Fn>(found);
    return true;
  }
  // Names are appended with a space between them, as in "LoadLibraryW EndDialog". What the string
  // already holds is kept.
  if (unrouted != nullptr) *unrouted += std::string(unrouted->empty() ? "" : " ") + function;
  return false;
}

}  // namespace

// Refers to the live list, which changes with further calls and with ForgetModuleCalls; copy it to
// keep a state.
const std::vector<ModuleCall>& RecordedModuleCalls() { return calls; }

std::vector<std::string> RecordedCallNames() {
  std::vector<std::string> names;
  for (const ModuleCall& call : calls) names.push_back(call.name);
  return names;
}

// Drops the entries only; the routing and the error set for deactivation stay.
void ForgetModuleCalls() { calls.clear(); }

void SetDeactivationLastError(DWORD error) { deactivationLastError = error; }

bool RecordModuleCalls(HMODULE module, std::string* unrouted) {
  bool all = true;
  all &= Route(module, "KERNEL32.dll", "QueryActCtxW", &RecordQueryActCtx, &realQueryActCtx, unrouted);
  all &= Route(module, "KERNEL32.dll", "CreateActCtxW", &RecordCreateActCtx, &realCreateActCtx, unrouted);
  all &= Route(module, "KERNEL32.dll", "ActivateActCtx", &RecordActivateActCtx, &realActivateActCtx, unrouted);
  all &= Route(module, "KERNEL32.dll", "DeactivateActCtx", &RecordDeactivateActCtx, &realDeactivateActCtx, unrouted);
  all &= Route(module, "KERNEL32.dll", "FindActCtxSectionStringW", &RecordFindActCtxSectionString,
               &realFindActCtxSectionString, unrouted);
  all &=
      Route(module, "KERNEL32.dll", "GetModuleHandleExW", &RecordGetModuleHandleEx, &realGetModuleHandleEx, unrouted);
  all &=
      Route(module, "KERNEL32.dll", "GetModuleFileNameW", &RecordGetModuleFileName, &realGetModuleFileName, unrouted);
  all &= Route(module, "KERNEL32.dll", "LoadLibraryW", &RecordLoadLibrary, &realLoadLibrary, unrouted);
  all &= Route(module, "USER32.dll", "DialogBoxIndirectParamA", &RecordDialogBoxIndirectParam,
               &realDialogBoxIndirectParam, unrouted);
  all &= Route(module, "USER32.dll", "EndDialog", &RecordEndDialog, &realEndDialog, unrouted);
  return all;
}
