// Arbitrary bytes opened through the whole read sequence of the loaded module.
// The last four bytes are the host's choices: the colour modes it accepts, a
// testCancel call that answers yes, an FSRead call that fails, and whether the
// file sits on disk rather than in memory.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "HostSession.h"
#include "SupportTesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t tail[4] = {0x0F, 0, 0, 0};
  if (size >= 4) {
    std::memcpy(tail, data + size - 4, 4);
    size -= 4;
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
    HostSession session(FuzzModuleEntry());
    session.maxImageBytes = 64u << 20;
    session.faults.cancelAtCall = tail[1];
    HostImage image;
    const SequenceReport report = session.Read(file, &image, static_cast<int16_t>(tail[0] & 0x0F));
    if (report.result == 0) {
      FuzzCheck(report.rowsDelivered == image.height, "success with rows missing");
      FuzzCheck(image.width >= 1 && image.height >= 1, "success without an image");
    }
    // After the finish request the plug-in holds nothing.
    FuzzCheck(session.LiveBuffers() == 0, "chunk buffer held after finish");
    FuzzCheck(SupportLivePointers() == 0, "stream block held after finish");
    FuzzCheck(SupportAlertCount() <= 1, "more than one damaged-file alert");
  }
  SupportCloseFile(file);
  if (fd >= 0) unlink(path);
  return 0;
}
