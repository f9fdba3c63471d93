// The About request through the real DLL in a Windows process without a
// display: the module's activation-context look-up as the system answers it,
// and what the dialog call is given. Without a display the dialog itself
// cannot be created, which is one of the paths under test.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "TestSession.h"
#include "ModuleCalls.h"
#include "PluginModule.h"
#include "SupportTesting.h"

namespace {

using Names = std::vector<std::string>;

const Names kFirstAboutBox = {"QueryActCtxW",     "GetModuleHandleExW", "GetModuleFileNameW",
                              "CreateActCtxW",    "ActivateActCtx",     "FindActCtxSectionStringW",
                              "DeactivateActCtx", "ActivateActCtx",     "DialogBoxIndirectParamA",
                              "DeactivateActCtx"};
const Names kLaterAboutBox = {"ActivateActCtx", "DialogBoxIndirectParamA", "DeactivateActCtx"};

class ModuleContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SupportReset();
    SupportSetLogging(1);
    std::string error;
    ASSERT_TRUE(LoadPluginModule(PCX_TEST_MODULE, &module_, &error)) << error;
    handle_ = static_cast<HMODULE>(module_.handle);
    std::string unrouted;
    ASSERT_TRUE(RecordModuleCalls(handle_, &unrouted)) << "not imported by the module: " << unrouted;
    ForgetModuleCalls();
  }

  void TearDown() override {
    SetDeactivationLastError(0);
    SupportSetLogging(0);
    UnloadPluginModule(&module_);
  }

  bool InModule(const void* address) const {
    const auto* base = reinterpret_cast<const uint8_t*>(handle_);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto* at = static_cast<const uint8_t*>(address);
    return at >= base && at < base + nt->OptionalHeader.SizeOfImage;
  }

  std::wstring ModulePath() const {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(handle_, path, MAX_PATH + 1);
    return std::wstring(path, length);
  }

  const void* ModuleDialogResource() const {
    HRSRC found = FindResourceA(handle_, MAKEINTRESOURCEA(16000), RT_DIALOG);
    return found != nullptr ? LockResource(LoadResource(handle_, found)) : nullptr;
  }

  // Support-library calls of one kind, from its log.
  static std::vector<SupportCallRecord> Logged(int32_t kind) {
    std::vector<SupportCallRecord> found;
    for (size_t i = 0; i < SupportLogSize(); ++i) {
      if (SupportLogEntry(i).call == kind) found.push_back(SupportLogEntry(i));
    }
    return found;
  }

  PluginModule module_;
  HMODULE handle_ = nullptr;
};

