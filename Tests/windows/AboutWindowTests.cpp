// The About request through the real DLL on a display: the box shows in a
// real window with its five lines, is screenshotted, and closes each way a
// user can close it, always with the value 0. A watcher thread finds the
// window and acts as the user while the request blocks the main thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TestSession.h"
#include "ModuleCalls.h"
#include "PluginModule.h"
#include "SupportTesting.h"
#include "about/AboutTexts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Enter, Escape and Click go in through SendInput as real key and mouse input, while Command is a
// message posted straight to the dialog.
enum class CloseWay { Enter, Escape, Command, Click };

struct CloseCase {
  const char* name;
  CloseWay way;
};

// A command no control of the box sends: any command closes it.
constexpr WORD kSomeCommand = 1000;

// What the watcher saw of the dialog.
struct SeenDialog {
  // Null when no dialog turned up in time. Once the box has closed the handle names no living
  // window and serves only for comparison with the handles in the logs.
  HWND window = nullptr;
  bool visible = false;
  std::string title;
  std::vector<std::string> classes;
  std::vector<std::string> texts;
  std::vector<std::string> overflowing;  // texts their controls cut off
  RECT box{};
  // Empty when no screenshot was asked for; otherwise the service's answer, or the reason why
  // there is none.
  std::string verdict;
  std::string trouble;
};

// Messages of interest the dialog's thread handled, from hooks on it.
struct HandledMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  // True for messages taken from the queue (PostedHook), false for those sent directly to a window
  // procedure (SentHook).
  bool posted;
};
// The hooks are set for the test's own thread and run on it, and the watcher thread never touches
// this list, so it needs no lock. Tests read it after the request has returned.
std::vector<HandledMessage> handled;

bool Interesting(UINT message) { return message == WM_COMMAND || message == WM_LBUTTONDOWN || message == WM_KEYDOWN; }

LRESULT CALLBACK SentHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && Interesting(sent->message))
    handled.push_back({sent->hwnd, sent->message, sent->wParam, false});
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK PostedHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* posted = reinterpret_cast<const MSG*>(lParam);
  // The hook also runs when a message is merely peeked at. Counting only PM_REMOVE keeps one
  // message from being logged twice.
  if (code == HC_ACTION && wParam == PM_REMOVE && Interesting(posted->message)) {
    handled.push_back({posted->hwnd, posted->message, posted->wParam, true});
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Only the low word of wParam is compared, because in WM_COMMAND the high word carries the
// notification code. For WM_LBUTTONDOWN wParam holds key and button states, so it is left out of
// the match.
bool Handled(HWND window, UINT message, WPARAM wParam, bool posted) {
  for (const HandledMessage& m : handled) {
    if (m.window == window && m.message == message && m.posted == posted &&
        (message == WM_LBUTTONDOWN || LOWORD(m.wParam) == LOWORD(wParam)))
      return true;
  }
  return false;
}

bool IsDialog(HWND window) {
  char name[16] = {};
  // #32770 is the system's window class for dialog boxes. A longer class name is cut to 15
  // characters by the buffer and cannot match.
  return GetClassNameA(window, name, sizeof name) > 0 && std::string(name) == "#32770";
}

BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
  if (!IsDialog(window)) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  // FALSE ends the enumeration at the first match. If there is none, the caller's handle keeps the
  // null it was set to.
  return FALSE;
}

// A dialog of another process: the search names the process, the answer the window.
struct ProcessDialog {
  DWORD process;
  HWND window;
};

BOOL CALLBACK FindProcessDialog(HWND window, LPARAM search) {
  auto* wanted = reinterpret_cast<ProcessDialog*>(search);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // EnumWindows walks the top-level windows of all processes, so a dialog belonging to some other
  // program has to be passed over.
  if (owner != wanted->process || !IsDialog(window)) return TRUE;
  wanted->window = window;
  return FALSE;
}

BOOL CALLBACK CollectControl(HWND control, LPARAM into) {
  auto* seen = reinterpret_cast<SeenDialog*>(into);
  char name[64] = {};
  char text[256] = {};
  GetClassNameA(control, name, sizeof name);
  const int length = GetWindowTextA(control, text, sizeof text);
  seen->classes.emplace_back(name);
  seen->texts.emplace_back(text);
  // Laid out as a centred static lays it out, the text must fit its control.
  RECT inside{};
  GetClientRect(control, &inside);
  RECT needed = inside;
  HDC dc = GetDC(control);
  HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0)));
  DrawTextA(dc, text, length, &needed, DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_EXPANDTABS);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  if (needed.right - needed.left > inside.right - inside.left ||
      needed.bottom - needed.top > inside.bottom - inside.top)
    seen->overflowing.emplace_back(text);
  return TRUE;
}

