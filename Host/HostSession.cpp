/*
 * Plays the host to an image format plug-in: it sends the plug-in's entry point the selectors of a
 * read or a save in order and moves pixels between a HostImage and the windows the plug-in
 * publishes. Both sides share one FormatParams record. While a call runs, the plug-in's callbacks
 * find their session through the static active pointer, and its advance callback ends in
 * TakeWindow when reading or FillWindow when saving. Each window is checked against the image and
 * the session's own buffers before a pixel moves. Results gather in the SequenceReport that Read
 * and Save return.
 */
#include "HostSession.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "HostPixels.h"

// The callbacks carry no session argument, so the glue functions look here. Call and CallAbout set
// it for the length of one entry call and then put back what was there.
HostSession* HostSession::active = nullptr;

namespace {

// The callbacks the plug-in calls. No exception may cross back into it:
// a callback that cannot get memory answers as a host out of memory does.
uint8_t TestCancelGlue() {
  if (HostSession::active == nullptr) return 0;
  try {
    return HostSession::active->DoTestCancel();
  } catch (...) {
    return 1;  // a host that cannot go on asks to stop
  }
}
void ReportProgressGlue(int32_t done, int32_t total) {
  try {
    if (HostSession::active) HostSession::active->DoReportProgress(done, total);
  } catch (...) {
    // A progress report that cannot be shown is no failure.
  }
}
// Tells a lack of memory from other exceptions, since taking a window may allocate a band and the
// band callback may throw.
int16_t AdvanceGlue() {
  if (HostSession::active == nullptr) return kErrParameter;
  try {
    return HostSession::active->DoAdvance();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  } catch (...) {
    return kErrParameter;
  }
}
HostHandle NewHandleGlue(int32_t size) {
  if (HostSession::active == nullptr) return nullptr;
  try {
    return HostSession::active->DoNewHandle(size);
  } catch (...) {
    return nullptr;
  }
}
int16_t AllocateBufferGlue(int32_t size, BufferId* id) {
  if (HostSession::active == nullptr) return kErrParameter;
  try {
    return HostSession::active->DoAllocateBuffer(size, id);
  } catch (...) {
    return kErrNoMemory;
  }
}
// Needs no try block, as the lookup behind it neither allocates nor throws. The second argument is
// accepted and ignored.
uint8_t* LockBufferGlue(BufferId id, uint8_t) {
  return HostSession::active ? HostSession::active->DoLockBuffer(id) : nullptr;
}
void FreeBufferGlue(BufferId id) {
  if (HostSession::active) HostSession::active->DoFreeBuffer(id);
}

// What the host hands the plug-in as its dialog-support pointer; the
// support library only records it.
uint8_t gBasicServices[16];

// The window the plug-in published, checked against the image and against
// the buffer it points into, so that a bad window is refused, not followed.
struct Window {
  // The bottom and right edges are exclusive, but lastChannel is inclusive: a single plane has
  // firstChannel equal to lastChannel.
  int32_t top, bottom, left, right, firstChannel, lastChannel, step, stride, channelStride;
};

}  // namespace

// The parameter record starts zeroed and belongs to the session. It holds the address of
// services_, a member, so that pointer is good only while this object stays where it is.
HostSession::HostSession(PluginEntry entry) : entry_(entry), params_(new FormatParams{}) {
  services_.allocateBuffer = AllocateBufferGlue;
  services_.lockBuffer = LockBufferGlue;
  services_.freeBuffer = FreeBufferGlue;
  params_->testCancel = TestCancelGlue;
  params_->reportProgress = ReportProgressGlue;
  params_->advance = AdvanceGlue;
  params_->newHandle = NewHandleGlue;
  params_->bufferServices = &services_;
  params_->basicServices = gBasicServices;
  params_->hostModes = kHostModesAll;
  about_.platformData = platformWindow_;
  about_.basicServices = gBasicServices;
}

HostSession::~HostSession() {
  for (Buffer& b : buffers_) {
    if (b.live) std::free(b.data);
  }
  // A handle is two allocations, a malloc block and a new cell that points to it, and each is
  // released by its own kind.
  for (uint8_t** h : handles_) {
    std::free(*h);
    delete h;
  }
  delete params_;
}

