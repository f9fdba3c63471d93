/*
 * Refuses an image whose pixels would be too large, working from width, height and mode before any
 * pixel storage is needed. CheckImageSize computes the byte count and compares it first with the
 * fixed file limit, then with what MemoryAvailable reports.
 */
#include "images/ImageChecks.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "images/ImageFormat.h"

namespace images {
namespace {

// What this process may take: the machine's memory, or less where a limit says so.
uint64_t MemoryAvailable() {
  // Starts at the maximum so that an unknown amount refuses nothing; on Windows this value is
  // returned as it is.
  uint64_t bytes = UINT64_MAX;
#if !defined(_WIN32)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      // Each limit can only lower the figure, so the smallest one wins whatever the order.
      bytes = std::min<uint64_t>(bytes, limit.rlim_cur);
    }
  }
#endif
  return bytes;
}

}  // namespace

bool CheckImageSize(int32_t width, int32_t height, HostMode mode, std::string& error) {
  // The probe never gets pixels; it exists so that the row size comes from HostImage's own rule.
  HostImage probe;
  probe.mode = mode;
  probe.width = width;
  // The product is taken in 64 bits: 32767 x 32767 at three bytes a pixel is 3221028867, which a
  // signed 32-bit value could not hold.
  const uint64_t bytes = static_cast<uint64_t>(probe.RowBytes()) * static_cast<uint64_t>(height);
  // Stream positions and offsets in the plug-in's save are 32-bit.
  constexpr uint64_t kLargestPcx = 0x7FFFFFFF;
  const std::string what = "image is " + std::to_string(width) + " x " + std::to_string(height) + " " + ModeName(mode) +
                           ", " + std::to_string(bytes) + " bytes of pixels: ";
  if (bytes > kLargestPcx) {
    error = what + "more than a PCX file can hold (2 GiB)";
    return false;
  }
  if (bytes > MemoryAvailable()) {
    error = what + "more memory than this machine has";
    return false;
  }
  return true;
}

}  // namespace images