// A file that is missing or cannot be opened reads as an empty string, which Screenshot takes as
// "no answer yet".
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks the display's session for a screenshot and its verdict on the box.
std::string Screenshot(const std::string& name, const RECT& box) {
  const char* dir = std::getenv("PCX_SCREENSHOT_DIR");
  if (dir == nullptr) return "no screenshot service: PCX_SCREENSHOT_DIR is not set";
  const std::string base = std::string(dir) + "/" + name;
  // A verdict left from an earlier run under the same name would otherwise be taken at once as the
  // answer to this request.
  std::remove((base + ".verdict").c_str());
  {
    // The request is written under a temporary name and then renamed, so whoever waits for the
    // .request file never finds it half written. The inner block closes the stream before the
    // rename.
    std::ofstream request(base + ".tmp");
    // Left, top, width and height: a box from (100, 50) to (400, 250) is written as "100 50 300
    // 200".
    request << box.left << ' ' << box.top << ' ' << (box.right - box.left) << ' ' << (box.bottom - box.top) << '\n';
  }
  if (!MoveFileExA((base + ".tmp").c_str(), (base + ".request").c_str(), MOVEFILE_REPLACE_EXISTING))
    return "cannot ask for a screenshot in " + std::string(dir);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::string verdict = Slurp(base + ".verdict");
    if (!verdict.empty()) {
      while (!verdict.empty() && (verdict.back() == '\n' || verdict.back() == '\r')) verdict.pop_back();
      return verdict;
    }
    Sleep(50);
  }
  return "no screenshot within 30 s";
}

// SendInput names no window; the keys go to whichever has the keyboard focus. The caller therefore
// brings the dialog to the foreground first.
void Press(WORD key) {
  INPUT keys[2] = {};
  keys[0].type = INPUT_KEYBOARD;
  keys[0].ki.wVk = key;
  keys[1] = keys[0];
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, keys, sizeof(INPUT));
}

// A left click on the dialog's face, left of the texts.
void ClickFace(HWND dialog) {
  // The spot is given in dialog units, which MapDialogRect turns into pixels by the dialog's font.
  // Only the left and top are used afterwards.
  RECT spot{2, 5, 2, 5};
  MapDialogRect(dialog, &spot);
  POINT at{spot.left, spot.top};
  ClientToScreen(dialog, &at);
  INPUT mouse[3] = {};
  for (INPUT& event : mouse) event.type = INPUT_MOUSE;
  // Absolute mouse positions run from 0 to 65535 across the primary screen, whatever its size. On
  // a screen 1920 pixels wide, x = 960 becomes 960 * 65535 / 1919 = 32784.
  mouse[0].mi.dx = at.x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  mouse[0].mi.dy = at.y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  mouse[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  mouse[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  mouse[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, mouse, sizeof(INPUT));
}

// Polls every 20 ms. The last check after the deadline catches a change that came during the final
// sleep. As done is a plain function pointer, a lambda passed here cannot capture anything.
bool WaitUntil(bool (*done)(HWND), HWND window, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < deadline) {
    if (done(window)) return true;
    Sleep(20);
  }
  return done(window);
}

// Finds the dialog of a thread of this process (or of another process),
// reads it, takes its screenshot and closes it.
SeenDialog WatchAndClose(DWORD thread, DWORD process, CloseWay way, const std::string& shotName) {
  SeenDialog seen;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    HWND found = nullptr;
    // A process of 0 selects the search by thread; otherwise the thread argument is not used.
    if (process == 0) {
      EnumThreadWindows(thread, FindDialog, reinterpret_cast<LPARAM>(&found));
    } else {
      ProcessDialog search{process, nullptr};
      EnumWindows(FindProcessDialog, reinterpret_cast<LPARAM>(&search));
      found = search.window;
    }
    // A dialog exists before it is shown, while it is still being set up, so a hidden one is left
    // for the next round.
    if (found != nullptr && IsWindowVisible(found)) {
      seen.window = found;
      break;
    }
    Sleep(20);
  }
  if (seen.window == nullptr) {
    seen.trouble = "no dialog appeared within 20 s";
    return seen;
  }
  HWND dialog = seen.window;
  seen.visible = IsWindowVisible(dialog) != FALSE;
  // Once the dialog's thread answers, its first paint is queued; give it time.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(dialog, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored);
  Sleep(300);
  char title[256] = {};
  GetWindowTextA(dialog, title, sizeof title);
  seen.title = title;
  EnumChildWindows(dialog, CollectControl, reinterpret_cast<LPARAM>(&seen));
  GetWindowRect(dialog, &seen.box);
  // The screenshot has to be finished before the box is closed below, so this call waits for the
  // verdict.
  if (!shotName.empty()) seen.verdict = Screenshot(shotName, seen.box);

  if (way == CloseWay::Enter || way == CloseWay::Escape) {
    if (GetForegroundWindow() != dialog) SetForegroundWindow(dialog);
    Press(way == CloseWay::Enter ? VK_RETURN : VK_ESCAPE);
  } else if (way == CloseWay::Command) {
    // Posting puts the command in the dialog's queue, where PostedHook sees it, and does not make
    // the watcher wait for it to be handled.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(kSomeCommand, BN_CLICKED), 0);
  } else {
    ClickFace(dialog);
  }
  if (!WaitUntil([](HWND w) { return IsWindow(w) == FALSE; }, dialog, 10000)) {
    // Set before the fallback, so the test still fails when the IDCANCEL below does close the box.
    // Without that fallback the request would go on blocking the main thread, and ShowAbout would
    // never reach its join.
    seen.trouble = "the dialog stayed open";
    // Let the request return all the same.
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    WaitUntil([](HWND w) { return IsWindow(w) == FALSE; }, dialog, 5000);
  }
  return seen;
}