int16_t HostSession::Call(int16_t selector) {
  HostSession* previous = active;
  active = this;
  // A plug-in that never writes its result leaves the preset value, which is then taken as its
  // answer.
  int16_t result = resultPreset;
  entry_(selector, params_, &dataSlot_, &result);
  active = previous;
  if (report_ != nullptr) {
    report_->selectors.push_back(selector);
    report_->results.push_back(result);
    // The first failure is the one reported. Later ones, such as from a finish request, still go
    // into the results list but do not replace it.
    if (result != 0 && report_->result == 0) {
      report_->result = result;
      report_->failedSelector = selector;
    }
  }
  return result;
}

// Selector 0 takes the about record in place of the format parameters, and its result is not added
// to a report.
int16_t HostSession::CallAbout() {
  HostSession* previous = active;
  active = this;
  int16_t result = resultPreset;
  entry_(0, &about_, &dataSlot_, &result);
  active = previous;
  return result;
}

uint8_t HostSession::DoTestCancel() { return 0; }

void HostSession::DoReportProgress(int32_t done, int32_t total) {
  if (onProgress) onProgress(done, total);
}

// Read sets its target just around the continue request, while Save keeps its source set through
// the whole sequence. An advance at any other time moves nothing and succeeds.
int16_t HostSession::DoAdvance() {
  if (readTarget_ != nullptr) return TakeWindow(readTarget_);
  if (saveSource_ != nullptr) return FillWindow(*saveSource_);
  return 0;
}

HostHandle HostSession::DoNewHandle(int32_t size) {
  // A size of 0 still takes one byte, so that the plug-in gets a real handle and not a null that
  // would look like a failure. A negative size gets null.
  auto* block = size < 0 ? nullptr : static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (block == nullptr) return nullptr;
  // Not zeroed: the plug-in clears what it needs cleared.
  std::memset(block, fill, static_cast<size_t>(size));
  auto** handle = new uint8_t*(block);
  handles_.push_back(handle);
  return handle;
}

int16_t HostSession::DoAllocateBuffer(int32_t size, BufferId* id) {
  if (size <= 0) return kErrParameter;
  // Going over the session's limit gives the same answer as a failed malloc, so a host short of
  // memory can be imitated by lowering maxBufferBytes.
  auto* data = size > maxBufferBytes ? nullptr : static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (data == nullptr) return kErrNoMemory;
  // Not zeroed either: rows the plug-in forgets to write show the fill.
  std::memset(data, fill, static_cast<size_t>(size));
  // The id is the slot's index plus one: the first buffer is id 1 in slot 0, and 0 stays free to
  // mean no buffer. Freed slots are not used again, so an old id can't come to name a newer
  // buffer.
  buffers_.push_back(Buffer{data, static_cast<size_t>(size), true});
  *id = reinterpret_cast<BufferId>(static_cast<uintptr_t>(buffers_.size()));
  return 0;
}

uint8_t* HostSession::DoLockBuffer(BufferId id) {
  const auto index = reinterpret_cast<uintptr_t>(id);
  if (index == 0 || index > buffers_.size() || !buffers_[index - 1].live) return nullptr;
  return buffers_[index - 1].data;
}

void HostSession::DoFreeBuffer(BufferId id) {
  const auto index = reinterpret_cast<uintptr_t>(id);
  // An unknown id is ignored, and so is a second free of the same one, because the first cleared
  // the live mark.
  if (index == 0 || index > buffers_.size() || !buffers_[index - 1].live) return;
  std::free(buffers_[index - 1].data);
  buffers_[index - 1].data = nullptr;
  buffers_[index - 1].live = false;
}

int32_t HostSession::LiveBuffers() const {
  int32_t live = 0;
  for (const Buffer& b : buffers_) live += b.live ? 1 : 0;
  return live;
}

// The address may lie anywhere inside a live buffer, not just at its start, since a plug-in may
// point pixelData at a later row. The offset returned lets the caller work out how much room is
// left.
bool HostSession::FindBuffer(const uint8_t* address, size_t* offset, size_t* size) const {
  for (const Buffer& b : buffers_) {
    if (b.live && address >= b.data && address < b.data + b.size) {
      *offset = static_cast<size_t>(address - b.data);
      *size = b.size;
      return true;
    }
  }
  return false;
}

