// The host library's read sequence against a scripted plug-in: the image
// it fills is reused from one read to the next without being cleared, so
// rows a read leaves unwritten, and the parts of rows a narrow window leaves
// out, must still come out cleared.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TestSession.h"
#include "host/HostRecords.h"

namespace {

// One window the scripted plug-in hands over, filled with one byte value.
struct ScriptWindow {
  int16_t top, bottom, left, right, firstChannel, lastChannel;
  uint8_t value;
};

std::vector<ScriptWindow> script;
int16_t lastAdvance = 0;  // the host's last answer to advance
constexpr int16_t kWidth = 6, kHeight = 4;

void ScriptedEntry(int16_t selector, void* raw, intptr_t*, int16_t* result) {
  auto* p = static_cast<FormatParams*>(raw);
  *result = 0;
  if (selector == kSelectorReadStart) {
    p->colorMode = kModeRgb;
    p->bitDepth = 8;
    p->channelCount = 3;
    p->columnCount = kWidth;
    p->rowCount = kHeight;
  } else if (selector == kSelectorReadContinue) {
    BufferId id = nullptr;
    const int32_t planeBytes = kWidth * kHeight;
    if (p->bufferServices->allocateBuffer(3 * planeBytes, &id) != 0) {
      *result = -1;
      return;
    }
    uint8_t* buffer = p->bufferServices->lockBuffer(id, 1);
    for (const ScriptWindow& w : script) {
      std::memset(buffer, w.value, static_cast<size_t>(3 * planeBytes));
      p->pixelData = buffer;
      p->areaTop = w.top;
      p->areaBottom = w.bottom;
      p->areaLeft = w.left;
      p->areaRight = w.right;
      p->firstChannel = w.firstChannel;
      p->lastChannel = w.lastChannel;
      p->columnStep = 1;
      p->rowStride = kWidth;
      p->channelStride = planeBytes;
      lastAdvance = p->advance();
      if (lastAdvance != 0) break;
    }
    p->pixelData = nullptr;
    p->bufferServices->freeBuffer(id);
  }
}

// The image a read leaves, after an earlier read left every byte 0xEE; with
// bands, the rows handed on are put together, in one session whose band
// held 0xEE before.
HostImage ReadOver(const std::vector<ScriptWindow>& windows, bool bands) {
  HostImage image;
  script = {{0, kHeight, 0, kWidth, 0, 2, 0xEE}};
  TestSession session(ScriptedEntry);
  if (bands) {
    HostImage whole;
    session.onBand = [&](HostBand& band) {
      if (whole.pixels.empty()) {
        whole = *band.image;
        whole.height = kHeight;
        whole.Allocate();
      }
      std::memcpy(whole.Row(band.top), band.data, whole.RowBytes() * static_cast<size_t>(band.rows));
      return int16_t{0};
    };
    EXPECT_EQ(session.Read(nullptr, &image).result, 0);
    script = windows;
    whole = HostImage();
    session.Read(nullptr, &image);
    return whole;
  }
  EXPECT_EQ(session.Read(nullptr, &image).result, 0);
  script = windows;
  TestSession(ScriptedEntry).Read(nullptr, &image);
  return image;
}

TEST(HostSessionRead, BytesNoWindowWroteReadAsCleared) {
  struct Case {
    const char* name;
    ScriptWindow window;
  };
  const Case cases[] = {
      {"rows 2 and 3 never written", {0, 2, 0, kWidth, 0, 2, 0x11}},
      {"a narrow window into row 1", {1, 2, 2, 4, 0, 2, 0x22}},
      {"one channel of row 3", {3, 4, 0, kWidth, 1, 1, 0x33}},
  };
  for (const Case& c : cases) {
    for (bool bands : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bands ? ", handed on in bands" : ""));
      const ScriptWindow& w = c.window;
      const HostImage image = ReadOver({w}, bands);
      ASSERT_EQ(image.pixels.size(), size_t{3} * kWidth * kHeight);
      for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
          for (int32_t ch = 0; ch < 3; ++ch) {
            const bool written =
                y >= w.top && y < w.bottom && x >= w.left && x < w.right && ch >= w.firstChannel && ch <= w.lastChannel;
            EXPECT_EQ(image.Row(y)[3 * x + ch], written ? w.value : 0)
                << "row " << y << " column " << x << " channel " << ch;
          }
        }
      }
    }
  }
}

// Four channels: the fourth plane is each pixel's alpha, interleaved after
// red, green and blue, in the whole image and in the bands handed on.
void FourChannelEntry(int16_t selector, void* raw, intptr_t*, int16_t* result) {
  auto* p = static_cast<FormatParams*>(raw);
  *result = 0;
  if (selector == kSelectorReadStart) {
    p->colorMode = kModeRgb;
    p->bitDepth = 8;
    p->channelCount = 4;
    p->columnCount = kWidth;
    p->rowCount = kHeight;
  } else if (selector == kSelectorReadContinue) {
    BufferId id = nullptr;
    const int32_t stride = 4 * kWidth;
    if (p->bufferServices->allocateBuffer(stride * kHeight, &id) != 0) {
      *result = -1;
      return;
    }
    uint8_t* buffer = p->bufferServices->lockBuffer(id, 1);
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t c = 0; c < 4; ++c) {
        for (int32_t x = 0; x < kWidth; ++x)
          buffer[y * stride + c * kWidth + x] = static_cast<uint8_t>(64 * c + 8 * y + x);
      }
    }
    p->pixelData = buffer;
    p->areaTop = 0;
    p->areaBottom = kHeight;
    p->areaLeft = 0;
    p->areaRight = kWidth;
    p->firstChannel = 0;
    p->lastChannel = 3;
    p->columnStep = 1;
    p->rowStride = stride;
    p->channelStride = kWidth;
    if (p->advance() != 0) *result = -1;
    p->pixelData = nullptr;
    p->bufferServices->freeBuffer(id);
  }
}

TEST(HostSessionRead, FourChannelsInterleaveWithAlphaLast) {
  for (bool bands : {false, true}) {
    SCOPED_TRACE(bands ? "handed on in bands" : "whole image");
    HostImage image;
    HostImage whole;
    TestSession session(FourChannelEntry);
    if (bands) {
      session.onBand = [&](HostBand& band) {
        whole = *band.image;
        return int16_t{0};
      };
    }
    ASSERT_EQ(session.Read(nullptr, &image).result, 0);
    const HostImage& got = bands ? whole : image;
    ASSERT_TRUE(got.alpha);
    ASSERT_EQ(got.Channels(), 4);
    ASSERT_EQ(got.pixels.size(), size_t{4} * kWidth * kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        for (int32_t c = 0; c < 4; ++c) {
          EXPECT_EQ(got.Row(y)[4 * x + c], 64 * c + 8 * y + x) << "row " << y << " column " << x << " channel " << c;
        }
      }
    }
  }
}

// A callback that runs out of memory while the plug-in waits on it answers
// the host's out-of-memory code; no exception goes through the plug-in.
TEST(HostSessionRead, OutOfMemoryInACallbackIsTheHostsAnswer) {
  script = {{0, kHeight, 0, kWidth, 0, 2, 0x44}};
  TestSession session(ScriptedEntry);
  session.onBand = [](HostBand&) -> int16_t { throw std::bad_alloc(); };
  HostImage image;
  lastAdvance = 0;
  const SequenceReport report = session.Read(nullptr, &image);
  EXPECT_EQ(lastAdvance, kErrNoMemory);
  EXPECT_NE(report.result, 0);
}

}  // namespace
