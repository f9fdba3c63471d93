// The host's side of the plug-in protocol: one data slot, the parameter
// block, every callback, and whole read and save sequences.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HostImage.h"
#include "HostPixels.h"
#include "HostRecords.h"
#include "PluginModule.h"

// What the last sequence saw.
struct SequenceReport {
  int16_t result = 0;           // first nonzero request result, else 0
  int16_t failedSelector = -1;  // the request that gave it
  int32_t estimate = 0;         // save: estimateMin after the estimate
  int32_t estimateMax = 0;
  int32_t rowsDelivered = 0;       // read: rows handed over through advance
  std::vector<int16_t> selectors;  // every request made, in order
  std::vector<int16_t> results;    // the plug-in's answer to each of them

  // The plug-in's first nonzero answer, else 0: unlike result, blind to what
  // the host itself refused.
  int16_t PluginResult() const {
    for (int16_t r : results) {
      if (r != 0) return r;
    }
    return 0;
  }
};

// A window's rows outside the session: rows rows from image row top, in the
// image's own layout (RowBytes apart) at data. Read hands them over filled,
// with image, the rows as an image of their own (its row 0 is row top), both
// the session's until the answer. Save asks for them: the answer points data
// at them, where they stay until the window is filled.
struct HostBand {
  int32_t top = 0;
  int32_t rows = 0;
  const uint8_t* data = nullptr;
  const HostImage* image = nullptr;  // Read only
};

class HostSession {
 public:
  explicit HostSession(PluginEntry entry);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // What the result word holds when a request begins: no answer a plug-in
  // gives, so a request that leaves it alone reads as failed.
  static constexpr int16_t resultPreset = 0x7777;

  // One request with the session's FormatParams; returns the result word,
  // which starts each call at resultPreset.
  int16_t Call(int16_t selector);
  // The About request with the session's AboutParams.
  int16_t CallAbout();

  // Whole sequences. Read fills image; Save writes file from image.
  SequenceReport Read(FileRef file, HostImage* image, int16_t hostModes = kHostModesAll);
  SequenceReport Save(FileRef file, const HostImage& image);

  // Fill the current window from image (saving) or take it into image (reading).
  int16_t FillWindow(const HostImage& image);
  int16_t TakeWindow(HostImage* image);

  FormatParams& params() { return *params_; }
  AboutParams& about() { return about_; }
  intptr_t& dataSlot() { return dataSlot_; }
  // The largest image a read may open; past it the host refuses, as it would
  // when memory runs out (a bound for fuzzing more than for users).
  uint64_t maxImageBytes = UINT64_MAX;
  // What new buffers and handles hold before the plug-in writes them.
  uint8_t fill = 0xA5;
  // The largest buffer allocateBuffer hands out; past it, out of memory.
  int32_t maxBufferBytes = INT32_MAX;

  std::function<void(int32_t done, int32_t total)> onProgress;
  // When set, the session never holds the image's pixels, only its size,
  // mode, palette and resolution: each window's rows go through here, band
  // by band. A nonzero answer refuses the window with that code.
  std::function<int16_t(HostBand& band)> onBand;
  // A host that numbers an indexed image's colours otherwise than the
  // plug-in does: pixel bytes go through this table as they cross between
  // the plug-in's rows and the image, the plug-in's byte b becoming to[b]
  // on a read and the image's byte p reaching the plug-in as to[p] on a
  // save. Unset, they cross as they are.
  std::optional<NumberTable> numbers;
  // Called once a read has started and the image has the size, mode and
  // palette the plug-in gave, before any row: it may reorder the palette
  // and set numbers to match.
  std::function<void(HostImage& image)> onReadStart;

  int32_t LiveBuffers() const;
  // The buffer holding address, with its size, or false.
  bool FindBuffer(const uint8_t* address, size_t* offset, size_t* size) const;

  // Callback glue (the callbacks take no context, so one session is active).
  static HostSession* active;
  uint8_t DoTestCancel();
  void DoReportProgress(int32_t done, int32_t total);
  int16_t DoAdvance();
  HostHandle DoNewHandle(int32_t size);
  int16_t DoAllocateBuffer(int32_t size, BufferId* id);
  uint8_t* DoLockBuffer(BufferId id);
  void DoFreeBuffer(BufferId id);

 private:
  struct Buffer {
    uint8_t* data;
    size_t size;
    bool live;
  };
  struct Handle {
    uint8_t* block;
  };

  void ResetParamsForRequest();

  PluginEntry entry_;
  FormatParams* params_;
  AboutParams about_{};
  void* platformWindow_[1] = {nullptr};
  BufferServices services_{};
  intptr_t dataSlot_ = 0;
  std::vector<Buffer> buffers_;
  std::vector<uint8_t**> handles_;
  HostImage* readTarget_ = nullptr;
  HostImage band_;  // Read: the rows of one window, when they go to onBand
  // Read: 1 where a row of the target holds what it should, written or cleared.
  std::vector<uint8_t> rowsReady_;
  const HostImage* saveSource_ = nullptr;
  SequenceReport* report_ = nullptr;
};