namespace {

// Copies the published fields into w and tests them. The ranges come first, so that the arithmetic
// further down works with ordered edges and positive steps; w may be used only when the answer is
// true.
bool CheckWindow(const HostSession& session, const FormatParams& p, const HostImage& image, Window* w) {
  w->top = p.areaTop;
  w->bottom = p.areaBottom;
  w->left = p.areaLeft;
  w->right = p.areaRight;
  w->firstChannel = p.firstChannel;
  w->lastChannel = p.lastChannel;
  w->step = p.columnStep;
  w->stride = p.rowStride;
  w->channelStride = p.channelStride;
  if (p.pixelData == nullptr) return false;
  if (w->top < 0 || w->bottom > image.height || w->top >= w->bottom) return false;
  if (w->left < 0 || w->right > image.width || w->left >= w->right) return false;
  if (w->step < 1 || w->stride < 1) return false;
  const int32_t channels = image.Channels();
  if (w->firstChannel < 0 || w->lastChannel >= channels || w->firstChannel > w->lastChannel) return false;
  // The distance between planes matters only when the window has more than one, so a single plane
  // may leave it at 0.
  if (w->lastChannel > w->firstChannel && w->channelStride < 1) return false;

  // The last byte the window reaches must lie in the buffer pixelData points into.
  int64_t lastColumnByte;
  if (image.mode == HostMode::Bitmap) {
    // Bitmap rows are moved as whole bytes, so the left edge must fall on a byte boundary; the
    // right edge need not. Left 8 and right 21 give 20 / 8 - 8 / 8 = 1 as the last byte, two bytes
    // a row.
    if (w->left % 8 != 0) return false;
    lastColumnByte = (w->right - 1) / 8 - w->left / 8;
  } else {
    lastColumnByte = static_cast<int64_t>(w->right - 1 - w->left) * w->step;
  }
  // The offset of the window's last byte from pixelData, in 64 bits so that large strides can't
  // overflow. Two rows of three 100-byte planes, with a stride of 300, reach 300 + 99 + 200 = 599.
  const int64_t reach = static_cast<int64_t>(w->bottom - w->top - 1) * w->stride + lastColumnByte +
                        static_cast<int64_t>(w->lastChannel - w->firstChannel) * w->channelStride;
  size_t offset = 0, size = 0;
  if (!session.FindBuffer(p.pixelData, &offset, &size)) return false;
  // The reach is an index and not a length, hence the strict comparison: a reach of 599 from the
  // start of a buffer needs 600 bytes.
  return reach >= 0 && offset + static_cast<uint64_t>(reach) < size;
}

}  // namespace

