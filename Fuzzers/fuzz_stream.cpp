// The file stream driven by arbitrary reads, writes, seeks and flushes, checked
// against a plain model of the file: every byte must land where the model says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SupportTesting.h"
#include "storage/FileStream.h"

namespace {

// Any value of the variable, even an empty one, turns the trace on; it is read once, at start-up.
const bool kTrace = std::getenv("PCX_FUZZ_TRACE") != nullptr;

// Aborting turns a mismatch into a crash, which is how libFuzzer notices a failing input. Unlike
// assert, this check stays in builds with NDEBUG.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stream model mismatch: %s\n", what);
    std::abort();
  }
}

// The term i >> 9 moves the pattern on by one in each block of 512, so bytes from the wrong block
// are noticed: with seed 7, offset 0 gives 7 and offset 512 gives 8, where i * 131 alone would
// repeat.
uint8_t PatternByte(size_t i, uint8_t seed) { return static_cast<uint8_t>(i * 131 + seed + (i >> 9)); }

void FuzzRead(FuzzedDataProvider& in) {
  const size_t size = in.ConsumeIntegralInRange<size_t>(0, 70000);
  const uint8_t seed = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> model(size);
  for (size_t i = 0; i < size; ++i) model[i] = PatternByte(i, seed);
  // Now and then one FSRead fails: from then on no byte may pass as data.
  const int32_t failingRead = in.ConsumeIntegralInRange<int32_t>(0, 12);
  // Values 5 to 12 ask for a failure at call 1 to 8, and 0 to 4 leave the reads alone. It is armed
  // before the stream opens, so that a read made while opening is covered too.
  if (failingRead > 4) SupportFailCall(kCallFSRead, failingRead - 4, kSupportIoError);
  FileRef file = SupportOpenMemoryFile(model.data(), model.size());
  FileStream* s = OpenFileStream(file, 0);
  Check(s != nullptr, "open");
  int64_t position = 0;
  std::vector<uint8_t> got;
  // Ends the run after a failure: the status must be the injected error, and the close must report
  // it again although the caller has already seen it.
  auto failed = [&](int16_t status) {
    Check(status == kSupportIoError, "a failed read reports the failure");
    Check(CloseFileStream(s) == kSupportIoError, "close reports the failed read");
    SupportCloseFile(file);
  };
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {  // read
        const int32_t n = in.ConsumeIntegralInRange<int32_t>(0, 40000);
        got.assign(static_cast<size_t>(n), 0);
        // Goes in as the bytes wanted and comes back as the bytes delivered.
        int32_t count = n;
        const int16_t status = ReadFileStream(s, &count, got.data());
        // Checked before the loop below uses count as the bound for indexing got.
        Check(count >= 0 && count <= n, "read count");
        // The delivered bytes are compared before the status is looked at, so a failing read may
        // be short but may not pass off wrong bytes as data.
        for (int32_t i = 0; i < count; ++i) {
          const int64_t at = position + i;
          if (at < static_cast<int64_t>(size))
            Check(got[static_cast<size_t>(i)] == model[static_cast<size_t>(at)], "read byte");
        }
        if (status != 0) return failed(status);
        // A good read must give the full count even past the end. With size 100, position 90 and n
        // 20, ten bytes are compared, the count must still be 20 and the position becomes 110.
        Check(count == n, "read status");
        position += n;
        Check(s->position == position, "read position");
        break;
      }
      case 1: {  // seek, now and then negative
        // The range goes beyond the largest file, 70000 bytes, so seeks past the end are tried as
        // well.
        const int32_t target = in.ConsumeIntegralInRange<int32_t>(-2, 90000);
        const int16_t status = SeekFileStream(s, 0, target);
        if (target < 0) {
          Check(status == kErrEndOfFile, "negative seek");
          CloseFileStream(s);
          SupportCloseFile(file);
          return;
        }
        if (status != 0) return failed(status);
        Check(status == 0, "seek status");
        position = target;
        Check(s->position == position, "seek position");
        break;
      }
      default: {  // relative seek forward
        const int32_t delta = in.ConsumeIntegralInRange<int32_t>(0, 20000);
        const int16_t status = SeekFileStream(s, 1, delta);
        if (status != 0) return failed(status);
        // The position is not compared here; the next successful read or absolute seek does that.
        position += delta;
        break;
      }
    }
  }
  // A failure in read-ahead that was never consumed may stay unseen until here.
  const int16_t closed = CloseFileStream(s);
  Check(closed == 0 || closed == kSupportIoError, "close");
  SupportCloseFile(file);
}

