// The probes of the tests' build of the support library: the call log,
// injected failures, counters and call sites behind SupportTesting.h.
#include <cstring>
#include <set>
#include <vector>

#include "SupportTesting.h"

namespace {

// A fault stays in the list after it fires, but the count it is matched against only grows, so it
// fires once until SupportReset.
struct Fault {
  int32_t call;
  int32_t nth;
  int16_t code;
};

struct ProbeState {
  bool logging = false;
  std::vector<SupportCallRecord> log;
  int32_t counts[kSupportCallKinds] = {};
  std::vector<Fault> faults;
  std::set<const void*> sites[kSupportCallKinds];
  int32_t liveBlocks = 0;
  int32_t openFiles = 0;
  int32_t dialogInitResult = 0;
};

ProbeState& State() {
  static ProbeState state;
  return state;
}

}  // namespace

// Counts the call and looks for a fault set for that number; 0 means carry on. The first matching
// fault in the order they were added wins. The kind indexes the arrays unchecked, so it must be
// below kSupportCallKinds.
int16_t ProbeCallStart(SupportCall call, const void* site) {
  ProbeState& s = State();
  s.sites[call].insert(site);
  const int32_t index = ++s.counts[call];
  for (const Fault& f : s.faults) {
    if (f.call == call && f.nth == index) return f.code;
  }
  return 0;
}

void ProbeCallEnd(SupportCall call, int16_t result, int64_t a, int64_t b, int64_t c) {
  ProbeState& s = State();
  if (s.logging) s.log.push_back(SupportCallRecord{call, result, a, b, c});
}

void ProbeBlocks(int32_t change) { State().liveBlocks += change; }
void ProbeFiles(int32_t change) { State().openFiles += change; }
int32_t ProbeDialogInitResult() { return State().dialogInitResult; }

extern "C" {

PCX_SUPPORT_API int32_t SupportOpenFiles(void) { return State().openFiles; }

// Zeroing the counts starts the numbering of SupportFailCall again at 1. The logging switch, the
// call sites and the tallies of live blocks and open files stay, as blocks and files still held
// are not released by a reset.
PCX_SUPPORT_API void SupportReset(void) {
  ProbeState& s = State();
  s.log.clear();
  std::memset(s.counts, 0, sizeof s.counts);
  s.faults.clear();
  s.dialogInitResult = 0;
  SupportClearAlerts();
}

// Counts past capacity without storing, so a capacity of 0 asks for the number alone. The order is
// that of the addresses in the set, not of the calls.
PCX_SUPPORT_API size_t SupportCallSites(int32_t call, const void** sites, size_t capacity) {
  if (call < 0 || call >= kSupportCallKinds) return 0;
  const std::set<const void*>& found = State().sites[call];
  size_t i = 0;
  for (const void* site : found) {
    if (i < capacity) sites[i] = site;
    ++i;
  }
  return i;
}

PCX_SUPPORT_API void SupportClearCallSites(void) {
  for (std::set<const void*>& found : State().sites) found.clear();
}

PCX_SUPPORT_API void SupportSetLogging(int32_t enabled) { State().logging = enabled != 0; }
PCX_SUPPORT_API size_t SupportLogSize(void) { return State().log.size(); }
// An index past the end gives a record whose call is -1, which is no kind.
PCX_SUPPORT_API SupportCallRecord SupportLogEntry(size_t index) {
  const auto& log = State().log;
  return index < log.size() ? log[index] : SupportCallRecord{-1, 0, 0, 0, 0};
}
PCX_SUPPORT_API void SupportClearLog(void) { State().log.clear(); }

PCX_SUPPORT_API int32_t SupportCallCount(int32_t call) {
  return call >= 0 && call < kSupportCallKinds ? State().counts[call] : 0;
}

// nth counts from the last reset, not from here: after three calls of a kind, nth = 4 fails the
// next one, and nth = 2 does nothing until the counts are reset.
PCX_SUPPORT_API void SupportFailCall(int32_t call, int32_t nth, int16_t code) {
  State().faults.push_back(Fault{call, nth, code});
}
PCX_SUPPORT_API void SupportClearFaults(void) { State().faults.clear(); }

PCX_SUPPORT_API int32_t SupportLivePointers(void) { return State().liveBlocks; }

PCX_SUPPORT_API void SupportSetDialogInitResult(int32_t result) { State().dialogInitResult = result; }

}  // extern "C"
