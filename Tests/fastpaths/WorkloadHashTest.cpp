// The benchmark workloads at modest sizes, saved, read back and written as
// netpbm files: the bytes keep the hashes they had before any speed work,
// and every shape survives the round trip at small sizes.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#define PCX_GETPID() _getpid()
#else
#include <unistd.h>
#define PCX_GETPID() getpid()
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSession.h"
#include "images/ImageReader.h"
#include "images/RowWriter.h"
#include "SupportTesting.h"
#include "VectorLevels.h"
#include "Workloads.h"
#include "host/PluginGlobals.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t Fnv1a(const Bytes& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

Bytes Saved(const HostImage& image) {
  FileRef out = SupportOpenMemoryFile(nullptr, 0);
  TestSession session(PluginMain);
  const SequenceReport report = session.Save(out, image);
  EXPECT_EQ(report.result, 0);
  const uint8_t* data = SupportMemoryFileData(out);
  Bytes file(data, data + SupportFileSize(out));
  EXPECT_EQ(static_cast<uint64_t>(report.estimate), file.size());
  SupportCloseFile(out);
  return file;
}

HostImage ReadBack(const Bytes& file) {
  FileRef in = SupportOpenMemoryFile(file.data(), file.size());
  TestSession session(PluginMain);
  HostImage image;
  EXPECT_EQ(session.Read(in, &image).result, 0);
  SupportCloseFile(in);
  return image;
}

// What pcxhost open writes for the image: PBM for bitmaps, PPM otherwise.
Bytes Netpbm(const HostImage& image) {
  // A file of this test's own: tests run side by side, and the Windows C
  // library's tmpfile names collide between processes.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');  // the level a test runs at
  const std::string path = ::testing::TempDir() + "workload-" + name + "-" + std::to_string(PCX_GETPID()) + ".pnm";
  std::FILE* f = std::fopen(path.c_str(), "w+b");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot write " << path;
    return {};
  }
  std::string error;
  EXPECT_TRUE(WriteImage(image, image.mode == HostMode::Bitmap ? ImageFormat::Pbm : ImageFormat::Ppm, f, error))
      << error;
  std::fflush(f);
  const long size = std::ftell(f);
  std::rewind(f);
  Bytes bytes(static_cast<size_t>(size > 0 ? size : 0));
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  std::remove(path.c_str());
  return bytes;
}

void ExpectSameImage(const HostImage& a, const HostImage& b) {
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.pixels == b.pixels);
}

// At every level: the codec, the host library and pcxhost's netpbm writer.
class WorkloadHashTest : public AtEachVectorLevel {};

TEST_P(WorkloadHashTest, SavedAndReadBytesKeepTheirHashes) {
  struct Case {
    Workload kind;
    int32_t width, height;
    uint64_t pcx, netpbm;
  };
  // Taken from the byte-at-a-time codec, before any fast path; the 16-colour
  // files, with planes of ⌈width / 8⌉ bytes, as every level writes them and
  // the independent readers read them.
  const Case cases[] = {
      {Workload::PhotoRgb, 1001, 61, 0xaba967dc9b073c56ull, 0x70a2df20718252faull},
      {Workload::PhotoRgb, 8000, 3, 0x04e3e434edcc972dull, 0xd0054f7b5b5be3bfull},
      {Workload::LineArt8, 1001, 61, 0xbe97186dfdb30e25ull, 0x0c5277d0283ec253ull},
      {Workload::LineArt8, 8000, 3, 0xa591eeff06c4eba6ull, 0x26a03d49e7a49917ull},
      {Workload::Dither1, 1001, 61, 0x584997e3fa007c19ull, 0xaa7a1cbfe6f898b9ull},
      {Workload::Dither1, 8000, 3, 0xca2be26dfbda07beull, 0xc4243a83822fbb4eull},
      {Workload::Planes16, 1001, 61, 0x9ea202d957d7a708ull, 0x1fc0b0da0086ed2full},
      {Workload::Planes16, 8000, 3, 0xc1db841d831f6f66ull, 0xd31a35d9ae979204ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " at " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const HostImage image = MakeWorkload(c.kind, c.width, c.height);
    const Bytes file = Saved(image);
    const HostImage back = ReadBack(file);
    ExpectSameImage(back, image);
    const Bytes netpbm = Netpbm(back);
    EXPECT_EQ(Fnv1a(file), c.pcx);
    EXPECT_EQ(Fnv1a(netpbm), c.netpbm);
  }
}

TEST_P(WorkloadHashTest, EveryShapeSurvivesTheRoundTripAtSmallSizes) {
  const int32_t sizes[][2] = {{1, 1},  {2, 3},  {3, 2},  {7, 5},  {8, 2},   {9, 3},   {15, 2}, {16, 2},
                              {17, 2}, {63, 2}, {64, 2}, {65, 3}, {127, 2}, {129, 4}, {301, 5}};
  for (const WorkloadInfo& w : kWorkloads) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(w.name) + " at " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
      const HostImage image = MakeWorkload(w.kind, size[0], size[1]);
      const HostImage back = ReadBack(Saved(image));
      ExpectSameImage(back, image);
      // And through pcxhost's netpbm writer and reader.
      const Bytes netpbm = Netpbm(image);
      HostImage again;
      std::vector<std::string> warnings;
      std::string error;
      ASSERT_TRUE(ReadImageMemory(netpbm.data(), netpbm.size(), again, warnings, error)) << error;
      if (image.mode != HostMode::Indexed) ExpectSameImage(again, image);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, WorkloadHashTest, ::testing::Values(0, 1, 2));

}  // namespace
