/*
 * Puts counting functions between the plug-in and the host's callbacks. The constructor saves the
 * host's pointers and puts the counting ones in the parameter block; each of these finds its
 * session through HostSession::active, updates stats, and then hands the call on unless a fault in
 * faults, or onAdvance, answers instead. With no active session they answer with an error, null or
 * zero, or do nothing. Return addresses are taken in the callbacks themselves, since in a helper
 * they would name this code and not the plug-in's.
 */
#include "TestSession.h"

#include <new>

namespace {

// The plug-in calls these with no context: the session making the request
// is the active one, and only a TestSession's parameters lead here.
TestSession* Active() { return static_cast<TestSession*>(HostSession::active); }

uint8_t CountTestCancel() {
  if (Active() == nullptr) return 0;
  TestSession& s = *Active();
  s.stats.testCancelSites.insert(__builtin_return_address(0));
  ++s.stats.testCancelCalls;
  // Cancels at that one call only; later calls get the host's answer again.
  if (s.faults.cancelAtCall != 0 && s.stats.testCancelCalls == s.faults.cancelAtCall) return 1;
  return s.hostTestCancel();
}

void CountReportProgress(int32_t done, int32_t total) {
  if (Active() == nullptr) return;
  TestSession& s = *Active();
  ++s.stats.reportProgressCalls;
  s.stats.lastProgressDone = done;
  s.stats.lastProgressTotal = total;
  s.hostReportProgress(done, total);
}

int16_t CountAdvance() {
  if (Active() == nullptr) return kErrParameter;
  TestSession& s = *Active();
  s.stats.advanceSites.insert(__builtin_return_address(0));
  ++s.stats.advanceCalls;
  int16_t answer = 0;
  // A requested failure comes before onAdvance, and onAdvance before the host, which is then not
  // called at all.
  if (s.faults.advanceFailAt != 0 && s.stats.advanceCalls == s.faults.advanceFailAt) {
    answer = s.faults.advanceCode;
  } else if (s.onAdvance) {
    // Exceptions from the test's function become error codes here, so that none unwinds into the
    // plug-in's frames.
    try {
      answer = s.onAdvance();
    } catch (const std::bad_alloc&) {
      answer = kErrNoMemory;
    } catch (...) {
      answer = kErrParameter;
    }
  } else {
    answer = s.hostAdvance();
  }
  // Counts any nonzero answer, whether from a fault, onAdvance or the host.
  if (answer != 0) ++s.stats.refusals;
  return answer;
}

HostHandle CountNewHandle(int32_t size) {
  if (Active() == nullptr) return nullptr;
  TestSession& s = *Active();
  s.stats.newHandleSites.insert(__builtin_return_address(0));
  ++s.stats.newHandleCalls;
  HostHandle handle = nullptr;
  if (s.faults.newHandleFailAt == 0 || s.stats.newHandleCalls != s.faults.newHandleFailAt) {
    handle = s.hostNewHandle(size);
  }
  if (handle == nullptr) ++s.stats.refusals;
  return handle;
}

int16_t CountAllocateBuffer(int32_t size, BufferId* id) {
  if (Active() == nullptr) return kErrParameter;
  TestSession& s = *Active();
  s.stats.allocateSites.insert(__builtin_return_address(0));
  ++s.stats.allocateCalls;
  // Recorded before the answer is known, so refused sizes are listed too.
  s.stats.allocateSizes.push_back(size);
  // On a requested failure the host is not asked and *id is left unwritten.
  const int16_t answer = s.faults.allocateFailAt != 0 && s.stats.allocateCalls == s.faults.allocateFailAt
                             ? s.faults.allocateCode
                             : s.hostServices.allocateBuffer(size, id);
  if (answer != 0) ++s.stats.refusals;
  return answer;
}

uint8_t* CountLockBuffer(BufferId id, uint8_t moveable) {
  if (Active() == nullptr) return nullptr;
  TestSession& s = *Active();
  ++s.stats.lockCalls;
  return s.hostServices.lockBuffer(id, moveable);
}

void CountFreeBuffer(BufferId id) {
  if (Active() == nullptr) return;
  TestSession& s = *Active();
  ++s.stats.freeCalls;
  s.hostServices.freeBuffer(id);
}

}  // namespace

TestSession::TestSession(PluginEntry entry) : HostSession(entry) {
  FormatParams& p = params();
  hostTestCancel = p.testCancel;
  hostReportProgress = p.reportProgress;
  hostAdvance = p.advance;
  hostNewHandle = p.newHandle;
  // The table is copied before anything is replaced: the counting functions call through
  // hostServices, and would call themselves if it held their own addresses. Starting services_
  // from the same copy keeps its other entries the host's, and the host's own table is not
  // changed.
  hostServices = *p.bufferServices;
  services_ = hostServices;
  services_.allocateBuffer = CountAllocateBuffer;
  services_.lockBuffer = CountLockBuffer;
  services_.freeBuffer = CountFreeBuffer;
  p.testCancel = CountTestCancel;
  p.reportProgress = CountReportProgress;
  p.advance = CountAdvance;
  p.newHandle = CountNewHandle;
  // The parameters now point into this object, so it must outlive their use by the plug-in.
  p.bufferServices = &services_;
}
