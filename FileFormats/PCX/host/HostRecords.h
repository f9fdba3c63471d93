// The host's protocol as the plug-in sees it: its numbers (selectors, colour
// modes, the property query, result codes) and its records. The layouts are
// the host's and binding byte for byte, so every offset the plug-in touches is
// asserted. The stand-ins and the tests take every number from here.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define PCX_EXPORT extern "C" __declspec(dllexport)
#else
#define PCX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The requests, by the selector PluginMain is called with.
enum Selector : int16_t {
  kSelectorAbout = 0,
  kSelectorReadPrepare = 1,
  kSelectorReadStart = 2,
  kSelectorReadContinue = 3,
  kSelectorReadFinish = 4,
  kSelectorOptionsPrepare = 5,
  kSelectorOptionsStart = 6,
  kSelectorOptionsContinue = 7,
  kSelectorOptionsFinish = 8,
  kSelectorEstimatePrepare = 9,
  kSelectorEstimateStart = 10,
  kSelectorEstimateContinue = 11,
  kSelectorEstimateFinish = 12,
  kSelectorWritePrepare = 13,
  kSelectorWriteStart = 14,
  kSelectorWriteContinue = 15,
  kSelectorWriteFinish = 16,
  kSelectorUnserved = 17,  // no request of a format plug-in's
  kSelectorPropertyQuery = 18,
  kSelectorNoWork = 19,  // the highest selector; answered with nothing done
};

// Host colour modes, and the host's mask of the modes it takes: bit m for mode m.
constexpr int16_t kModeBitmap = 0;
constexpr int16_t kModeGrayscale = 1;
constexpr int16_t kModeIndexed = 2;
constexpr int16_t kModeRgb = 3;
constexpr int16_t kHostModesAll = (1 << kModeBitmap) | (1 << kModeGrayscale) | (1 << kModeIndexed) | (1 << kModeRgb);

// The property query's one key ('frot', first character highest) and its answer.
constexpr uint32_t kQueryKeyFrot = 0x66726F74;
constexpr int32_t kQueryAnswerFrot = 4;

// Result codes: the plug-in's, the host's and the support library's.
constexpr int16_t kNoError = 0;
constexpr int16_t kErrBadRequest = -30500;  // selector, mode, layout or image kind not served
constexpr int16_t kErrBadFile = -30501;     // not a readable PCX file
constexpr int16_t kErrNoMemory = -108;
constexpr int16_t kErrEndOfFile = -39;
constexpr int16_t kErrIo = -36;
constexpr int16_t kErrParameter = -50;  // the host refused a parameter or pixel window
constexpr int16_t kErrCanceled = -128;
constexpr int16_t kErrDialogInit = -30900;

using FileRef = void*;         // the support library's reference to an open file
using HostHandle = uint8_t**;  // a pointer to the host's master pointer
using BufferId = void*;        // a host buffer id; 0 means none held

using TestCancelProc = uint8_t (*)();
using ReportProgressProc = void (*)(int32_t done, int32_t total);
using AdvanceProc = int16_t (*)();
using NewHandleProc = HostHandle (*)(int32_t size);
using AllocateBufferProc = int16_t (*)(int32_t size, BufferId* id);
using LockBufferProc = uint8_t* (*)(BufferId id, uint8_t moveHigh);
using FreeBufferProc = void (*)(BufferId id);

#pragma pack(push, 4)

struct BufferServices {
  void* reserved0;
  AllocateBufferProc allocateBuffer;  // 8
  LockBufferProc lockBuffer;          // 16
  void* reserved24;
  FreeBufferProc freeBuffer;  // 32
};