std::vector<std::string> ExpectedTexts() { return {std::begin(kAboutTexts.lines), std::end(kAboutTexts.lines)}; }

class AboutWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SupportReset();
    SupportSetLogging(1);
    std::string error;
    ASSERT_TRUE(LoadPluginModule(PCX_TEST_MODULE, &module_, &error)) << error;
    std::string unrouted;
    // Routing comes before any request, so the recorders see the calls of the first request too.
    // The call list outlives a single test and is emptied right after.
    ASSERT_TRUE(RecordModuleCalls(static_cast<HMODULE>(module_.handle), &unrouted)) << unrouted;
    ForgetModuleCalls();
    handled.clear();
    sentHook_ = SetWindowsHookExA(WH_CALLWNDPROC, SentHook, nullptr, GetCurrentThreadId());
    postedHook_ = SetWindowsHookExA(WH_GETMESSAGE, PostedHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(sentHook_, nullptr);
    ASSERT_NE(postedHook_, nullptr);
  }

  // GoogleTest runs this even when an assertion in SetUp failed, so either hook may still be null.
  void TearDown() override {
    if (sentHook_ != nullptr) UnhookWindowsHookEx(sentHook_);
    if (postedHook_ != nullptr) UnhookWindowsHookEx(postedHook_);
    SupportSetLogging(0);
    UnloadPluginModule(&module_);
  }

  // One About request, with the watcher acting on its box.
  SeenDialog ShowAbout(TestSession& session, CloseWay way, const std::string& shotName, int16_t* result) {
    const DWORD thread = GetCurrentThreadId();
    SeenDialog seen;
    std::thread watcher([&] { seen = WatchAndClose(thread, 0, way, shotName); });
    *result = session.CallAbout();
    watcher.join();
    return seen;
  }

  // The dialog call's end value and the one EndDialog was given, for the box.
  static void ExpectEndedWithZero(HWND window) {
    int dialogs = 0;
    int ends = 0;
    for (const ModuleCall& call : RecordedModuleCalls()) {
      if (call.name == "DialogBoxIndirectParamA") {
        ++dialogs;
        // The cast to a signed type makes a failed dialog call print as -1 instead of a huge
        // number.
        EXPECT_EQ(static_cast<intptr_t>(call.answer), 0) << "error " << call.error;
        // A handle of 0 stands for the process's default activation context.
        EXPECT_EQ(call.activeContext, 0u);
      } else if (call.name == "EndDialog") {
        ++ends;
        EXPECT_EQ(call.handle, reinterpret_cast<uintptr_t>(window));
        EXPECT_EQ(static_cast<intptr_t>(call.answer), 0);
      }
    }
    // The counts cover everything since the last ForgetModuleCalls, so there must be exactly one
    // request between that call and this check.
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(ends, 1);
  }

  PluginModule module_;
  HHOOK sentHook_ = nullptr;
  HHOOK postedHook_ = nullptr;
};

class AboutWindowCloseTest : public AboutWindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(AboutWindowCloseTest, ShowsItsTextsAndEndsWithZero) {
  const CloseCase& c = GetParam();
  TestSession session(module_.entry);
  int16_t result = 0;
  const SeenDialog seen = ShowAbout(session, c.way, std::string("about-box-") + c.name, &result);
  EXPECT_EQ(result, session.resultPreset);
  ASSERT_NE(seen.window, nullptr) << seen.trouble;
  EXPECT_EQ(seen.trouble, "");
  EXPECT_TRUE(seen.visible);

