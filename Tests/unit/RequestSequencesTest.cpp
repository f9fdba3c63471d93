// Hosts that break the request sequences, through the loaded module: fields
// rewritten between requests or inside a callback, requests of an operation
// that is not under way, and operations abandoned half-way. The asan preset
// runs these under ASan, where a write outside the plug-in's buffers stops
// the test; the windows preset runs them through the DLL under Wine.
#include <functional>

#include "SaveSupport.h"
#include "TestModule.h"

namespace {

enum class Op { Read, Estimate, Write };

const char* OpName(Op op) { return op == Op::Read ? "read" : op == Op::Estimate ? "estimate" : "write"; }

// A file the plug-in itself wrote of image.
Bytes SavedFile(const HostImage& image) {
  TestSession saver(ModuleEntry());
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  EXPECT_EQ(saver.Save(file, image).result, 0);
  Bytes bytes = FileBytes(file);
  SupportCloseFile(file);
  return bytes;
}

// An RGB file whose planes are padded past the even width, so that lines are
// decoded aside and spread to the channels by channelStride.
Bytes PaddedRgbFile() {
  const HostImage image = MakeImage(HostMode::Rgb, 6, 5, 3);
  Bytes bytes = SavedFile(image);
  bytes[66] = 8;  // BytesPerLine: 8 instead of 6
  return bytes;
}

class RequestSequencesTest : public ::testing::Test {
 protected:
  void SetUp() override { SupportReset(); }
  void TearDown() override {
    for (FileRef f : files) SupportCloseFile(f);
    EXPECT_EQ(SupportOpenFiles(), 0);
  }

  FormatParams& params() { return s.params(); }
  FileRef Open(const Bytes& bytes) {
    files.push_back(SupportOpenMemoryFile(bytes.empty() ? nullptr : bytes.data(), bytes.size()));
    return files.back();
  }
  int16_t StartRead(const Bytes& file) {
    params().fileRef = Open(file);
    EXPECT_EQ(s.Call(kSelectorReadPrepare), 0);
    return s.Call(kSelectorReadStart);
  }
  int16_t StartEstimate(const HostImage& image) {
    LoadImageParams(s, image, Open({}));
    EXPECT_EQ(s.Call(kSelectorOptionsPrepare), 0);
    EXPECT_EQ(s.Call(kSelectorOptionsStart), 0);
    EXPECT_EQ(s.Call(kSelectorEstimatePrepare), 0);
    const int16_t started = s.Call(kSelectorEstimateStart);
    if (started == 0 && params().pixelData != nullptr) {
      EXPECT_EQ(s.FillWindow(image), 0);
    }
    return started;
  }
  // A finished estimate, then WriteStart and the first chunk's rows.
  int16_t StartWrite(const HostImage& image) {
    LoadImageParams(s, image, Open({}));
    EXPECT_EQ(s.Call(kSelectorOptionsPrepare), 0);
    EXPECT_EQ(s.Call(kSelectorOptionsStart), 0);
    EXPECT_EQ(RunEstimate(s, image), 0);
    EXPECT_EQ(s.Call(kSelectorWritePrepare), 0);
    const int16_t started = s.Call(kSelectorWriteStart);
    if (started == 0 && params().pixelData != nullptr) {
      EXPECT_EQ(s.FillWindow(image), 0);
    }
    return started;
  }
  void ExpectNothingHeld() {
    EXPECT_EQ(s.LiveBuffers(), 0);
    EXPECT_EQ(SupportLivePointers(), 0);
  }

