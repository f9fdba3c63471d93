// Where the support library's calls can be watched from. The library a host
// ships has no watcher and these do nothing; the tests' build of it
// (HostTesting/) defines them to log calls and inject failures.
#pragma once

#include <cstdint>

enum SupportCall : int32_t {
  kCallFSRead,
  kCallFSWrite,
  kCallFSSetForkPosition,
  kCallFSGetForkSize,
  kCallNewPtr,
  kCallNewPtrClear,
  kCallDisposePtr,
  kCallBlockMoveData,
  kCallPIZStopAlert,
  kCallCenterWindow,
  kCallInitializePIExpressDialogs,
  kCallDeinitializePIExpressDialogs,
  kCallPIDMWinExpressDialog,
  kSupportCallKinds
};

#if defined(PCX_SUPPORT_PROBES)
// A call of a kind from site begins: the failure to answer with, or 0.
int16_t ProbeCallStart(SupportCall call, const void* site);
// It ends with result (arguments as SupportCallRecord words them).
void ProbeCallEnd(SupportCall call, int16_t result, int64_t a, int64_t b, int64_t c);
// Blocks handed out (+1) or given back (-1); files opened or closed.
void ProbeBlocks(int32_t change);
void ProbeFiles(int32_t change);
// What the dialog set-up answers when no failure is asked for.
int32_t ProbeDialogInitResult();
#else
inline int16_t ProbeCallStart(SupportCall, const void*) { return 0; }
inline void ProbeCallEnd(SupportCall, int16_t, int64_t, int64_t, int64_t) {}
inline void ProbeBlocks(int32_t) {}
inline void ProbeFiles(int32_t) {}
inline int32_t ProbeDialogInitResult() { return 0; }
#endif
