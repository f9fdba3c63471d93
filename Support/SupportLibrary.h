// What a host asks of the support library besides the plug-in's calls:
// files to hand to the plug-in, and the stop alerts it raised, to show.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PluginSupport.h"

extern "C" {

constexpr int16_t kSupportIoError = kErrIo;

// Files. A disk file is opened for reading, or created and truncated for
// writing; a memory file is readable and writable and grows as written.
PCX_SUPPORT_API FileRef SupportOpenDiskFile(const char* path, int32_t writing);
PCX_SUPPORT_API FileRef SupportOpenMemoryFile(const uint8_t* data, size_t size);
PCX_SUPPORT_API int32_t SupportCloseFile(FileRef file);  // 0, or nonzero when a disk write failed
PCX_SUPPORT_API const uint8_t* SupportMemoryFileData(FileRef file);
PCX_SUPPORT_API uint64_t SupportFileSize(FileRef file);

// Stop alerts since the last clearing, oldest first.
PCX_SUPPORT_API size_t SupportAlertCount(void);
PCX_SUPPORT_API const char* SupportAlertMessage(size_t index);
PCX_SUPPORT_API void SupportClearAlerts(void);

}  // extern "C"
