// The thirteen functions the plug-in imports from the host's support library
// (PLUGIN.dll on Windows), with the argument order and types it relies on.
#pragma once

#include <cstdint>

#include "HostRecords.h"

#if defined(_WIN32) && defined(PCX_BUILDING_SUPPORT)
#define PCX_SUPPORT_API __declspec(dllexport)
#elif defined(_WIN32)
#define PCX_SUPPORT_API __declspec(dllimport)
#else
#define PCX_SUPPORT_API __attribute__((visibility("default")))
#endif

extern "C" {

PCX_SUPPORT_API int16_t FSRead(FileRef fileRef, int32_t* count, void* destination);
PCX_SUPPORT_API int16_t FSWrite(FileRef fileRef, int32_t* count, const void* source);
PCX_SUPPORT_API int16_t FSSetForkPosition(FileRef fileRef, uint16_t positionMode, int64_t offset);
PCX_SUPPORT_API int16_t FSGetForkSize(FileRef fileRef, uint64_t* size);

PCX_SUPPORT_API void* NewPtr(int32_t size);
PCX_SUPPORT_API void* NewPtrClear(int32_t size);
PCX_SUPPORT_API void DisposePtr(void* pointer);
PCX_SUPPORT_API void BlockMoveData(const void* source, void* destination, int32_t count);

PCX_SUPPORT_API int16_t PIZStopAlert(const char* message, void* reserved);
PCX_SUPPORT_API int32_t CenterWindow(void* window, int32_t how);

PCX_SUPPORT_API int32_t InitializePIExpressDialogs(void* basicServices);
PCX_SUPPORT_API int32_t DeinitializePIExpressDialogs(void* basicServices);
PCX_SUPPORT_API void* PIDMWinExpressDialog(void* module, int32_t dialogId);

}  // extern "C"

// FSRead's answer when fewer bytes than asked were left in the file.
constexpr int16_t kSupportEndOfFile = kErrEndOfFile;
