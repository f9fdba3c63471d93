// Request sequences no host should send, through the loaded module: requests
// of every operation in any order, the host's fields rewritten between them
// and inside its callbacks, on a small image and a small file. The
// sanitizers stop a write outside a buffer; the target itself checks that a
// continue or finish of an operation that is not under way is refused, that
// a finish leaves nothing held, and that a file no write was aimed at keeps
// its bytes.
//
// The input is read front to back, so that seeds can be written by hand:
//   mode, width, height, palette kind, pixel seed      (5 bytes, the image)
//   file kind [, length, bytes], patch count, patches  (the file to read)
//   cancel at, advance fails at                        (the host's answers)
//   progress call, kind, value; advance call, kind, value  (changes in callbacks)
//   then steps of three bytes: request, change kind, change value.
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "TestSession.h"
#include "SupportTesting.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Next16() {
    const uint16_t low = Next();
    return static_cast<uint16_t>(low | (Next() << 8));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

uint32_t NextRandom(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

HostImage MakeImage(Bytes& in) {
  HostImage image;
  image.mode = static_cast<HostMode>(in.Next() % 4);
  image.width = 1 + in.Next() % 40;
  image.height = 1 + in.Next() % 40;
  const uint8_t paletteKind = in.Next() % 3;
  uint32_t state = in.Next();
  // Entries past 16 (or 4) all one colour: the four-plane layouts.
  const int32_t significant = paletteKind == 0 ? 256 : paletteKind == 1 ? 16 : 4;
  for (int32_t i = 0; i < 256; ++i) {
    const int32_t from = i < significant ? i : 255;
    image.red[i] = static_cast<uint8_t>(from * 7 + 3);
    image.green[i] = static_cast<uint8_t>(from * 13);
    image.blue[i] = static_cast<uint8_t>(255 - from);
  }
  image.Allocate();
  for (uint8_t& p : image.pixels) {
    const uint32_t r = NextRandom(&state);
    p = static_cast<uint8_t>(image.mode == HostMode::Indexed ? r % static_cast<uint32_t>(significant) : r);
  }
  return image;
}

std::vector<uint8_t> SavedFile(const HostImage& image) {
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  std::vector<uint8_t> bytes;
  {
    TestSession saver(FuzzModuleEntry());
    if (saver.Save(file, image).result == 0) {
      const uint8_t* data = SupportMemoryFileData(file);
      bytes.assign(data, data + SupportFileSize(file));
    }
  }
  SupportCloseFile(file);
  return bytes;
}

std::vector<uint8_t> MakeFile(Bytes& in, const HostImage& image) {
  std::vector<uint8_t> bytes;
  if (in.Next() % 2 == 0) {
    bytes = SavedFile(image);
  } else {
    const size_t n = 129 + 8 * static_cast<size_t>(in.Next());
    bytes.resize(n);
    for (uint8_t& b : bytes) b = in.Next();
    bytes[0] = 10;
  }
  const uint8_t patches = in.Next() % 8;
  for (uint8_t k = 0; k < patches; ++k) {
    const uint16_t at = in.Next16();
    const uint8_t value = in.Next();
    if (!bytes.empty()) bytes[at % bytes.size()] = value;
  }
  return bytes;
}

uint8_t gStray[64];

// One rewrite of the host's fields, as a careless or hostile host makes it.
void ChangeField(TestSession& host, uint8_t kind, uint8_t value) {
  FormatParams& p = host.params();
  const int32_t delta = static_cast<int32_t>(value) - 128;
  switch (kind % 16) {
    case 1:
      p.rowStride += delta;
      break;
    case 2:
      p.rowCount = static_cast<int16_t>(value % 64 - 2);
      break;
    case 3:
      p.columnCount = static_cast<int16_t>(value % 64 - 2);
      break;
    case 4:
      p.channelStride += delta;
      break;
    case 5:
      p.colorMode = static_cast<int16_t>(value % 7 - 1);
      break;
    case 6:
      p.keptInfo = nullptr;
      break;
    case 7:
      p.keptInfo = host.DoNewHandle(sizeof(KeptInfo));
      break;
    case 8:
      p.pixelData = nullptr;
      break;
    case 9:
      p.pixelData = gStray;
      break;
    case 10:
      p.hostModes = static_cast<int16_t>(value);
      break;
    case 11:
      p.rowCount = static_cast<int16_t>(value * 128);
      break;
    case 12:
      p.columnCount = static_cast<int16_t>(value * 128);
      break;
    case 13:
      p.areaTop = static_cast<int16_t>(delta);
      p.areaBottom = static_cast<int16_t>(value);
      break;
    case 14:
      p.rowStride = delta * 64;
      break;
    default:
      break;
  }
}

uint8_t OperationOf(int16_t selector) {
  if (selector >= kSelectorReadStart && selector <= kSelectorReadFinish) return 1;
  if (selector >= kSelectorEstimateStart && selector <= kSelectorEstimateFinish) return 2;
  if (selector >= kSelectorWriteStart && selector <= kSelectorWriteFinish) return 3;
  return 0;
}

void LoadImageFields(TestSession& host, const HostImage& image) {
  FormatParams& p = host.params();
  p.colorMode = static_cast<int16_t>(image.mode);
  p.rowCount = static_cast<int16_t>(image.height);
  p.columnCount = static_cast<int16_t>(image.width);
  p.bitDepth = image.mode == HostMode::Bitmap ? 1 : 8;
  p.channelCount = static_cast<int16_t>(image.Channels());
  p.resolutionX = image.resolutionX;
  p.resolutionY = image.resolutionY;
  std::memcpy(p.paletteRed, image.red, 256);
  std::memcpy(p.paletteGreen, image.green, 256);
  std::memcpy(p.paletteBlue, image.blue, 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  SupportReset();
  const HostImage image = MakeImage(in);
  const std::vector<uint8_t> fileBytes = MakeFile(in, image);
  SupportReset();
  FileRef readFile = SupportOpenMemoryFile(fileBytes.data(), fileBytes.size());
  FileRef writeFile = SupportOpenMemoryFile(nullptr, 0);
  bool readFileWritten = false;
  {
    TestSession host(FuzzModuleEntry());
    uint8_t underWay = 0;  // the operation whose start came last and whose finish has not
    host.maxBufferBytes = 4 << 20;
    host.faults.cancelAtCall = in.Next();
    host.faults.advanceFailAt = in.Next() % 8;
    const uint8_t progressAt = in.Next(), progressKind = in.Next(), progressValue = in.Next();
    const uint8_t advanceAt = in.Next(), advanceKind = in.Next(), advanceValue = in.Next();
    host.onProgress = [&](int32_t, int32_t) {
      if (host.stats.reportProgressCalls == progressAt) ChangeField(host, progressKind, progressValue);
    };
    host.onAdvance = [&]() -> int16_t {
      if (host.stats.advanceCalls == advanceAt) ChangeField(host, advanceKind, advanceValue);
      // The host fills the window for a save and takes nothing on a read;
      // a window it cannot use it refuses.
      return underWay == 3 ? host.FillWindow(image) : 0;
    };
    LoadImageFields(host, image);
    host.params().fileRef = readFile;

    for (int step = 0; step < 64 && !in.Empty(); ++step) {
      const uint8_t request = in.Next() % 22;
      const uint8_t kind = in.Next(), value = in.Next();
      ChangeField(host, kind, value);
      if (request == 0) {
        host.FillWindow(image);
        continue;
      }
      if (request == 20) {
        LoadImageFields(host, image);
        host.params().fileRef = writeFile;
        continue;
      }
      if (request == 21) {
        host.params().fileRef = readFile;
        continue;
      }
      // About with a state block does nothing; without one it would show a box.
      const auto selector = static_cast<int16_t>(request);
      const uint8_t op = OperationOf(selector);
      const bool start =
          selector == kSelectorReadStart || selector == kSelectorEstimateStart || selector == kSelectorWriteStart;
      if (selector == kSelectorWriteStart && host.params().fileRef == readFile) readFileWritten = true;
      const int16_t result = host.Call(selector);
      if (start) {
        underWay = op;
      } else if (op != 0) {
        if (op != underWay) FuzzCheck(result == kErrBadRequest, "a request of an operation not under way was served");
        const bool finish =
            selector == kSelectorReadFinish || selector == kSelectorEstimateFinish || selector == kSelectorWriteFinish;
        if (finish && op == underWay) {
          underWay = 0;
          FuzzCheck(host.LiveBuffers() == 0 && SupportLivePointers() == 0, "a finish left something held");
        }
      }
    }
    // The host finishes whatever is under way: one of these is its finish.
    host.onProgress = nullptr;
    host.onAdvance = nullptr;
    host.Call(kSelectorReadFinish);
    host.Call(kSelectorEstimateFinish);
    host.Call(kSelectorWriteFinish);
    FuzzCheck(host.LiveBuffers() == 0 && SupportLivePointers() == 0, "held after every finish");
  }
  if (!readFileWritten) {
    FuzzCheck(SupportFileSize(readFile) == fileBytes.size() &&
                  (fileBytes.empty() ||
                   std::memcmp(SupportMemoryFileData(readFile), fileBytes.data(), fileBytes.size()) == 0),
              "a file no write was aimed at changed");
  }
  SupportCloseFile(readFile);
  SupportCloseFile(writeFile);
  return 0;
}
