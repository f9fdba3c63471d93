// Bytes from a file or from memory, for the image readers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace images {

// The most a stream (a pipe, a device) is read: what a PNG or netpbm file
// of the largest image a PCX file holds can need, its 2 GiB of pixels at 16
// bits a sample with PNG's filter bytes and deflate's blocks. An endless
// stream ends there.
constexpr int64_t kStreamInputLimit = (int64_t{1} << 32) + (int64_t{1} << 29) + (int64_t{16} << 20);

// Bytes from a file or from memory. A few bytes taken from a file to
// recognise it are handed out again first, so the readers see the whole file.
struct ByteSource {
  std::FILE* file = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  uint8_t pending[8] = {};
  size_t pendingCount = 0;
  size_t pendingPos = 0;
  int64_t bytesLeft = -1;   // -1: unknown (a pipe)
  int64_t streamLeft = -1;  // what a stream may still give; -1: no bound
};

// Whether a stream was cut at kStreamInputLimit.
inline bool SourceCut(const ByteSource& s) { return s.streamLeft == 0; }

inline ByteSource MemorySource(const uint8_t* data, size_t size) {
  ByteSource s;
  s.data = data;
  s.size = size;
  s.bytesLeft = static_cast<int64_t>(size);
  return s;
}

inline ByteSource FileSource(std::FILE* file) {
  ByteSource s;
  s.file = file;
  struct stat st {};
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
    long at = std::ftell(file);
    if (at >= 0 && st.st_size >= at) s.bytesLeft = static_cast<int64_t>(st.st_size) - at;
  } else {
    s.streamLeft = kStreamInputLimit;
  }
  return s;
}

inline size_t SourceRead(ByteSource& s, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n && s.pendingPos < s.pendingCount) dst[got++] = s.pending[s.pendingPos++];
  if (got < n) {
    if (s.file) {
      // The pending bytes came out of the bound already.
      const size_t want = s.streamLeft >= 0 ? std::min<size_t>(n - got, static_cast<size_t>(s.streamLeft)) : n - got;
      const size_t read = want > 0 ? std::fread(dst + got, 1, want, s.file) : 0;
      if (s.streamLeft >= 0) s.streamLeft -= static_cast<int64_t>(read);
      got += read;
    } else {
      size_t take = std::min(n - got, s.size - s.pos);
      if (take) std::memcpy(dst + got, s.data + s.pos, take);
      s.pos += take;
      got += take;
    }
  }
  if (s.bytesLeft >= 0) s.bytesLeft = std::max<int64_t>(0, s.bytesLeft - static_cast<int64_t>(got));
  return got;
}

inline int SourceGet(ByteSource& s) {
  if (s.pendingPos < s.pendingCount) {
    if (s.bytesLeft > 0) --s.bytesLeft;
    return s.pending[s.pendingPos++];
  }
  int c;
  if (s.file) {
    if (s.streamLeft == 0) return EOF;
    c = std::getc(s.file);
    if (c != EOF && s.streamLeft > 0) --s.streamLeft;
  } else {
    c = s.pos < s.size ? s.data[s.pos++] : EOF;
  }
  if (c != EOF && s.bytesLeft > 0) --s.bytesLeft;
  return c;
}

// Takes the first bytes into `pending` to look at them.
inline void SourcePeek(ByteSource& s) {
  if (s.file) {
    // Still counted in bytesLeft: they are read again from pending.
    s.pendingCount = std::fread(s.pending, 1, sizeof s.pending, s.file);
    if (s.streamLeft >= 0) s.streamLeft -= static_cast<int64_t>(s.pendingCount);
  } else {
    s.pendingCount = 0;
  }
}

inline const uint8_t* PeekBytes(const ByteSource& s, size_t& count) {
  if (s.file) {
    count = s.pendingCount;
    return s.pending;
  }
  count = std::min<size_t>(8, s.size - s.pos);
  return s.data + s.pos;
}

}  // namespace images