void FuzzWrite(FuzzedDataProvider& in) {
  const size_t initial = in.ConsumeIntegralInRange<size_t>(0, 40000);
  std::vector<uint8_t> model(initial);
  for (size_t i = 0; i < initial; ++i) model[i] = PatternByte(i, 7);
  // Now and then one FSWrite fails: the stream must say so by the close.
  const int32_t failingWrite = in.ConsumeIntegralInRange<int32_t>(0, 12);
  if (failingWrite > 4) SupportFailCall(kCallFSWrite, failingWrite - 4, kSupportIoError);
  FileRef file = SupportOpenMemoryFile(model.data(), model.size());
  if (kTrace) std::fprintf(stderr, "write stream over %zu bytes\n", initial);
  FileStream* s = OpenFileStream(file, 1);
  Check(s != nullptr, "open");
  int64_t position = 0;
  // Changes with each write, so that a later write over the same place differs from the one before
  // it and a lost overwrite shows.
  uint8_t seed = 1;
  std::vector<uint8_t> bytes;
  // Tells from the call count whether the injected failure has been reached, whatever status the
  // stream gave. The first test matters: with failingWrite at 3 the threshold would be -1, which
  // any count meets.
  auto fired = [&] { return failingWrite > 4 && SupportCallCount(kCallFSWrite) >= failingWrite - 4; };
  bool failed = false;
  while (in.remaining_bytes() > 0 && !failed) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {
        const int32_t n = in.ConsumeIntegralInRange<int32_t>(0, 40000);
        bytes.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = PatternByte(static_cast<size_t>(i), seed);
        ++seed;
        if (kTrace) std::fprintf(stderr, "write %d at %lld\n", n, static_cast<long long>(position));
        const int16_t status = WriteFileStream(s, n, bytes.data());
        // Once the failure has fired, the model can't know which bytes landed, so it is left as it
        // was and the loop ends. A status of 0 is accepted here because the close still has to
        // report the error.
        if (fired()) {
          Check(status == 0 || status == kSupportIoError, "failed write status");
          failed = true;
          break;
        }
        Check(status == 0, "write status");
        const size_t end = static_cast<size_t>(position) + static_cast<size_t>(n);
        // A write after a seek past the end leaves a gap of zeros: with 100 bytes in the model, a
        // seek to 150 and a write of 10 make it 160 long, with 100 to 149 zero. A write of no
        // bytes out there also lengthens the model.
        if (end > model.size()) model.resize(end, 0);
        if (n > 0) std::memcpy(model.data() + position, bytes.data(), bytes.size());
        position += n;
        break;
      }
      case 1: {
        const int32_t target = in.ConsumeIntegralInRange<int32_t>(0, 90000);
        if (kTrace) std::fprintf(stderr, "seek %d\n", target);
        const int16_t status = SeekFileStream(s, 0, target);
        if (fired()) {
          failed = true;
          break;
        }
        Check(status == 0, "seek status");
        position = target;
        break;
      }
      default:
        if (kTrace) std::fprintf(stderr, "flush\n");
        FlushFileStream(s);
        failed = fired();
        break;
    }
    if (!failed) Check(s->position == position, "position");
  }
  const int16_t closed = CloseFileStream(s);
  // Asked again after the close, because the close may itself make the write that fails.
  if (failed || fired()) {
    Check(closed == kSupportIoError, "close reports the failed write");
    SupportCloseFile(file);
    return;
  }
  Check(closed == 0, "close");
  // A seek past the end with nothing written after it does not grow the file.
  const uint64_t size = SupportFileSize(file);
  Check(size <= model.size(), "file longer than the model");
  Check(size == 0 || std::memcmp(SupportMemoryFileData(file), model.data(), static_cast<size_t>(size)) == 0,
        "file bytes");
  // The file may be shorter than the model only by zeros, which a write of no bytes past the end
  // can leave there. A nonzero byte in that tail was really written and has been lost.
  for (size_t i = static_cast<size_t>(size); i < model.size(); ++i) Check(model[i] == 0, "bytes missing at the end");
  SupportCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Comes first, so that call counts and armed failures from the previous input don't carry over
  // into this one.
  SupportReset();
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    FuzzWrite(in);
  } else {
    FuzzRead(in);
  }
  // Both halves close their stream and file on each path that returns, so anything still held here
  // was left by the stream.
  Check(SupportLivePointers() == 0, "stream blocks left behind");
  Check(SupportOpenFiles() == 0, "files left open");
  return 0;
}
