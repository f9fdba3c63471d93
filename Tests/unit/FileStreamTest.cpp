/*
 * Checks a double-buffered file stream both by the bytes it moves and by the exact host file calls
 * it makes. Opening for reading positions the file and fills two buffers at once, and later reads
 * and seeks refill them as needed. A write stream passes full buffers to the host and writes the
 * remainder on a seek or at close. An error stays in the stream and CloseFileStream returns it, so
 * several tests check the close status as well as the call that failed. The last test adds the
 * typed read and write functions, which also record failures in the globals' result.
 */
#include "TestSupport.h"
#include "storage/FileStream.h"

namespace {

// Seeks land on multiples of this size, so the offsets expected below are worked out from it.
constexpr int32_t kBuffer = 15872;

struct StreamFixture : ::testing::Test {
  // Holds one file for TearDown to close, so MemoryFile should be called at most once in a test.
  // Tests that write open a local file and close it themselves.
  FileRef file = nullptr;
  void SetUp() override { SupportReset(); }
  void TearDown() override {
    SupportSetLogging(0);
    if (file != nullptr) SupportCloseFile(file);
    // A test that leaves a stream open fails here, because the stream's memory is still allocated.
    EXPECT_EQ(SupportLivePointers(), 0);
  }
  FileRef MemoryFile(const std::vector<uint8_t>& bytes) {
    file = SupportOpenMemoryFile(bytes.data(), bytes.size());
    return file;
  }
  // The host calls made since logging began, file calls only.
  static std::vector<SupportCallRecord> FileCalls() {
    std::vector<SupportCallRecord> calls;
    for (const auto& r : LoggedCalls()) {
      if (r.call == kCallFSRead || r.call == kCallFSWrite || r.call == kCallFSSetForkPosition) calls.push_back(r);
    }
    return calls;
  }
};

TEST_F(StreamFixture, BufferSizeAndOpeningAShortFile) {
  MemoryFile(PatternBytes(100));
  SupportSetLogging(1);
  FileStream* s = OpenFileStream(file, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bufferSize, kBuffer);
  auto calls = FileCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, kCallFSSetForkPosition);
  // In the call records, b is the position for a positioning call, and a is the byte count for a
  // read or write.
  EXPECT_EQ(calls[0].b, 0);
  EXPECT_EQ(calls[1].call, kCallFSRead);
  EXPECT_EQ(calls[1].a, kBuffer);
  EXPECT_EQ(calls[2].call, kCallFSRead);
  EXPECT_EQ(calls[2].a, kBuffer);

  // Reads past the end of a short file are not errors.
  std::vector<uint8_t> got(300);
  int32_t count = 300;
  EXPECT_EQ(ReadFileStream(s, &count, got.data()), 0);
  // The count stays at 300 although the file holds 100 bytes, so a caller cannot find the end of
  // the file from it. Only the first 100 bytes are compared.
  EXPECT_EQ(count, 300);
  EXPECT_EQ(std::memcmp(got.data(), PatternBytes(100).data(), 100), 0);
  EXPECT_EQ(s->error, 0);
  EXPECT_EQ(CloseFileStream(s), 0);
}

TEST_F(StreamFixture, ReadSeeksMakeTheDocumentedHostCalls) {
  const auto bytes = PatternBytes(100000);
  MemoryFile(bytes);
  FileStream* s = OpenFileStream(file, 0);
  ASSERT_NE(s, nullptr);
  struct Case {
    int32_t target;
    size_t reads;
    size_t positions;
    // Compared only when a positioning call was made, so the 0 in the first three rows is not
    // checked.
    int64_t positionedAt;
  };
  // Buffers hold [0, 15872) and [15872, 31744) after opening.
  const Case cases[] = {
      {0, 0, 0, 0},                              // the current position
      {5000, 0, 0, 0},                           // inside the current buffer
      {20000, 1, 0, 0},                          // inside the read-ahead buffer
      {70000, 2, 1, 70000 / kBuffer * kBuffer},  // elsewhere
      {100, 2, 1, 0},                            // back, outside both
  };
  // The cases depend on their order, each starting from the buffers the last one left. Moving to
  // 20000 uses up the first buffer, and one read fills it with the next block. For 70000, 70000 /
  // 15872 is 4, so the file is positioned at 63488 and both buffers are read. After that they hold
  // 63488 to 95232, so 100 lies outside and needs the same again from 0.
  for (const Case& c : cases) {
    SupportClearLog();
    SupportSetLogging(1);
    ASSERT_EQ(SeekFileStream(s, 0, c.target), 0) << c.target;
    // Logging stops before the check below, so that only the seek's own calls are counted.
    SupportSetLogging(0);
    const auto calls = FileCalls();
    size_t reads = 0, positions = 0;
    for (const auto& r : calls) {
      if (r.call == kCallFSRead) ++reads;
      if (r.call == kCallFSSetForkPosition) {
        ++positions;
        EXPECT_EQ(r.b, c.positionedAt) << c.target;
      }
    }
    EXPECT_EQ(reads, c.reads) << c.target;
    EXPECT_EQ(positions, c.positions) << c.target;
    // The positioning call has to come before the reads, since they start at the file's current
    // position.
    if (positions == 1) {
      EXPECT_EQ(calls[0].call, kCallFSSetForkPosition);
    }

    uint8_t got[64];
    int32_t count = 64;
    ASSERT_EQ(ReadFileStream(s, &count, got), 0);
    EXPECT_EQ(std::memcmp(got, bytes.data() + c.target, 64), 0) << c.target;
    // Going back to the target undoes the 64-byte read, so the next case starts from a known
    // position.
    ASSERT_EQ(SeekFileStream(s, 0, c.target), 0);
  }
  // A negative target is refused, and the error remains in the stream for CloseFileStream to
  // return.
  EXPECT_EQ(SeekFileStream(s, 0, -1), kErrEndOfFile);
  EXPECT_EQ(CloseFileStream(s), kErrEndOfFile);
}