  TestSession s{ModuleEntry()};
  std::vector<FileRef> files;
};

int16_t Selector(Op op, int step) {  // step 0 start, 1 continue, 2 finish
  const int16_t base = op == Op::Read       ? kSelectorReadStart
                       : op == Op::Estimate ? kSelectorEstimateStart
                                            : kSelectorWriteStart;
  return static_cast<int16_t>(base + step);
}

struct FieldChange {
  const char* what;
  std::function<void(TestSession&)> change;
};

const HostImage kSixteen = MakeImage(HostMode::Indexed, 21, 7, 1, true);  // the four-plane layout
const HostImage kIndexed = MakeImage(HostMode::Indexed, 21, 7, 2);
const HostImage kRgb = MakeImage(HostMode::Rgb, 9, 4, 4);

// A field that sizes or places the rows, changed between the start and the
// continue request: the continue is refused before it reads or writes a row,
// and the finish lets go of everything.
TEST_F(RequestSequencesTest, RowFieldsChangedAfterTheStartAreRefused) {
  std::vector<FieldChange> rowFields = {
      {"rowStride", [](TestSession& h) { h.params().rowStride += 64; }},
      {"rowCount", [](TestSession& h) { h.params().rowCount = static_cast<int16_t>(h.params().rowCount + 5); }},
      {"columnCount",
       [](TestSession& h) { h.params().columnCount = static_cast<int16_t>(h.params().columnCount * 8); }},
      {"colorMode", [](TestSession& h) { h.params().colorMode = h.params().colorMode == 0 ? 1 : 0; }},
  };
  const FieldChange channelStride = {"channelStride", [](TestSession& h) { h.params().channelStride += 64; }};
  const FieldChange otherRecord = {"keptInfo",
                                   [](TestSession& h) { h.params().keptInfo = h.DoNewHandle(sizeof(KeptInfo)); }};
  const FieldChange noRecord = {"keptInfo dropped", [](TestSession& h) { h.params().keptInfo = nullptr; }};

  struct Case {
    const char* what;
    Op op;
    Bytes file;              // read
    const HostImage* image;  // estimate and write
    std::vector<FieldChange> changes;
  };
  std::vector<FieldChange> rgbChanges = rowFields;
  rgbChanges.push_back(channelStride);
  std::vector<FieldChange> saveChanges = rowFields;
  saveChanges.push_back(otherRecord);
  saveChanges.push_back(noRecord);
  std::vector<FieldChange> rgbSaveChanges = saveChanges;
  rgbSaveChanges.push_back(channelStride);
  const Case cases[] = {
      {"read, 256 colours: the run decoder", Op::Read, SavedFile(kIndexed), nullptr, rowFields},
      {"read, 16 colours: the four-plane merge", Op::Read, SavedFile(kSixteen), nullptr, rowFields},
      {"read, padded RGB: the row copy", Op::Read, PaddedRgbFile(), nullptr, rgbChanges},
      {"estimate, 16 colours: the plane split", Op::Estimate, {}, &kSixteen, saveChanges},
      {"estimate, RGB", Op::Estimate, {}, &kRgb, rgbSaveChanges},
      {"write, 16 colours: the plane split", Op::Write, {}, &kSixteen, saveChanges},
      {"write, RGB", Op::Write, {}, &kRgb, rgbSaveChanges},
  };
  for (const Case& c : cases) {
    for (const FieldChange& f : c.changes) {
      SCOPED_TRACE(std::string(c.what) + ", " + f.what);
      SupportReset();
      s.dataSlot() = 0;  // a fresh state block for each case
      const int16_t started = c.op == Op::Read       ? StartRead(c.file)
                              : c.op == Op::Estimate ? StartEstimate(*c.image)
                                                     : StartWrite(*c.image);
      ASSERT_EQ(started, 0);
      const int32_t writes = SupportCallCount(kCallFSWrite), reads = SupportCallCount(kCallFSRead);
      const int32_t progress = s.stats.reportProgressCalls;
      f.change(s);
      EXPECT_EQ(s.Call(Selector(c.op, 1)), kErrBadRequest);
      EXPECT_EQ(s.stats.reportProgressCalls, progress);
      EXPECT_EQ(SupportCallCount(kCallFSWrite), writes);
      EXPECT_EQ(SupportCallCount(kCallFSRead), reads);
      // The finish still lets go, whatever the host did to the fields.
      s.Call(Selector(c.op, 2));
      ExpectNothingHeld();
    }
  }
}

// The same fields changed by the host inside its own callbacks, between
// chunks (advance) or between rows (reportProgress): the rows stop there.
TEST_F(RequestSequencesTest, RowFieldsChangedInsideACallbackStopTheRows) {
  // 1000-byte rows: 1048 rows a chunk, so 2500 rows make three chunks.
  const HostImage big = MakeImage(HostMode::Grayscale, 1000, 2500, 5);
  const Bytes bigFile = SavedFile(big);
  struct Case {
    const char* what;
    Op op;
    bool inAdvance;  // else in reportProgress, after row 10
    std::function<void(FormatParams&)> change;
    int32_t advances, progress;
  };
  const Case cases[] = {
      {"read, rowStride in advance", Op::Read, true, [](FormatParams& p) { p.rowStride *= 2; }, 1, 1048},
      {"read, columnCount in reportProgress", Op::Read, false, [](FormatParams& p) { p.columnCount = 32000; }, 0, 10},
      {"estimate, rowCount in reportProgress", Op::Estimate, false, [](FormatParams& p) { p.rowCount = 32000; }, 0, 10},
      {"write, columnCount in advance", Op::Write, true, [](FormatParams& p) { p.columnCount = 32000; }, 1, 1048},
      {"write, keptInfo in reportProgress", Op::Write, false, [](FormatParams& p) { p.keptInfo = nullptr; }, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SupportReset();
    s.dataSlot() = 0;
    s.stats = HostStats{};
    const int16_t started = c.op == Op::Read       ? StartRead(bigFile)
                            : c.op == Op::Estimate ? StartEstimate(big)
                                                   : StartWrite(big);
    ASSERT_EQ(started, 0);
    s.stats = HostStats{};
    bool changed = false;
    s.onAdvance = [&] {
      if (c.op == Op::Write && s.FillWindow(big) != 0) return int16_t{-1};
      if (c.inAdvance && !changed) {
        c.change(params());
        changed = true;
      }
      return int16_t{0};
    };
    s.onProgress = [&](int32_t done, int32_t) {
      if (!c.inAdvance && done == 10 && !changed) {
        c.change(params());
        changed = true;
      }
    };
    EXPECT_EQ(s.Call(Selector(c.op, 1)), kErrBadRequest);
    EXPECT_EQ(s.stats.advanceCalls, c.advances);
    EXPECT_EQ(s.stats.reportProgressCalls, c.progress);
    s.onAdvance = nullptr;
    s.onProgress = nullptr;
    s.Call(Selector(c.op, 2));
    ExpectNothingHeld();
  }
}

// While one operation is under way, every continue and finish request of
// another is refused and changes nothing: no buffer, no file call, not the
// window; the operation then goes on as if they had not come. After a
// finish, no operation is under way at all.
TEST_F(RequestSequencesTest, RequestsOfAnotherOperationAreRefusedAndTouchNothing) {
  const HostImage image = MakeImage(HostMode::Indexed, 30, 12, 6);
  const Bytes file = SavedFile(image);
  struct Case {
    const char* what;
    Op op;
    bool cancelFirst;  // the operation's continue was cancelled once already
  };
  const Case cases[] = {
      {"read", Op::Read, false},
      // EstimateContinue after an interrupted read used to count past the row chunk.
      {"interrupted read", Op::Read, true},
      {"estimate", Op::Estimate, false},
      {"interrupted estimate", Op::Estimate, true},
      {"write", Op::Write, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SupportReset();
    s.dataSlot() = 0;
    const int16_t started = c.op == Op::Read       ? StartRead(file)
                            : c.op == Op::Estimate ? StartEstimate(image)
                                                   : StartWrite(image);
    ASSERT_EQ(started, 0);
    if (c.cancelFirst) {
      s.faults.cancelAtCall = s.stats.testCancelCalls + 1;
      EXPECT_EQ(s.Call(Selector(c.op, 1)), kErrCanceled);
      s.faults.cancelAtCall = 0;
    }
    const int32_t live = s.LiveBuffers(), pointers = SupportLivePointers();
    const HostStats before = s.stats;
    uint8_t* const window = params().pixelData;
    const int32_t logged =
        SupportCallCount(kCallFSRead) + SupportCallCount(kCallFSWrite) + SupportCallCount(kCallFSSetForkPosition);
    for (Op other : {Op::Read, Op::Estimate, Op::Write}) {
      if (other == c.op) continue;
      for (int step : {1, 2}) {
        EXPECT_EQ(s.Call(Selector(other, step)), kErrBadRequest) << OpName(other) << " " << step;
      }
    }
    EXPECT_EQ(s.LiveBuffers(), live);
    EXPECT_EQ(SupportLivePointers(), pointers);
    EXPECT_EQ(s.stats.allocateCalls, before.allocateCalls);
    EXPECT_EQ(s.stats.freeCalls, before.freeCalls);
    EXPECT_EQ(s.stats.testCancelCalls, before.testCancelCalls);
    EXPECT_EQ(static_cast<uint8_t*>(params().pixelData), window);
    EXPECT_EQ(SupportCallCount(kCallFSRead) + SupportCallCount(kCallFSWrite) + SupportCallCount(kCallFSSetForkPosition),
              logged);

    // The operation itself goes on.
    if (c.op == Op::Write) {
      s.onAdvance = [&] { return s.FillWindow(image); };
      EXPECT_EQ(s.Call(kSelectorWriteContinue), 0);
      s.onAdvance = nullptr;
    } else if (c.op == Op::Estimate) {
      int16_t counted = 0;
      while (counted == 0 && params().pixelData != nullptr) {
        counted = s.FillWindow(image);
        if (counted == 0) counted = s.Call(kSelectorEstimateContinue);
      }
      EXPECT_EQ(counted, 0);
    } else {
      EXPECT_EQ(s.Call(kSelectorReadContinue), 0);
      EXPECT_GE(s.stats.advanceCalls, 1);
    }
    EXPECT_EQ(s.Call(Selector(c.op, 2)), 0);
    if (c.op == Op::Write) {
      const PcxFile written = DecodePcx(FileBytes(files.back()));
      EXPECT_EQ(written.fault, "");
      EXPECT_TRUE(written.pixels == ImageColours(image));
    }
    ExpectNothingHeld();
    // Finished: nothing is under way.
    for (Op any : {Op::Read, Op::Estimate, Op::Write}) {
      for (int step : {1, 2}) EXPECT_EQ(s.Call(Selector(any, step)), kErrBadRequest) << OpName(any) << " " << step;
    }
  }
}

// A start without its finish, then another start: the first operation's
// stream and buffers are let go, and the second's finish leaves nothing held.
TEST_F(RequestSequencesTest, AnAbandonedOperationIsLetGoByTheNextStart) {
  const HostImage image = MakeImage(HostMode::Rgb, 17, 9, 7);
  const Bytes file = SavedFile(image);
  for (Op first : {Op::Read, Op::Estimate, Op::Write}) {
    for (Op second : {Op::Read, Op::Estimate, Op::Write}) {
      SCOPED_TRACE(std::string(OpName(first)) + " then " + OpName(second));
      SupportReset();
      s.dataSlot() = 0;
      if (second == Op::Write) {
        // The write's own estimate comes first, so that the write start
        // itself finds the abandoned operation.
        LoadImageParams(s, image, Open({}));
        ASSERT_EQ(RunEstimate(s, image), 0);
      }
      const FileRef target = params().fileRef;
      const int16_t started = first == Op::Read       ? StartRead(file)
                              : first == Op::Estimate ? StartEstimate(image)
                                                      : StartWrite(image);
      ASSERT_EQ(started, 0);
      EXPECT_GT(s.LiveBuffers(), 0);
      if (second == Op::Read) {
        EXPECT_EQ(StartRead(file), 0);
      } else if (second == Op::Estimate) {
        EXPECT_EQ(StartEstimate(image), 0);
      } else {
        LoadImageParams(s, image, target);
        s.Call(kSelectorWriteStart);  // refused unless the estimate still stands; it lets go either way
      }
      // An estimate that counted no rows reports so.
      EXPECT_EQ(s.Call(Selector(second, 2)), second == Op::Estimate ? kErrBadRequest : 0);
      ExpectNothingHeld();
    }
  }
}

// A second buffer table: the host's own functions, its frees counted.
int32_t gSecondTableFrees = 0;
FreeBufferProc gFirstTableFree = nullptr;
void SecondTableFree(BufferId id) {
  ++gSecondTableFrees;
  gFirstTableFree(id);
}

// The buffers go back to the table that lent them, also when the host's
// block names another table, or none, by the finish or the next start.
TEST_F(RequestSequencesTest, BuffersGoBackToTheTableThatLentThem) {
  const Bytes file = SavedFile(kIndexed);
  BufferServices* const first = params().bufferServices;
  BufferServices second = *first;
  gFirstTableFree = first->freeBuffer;
  second.freeBuffer = SecondTableFree;
  gSecondTableFrees = 0;

  ASSERT_EQ(StartRead(file), 0);
  params().bufferServices = nullptr;
  EXPECT_EQ(s.Call(kSelectorReadFinish), 0);
  ExpectNothingHeld();

  params().bufferServices = first;
  ASSERT_EQ(StartRead(file), 0);
  params().bufferServices = &second;
  ASSERT_EQ(StartRead(file), 0);  // the first read's buffers back to the first table
  EXPECT_EQ(gSecondTableFrees, 0);
  EXPECT_EQ(s.LiveBuffers(), 2);
  params().bufferServices = first;
  EXPECT_EQ(s.Call(kSelectorReadFinish), 0);  // the second's to the second
  EXPECT_EQ(gSecondTableFrees, 2);
  ExpectNothingHeld();
}

}  // namespace