TEST_F(ModuleContextTest, FirstAboutBoxFindsNoContextForAModuleWithoutManifest) {
  TestSession session(module_.entry);
  EXPECT_EQ(session.CallAbout(), session.resultPreset);
  ASSERT_EQ(RecordedCallNames(), kFirstAboutBox);
  const std::vector<ModuleCall>& calls = RecordedModuleCalls();

  const ModuleCall& query = calls[0];
  EXPECT_EQ(query.flags, DWORD{QUERY_ACTCTX_FLAG_ACTCTX_IS_ADDRESS | QUERY_ACTCTX_FLAG_NO_ADDREF});
  EXPECT_TRUE(InModule(query.address));
  EXPECT_EQ(query.handle, uintptr_t{TRUE}) << "the query failed with " << query.error;
  EXPECT_EQ(query.answer, 0u) << "the system named a context for the module";

  const ModuleCall& moduleHandle = calls[1];
  EXPECT_EQ(moduleHandle.flags,
            DWORD{GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT});
  EXPECT_EQ(moduleHandle.address, query.address);
  EXPECT_EQ(moduleHandle.answer, reinterpret_cast<uintptr_t>(handle_));

  const ModuleCall& path = calls[2];
  EXPECT_EQ(path.handle, reinterpret_cast<uintptr_t>(handle_));
  EXPECT_EQ(path.flags, 261u);
  EXPECT_EQ(path.text, ModulePath());

  // No manifest in the module: the creation fails with one of the errors
  // that say so, and the context becomes null.
  const ModuleCall& create = calls[3];
  EXPECT_EQ(create.answer, reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(create.flags, DWORD{ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID});
  EXPECT_EQ(create.resource, 3u);
  EXPECT_EQ(create.handle, reinterpret_cast<uintptr_t>(handle_));
  EXPECT_EQ(create.text, ModulePath());
  const std::vector<DWORD> noManifest = {ERROR_FILE_NOT_FOUND,          ERROR_PATH_NOT_FOUND,
                                         ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND,
                                         ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_LANG_NOT_FOUND};
  EXPECT_NE(std::find(noManifest.begin(), noManifest.end(), create.error), noManifest.end()) << create.error;

  EXPECT_EQ(calls[4].handle, 0u);
  EXPECT_EQ(calls[4].answer, uintptr_t{TRUE});
  // The process default context redirects nothing, so the common controls
  // are not loaded.
  const ModuleCall& find = calls[5];
  EXPECT_EQ(find.resource, ULONG{ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION});
  EXPECT_EQ(find.text, L"Comctl32.dll");
  EXPECT_EQ(find.answer, uintptr_t{FALSE});
  EXPECT_EQ(find.error, DWORD{ERROR_SXS_KEY_NOT_FOUND});
  EXPECT_EQ(calls[6].flags, 0u);
  EXPECT_EQ(calls[6].answer, uintptr_t{TRUE});

  // The dialog runs under the null context with the module's own template,
  // procedure and handle, parented to the host's window.
  EXPECT_EQ(calls[7].handle, 0u);
  const ModuleCall& dialog = calls[8];
  EXPECT_EQ(dialog.handle, reinterpret_cast<uintptr_t>(handle_));
  ASSERT_NE(ModuleDialogResource(), nullptr);
  EXPECT_EQ(dialog.dialogTemplate, ModuleDialogResource());
  EXPECT_EQ(dialog.procedure, reinterpret_cast<const void*>(GetProcAddress(handle_, "AboutDlgProc")));
  EXPECT_EQ(dialog.parent, reinterpret_cast<uintptr_t>(*static_cast<void* const*>(session.about().platformData)));
  EXPECT_EQ(dialog.initValue, 0);
  EXPECT_EQ(dialog.activeContext, 0u);
  // No display to show it on.
  EXPECT_EQ(static_cast<intptr_t>(dialog.answer), -1);
  EXPECT_EQ(calls[9].flags, 0u);

  // The template came from the support library, asked with the module's handle.
  const auto asked = Logged(kCallPIDMWinExpressDialog);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].a, reinterpret_cast<intptr_t>(handle_));
  EXPECT_EQ(asked[0].b, 16000);
}

TEST_F(ModuleContextTest, LaterAboutBoxesDoNotLookUpAgain) {
  TestSession session(module_.entry);
  session.CallAbout();
  ASSERT_EQ(RecordedCallNames(), kFirstAboutBox);
  for (int i = 0; i < 2; ++i) {
    ForgetModuleCalls();
    EXPECT_EQ(session.CallAbout(), session.resultPreset);
    ASSERT_EQ(RecordedCallNames(), kLaterAboutBox) << "About box " << i + 2;
    EXPECT_EQ(RecordedModuleCalls()[0].handle, 0u);
    EXPECT_EQ(RecordedModuleCalls()[1].activeContext, 0u);
  }
}

TEST_F(ModuleContextTest, FailedDialogLeavesItsOwnLastError) {
  // A deactivation that overwrites the last error must not hide the dialog's.
  SetDeactivationLastError(ERROR_GEN_FAILURE);
  TestSession session(module_.entry);
  session.CallAbout();
  const DWORD afterRequest = GetLastError();
  ASSERT_EQ(RecordedCallNames(), kFirstAboutBox);
  const ModuleCall& dialog = RecordedModuleCalls()[8];
  ASSERT_EQ(static_cast<intptr_t>(dialog.answer), -1);
  ASSERT_NE(dialog.error, DWORD{ERROR_GEN_FAILURE});
  EXPECT_EQ(afterRequest, dialog.error);
}

TEST_F(ModuleContextTest, NoTemplateShowsNothingAndLooksUpNothing) {
  SupportFailCall(kCallPIDMWinExpressDialog, 1, -1);
  TestSession session(module_.entry);
  EXPECT_EQ(session.CallAbout(), session.resultPreset);
  EXPECT_EQ(RecordedCallNames(), Names{});
  // The next About box is the first to look the context up.
  EXPECT_EQ(session.CallAbout(), session.resultPreset);
  EXPECT_EQ(RecordedCallNames(), kFirstAboutBox);
}

TEST_F(ModuleContextTest, ThreadNotificationsLeaveTheModuleHandle) {
  // A thread's start and end notify the module; only the load set its handle.
  std::thread([] {}).join();
  TestSession session(module_.entry);
  session.CallAbout();
  const auto asked = Logged(kCallPIDMWinExpressDialog);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].a, reinterpret_cast<intptr_t>(handle_));
}

}  // namespace