TEST_F(StreamFixture, SequentialReadsAcrossManyBuffers) {
  const auto bytes = PatternBytes(3 * kBuffer + 123);
  MemoryFile(bytes);
  FileStream* s = OpenFileStream(file, 0);
  std::vector<uint8_t> got(bytes.size());
  size_t at = 0;
  // The pieces add up to 35900 bytes. The one of 15872 runs from 25 to 15897 and crosses the first
  // buffer boundary; the one of 20000 runs from 15900 to 35900 and crosses the second, at 31744.
  for (int32_t piece : {1, 7, 8, 9, 15872, 3, 20000}) {
    int32_t count = piece;
    ASSERT_EQ(ReadFileStream(s, &count, got.data() + at), 0);
    ASSERT_EQ(count, piece);
    at += static_cast<size_t>(piece);
  }
  EXPECT_EQ(std::memcmp(got.data(), bytes.data(), at), 0);
  CloseFileStream(s);
}

struct WriteCase {
  const char* name;
  int32_t seekTo;  // -1: no seek
  int32_t bytes;
  std::vector<std::pair<int32_t, int64_t>> writes;  // count, file position
};

TEST_F(StreamFixture, WriteStreamHostCalls) {
  // A seek first writes out what the buffer holds, here 0 bytes. The next buffer is then cut to
  // 15872 - 128 = 15744 bytes, which brings later writes back to multiples of the buffer size, and
  // the last 4256 go out at close. Closing an unused stream still makes one write of 0 bytes, but
  // a stream that ends on a full buffer gets no extra one.
  const WriteCase cases[] = {
      {"100 bytes", -1, 100, {{100, 0}}},
      {"one whole buffer", -1, kBuffer, {{kBuffer, 0}}},
      {"open and close", -1, 0, {{0, 0}}},
      {"seek to 128, then 20000", 128, 20000, {{0, 0}, {15744, 128}, {4256, 15872}}},
  };
  for (const WriteCase& c : cases) {
    SupportReset();
    FileRef out = SupportOpenMemoryFile(nullptr, 0);
    SupportSetLogging(1);
    FileStream* s = OpenFileStream(out, 1);
    ASSERT_NE(s, nullptr);
    if (c.seekTo >= 0) {
      ASSERT_EQ(SeekFileStream(s, 0, c.seekTo), 0);
    }
    const auto payload = PatternBytes(static_cast<size_t>(c.bytes));
    ASSERT_EQ(WriteFileStream(s, c.bytes, payload.data()), 0);
    ASSERT_EQ(CloseFileStream(s), 0);
    SupportSetLogging(0);

    std::vector<std::pair<int32_t, int64_t>> writes;
    for (const auto& r : LoggedCalls(kCallFSWrite)) writes.emplace_back(static_cast<int32_t>(r.a), r.c);
    EXPECT_EQ(writes, c.writes) << c.name;
    if (c.seekTo >= 0) {
      const auto positions = LoggedCalls(kCallFSSetForkPosition);
      ASSERT_EQ(positions.size(), 2u);  // at open, then the seek
      EXPECT_EQ(positions[1].b, c.seekTo);
    }
    const int32_t start = c.seekTo > 0 ? c.seekTo : 0;
    ASSERT_EQ(SupportFileSize(out), static_cast<uint64_t>(start + c.bytes)) << c.name;
    // An empty payload may have a null data pointer, which memcmp must not be given even for a
    // length of 0.
    if (c.bytes > 0) {
      EXPECT_EQ(std::memcmp(SupportMemoryFileData(out) + start, payload.data(), payload.size()), 0);
    }
    SupportCloseFile(out);
  }
}

