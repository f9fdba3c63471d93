// Bytes out to a file through a large buffer, for the netpbm writer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace images {

// Output gathered into large blocks; big runs that are already laid out go
// straight to the file.
struct Sink {
  std::FILE* out = nullptr;
  std::vector<uint8_t> buffer;
  size_t used = 0;
  int failure = 0;  // errno of the first failed write
};

inline constexpr size_t kSinkBytes = 1 << 20;

inline void SinkFlush(Sink& s) {
  if (s.used && !s.failure) {
    if (std::fwrite(s.buffer.data(), 1, s.used, s.out) != s.used) s.failure = errno ? errno : EIO;
  }
  s.used = 0;
}

inline void SinkWrite(Sink& s, const void* data, size_t n) {
  if (s.failure) return;
  if (s.used + n > s.buffer.size()) SinkFlush(s);
  if (n >= s.buffer.size()) {
    if (!s.failure && std::fwrite(data, 1, n, s.out) != n) s.failure = errno ? errno : EIO;
    return;
  }
  std::memcpy(s.buffer.data() + s.used, data, n);
  s.used += n;
}

// Room for n bytes at the end of the buffer; SinkCommit makes them count.
inline uint8_t* SinkReserve(Sink& s, size_t n) {
  if (s.used + n > s.buffer.size()) SinkFlush(s);
  if (n > s.buffer.size()) s.buffer.resize(n);
  return s.buffer.data() + s.used;
}

inline void SinkCommit(Sink& s, size_t n) { s.used += n; }

}  // namespace images