  // The standard template's texts, in its order, in static controls.
  EXPECT_EQ(seen.title, "");
  EXPECT_EQ(seen.texts, ExpectedTexts());
  EXPECT_EQ(seen.classes, std::vector<std::string>(5, "Static"));
  EXPECT_EQ(seen.overflowing, std::vector<std::string>{});
  EXPECT_EQ(seen.verdict, "ok");

  // The dialog procedure had the support library centre the box.
  bool centred = false;
  for (size_t i = 0; i < SupportLogSize(); ++i) {
    const SupportCallRecord r = SupportLogEntry(i);
    if (r.call == kCallCenterWindow) {
      EXPECT_EQ(r.a, reinterpret_cast<intptr_t>(seen.window));
      EXPECT_EQ(r.b, 259);
      centred = true;
    }
  }
  EXPECT_TRUE(centred);
  RECT area{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  EXPECT_NEAR((seen.box.left + seen.box.right) / 2, (area.left + area.right) / 2, 1);
  EXPECT_NEAR((seen.box.top + seen.box.bottom) / 2, (area.top + area.bottom) / 2, 1);

  // It closed the way it was asked to, and every way ends with 0.
  switch (c.way) {
    case CloseWay::Enter:
      EXPECT_TRUE(Handled(seen.window, WM_COMMAND, IDOK, false));
      break;
    case CloseWay::Escape:
      EXPECT_TRUE(Handled(seen.window, WM_COMMAND, IDCANCEL, false));
      break;
    case CloseWay::Command:
      EXPECT_TRUE(Handled(seen.window, WM_COMMAND, kSomeCommand, true));
      break;
    case CloseWay::Click:
      EXPECT_TRUE(Handled(seen.window, WM_LBUTTONDOWN, 0, true));
      break;
  }
  ExpectEndedWithZero(seen.window);
}

INSTANTIATE_TEST_SUITE_P(EachWay, AboutWindowCloseTest,
                         ::testing::Values(CloseCase{"Enter", CloseWay::Enter}, CloseCase{"Escape", CloseWay::Escape},
                                           CloseCase{"Command", CloseWay::Command},
                                           CloseCase{"Click", CloseWay::Click}),
                         [](const ::testing::TestParamInfo<CloseCase>& way) { return std::string(way.param.name); });

TEST_F(AboutWindowTest, SecondBoxShowsWithoutLookingUpTheContextAgain) {
  TestSession session(module_.entry);
  int16_t result = 0;
  const SeenDialog first = ShowAbout(session, CloseWay::Command, "", &result);
  ASSERT_NE(first.window, nullptr) << first.trouble;
  const std::vector<std::string> firstCalls = RecordedCallNames();
  ASSERT_FALSE(firstCalls.empty());
  EXPECT_EQ(firstCalls.front(), "QueryActCtxW");

  ForgetModuleCalls();
  const SeenDialog second = ShowAbout(session, CloseWay::Command, "", &result);
  ASSERT_NE(second.window, nullptr) << second.trouble;
  EXPECT_EQ(second.trouble, "");
  EXPECT_EQ(second.texts, ExpectedTexts());
  EXPECT_EQ(RecordedCallNames(),
            (std::vector<std::string>{"ActivateActCtx", "DialogBoxIndirectParamA", "EndDialog", "DeactivateActCtx"}));
  ExpectEndedWithZero(second.window);
}

// Here the box belongs to a child process, where neither the hooks nor the call recorders reach.
// The test relies on what the watcher can read from outside and on the exit status.
TEST(PcxhostAbout, ShowsTheBoxInAWindowAndExitsWhenItCloses) {
  std::string command = std::string("\"") + PCX_TEST_PCXHOST + "\" about";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
      << GetLastError();
  const SeenDialog seen = WatchAndClose(0, child.dwProcessId, CloseWay::Command, "about-box-pcxhost");
  const DWORD waited = WaitForSingleObject(child.hProcess, 20000);
  // Preset to a failure, so that an exit code that could not be fetched does not pass for 0.
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  // A child that is still running after 20 s is ended here, so it does not outlive the test.
  if (waited != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 1);
  // The handles are closed before the assertions, since a failing ASSERT leaves the function at
  // once.
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);

  ASSERT_NE(seen.window, nullptr) << seen.trouble;
  EXPECT_EQ(seen.trouble, "");
  EXPECT_EQ(seen.texts, ExpectedTexts());
  EXPECT_EQ(seen.verdict, "ok");
  // Checked before the status, which is the child's own exit code only if it ended by itself.
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(status, 0u);
}

}  // namespace
