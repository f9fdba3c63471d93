// The tests' build of the support library: what it adds to the library a
// host ships, a call log, failures on request, counters and the places
// calls came from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SupportLibrary.h"
#include "SupportProbes.h"

extern "C" {

// One logged call. The meaning of the arguments per call:
//   FSRead:            a = bytes wanted, b = bytes read, c = file position before
//   FSWrite:           a = bytes given,  b = bytes written, c = file position before
//   FSSetForkPosition: a = mode, b = offset
//   FSGetForkSize:     a = size reported
//   NewPtr/NewPtrClear:a = size, b = address (0 when refused)
//   DisposePtr:        b = address
//   BlockMoveData:     a = count
//   PIZStopAlert:      message in SupportAlertMessage
//   CenterWindow:      a = window, b = how
//   the dialog calls:  a = pointer argument, b = id
struct SupportCallRecord {
  int32_t call;
  int16_t result;
  int64_t a;
  int64_t b;
  int64_t c;
};

PCX_SUPPORT_API int32_t SupportOpenFiles(void);

// Forgets the log, the faults, the alerts and the counters.
PCX_SUPPORT_API void SupportReset(void);

PCX_SUPPORT_API void SupportSetLogging(int32_t enabled);
PCX_SUPPORT_API size_t SupportLogSize(void);
PCX_SUPPORT_API SupportCallRecord SupportLogEntry(size_t index);
PCX_SUPPORT_API void SupportClearLog(void);

// Calls of each kind since the last reset (counted whether or not logging is on).
PCX_SUPPORT_API int32_t SupportCallCount(int32_t call);

// The nth call (1-based, counted from the last reset) of a kind fails with code;
// NewPtr and NewPtrClear return null instead. Several faults may be set.
PCX_SUPPORT_API void SupportFailCall(int32_t call, int32_t nth, int16_t code);
PCX_SUPPORT_API void SupportClearFaults(void);

// The return addresses of every call of a kind, distinct, since the library
// was loaded or SupportClearCallSites (SupportReset keeps them): the places
// in the caller's code that made the call. Returns how many there are and
// stores up to capacity of them.
PCX_SUPPORT_API size_t SupportCallSites(int32_t call, const void** sites, size_t capacity);
PCX_SUPPORT_API void SupportClearCallSites(void);

// Blocks from NewPtr and NewPtrClear not yet given back.
PCX_SUPPORT_API int32_t SupportLivePointers(void);

// Dialog machinery, a Windows matter: the calls are recorded and answer what a
// test asks for. PIDMWinExpressDialog answers null on Linux, and on Windows
// the module's own standard dialog resource of the id asked for (null when
// the module has none).
PCX_SUPPORT_API void SupportSetDialogInitResult(int32_t result);

}  // extern "C"
