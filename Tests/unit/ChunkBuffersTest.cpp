/*
 * Tests how AllocateChunkBuffers sizes its buffers, what it leaves behind on failure, and how
 * FreeChunkBuffers releases them. Inputs go into the harness's session parameters and globals
 * before the call; results are read back from the same globals and from the session's call counts.
 * The buffers are requested in a fixed order: row chunk, file chunk, plane line.
 */
#include "TestSupport.h"
#include "storage/ChunkBuffers.h"

namespace {

TEST(ChunkBuffersTest, Planning) {
  struct Case {
    int16_t rowCount;
    uint32_t lineLength;
    int32_t bytesLeft;
    uint32_t planeLineLength;
    int32_t chunkRows;
    uint32_t ioLength;
  };
  // Rows are capped at what fits in 1 MiB: 1,048,576 / 1000 gives 1048 and 1,048,576 / 65534 gives
  // 16. The file chunk is the smaller of bytesLeft and 262144.
  const Case cases[] = {
      {100, 1000, 0, 0, 100, 0},     {5000, 1000, 100, 0, 1048, 100},
      {1, 2, 1000000, 0, 1, 262144}, {3, 2000000, 262144, 64, 1, 262144},  // a line over 1 MiB still gets one row
      {32767, 65534, 5, 8, 16, 5},
  };
  for (const Case& c : cases) {
    DirectHarness h;
    h.session.params().rowCount = c.rowCount;
    h.globals.bytesLeft = c.bytesLeft;
    h.globals.planeLineLength = c.planeLineLength;
    ASSERT_EQ(AllocateChunkBuffers(&h.globals, c.lineLength), 0);
    EXPECT_EQ(h.globals.chunkRows, c.chunkRows) << c.rowCount << "x" << c.lineLength;
    EXPECT_EQ(h.globals.ioLength, c.ioLength);
    EXPECT_EQ(static_cast<uint8_t*>(h.session.params().pixelData), h.globals.rowChunk);

    // The file chunk and plane line are expected only when their length is not zero, so the first
    // case makes a single request of 100,000 bytes.
    std::vector<int32_t> sizes = {static_cast<int32_t>(c.chunkRows * c.lineLength)};
    if (c.bytesLeft != 0) sizes.push_back(static_cast<int32_t>(c.ioLength));
    if (c.planeLineLength != 0) sizes.push_back(static_cast<int32_t>(c.planeLineLength));
    EXPECT_EQ(h.session.stats.allocateSizes, sizes);
    EXPECT_EQ(h.globals.ioChunk == nullptr, c.bytesLeft == 0);
    EXPECT_EQ(h.globals.ioChunkId == nullptr, c.bytesLeft == 0);
    EXPECT_EQ(h.globals.planeLine == nullptr, c.planeLineLength == 0);

    // Row chunk and plane line come cleared.
    const size_t rowBytes = static_cast<size_t>(c.chunkRows) * c.lineLength;
    EXPECT_EQ(std::vector<uint8_t>(h.globals.rowChunk, h.globals.rowChunk + rowBytes),
              std::vector<uint8_t>(rowBytes, 0));
    if (c.planeLineLength != 0) {
      EXPECT_EQ(std::vector<uint8_t>(h.globals.planeLine, h.globals.planeLine + c.planeLineLength),
                std::vector<uint8_t>(c.planeLineLength, 0));
    }
    FreeChunkBuffers(&h.globals);
    EXPECT_EQ(h.session.LiveBuffers(), 0);
    EXPECT_EQ(static_cast<uint8_t*>(h.session.params().pixelData), nullptr);
  }
}

TEST(ChunkBuffersTest, FailingAllocationKeepsHeldIdsAndLocksNothing) {
  // Fails each of the three requests in turn. With failAt 2 the row chunk is already held, so one
  // buffer stays live until FreeChunkBuffers releases it.
  for (int32_t failAt : {1, 2, 3}) {
    DirectHarness h;
    uint8_t marker = 0;
    h.session.params().pixelData = &marker;
    h.session.params().rowCount = 10;
    h.globals.bytesLeft = 50;
    h.globals.planeLineLength = 20;
    h.session.faults.allocateFailAt = failAt;
    h.session.faults.allocateCode = -1234;
    EXPECT_EQ(AllocateChunkBuffers(&h.globals, 100), -1234);
    EXPECT_EQ(h.globals.result, -1234);
    EXPECT_EQ(h.session.stats.allocateCalls, failAt);
    // No buffer is locked until all requests have succeeded, so pixelData still points at the
    // marker.
    EXPECT_EQ(h.session.stats.lockCalls, 0);
    EXPECT_EQ(static_cast<uint8_t*>(h.session.params().pixelData), &marker);
    EXPECT_EQ(h.session.LiveBuffers(), failAt - 1);
    FreeChunkBuffers(&h.globals);
    EXPECT_EQ(h.session.LiveBuffers(), 0);
    EXPECT_EQ(h.session.stats.freeCalls, failAt - 1);
  }
}

TEST(ChunkBuffersTest, FreeingTwiceFreesOnce) {
  DirectHarness h;
  h.session.params().rowCount = 4;
  h.globals.bytesLeft = 10;
  h.globals.planeLineLength = 8;
  ASSERT_EQ(AllocateChunkBuffers(&h.globals, 16), 0);
  FreeChunkBuffers(&h.globals);
  FreeChunkBuffers(&h.globals);
  // Three buffers, three frees: the first call clears the ids, which leaves the second nothing to
  // release.
  EXPECT_EQ(h.session.stats.freeCalls, 3);
  EXPECT_EQ(h.globals.rowChunkId, nullptr);
  EXPECT_EQ(h.globals.ioChunkId, nullptr);
  EXPECT_EQ(h.globals.planeLineId, nullptr);
}

}  // namespace