int16_t HostSession::TakeWindow(HostImage* image) {
  Window w{};
  if (!CheckWindow(*this, *params_, *image, &w)) return kErrParameter;
  // Rows handed on are kept in a band of their own, row 0 the window's top.
  HostImage* const target = onBand ? &band_ : image;
  // What is taken from an image row to get the target row: for a window of rows 40 to 48, row 40
  // becomes row 0 of an eight-row band.
  const int32_t first = onBand ? w.top : 0;
  if (onBand) {
    const HostImage& whole = *image;
    band_.mode = whole.mode;
    band_.alpha = whole.alpha;
    band_.width = whole.width;
    band_.height = w.bottom - w.top;
    band_.resolutionX = whole.resolutionX;
    band_.resolutionY = whole.resolutionY;
    std::memcpy(band_.red, whole.red, 256);
    std::memcpy(band_.green, whole.green, 256);
    std::memcpy(band_.blue, whole.blue, 256);
    // Cleared, because a window may cover only some of the columns or channels, and the rest would
    // otherwise show the previous band.
    band_.Allocate();
  }
  if (!onBand && rowsReady_.size() == static_cast<size_t>(image->height)) {
    // A window of whole rows replaces them; any other writes into rows that
    // are cleared first, as if the image had been cleared when made.
    const int32_t channels = image->Channels();
    const bool wholeRows =
        w.left == 0 && w.right == image->width && w.firstChannel == 0 && w.lastChannel == channels - 1;
    // A row is cleared at most once. When planes arrive in separate windows, the first clears the
    // row and marks it, and the later ones add their channel without wiping the one before.
    for (int32_t y = w.top; y < w.bottom; ++y) {
      if (rowsReady_[y] == 0 && !wholeRows) std::memset(image->Row(y), 0, image->RowBytes());
      rowsReady_[y] = 1;
    }
  }
  const uint8_t* base = params_->pixelData;
  const int32_t channels = image->Channels();
  for (int32_t y = w.top; y < w.bottom; ++y) {
    const uint8_t* src = base + static_cast<int64_t>(y - w.top) * w.stride;
    uint8_t* dst = target->Row(y - first);
    switch (image->mode) {
      case HostMode::Bitmap: {
        const int32_t bytes = (w.right - 1) / 8 - w.left / 8 + 1;
        std::memcpy(dst + w.left / 8, src, static_cast<size_t>(bytes));
        break;
      }
      case HostMode::Rgb:
        if (channels == 3 && w.step == 1 && w.firstChannel == 0 && w.lastChannel == 2) {
          // The usual window, all three planes of a row: one interleaving pass.
          InterleaveRgb(dst + 3 * w.left, src, src + w.channelStride, src + 2 * static_cast<int64_t>(w.channelStride),
                        w.right - w.left);
          break;
        }
        // The general case: planes with a step, a part of the channels, or alpha. It also takes
        // triples as they are, with a step of 3 and a channel stride of 1.
        for (int32_t c = w.firstChannel; c <= w.lastChannel; ++c) {
          const uint8_t* plane = src + static_cast<int64_t>(c - w.firstChannel) * w.channelStride;
          for (int32_t x = w.left; x < w.right; ++x) dst[channels * x + c] = plane[(x - w.left) * w.step];
        }
        break;
      default:
        // The table renumbers indexed pixels on their way in; grayscale values go through
        // unchanged even when a table is set.
        if (numbers && image->mode == HostMode::Indexed) {
          if (w.step == 1) {
            MapNumbers(dst + w.left, src, w.right - w.left, *numbers);
          } else {
            for (int32_t x = w.left; x < w.right; ++x) dst[x] = numbers->to[src[(x - w.left) * w.step]];
          }
        } else if (w.step == 1) {
          std::memcpy(dst + w.left, src, static_cast<size_t>(w.right - w.left));
        } else {
          for (int32_t x = w.left; x < w.right; ++x) dst[x] = src[(x - w.left) * w.step];
        }
        break;
    }
  }
  if (image->mode == HostMode::Bitmap && image->width % 8 != 0) {
    // Bits past the width are not pixels; keep them clear.
    const uint8_t keep = static_cast<uint8_t>(0xFF00 >> (image->width % 8));
    for (int32_t y = w.top; y < w.bottom; ++y) target->Row(y - first)[image->RowBytes() - 1] &= keep;
  }
  if (onBand) {
    // The band points into band_, which the next window overwrites, so a callback that wants to
    // keep the rows must copy them before it returns. A nonzero answer goes back to the plug-in as
    // the result of its advance, and the rows are not counted.
    HostBand band{w.top, w.bottom - w.top, band_.pixels.data(), &band_};
    const int16_t answer = onBand(band);
    if (answer != 0) return answer;
  }
  if (report_ != nullptr) report_->rowsDelivered += w.bottom - w.top;
  return 0;
}

