// Arbitrary bytes opened through the whole read sequence of the loaded module.
// The last six bytes are the host's choices: the colour modes it accepts, a
// testCancel call that answers yes, an FSRead call that fails, whether the
// file sits on disk rather than in memory, which allocateBuffer, newHandle
// and advance call fails, and how much memory the host has for the image and
// for one buffer.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "TestSession.h"
#include "SupportTesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t tail[6] = {0x0F, 0, 0, 0, 0, 0};
  if (size >= sizeof tail) {
    std::memcpy(tail, data + size - sizeof tail, sizeof tail);
    size -= sizeof tail;
  }
  SupportReset();
  if (tail[2] != 0) SupportFailCall(kCallFSRead, tail[2] & 0x0F, kSupportIoError);

  FileRef file = nullptr;
  char path[] = "/tmp/pcx-fuzz-read-XXXXXX";
  int fd = -1;
  if ((tail[3] & 1) != 0) {
    fd = mkstemp(path);
    FuzzCheck(fd >= 0, "temporary file");
    FuzzCheck(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size), "temporary file written");
    close(fd);
    file = SupportOpenDiskFile(path, 0);
  } else {
    file = SupportOpenMemoryFile(data, size);
  }
  FuzzCheck(file != nullptr, "file opened");

  {
    TestSession session(FuzzModuleEntry());
    session.maxImageBytes = 2u << 20;
    // Other limits, as hosts with less or more memory: 256 bytes to 4 MiB.
    if ((tail[5] & 0x0F) != 0) session.maxImageBytes = 128u << (tail[5] & 0x0F);
    if ((tail[5] >> 4) != 0) session.maxBufferBytes = 128 << (tail[5] >> 4);
    session.faults.cancelAtCall = tail[1];
    session.faults.allocateFailAt = tail[4] & 0x07;
    session.faults.allocateCode = -77;
    session.faults.newHandleFailAt = (tail[4] >> 3) & 0x03;
    session.faults.advanceFailAt = tail[4] >> 5;
    session.faults.advanceCode = -66;
    HostImage image;
    const SequenceReport report = session.Read(file, &image, static_cast<int16_t>(tail[0] & 0x0F));
    if (report.result == 0) {
      FuzzCheck(report.rowsDelivered == image.height, "success with rows missing");
      FuzzCheck(image.width >= 1 && image.height >= 1, "success without an image");
      FuzzCheck(session.stats.advanceCalls >= 1, "success without handing rows over");
    }
    // A refusal by the host is the request's result, never swallowed.
    if (session.stats.refusals != 0) FuzzCheck(report.result != 0, "success after a refused host call");
    // After the finish request the plug-in holds nothing.
    FuzzCheck(session.LiveBuffers() == 0, "chunk buffer held after finish");
    FuzzCheck(SupportLivePointers() == 0, "stream block held after finish");
    FuzzCheck(SupportAlertCount() <= 1, "more than one damaged-file alert");
  }
  SupportCloseFile(file);
  FuzzCheck(SupportOpenFiles() == 0, "file left open");
  if (fd >= 0) unlink(path);
  return 0;
}