TEST_F(StreamFixture, WriteSeekBackAndForthPlacesBytes) {
  FileRef out = SupportOpenMemoryFile(nullptr, 0);
  FileStream* s = OpenFileStream(out, 1);
  const auto body = PatternBytes(40000);
  ASSERT_EQ(SeekFileStream(s, 0, 128), 0);
  ASSERT_EQ(WriteFileStream(s, 40000, body.data()), 0);
  // Going back to rewrite 4 bytes must send just those 4 to the file. If the whole buffer were
  // written, it would overwrite the body from offset 128, which the comparison below would catch.
  ASSERT_EQ(SeekFileStream(s, 0, 0), 0);
  const uint8_t head[4] = {1, 2, 3, 4};
  ASSERT_EQ(WriteFileStream(s, 4, head), 0);
  ASSERT_EQ(SeekFileStream(s, 0, 40128), 0);
  ASSERT_EQ(WriteFileStream(s, 4, head), 0);
  ASSERT_EQ(CloseFileStream(s), 0);
  ASSERT_EQ(SupportFileSize(out), 40132u);
  const uint8_t* data = SupportMemoryFileData(out);
  EXPECT_EQ(std::memcmp(data, head, 4), 0);
  EXPECT_EQ(std::memcmp(data + 128, body.data(), body.size()), 0);
  EXPECT_EQ(std::memcmp(data + 40128, head, 4), 0);
  SupportCloseFile(out);
}

// A memory file grows far past its first size in pieces, as a large save
// writes it: every byte is where it was written, a write that starts past
// the end leaves zeros before it, and bytes rewritten in the middle stay.
TEST_F(StreamFixture, MemoryFileGrowingInPiecesKeepsEveryByte) {
  const auto start = PatternBytes(3000);
  FileRef out = SupportOpenMemoryFile(start.data(), start.size());
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> model = start;
  // 12289 is 3 * 4096 + 1, so each piece starts one byte further into a 4096-byte block than the
  // one before.
  const auto piece = PatternBytes(12289);
  // ASSERT macros return from the enclosing function, so a failure in here ends only this lambda
  // and the test carries on.
  const auto put = [&](uint64_t at, const uint8_t* bytes, int32_t n) {
    ASSERT_EQ(FSSetForkPosition(out, 0, static_cast<int64_t>(at)), 0);
    int32_t count = n;
    ASSERT_EQ(FSWrite(out, &count, bytes), 0);
    ASSERT_EQ(count, n);
    // The model grows with zeros just as the file is expected to, which covers the gap before a
    // write that starts past the end.
    if (model.size() < at + n) model.resize(at + n, 0);
    std::memcpy(model.data() + at, bytes, static_cast<size_t>(n));
  };
  for (uint64_t at = model.size(); at < (uint64_t{20} << 20); at += piece.size()) {
    put(at, piece.data(), static_cast<int32_t>(piece.size()));
  }
  put(uint64_t{27} << 20, piece.data(), 100);  // past the end
  put(5000, piece.data() + 7, 9000);           // in the middle
  ASSERT_EQ(SupportFileSize(out), model.size());
  const uint8_t* data = SupportMemoryFileData(out);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::memcmp(data, model.data(), model.size()), 0);
  std::vector<uint8_t> back(4096);
  // These last 4096 bytes are 3996 zeros from the gap followed by the 100 bytes written at 27 MiB,
  // read back through the host call this time.
  int32_t count = static_cast<int32_t>(back.size());
  ASSERT_EQ(FSSetForkPosition(out, 0, static_cast<int64_t>(model.size() - back.size())), 0);
  ASSERT_EQ(FSRead(out, &count, back.data()), 0);
  EXPECT_EQ(std::memcmp(back.data(), model.data() + model.size() - back.size(), back.size()), 0);
  SupportCloseFile(out);
}

TEST_F(StreamFixture, FailedWriteIsLatched) {
  FileRef out = SupportOpenMemoryFile(nullptr, 0);
  SupportFailCall(kCallFSWrite, 1, -34);
  FileStream* s = OpenFileStream(out, 1);
  const auto body = PatternBytes(3 * kBuffer);
  // The first buffer's write fails; the stream still takes the next buffer's
  // worth, then refuses.
  int16_t status = WriteFileStream(s, kBuffer, body.data());
  // The host write has already failed, yet this call answers 0. The failure shows only in the
  // stream's error field, in a later write that needs another buffer, or at close.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s->error, -34);
  status = WriteFileStream(s, 2 * kBuffer, body.data());
  EXPECT_EQ(status, -34);
  // A seek on a failed write stream moves nothing and answers 0.
  EXPECT_EQ(SeekFileStream(s, 0, 5), 0);
  // After the failure neither the further write nor the seek reaches the host again.
  EXPECT_EQ(SupportCallCount(kCallFSWrite), 1);
  EXPECT_EQ(CloseFileStream(s), -34);
  SupportCloseFile(out);
}

