#include <zlib.h>

#include <algorithm>
#include <climits>

#include "images/DeflateBackend.h"

namespace deflate_backend {

// zlib counts in uInt: longer buffers go through in steps.
constexpr size_t kStep = size_t{1} << 30;

struct Compressor {
  z_stream z{};
};

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  auto* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  for (size_t done = 0; done < n;) {
    const size_t step = std::min(n - done, kStep);
    c = crc32(c, p + done, static_cast<uInt>(step));
    done += step;
  }
  return static_cast<uint32_t>(c);
}

uint32_t Adler32(uint32_t adler, const void* data, size_t n) {
  auto* p = static_cast<const Bytef*>(data);
  uLong a = adler;
  for (size_t done = 0; done < n;) {
    const size_t step = std::min(n - done, kStep);
    a = adler32(a, p + done, static_cast<uInt>(step));
    done += step;
  }
  return static_cast<uint32_t>(a);
}

int HighestLevel() { return 9; }

Compressor* NewCompressor(int level) {
  auto* compressor = new Compressor;
  // Raw deflate (negative window bits): the PNG writer frames the stream.
  if (deflateInit2(&compressor->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete compressor;
    return nullptr;
  }
  return compressor;
}

void FreeCompressor(Compressor* compressor) {
  if (compressor == nullptr) return;
  deflateEnd(&compressor->z);
  delete compressor;
}

bool DeflatePiece(Compressor* compressor, const uint8_t* data, size_t n, bool last, std::string& out) {
  z_stream& z = compressor->z;
  if (deflateReset(&z) != Z_OK) return false;
  // A full flush ends a piece on a byte boundary with an empty stored block
  // and forgets the window, as the next piece never looked at this one.
  const int flush = last ? Z_FINISH : Z_FULL_FLUSH;
  out.resize(static_cast<size_t>(deflateBound(&z, static_cast<uLong>(std::min<size_t>(n, ULONG_MAX)))) + 64);
  size_t produced = 0;
  size_t consumed = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    const size_t inStep = std::min(n - consumed, kStep);
    const size_t outStep = std::min(out.size() - produced, kStep);
    z.next_in = const_cast<Bytef*>(data + consumed);
    z.avail_in = static_cast<uInt>(inStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(outStep);
    const bool allIn = consumed + inStep == n;
    const int r = deflate(&z, allIn ? flush : Z_NO_FLUSH);
    consumed += inStep - z.avail_in;
    produced += outStep - z.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
    // A flush is complete once it left room in the output unused.
    if (allIn && consumed == n && !last && z.avail_out != 0) break;
  }
  out.resize(produced);
  return true;
}

namespace {

// A whole stream into exactly outSize bytes: windowBits 15 for zlib's
// wrapper, -15 for raw deflate.
bool InflateWhole(int windowBits, const uint8_t* in, size_t n, uint8_t* out, size_t outSize) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return false;
  size_t consumed = 0;
  size_t produced = 0;
  int r = Z_OK;
  for (;;) {
    const size_t inStep = std::min(n - consumed, kStep);
    const size_t outStep = std::min(outSize - produced, kStep);
    z.next_in = const_cast<Bytef*>(in + consumed);
    z.avail_in = static_cast<uInt>(inStep);
    z.next_out = out + produced;
    z.avail_out = static_cast<uInt>(outStep);
    r = inflate(&z, Z_NO_FLUSH);
    consumed += inStep - z.avail_in;
    produced += outStep - z.avail_out;
    if (r != Z_OK) break;
    // No progress possible: the input is used up or the output full.
    if (inStep - z.avail_in == 0 && outStep - z.avail_out == 0) break;
  }
  inflateEnd(&z);
  return r == Z_STREAM_END && produced == outSize;
}

}  // namespace

bool InflateZlib(const uint8_t* in, size_t n, uint8_t* out, size_t outSize) {
  return InflateWhole(MAX_WBITS, in, n, out, outSize);
}

bool InflateRaw(const uint8_t* in, size_t n, uint8_t* out, size_t outSize) {
  return InflateWhole(-MAX_WBITS, in, n, out, outSize);
}

}  // namespace deflate_backend