// The reverse of TakeWindow: fills the plug-in's buffer from the image, or from rows a band
// callback supplies.
int16_t HostSession::FillWindow(const HostImage& image) {
  Window w{};
  if (!CheckWindow(*this, *params_, image, &w)) return kErrParameter;
  const uint8_t* held = nullptr;
  if (onBand) {
    // When saving, the band goes out empty. The callback has to set data to rows laid out like the
    // image's, the first being the window's top row.
    HostBand band{w.top, w.bottom - w.top, nullptr, nullptr};
    const int16_t answer = onBand(band);
    if (answer != 0) return answer;
    if (band.data == nullptr) return kErrParameter;
    held = band.data;
  } else {
    held = image.Row(w.top);
  }
  uint8_t* base = params_->pixelData;
  const int32_t channels = image.Channels();
  for (int32_t y = w.top; y < w.bottom; ++y) {
    uint8_t* dst = base + static_cast<int64_t>(y - w.top) * w.stride;
    // Row 0 of held is the window's top in both cases, so rows are counted from w.top and not from
    // the top of the image.
    const uint8_t* src = held + image.RowBytes() * static_cast<size_t>(y - w.top);
    switch (image.mode) {
      case HostMode::Bitmap: {
        const int32_t bytes = (w.right - 1) / 8 - w.left / 8 + 1;
        std::memcpy(dst, src + w.left / 8, static_cast<size_t>(bytes));
        // Clears the bits past the window's right edge, so that no neighbouring pixels or padding
        // reach the plug-in.
        if (w.right % 8 != 0) dst[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w.right % 8));
        break;
      }
      case HostMode::Rgb:
        if (channels == 3 && w.step == 1 && w.firstChannel == 0 && w.lastChannel == 2) {
          SplitRgb(dst, dst + w.channelStride, dst + 2 * static_cast<int64_t>(w.channelStride), src + 3 * w.left,
                   w.right - w.left);
          break;
        }
        for (int32_t c = w.firstChannel; c <= w.lastChannel; ++c) {
          uint8_t* plane = dst + static_cast<int64_t>(c - w.firstChannel) * w.channelStride;
          for (int32_t x = w.left; x < w.right; ++x) plane[(x - w.left) * w.step] = src[channels * x + c];
        }
        break;
      default:
        // The table is applied from image number to plug-in number here, and the other way round
        // in TakeWindow. Unless it is its own inverse, a save therefore needs a different table
        // from the read.
        if (numbers && image.mode == HostMode::Indexed) {
          if (w.step == 1) {
            MapNumbers(dst, src + w.left, w.right - w.left, *numbers);
          } else {
            for (int32_t x = w.left; x < w.right; ++x) dst[(x - w.left) * w.step] = numbers->to[src[x]];
          }
        } else if (w.step == 1) {
          std::memcpy(dst, src + w.left, static_cast<size_t>(w.right - w.left));
        } else {
          for (int32_t x = w.left; x < w.right; ++x) dst[(x - w.left) * w.step] = src[x];
        }
        break;
    }
  }
  return 0;
}

SequenceReport HostSession::Read(FileRef file, HostImage* image, int16_t hostModes) {
  SequenceReport report;
  report_ = &report;
  params_->fileRef = file;
  params_->hostModes = hostModes;

  // A failed prepare stops the sequence before start. After a good start, the parameter record
  // holds the plug-in's description of the image.
  if (Call(kSelectorReadPrepare) == 0 && Call(kSelectorReadStart) == 0) {
    image->mode = static_cast<HostMode>(params_->colorMode);
    image->alpha = params_->colorMode == kModeRgb && params_->channelCount == 4;
    image->width = params_->columnCount;
    image->height = params_->rowCount;
    image->resolutionX = params_->resolutionX;
    image->resolutionY = params_->resolutionY;
    std::memcpy(image->red, params_->paletteRed, 256);
    std::memcpy(image->green, params_->paletteGreen, 256);
    std::memcpy(image->blue, params_->paletteBlue, 256);
    // Runs before the checks below, so the callback may see a mode or size that is then refused.
    if (onReadStart) onReadStart(*image);
    const bool modeKnown = params_->colorMode >= kModeBitmap && params_->colorMode <= kModeRgb;
    const bool depthRight = params_->bitDepth == (params_->colorMode == kModeBitmap ? 1 : 8);
    const bool channelsRight =
        params_->colorMode != kModeRgb || params_->channelCount == 3 || params_->channelCount == 4;
    if (!modeKnown || !depthRight || !channelsRight || image->width < 1 || image->height < 1) {
      report.result = kErrParameter;
      report.failedSelector = kSelectorReadStart;
    } else if (image->RowBytes() * static_cast<uint64_t>(image->height) > maxImageBytes) {
      report.result = kErrNoMemory;
      report.failedSelector = kSelectorReadStart;
    } else {
      bool allocated = true;
      if (onBand) {
        // With bands, no whole image is kept. The caller gets the rows from the callback, and
        // image holds just the description.
        image->pixels.clear();
      } else {
        try {
          image->AllocateUncleared();
          // The pixels may still hold bytes of an earlier image, so each row starts as not ready
          // until a window writes it.
          rowsReady_.assign(static_cast<size_t>(image->height), 0);
        } catch (const std::bad_alloc&) {
          // Swapping gives the storage back, which clear would not do. The failure is then
          // recorded as a result, so the finish request below still runs.
          std::vector<uint8_t>().swap(image->pixels);
          rowsReady_.clear();
          allocated = false;
        }
      }
      if (!allocated) {
        report.result = kErrNoMemory;
        report.failedSelector = kSelectorReadStart;
      }
    }
    if (report.result == 0) {
      readTarget_ = image;
      Call(kSelectorReadContinue);
      readTarget_ = nullptr;
      // Rows the plug-in never wrote read as cleared.
      for (size_t y = 0; y < rowsReady_.size(); ++y) {
        if (rowsReady_[y] == 0) std::memset(image->Row(static_cast<int32_t>(y)), 0, image->RowBytes());
      }
      rowsReady_.clear();
    }
  }
  // The finish request runs whatever the start did, so the plug-in can let go.
  if (!report.selectors.empty() && report.selectors.back() != kSelectorReadPrepare) Call(kSelectorReadFinish);
  if (report.result == 0 && report.rowsDelivered < image->height) {
    report.result = kErrParameter;  // a success that did not deliver every row
    report.failedSelector = kSelectorReadContinue;
  }
  // The report is a local of this function; a pointer left behind would have a later Call write
  // into a dead object.
  report_ = nullptr;
  return report;
}

