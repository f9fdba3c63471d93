// Arbitrary images saved through the loaded module and read back: the file is
// as long as the estimate said and every pixel comes back in its colour. Now
// and then a host or support call of the save fails instead.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "FuzzCommon.h"
#include "TestSession.h"
#include "SupportTesting.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

Rgb Colour(const HostImage& image, int32_t x, int32_t y) {
  const uint8_t* row = image.Row(y);
  switch (image.mode) {
    case HostMode::Bitmap: {
      const bool black = (row[x >> 3] & (0x80 >> (x & 7))) != 0;
      const uint8_t v = black ? 0 : 255;
      return {v, v, v};
    }
    case HostMode::Grayscale:
      return {row[x], row[x], row[x]};
    case HostMode::Indexed:
      return {image.red[row[x]], image.green[row[x]], image.blue[row[x]]};
    case HostMode::Rgb:
      return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
  }
  return {0, 0, 0};
}

int32_t RoundedResolution(int32_t resolution) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(resolution) + 0x8000u);
  const int32_t dpi = sum > 0x270F0000 ? 9999 : static_cast<int16_t>(sum >> 16);
  return static_cast<int32_t>(static_cast<uint32_t>(dpi) << 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  HostImage image;
  image.mode = static_cast<HostMode>(in.ConsumeIntegralInRange<int>(0, 3));
  image.width = in.ConsumeIntegralInRange<int32_t>(1, 300);
  image.height = in.ConsumeIntegralInRange<int32_t>(1, 300);
  image.resolutionX = in.ConsumeIntegralInRange<int32_t>(1 << 16, 12000 << 16);
  image.resolutionY = in.ConsumeIntegralInRange<int32_t>(1 << 16, 12000 << 16);

  // Palettes: a number of significant entries, the rest all one colour, so
  // that every layout the writer chooses between is reached.
  const int significant = in.ConsumeIntegralInRange<int>(1, 256);
  const Rgb rest = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
  for (int i = 0; i < 256; ++i) {
    Rgb c = rest;
    if (i < significant)
      c = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
    image.red[i] = c.r;
    image.green[i] = c.g;
    image.blue[i] = c.b;
  }
  const int indexLimit = in.ConsumeBool() ? significant : 256;
  image.Allocate();
  // Pixels in runs, so that both literals and long runs are written.
  size_t at = 0;
  while (at < image.pixels.size()) {
    const size_t run = in.ConsumeIntegralInRange<size_t>(1, 80);
    uint8_t value = in.ConsumeIntegral<uint8_t>();
    if (image.mode == HostMode::Indexed) value = static_cast<uint8_t>(value % indexLimit);
    for (size_t i = 0; i < run && at < image.pixels.size(); ++i) image.pixels[at++] = value;
  }
  if (image.mode == HostMode::Bitmap && image.width % 8 != 0) {
    const uint8_t keep = static_cast<uint8_t>(0xFF00 >> (image.width % 8));
    for (int32_t y = 0; y < image.height; ++y) image.Row(y)[image.RowBytes() - 1] &= keep;
  }

  // Now and then one host or support call of the save fails: then the save
  // says so and lets go of everything, unless the failure cannot matter.
  const uint8_t faultKind = in.ConsumeIntegral<uint8_t>();
  const int32_t faultAt = in.ConsumeIntegralInRange<int32_t>(1, 40);

  SupportReset();
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  {
    TestSession saver(FuzzModuleEntry());
    bool harmless = false;  // the stream's first move to 0 is not looked at
    int32_t supportCall = -1;
    switch (faultKind) {
      case 1:
        saver.faults.newHandleFailAt = faultAt;
        break;
      case 2:
        saver.faults.allocateFailAt = faultAt;
        break;
      case 3:
        saver.faults.advanceFailAt = faultAt;
        break;
      case 4:
        saver.faults.cancelAtCall = faultAt;
        break;
      case 5:
        supportCall = kCallNewPtr;
        break;
      case 6:
        supportCall = kCallNewPtrClear;
        break;
      case 7:
        supportCall = kCallFSWrite;
        break;
      case 8:
        supportCall = kCallFSSetForkPosition;
        harmless = true;
        break;
      default:
        break;
    }
    if (supportCall >= 0) SupportFailCall(supportCall, faultAt, kSupportIoError);
    const SequenceReport saved = saver.Save(file, image);
    const bool fired = saver.stats.refusals != 0 || (faultKind == 4 && saver.stats.testCancelCalls >= faultAt) ||
                       (supportCall >= 0 && SupportCallCount(supportCall) >= faultAt);
    if (fired && !harmless) FuzzCheck(saved.result != 0, "save reported success after a failed call");
    if (saved.result != 0) {
      FuzzCheck(fired, "save failed");
      FuzzCheck(saver.LiveBuffers() == 0 && SupportLivePointers() == 0, "failed save left something held");
      SupportCloseFile(file);
      return 0;
    }
    FuzzCheck(saved.estimate == saved.estimateMax, "estimate range");
    FuzzCheck(SupportFileSize(file) == static_cast<uint64_t>(saved.estimate), "file size differs from the estimate");
    FuzzCheck(saver.LiveBuffers() == 0 && SupportLivePointers() == 0, "save left something held");
  }
  // A fault the save never reached is not the read's.
  SupportClearFaults();
  {
    TestSession reader(FuzzModuleEntry());
    HostImage back;
    const SequenceReport read = reader.Read(file, &back);
    FuzzCheck(read.result == 0, "read back failed");
    FuzzCheck(SupportAlertCount() == 0, "own file reported damaged");
    FuzzCheck(back.mode == image.mode, "mode");
    FuzzCheck(back.width == image.width && back.height == image.height, "size");
    FuzzCheck(back.resolutionX == RoundedResolution(image.resolutionX), "horizontal resolution");
    FuzzCheck(back.resolutionY == RoundedResolution(image.resolutionY), "vertical resolution");
    if (image.mode == HostMode::Indexed) {
      for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) FuzzCheck(Colour(back, x, y) == Colour(image, x, y), "pixel colour");
    } else {
      FuzzCheck(back.pixels == image.pixels, "pixels");
    }
  }
  SupportCloseFile(file);
  return 0;
}