struct FormatParams {
  int32_t reserved0;
  TestCancelProc testCancel;          // 4
  ReportProgressProc reportProgress;  // 12
  int32_t memoryRequest;              // 20
  int32_t estimateMin;                // 24
  int32_t estimateMax;                // 28
  uint8_t reserved32[8];
  FileRef fileRef;  // 40
  uint8_t reserved48[16];
  int16_t colorMode;     // 64
  int16_t rowCount;      // 66
  int16_t columnCount;   // 68
  int16_t bitDepth;      // 70
  int16_t channelCount;  // 72
  int16_t reserved74;
  int32_t resolutionX;        // 76, 16.16 fixed point
  int32_t resolutionY;        // 80
  uint8_t paletteRed[256];    // 84
  uint8_t paletteGreen[256];  // 340
  uint8_t paletteBlue[256];   // 596
  uint8_t* pixelData;         // 852
  int16_t areaTop;            // 860
  int16_t areaLeft;           // 862
  int16_t areaBottom;         // 864
  int16_t areaRight;          // 866
  int16_t firstChannel;       // 868
  int16_t lastChannel;        // 870
  int16_t columnStep;         // 872
  int16_t reserved874;
  int32_t rowStride;         // 876
  int32_t channelStride;     // 880
  int16_t channelOrder[16];  // 884
  uint8_t reserved916[16];
  int16_t hostModes;  // 932
  int16_t reserved934;
  HostHandle keptInfo;      // 936
  NewHandleProc newHandle;  // 944
  uint8_t reserved952[68];
  BufferServices* bufferServices;  // 1020
  uint8_t reserved1028[44];
  AdvanceProc advance;  // 1072
  uint8_t reserved1080[44];
  void* basicServices;  // 1124
  uint8_t reserved1132[116];
  uint32_t queryKey;    // 1248
  int32_t queryAnswer;  // 1252
  uint8_t reserved1256[24];
};

struct AboutParams {
  void* platformData;   // 0: points to a host record whose first member is the parent window
  void* basicServices;  // 8
};

struct KeptInfo {
  uint64_t fileSize;
  int32_t headerOffset;
  int32_t dataOffset;
  int32_t paletteOffset;
};

#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit code");

static_assert(offsetof(BufferServices, allocateBuffer) == 8);
static_assert(offsetof(BufferServices, lockBuffer) == 16);
static_assert(offsetof(BufferServices, freeBuffer) == 32);

static_assert(offsetof(FormatParams, testCancel) == 4);
static_assert(offsetof(FormatParams, reportProgress) == 12);
static_assert(offsetof(FormatParams, memoryRequest) == 20);
static_assert(offsetof(FormatParams, estimateMin) == 24);
static_assert(offsetof(FormatParams, estimateMax) == 28);
static_assert(offsetof(FormatParams, fileRef) == 40);
static_assert(offsetof(FormatParams, colorMode) == 64);
static_assert(offsetof(FormatParams, rowCount) == 66);
static_assert(offsetof(FormatParams, columnCount) == 68);
static_assert(offsetof(FormatParams, bitDepth) == 70);
static_assert(offsetof(FormatParams, channelCount) == 72);
static_assert(offsetof(FormatParams, resolutionX) == 76);
static_assert(offsetof(FormatParams, resolutionY) == 80);
static_assert(offsetof(FormatParams, paletteRed) == 84);
static_assert(offsetof(FormatParams, paletteGreen) == 340);
static_assert(offsetof(FormatParams, paletteBlue) == 596);
static_assert(offsetof(FormatParams, pixelData) == 852);
static_assert(offsetof(FormatParams, areaTop) == 860);
static_assert(offsetof(FormatParams, areaLeft) == 862);
static_assert(offsetof(FormatParams, areaBottom) == 864);
static_assert(offsetof(FormatParams, areaRight) == 866);
static_assert(offsetof(FormatParams, firstChannel) == 868);
static_assert(offsetof(FormatParams, lastChannel) == 870);
static_assert(offsetof(FormatParams, columnStep) == 872);
static_assert(offsetof(FormatParams, rowStride) == 876);
static_assert(offsetof(FormatParams, channelStride) == 880);
static_assert(offsetof(FormatParams, channelOrder) == 884);
static_assert(offsetof(FormatParams, hostModes) == 932);
static_assert(offsetof(FormatParams, keptInfo) == 936);
static_assert(offsetof(FormatParams, newHandle) == 944);
static_assert(offsetof(FormatParams, bufferServices) == 1020);
static_assert(offsetof(FormatParams, advance) == 1072);
static_assert(offsetof(FormatParams, basicServices) == 1124);
static_assert(offsetof(FormatParams, queryKey) == 1248);
static_assert(offsetof(FormatParams, queryAnswer) == 1252);

static_assert(offsetof(AboutParams, platformData) == 0);
static_assert(offsetof(AboutParams, basicServices) == 8);

static_assert(offsetof(KeptInfo, fileSize) == 0);
static_assert(offsetof(KeptInfo, headerOffset) == 8);
static_assert(offsetof(KeptInfo, dataOffset) == 12);
static_assert(offsetof(KeptInfo, paletteOffset) == 16);
static_assert(sizeof(KeptInfo) == 20);
