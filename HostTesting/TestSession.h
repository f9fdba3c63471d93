// A host session for tests: every callback the plug-in makes counted, where
// it came from recorded, and failures given on request, before the host's
// own callback answers.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "HostSession.h"

// Failures a test can ask of the host's callbacks. Indices are 1-based counts
// of that callback's calls within the session; 0 means never.
struct HostFaults {
  int32_t cancelAtCall = 0;   // testCancel answers 1 at this call
  int32_t advanceFailAt = 0;  // advance answers advanceCode at this call
  int16_t advanceCode = -1;
  int32_t newHandleFailAt = 0;  // newHandle returns null at this call
  int32_t allocateFailAt = 0;   // allocateBuffer answers allocateCode at this call
  int16_t allocateCode = kErrNoMemory;
};

struct HostStats {
  int32_t testCancelCalls = 0;
  int32_t reportProgressCalls = 0;
  int32_t advanceCalls = 0;
  int32_t newHandleCalls = 0;
  int32_t allocateCalls = 0;
  int32_t lockCalls = 0;
  int32_t freeCalls = 0;
  int32_t refusals = 0;  // newHandle, allocateBuffer and advance calls the host refused
  int32_t lastProgressDone = 0;
  int32_t lastProgressTotal = 0;
  std::vector<int32_t> allocateSizes;
  // Where in the plug-in each callback was called from (return addresses).
  std::set<const void*> testCancelSites, advanceSites, newHandleSites, allocateSites;
};

class TestSession : public HostSession {
 public:
  explicit TestSession(PluginEntry entry);

  HostFaults faults;
  HostStats stats;
  std::function<int16_t()> onAdvance;  // answers advance instead of the host when set

  // The host's own callbacks, which the counting ones hand on to.
  TestCancelProc hostTestCancel;
  ReportProgressProc hostReportProgress;
  AdvanceProc hostAdvance;
  NewHandleProc hostNewHandle;
  BufferServices hostServices;

 private:
  BufferServices services_{};
};