// Runs three phases in order: options, estimate and write. A failure in one keeps the next from
// starting.
SequenceReport HostSession::Save(FileRef file, const HostImage& image) {
  SequenceReport report;
  report_ = &report;
  params_->fileRef = file;
  params_->colorMode = static_cast<int16_t>(image.mode);
  params_->rowCount = static_cast<int16_t>(image.height);
  params_->columnCount = static_cast<int16_t>(image.width);
  params_->bitDepth = image.mode == HostMode::Bitmap ? 1 : 8;
  params_->channelCount = static_cast<int16_t>(image.Channels());
  params_->resolutionX = image.resolutionX;
  params_->resolutionY = image.resolutionY;
  std::memcpy(params_->paletteRed, image.red, 256);
  std::memcpy(params_->paletteGreen, image.green, 256);
  std::memcpy(params_->paletteBlue, image.blue, 256);

  // Records refusals made by the host itself, which Call never sees, and keeps an earlier failure
  // if there is one.
  auto fail = [&](int16_t selector) {
    if (report.result == 0) {
      report.result = kErrParameter;
      report.failedSelector = selector;
    }
  };

  // The record holds the sizes as 16-bit numbers, so a larger image would arrive cut short. It is
  // refused here before the plug-in is called at all.
  if (image.width < 1 || image.height < 1 || image.width > 32767 || image.height > 32767) {
    fail(kSelectorOptionsStart);
    report_ = nullptr;
    return report;
  }

  saveSource_ = &image;
  bool ok = Call(kSelectorOptionsPrepare) == 0 && Call(kSelectorOptionsStart) == 0 &&
            Call(kSelectorOptionsContinue) == 0 && Call(kSelectorOptionsFinish) == 0 &&
            Call(kSelectorEstimatePrepare) == 0;
  if (ok) {
    ok = Call(kSelectorEstimateStart) == 0;
    // A non-null pixelData after start or continue asks for another window of rows. The loop fills
    // it and continues until the plug-in sets the pointer to null or something fails.
    while (ok && params_->pixelData != nullptr) {
      if (FillWindow(image) != 0) {
        fail(kSelectorEstimateContinue);
        ok = false;
        break;
      }
      ok = Call(kSelectorEstimateContinue) == 0;
    }
    // The call stands before && ok on purpose: the other way round, a failed estimate would skip
    // its finish request.
    ok = Call(kSelectorEstimateFinish) == 0 && ok;
    report.estimate = params_->estimateMin;
    report.estimateMax = params_->estimateMax;
  }
  if (ok) ok = Call(kSelectorWritePrepare) == 0;
  if (ok) {
    ok = Call(kSelectorWriteStart) == 0;
    // Write start may already have published a window, which must be filled before continue reads
    // it. Later windows are filled through the advance callback.
    if (ok && params_->pixelData != nullptr && FillWindow(image) != 0) {
      fail(kSelectorWriteContinue);
      ok = false;
    }
    if (ok) Call(kSelectorWriteContinue);
    // Sent whenever write start was, even if it or the continue failed; Call has already put their
    // results in the report.
    Call(kSelectorWriteFinish);
  }
  saveSource_ = nullptr;
  report_ = nullptr;
  return report;
}