TEST_F(StreamFixture, FailedReadIsLatchedNotPassedOnAsData) {
  MemoryFile(PatternBytes(50000));
  SupportFailCall(kCallFSRead, 3, kSupportIoError);  // the first refill after opening
  FileStream* s = OpenFileStream(file, 0);
  std::vector<uint8_t> got(50000);
  int32_t count = 50000;
  // Opening makes reads 1 and 2. Read 3 comes when the first buffer is used up, so the count stops
  // at 15872 even though the second buffer was already filled.
  EXPECT_EQ(ReadFileStream(s, &count, got.data()), kSupportIoError);
  // Only bytes that were really read were handed out.
  EXPECT_EQ(count, kBuffer);
  EXPECT_EQ(std::memcmp(got.data(), PatternBytes(50000).data(), static_cast<size_t>(count)), 0);
  EXPECT_EQ(CloseFileStream(s), kSupportIoError);

  // A failure while opening shows at the first read.
  SupportReset();
  SupportFailCall(kCallFSRead, 1, kSupportIoError);
  // Opening still returns a stream although its first read failed; null is how it reports a lack
  // of memory.
  s = OpenFileStream(file, 0);
  count = 10;
  EXPECT_EQ(ReadFileStream(s, &count, got.data()), kSupportIoError);
  EXPECT_EQ(count, 0);
  // A failed stream has to be closed too, or its memory would trip the check in TearDown.
  CloseFileStream(s);
}

// Opening allocates through both NewPtrClear and NewPtr. Whichever fails, it returns null, and
// what the other one allocated must be released.
TEST_F(StreamFixture, NoMemoryLeavesNothingAllocated) {
  MemoryFile(PatternBytes(10));
  SupportFailCall(kCallNewPtrClear, 1, 1);
  EXPECT_EQ(OpenFileStream(file, 0), nullptr);
  // Drops the failure set above and restarts the call numbering, so that the next one hits the
  // first NewPtr.
  SupportReset();
  SupportFailCall(kCallNewPtr, 1, 1);
  EXPECT_EQ(OpenFileStream(file, 0), nullptr);
  EXPECT_EQ(SupportLivePointers(), 0);
}

TEST_F(StreamFixture, TypedFunctionsAndLatching) {
  DirectHarness h;
  const std::vector<uint8_t> bytes = {0x34, 0x12, 0xAB, 9, 8, 7};
  MemoryFile(bytes);
  h.globals.stream = OpenFileStream(file, 0);
  // Words are stored low byte first: 0x34, 0x12 reads as 0x1234.
  EXPECT_EQ(ReadWord16(&h.globals), 0x1234);
  EXPECT_EQ(ReadByte(&h.globals), 0xAB);
  uint8_t block[3];
  EXPECT_EQ(ReadBlock(&h.globals, block, 3), 0);
  EXPECT_EQ(block[2], 7);
  EXPECT_EQ(h.globals.result, 0);
  // A failing call latches; a later good one leaves the failure in place.
  SeekFileStream(h.globals.stream, 0, -5);
  ReadByte(&h.globals);
  EXPECT_EQ(h.globals.result, kErrEndOfFile);
  // Stands for an earlier failure. The writes below each return their own 0, while the stored
  // result must stay at -1.
  h.globals.result = -1;
  CloseFileStream(h.globals.stream);

  FileRef out = SupportOpenMemoryFile(nullptr, 0);
  h.globals.stream = OpenFileStream(out, 1);
  EXPECT_EQ(WriteWord16(&h.globals, 0x1234), 0);
  EXPECT_EQ(WriteByte(&h.globals, 0x56), 0);
  const uint8_t tail[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(WriteBlock(&h.globals, tail, 9), 0);
  EXPECT_EQ(h.globals.result, -1);
  EXPECT_EQ(CloseFileStream(h.globals.stream), 0);
  // Two bytes of the word, low byte first, one single byte and the block of nine make twelve.
  const uint8_t expected[12] = {0x34, 0x12, 0x56, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(SupportFileSize(out), 12u);
  EXPECT_EQ(std::memcmp(SupportMemoryFileData(out), expected, 12), 0);
  SupportCloseFile(out);
}

}  // namespace
