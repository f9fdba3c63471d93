// The About box against the scripted fake of its Windows calls.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"
#include "AboutBox.h"
#include "FakeWindows.h"

namespace {

// Runs the About box code against scripted Windows calls and checks which calls it makes, in what
// order, and what it leaves behind. The two support functions below replace the host's and record
// their arguments. The fixture resets the fake, those records and the module globals before its
// tests, because all of them outlive a single test. A test then scripts the fake, calls the dialog
// procedure, the dialog runner, the context look-up or the whole About box, and compares the
// recorded calls. In moduleActivationContext the invalid handle means that no look-up has
// succeeded yet, while null is a valid result, the default context.
struct SupportDoubles {
  void* dialogTemplate = nullptr;
  std::vector<std::pair<void*, int32_t>> expressDialogCalls;
  std::vector<std::pair<void*, int32_t>> centerCalls;
};

SupportDoubles support;

}  // namespace

extern "C" {

// Hands back whatever template the running test has set; null plays a dialog resource that cannot
// be found.
PCX_SUPPORT_API void* PIDMWinExpressDialog(void* module, int32_t dialogId) {
  support.expressDialogCalls.emplace_back(module, dialogId);
  return support.dialogTemplate;
}

PCX_SUPPORT_API int32_t CenterWindow(void* window, int32_t how) {
  support.centerCalls.emplace_back(window, how);
  return 1;
}

}  // extern "C"

namespace {

using Calls = std::vector<std::string>;

// These handles are made-up, distinct values that are only passed on and compared, so a mixed-up
// argument shows as a wrong value.
const WinModule kModule = reinterpret_cast<WinModule>(0x6A000000);
const WinWindow kHostWindow = reinterpret_cast<WinWindow>(0x4057);
const WinHandle kHostContext = reinterpret_cast<WinHandle>(0xAC7);
const WinHandle kManifestContext = reinterpret_cast<WinHandle>(0xAC8);

class AboutBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakeWindows();
    // This has to come before the template is set, since the assignment puts the pointer back to
    // null.
    support = SupportDoubles{};
    support.dialogTemplate = templateBytes_;
    pluginModule = kModule;
    // A context stored by an earlier test would make the code skip the look-up that many tests
    // expect in the call list.
    moduleActivationContext = WinInvalidHandle();
    // The first platform data slot is where the About box finds the parent window for its dialog.
    platformData_[0] = kHostWindow;
    about_.platformData = platformData_;
    about_.basicServices = nullptr;
  }

  FakeWindows& fake() { return TheFakeWindows(); }
  void ShowAbout() { ShowAboutBox(&about_); }
  // Goes straight to the dialog runner, without asking for a template, so that a test can see the
  // dialog's return value, which ShowAbout drops.
  WinDialogResult RunAboutDialog() {
    return RunDialogInModuleContext(kModule, templateBytes_, kHostWindow, AboutDlgProc, 0);
  }

  alignas(4) unsigned char templateBytes_[32] = {};
  void* platformData_[2] = {};
  AboutParams about_{};
};

bool Contains(const Calls& calls, const char* name) {
  for (const std::string& call : calls)
    if (call == name) return true;
  return false;
}

