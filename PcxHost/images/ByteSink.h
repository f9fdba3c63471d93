// Bytes out to a file through a large buffer, for the netpbm writer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace images {

// Output gathered into large blocks; runs that are already laid out go
// straight to the file. The buffer grows as it fills, to capacity at most:
// a small image's output is never copied into pages of its own.
struct Sink {
  std::FILE* out = nullptr;
  std::vector<uint8_t> buffer;
  size_t capacity = 0;  // set before the first write
  size_t used = 0;
  int failure = 0;  // errno of the first failed write
};

inline constexpr size_t kSinkBytes = 1 << 20;
// A run this long is written where it lies rather than copied.
inline constexpr size_t kDirectRun = 4096;

// Writes all of data to the stream's descriptor; 0 or the errno.
inline int WriteAll(std::FILE* out, const uint8_t* data, size_t n) {
  const int fd = fileno(out);
  while (n > 0) {
#if defined(_WIN32)
    const int wrote = _write(fd, data, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
#else
    const ssize_t wrote = write(fd, data, n);
#endif
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno ? errno : EIO;
    }
    data += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return 0;
}

inline void SinkFlush(Sink& s) {
  if (s.used && !s.failure) {
    if (std::fwrite(s.buffer.data(), 1, s.used, s.out) != s.used) s.failure = errno ? errno : EIO;
  }
  s.used = 0;
}

inline void SinkMakeRoom(Sink& s, size_t n) {
  if (s.used + n > s.capacity) SinkFlush(s);
  if (s.used + n > s.buffer.size()) {
    const size_t doubled = s.buffer.size() * 2 < s.capacity ? s.buffer.size() * 2 : s.capacity;
    s.buffer.resize(s.used + n > doubled ? s.used + n : doubled);
  }
}

inline void SinkWrite(Sink& s, const void* data, size_t n) {
  if (s.failure) return;
  if (n >= kDirectRun) {
    // Past the C library's buffer too, which would first be topped up with
    // the run's opening bytes: everything before it is flushed first.
    SinkFlush(s);
    if (!s.failure && std::fflush(s.out) != 0) s.failure = errno ? errno : EIO;
    if (!s.failure) s.failure = WriteAll(s.out, static_cast<const uint8_t*>(data), n);
    return;
  }
  SinkMakeRoom(s, n);
  std::memcpy(s.buffer.data() + s.used, data, n);
  s.used += n;
}

// Room for n bytes at the end of the buffer; SinkCommit makes them count.
inline uint8_t* SinkReserve(Sink& s, size_t n) {
  SinkMakeRoom(s, n);
  return s.buffer.data() + s.used;
}

inline void SinkCommit(Sink& s, size_t n) { s.used += n; }

}  // namespace images