// A result of 1 says the message was handled, and 0 leaves it to the dialog's default handling.
// Any command ends the dialog whatever its number, as 1, 2 and 1000 show, while a close message is
// not handled here.
TEST_F(AboutBoxTest, DialogProcedureAnswersInitCommandAndClickOnly) {
  const WinWindow window = reinterpret_cast<WinWindow>(0x5151);
  struct Case {
    const char* what;
    uint32_t message;
    WinWParam wParam;
    WinDialogResult result;
    bool centres;
    bool ends;
  };
  const Case cases[] = {
      {"init", kWinMessageInitDialog, 0, 1, true, false},
      {"Enter", kWinMessageCommand, 1, 1, false, true},
      {"Esc", kWinMessageCommand, 2, 1, false, true},
      {"some other command", kWinMessageCommand, 1000, 1, false, true},
      {"left click", kWinMessageLeftButtonDown, 0, 1, false, true},
      {"left button up", 0x0202, 0, 0, false, false},
      {"right click", 0x0204, 0, 0, false, false},
      {"paint", 0x000F, 0, 0, false, false},
      {"close", 0x0010, 0, 0, false, false},
      {"key down", 0x0100, 0x0D, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFakeWindows();
    // The centring records are not part of the fake, so its reset leaves them alone and the init
    // row would spill into the next ones.
    support.centerCalls.clear();
    EXPECT_EQ(AboutDlgProc(window, c.message, c.wParam, 0), c.result);
    if (c.centres) {
      EXPECT_EQ(support.centerCalls, (std::vector<std::pair<void*, int32_t>>{{window, 259}}));
    } else {
      EXPECT_TRUE(support.centerCalls.empty());
    }
    EXPECT_EQ(fake().calls, c.ends ? Calls{"EndDialog"} : Calls{});
    if (c.ends) {
      EXPECT_EQ(fake().endedWindow, window);
      EXPECT_EQ(fake().endValue, 0);
    }
  }
}

// The template is fetched before anything else: without one no Windows call is made, and the
// context stays marked as not looked up.
TEST_F(AboutBoxTest, NoTemplateShowsNothing) {
  support.dialogTemplate = nullptr;
  ShowAbout();
  EXPECT_EQ(support.expressDialogCalls, (std::vector<std::pair<void*, int32_t>>{{kModule, 16000}}));
  EXPECT_EQ(fake().calls, Calls{});
  EXPECT_EQ(moduleActivationContext, WinInvalidHandle());
}

TEST_F(AboutBoxTest, FirstAboutBoxWithoutManifestRunsUnderTheDefaultContext) {
  ShowAbout();
  // The first eight calls are the look-up: the query names no context, creation from the module's
  // file fails, and the error read is accepted as "no manifest". The first activation encloses
  // only the check for redirected common controls. The last four calls are the dialog, with
  // EndDialog made from inside it by the scripted command.
  EXPECT_EQ(fake().calls, (Calls{"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName", "CreateActCtx",
                                 "GetLastError", "ActivateActCtx", "FindActCtxSectionString", "DeactivateActCtx",
                                 "ActivateActCtx", "DialogBoxIndirectParam", "EndDialog", "DeactivateActCtx"}));

  EXPECT_EQ(fake().queryFlags, 0x80000010u);
  EXPECT_NE(fake().queryAddress, nullptr);
  EXPECT_EQ(fake().querySubInstance, nullptr);
  EXPECT_EQ(fake().queryInfoClass, 1u);
  EXPECT_EQ(fake().queryAnswerSize, 16u);
  EXPECT_EQ(fake().moduleHandleFlags, 6u);
  // Both calls must be given the same address, so that they ask about the same module.
  EXPECT_EQ(fake().moduleHandleAddress, fake().queryAddress);
  EXPECT_EQ(fake().fileNameModule, fake().moduleHandle);
  // Room for 260 characters and the terminating null.
  EXPECT_EQ(fake().fileNameCapacity, 261u);
  EXPECT_EQ(fake().createSource.flags, 0x88u);
  EXPECT_EQ(fake().createSource.resourceId, 3u);
  EXPECT_EQ(fake().createSource.module, fake().moduleHandle);
  EXPECT_EQ(fake().createPath, fake().modulePath);
  EXPECT_EQ(fake().findFlags, 0u);
  EXPECT_EQ(fake().findSection, 2u);
  EXPECT_EQ(fake().findName, L"Comctl32.dll");
  EXPECT_TRUE(fake().loadedLibraries.empty());

  EXPECT_EQ(moduleActivationContext, nullptr);
  // One activation is for the look-up and one for the dialog, both of the null context.
  EXPECT_EQ(fake().activatedContexts, (std::vector<WinHandle>{nullptr, nullptr}));
  EXPECT_EQ(fake().deactivatedCookies.size(), 2u);
  EXPECT_EQ(fake().deactivateFlags, (std::vector<WinDword>{0, 0}));
  EXPECT_TRUE(fake().liveCookies.empty());

  EXPECT_EQ(fake().dialogInstance, kModule);
  EXPECT_EQ(fake().dialogTemplate, templateBytes_);
  EXPECT_EQ(fake().dialogParent, kHostWindow);
  EXPECT_EQ(fake().dialogProcedure, &AboutDlgProc);
  EXPECT_EQ(fake().dialogInitValue, 0);
  // Null proves that the default context was active, since the fake records the invalid handle
  // when nothing is.
  EXPECT_EQ(fake().contextDuringDialog, nullptr);
  EXPECT_EQ(support.centerCalls, (std::vector<std::pair<void*, int32_t>>{{fake().dialogWindow, 259}}));
  EXPECT_EQ(fake().endValue, 0);
}

TEST_F(AboutBoxTest, EveryWayOfClosingEndsWithZero) {
  const std::vector<std::pair<const char*, FakeMessage>> closings = {
      {"Enter", {kWinMessageCommand, 1, 0}},
      {"Esc", {kWinMessageCommand, 2, 0}},
      {"a button", {kWinMessageCommand, 0x10000 | 7, 0}},
      {"a click", {kWinMessageLeftButtonDown, 1, 0x00200020}},
  };
  for (const auto& [what, closing] : closings) {
    SCOPED_TRACE(what);
    ResetFakeWindows();
    // The middle message is one the procedure does not handle, so the expected results are 1, 0,
    // 1, and the dialog must stay open until the third.
    fake().dialogMessages = {{kWinMessageInitDialog, 0, 0}, {0x000F, 0, 0}, closing};
    EXPECT_EQ(RunAboutDialog(), 0);
    EXPECT_EQ(fake().procedureResults, (std::vector<WinDialogResult>{1, 0, 1}));
    EXPECT_TRUE(fake().dialogEnded);
  }
}

TEST_F(AboutBoxTest, RunReturnsTheValueTheDialogEndedWith) {
  // Null counts as already looked up, so the call list below holds only the dialog's own calls.
  moduleActivationContext = nullptr;
  // Ends the dialog on the first message, so the second scripted message is never sent and
  // EndDialog appears once.
  const WinDialogProc endsWith42 = [](WinWindow window, uint32_t, WinWParam, WinLParam) -> WinDialogResult {
    WinEndDialog(window, 42);
    return 1;
  };
  EXPECT_EQ(RunDialogInModuleContext(kModule, templateBytes_, kHostWindow, endsWith42, 0x1234), 42);
  EXPECT_EQ(fake().dialogInitValue, 0x1234);
  EXPECT_EQ(fake().calls, (Calls{"ActivateActCtx", "DialogBoxIndirectParam", "EndDialog", "DeactivateActCtx"}));
}

TEST_F(AboutBoxTest, LaterAboutBoxesNeitherLookUpAgainNorReloadCommonControls) {
  fake().hostContext = kHostContext;
  fake().redirectsCommonControls = true;
  ShowAbout();
  ASSERT_EQ(fake().loadedLibraries.size(), 1u);
  // Clears the call list only. The query count and the loaded libraries run on, so a total of 1
  // after three About boxes proves that neither step was repeated.
  fake().calls.clear();
  ShowAbout();
  ShowAbout();
  EXPECT_EQ(fake().calls, (Calls{"ActivateActCtx", "DialogBoxIndirectParam", "EndDialog", "DeactivateActCtx",
                                 "ActivateActCtx", "DialogBoxIndirectParam", "EndDialog", "DeactivateActCtx"}));
  EXPECT_EQ(fake().queries, 1);
  EXPECT_EQ(fake().loadedLibraries.size(), 1u);
  EXPECT_EQ(fake().contextDuringDialog, kHostContext);
}

TEST_F(AboutBoxTest, ContextNamedByTheHostIsTakenAndLoadsCommonControlsOnlyWhenRedirected) {
  for (const bool redirects : {false, true}) {
    SCOPED_TRACE(redirects ? "redirected" : "not redirected");
    ResetFakeWindows();
    // The fake's reset does not touch this global; without this line the second pass would find
    // the context of the first and look nothing up.
    moduleActivationContext = WinInvalidHandle();
    fake().hostContext = kHostContext;
    fake().redirectsCommonControls = redirects;
    EXPECT_TRUE(EnsureModuleActivationContext());
    EXPECT_EQ(moduleActivationContext, kHostContext);
    Calls expected = {"QueryActCtx", "ActivateActCtx", "FindActCtxSectionString"};
    // The load has to fall between activation and deactivation, because a redirection applies only
    // while its context is active.
    if (redirects) expected.push_back("LoadLibrary");
    expected.push_back("DeactivateActCtx");
    EXPECT_EQ(fake().calls, expected);
    if (redirects) {
      EXPECT_EQ(fake().loadedLibraries, (std::vector<std::wstring>{L"Comctl32.dll"}));
      EXPECT_EQ(fake().contextsDuringLoad, (std::vector<WinHandle>{kHostContext}));
    }
    EXPECT_TRUE(fake().liveCookies.empty());
  }
}

TEST_F(AboutBoxTest, ContextFromTheModulesManifestIsStored) {
  fake().manifestContext = kManifestContext;
  EXPECT_TRUE(EnsureModuleActivationContext());
  EXPECT_EQ(moduleActivationContext, kManifestContext);
  // The last error means something only after a failed creation, so a successful one must not read
  // it.
  EXPECT_FALSE(Contains(fake().calls, "GetLastError"));
  EXPECT_EQ(fake().activatedContexts, (std::vector<WinHandle>{kManifestContext}));
}

TEST_F(AboutBoxTest, MissingManifestErrorsGiveTheNullContext) {
  // With each of these creation errors the look-up still succeeds and stores null. Other errors,
  // such as 5 and 14001 in the failure test, make it fail.
  for (const WinDword error : {2u, 3u, 1812u, 1813u, 1814u, 1815u}) {
    SCOPED_TRACE(error);
    ResetFakeWindows();
    moduleActivationContext = WinInvalidHandle();
    fake().createError = error;
    EXPECT_TRUE(EnsureModuleActivationContext());
    EXPECT_EQ(moduleActivationContext, nullptr);
  }
}

TEST_F(AboutBoxTest, ModulePathOfTwoHundredSixtyCharactersFits) {
  // Three characters for the drive and 257 more make 260, the longest path that fits with its null
  // in 261. The fake then answers 260, below the capacity, so the path counts as whole.
  fake().modulePath = L"C:\\" + std::wstring(257, L'p');
  ASSERT_EQ(fake().modulePath.size(), 260u);
  EXPECT_TRUE(EnsureModuleActivationContext());
  EXPECT_EQ(fake().createPath, fake().modulePath);
}

TEST_F(AboutBoxTest, FailedLookUpShowsNoDialogAndIsRetriedByTheNextAboutBox) {
  struct Case {
    const char* what;
    void (*script)(FakeWindows&);
    Calls calls;
    // For paths that are too long the code sets 111 itself, replacing the 122 that the fake
    // leaves. In the other rows the failing call's own error must survive.
    WinDword lastError;
  };
  const Case cases[] = {
      {"query fails", [](FakeWindows& f) { f.queryFails = true; }, {"QueryActCtx"}, 87},
      {"no module handle",
       [](FakeWindows& f) { f.moduleHandleFails = true; },
       {"QueryActCtx", "GetModuleHandleEx"},
       126},
      {"no module path",
       [](FakeWindows& f) { f.modulePath.clear(); },
       {"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName"},
       126},
      {"path of 261 characters",
       [](FakeWindows& f) { f.modulePath = L"C:\\" + std::wstring(258, L'p'); },
       {"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName", "SetLastError"},
       111},
      {"path of 400 characters",
       [](FakeWindows& f) { f.modulePath = L"C:\\" + std::wstring(397, L'p'); },
       {"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName", "SetLastError"},
       111},
      {"creation denied",
       [](FakeWindows& f) { f.createError = 5; },
       {"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName", "CreateActCtx", "GetLastError"},
       5},
      {"creation finds a bad manifest",
       [](FakeWindows& f) { f.createError = 14001; },
       {"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName", "CreateActCtx", "GetLastError"},
       14001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFakeWindows();
    moduleActivationContext = WinInvalidHandle();
    // The script runs after the reset, which would otherwise wipe it.
    c.script(fake());
    EXPECT_FALSE(EnsureModuleActivationContext());
    EXPECT_EQ(fake().calls, c.calls);
    EXPECT_EQ(fake().lastError, c.lastError);
    // A failure must not be stored as null, or later About boxes would take the default context
    // without looking again.
    EXPECT_EQ(moduleActivationContext, WinInvalidHandle());

    // Only the records go; the scripted failure stays, so the About box meets it again.
    fake().calls.clear();
    ShowAbout();
    EXPECT_EQ(fake().calls, c.calls) << "the About box looks up again and shows nothing";

    // With the cause gone, the next About box looks up and is shown.
    ResetFakeWindows();
    ShowAbout();
    EXPECT_EQ(fake().calls.front(), "QueryActCtx");
    EXPECT_TRUE(Contains(fake().calls, "DialogBoxIndirectParam"));
    EXPECT_EQ(moduleActivationContext, nullptr);
  }
}

// The first activation is the one around the common controls check. When it fails the check is
// skipped and nothing is deactivated, but the context found is already stored and the look-up
// still succeeds.
TEST_F(AboutBoxTest, LookUpSucceedsAtOnceWhenItsActivationFails) {
  fake().activateFailsAt = 1;
  EXPECT_TRUE(EnsureModuleActivationContext());
  EXPECT_EQ(fake().calls, (Calls{"QueryActCtx", "GetModuleHandleEx", "GetModuleFileName", "CreateActCtx",
                                 "GetLastError", "ActivateActCtx"}));
  EXPECT_EQ(moduleActivationContext, nullptr);
}

TEST_F(AboutBoxTest, DialogIsNotRunWhenItsActivationFails) {
  fake().hostContext = kHostContext;
  fake().activateFailsAt = 2;  // the look-up's own activation succeeds
  ShowAbout();
  EXPECT_EQ(fake().calls,
            (Calls{"QueryActCtx", "ActivateActCtx", "FindActCtxSectionString", "DeactivateActCtx", "ActivateActCtx"}));
  EXPECT_EQ(moduleActivationContext, kHostContext);
  // This is the third activation, past the scripted second, so it succeeds with the same script.
  EXPECT_EQ(RunAboutDialog(), 0) << "the next dialog runs";
}

// Deactivation overwrites the last error, so the runner has to read it before and put it back
// after: 1407 is saved, 0x36B7 replaces it, and 1407 is restored.
TEST_F(AboutBoxTest, FailedDialogKeepsItsOwnLastError) {
  moduleActivationContext = nullptr;
  fake().dialogFails = true;
  fake().dialogError = 1407;
  fake().deactivateLeavesError = 0x36B7;
  EXPECT_EQ(RunAboutDialog(), -1);
  EXPECT_EQ(fake().calls,
            (Calls{"ActivateActCtx", "DialogBoxIndirectParam", "GetLastError", "DeactivateActCtx", "SetLastError"}));
  EXPECT_EQ(fake().lastError, 1407u);
  EXPECT_TRUE(fake().liveCookies.empty());
}

// Saving and restoring belong to failure only. Here the dialog ends with 0, and the error left by
// the deactivation stands.
TEST_F(AboutBoxTest, EndedDialogLeavesTheLastErrorToTheDeactivation) {
  moduleActivationContext = nullptr;
  fake().deactivateLeavesError = 0x36B7;
  EXPECT_EQ(RunAboutDialog(), 0);
  EXPECT_FALSE(Contains(fake().calls, "GetLastError"));
  EXPECT_FALSE(Contains(fake().calls, "SetLastError"));
  EXPECT_EQ(fake().lastError, 0x36B7u);
}

TEST_F(AboutBoxTest, ExceptionThroughTheDialogStillDeactivates) {
  moduleActivationContext = nullptr;
  fake().dialogThrows = true;
  EXPECT_THROW(RunAboutDialog(), std::runtime_error);
  // The exception takes the same clean-up path as a failed dialog, including the saved and
  // restored last error, and still reaches the caller.
  EXPECT_EQ(fake().calls,
            (Calls{"ActivateActCtx", "DialogBoxIndirectParam", "GetLastError", "DeactivateActCtx", "SetLastError"}));
  EXPECT_EQ(fake().deactivatedCookies.size(), 1u);
  EXPECT_TRUE(fake().liveCookies.empty());
}

TEST_F(AboutBoxTest, ExceptionDuringTheLookUpStillDeactivates) {
  fake().hostContext = kHostContext;
  fake().findThrows = true;
  EXPECT_THROW(EnsureModuleActivationContext(), std::runtime_error);
  EXPECT_EQ(fake().calls.back(), "DeactivateActCtx");
  EXPECT_TRUE(fake().liveCookies.empty());
  // The context is stored before the check that throws, so it is kept.
  EXPECT_EQ(moduleActivationContext, kHostContext);
}

// Every reason is answered with 1, but only the process attach may change the recorded module. The
// global is set back for each row so that a wrong write cannot hide behind an earlier one.
TEST(LoadNotification, OnlyProcessAttachRecordsTheModule) {
  const WinModule before = reinterpret_cast<WinModule>(0x1111);
  const WinModule given = reinterpret_cast<WinModule>(0x2222);
  const std::pair<WinDword, bool> reasons[] = {
      {kWinProcessAttach, true}, {kWinThreadAttach, false}, {kWinThreadDetach, false}, {kWinProcessDetach, false}};
  for (const auto& [reason, records] : reasons) {
    SCOPED_TRACE(reason);
    pluginModule = before;
    EXPECT_EQ(HandleLoadNotification(given, reason), 1);
    EXPECT_EQ(pluginModule, records ? given : before);
  }
}

}  // namespace
