/*
 * Deflate, inflate and checksums through libdeflate, which works on whole buffers in one call. A
 * Compressor is made once and can serve many pieces, while the inflating functions allocate and
 * free a decompressor on each call and so share no state between calls.
 */
#include <libdeflate.h>

#include "images/DeflateBackend.h"
#include "images/PngDeflate.h"

namespace deflate_backend {

struct Compressor {
  libdeflate_compressor* c = nullptr;
};

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  return static_cast<uint32_t>(libdeflate_crc32(crc, data, n));
}

uint32_t Adler32(uint32_t adler, const void* data, size_t n) {
  return static_cast<uint32_t>(libdeflate_adler32(adler, data, n));
}

int HighestLevel() { return 12; }

Compressor* NewCompressor(int level) {
  // Null for a level libdeflate does not know as well as for lack of memory.
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) return nullptr;
  return new Compressor{c};
}

void FreeCompressor(Compressor* compressor) {
  if (compressor == nullptr) return;
  libdeflate_free_compressor(compressor->c);
  delete compressor;
}

bool DeflatePiece(Compressor* compressor, const uint8_t* data, size_t n, bool last, std::string& out) {
  // libdeflate makes whole streams only: a piece that is not the last has
  // its final block reopened afterwards.
  out.resize(libdeflate_deflate_compress_bound(compressor->c, n));
  // 0 means the output did not fit, which the bound above should rule out.
  const size_t size = libdeflate_deflate_compress(compressor->c, data, n, out.data(), out.size());
  if (size == 0) return false;
  // Cut to the real length first, so that MakeNonFinal sees the stream's own end and not the spare
  // room.
  out.resize(size);
  return last || png_deflate::MakeNonFinal(out);
}

bool InflateZlib(const uint8_t* in, size_t n, uint8_t* out, size_t outSize) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  size_t got = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(d, in, n, out, outSize, &got);
  libdeflate_free_decompressor(d);
  // Because &got is passed, libdeflate also reports success for a shorter stream: 90 bytes where
  // outSize is 100 fail only on the comparison.
  return r == LIBDEFLATE_SUCCESS && got == outSize;
}

bool InflateRaw(const uint8_t* in, size_t n, uint8_t* out, size_t outSize) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  size_t got = 0;
  const libdeflate_result r = libdeflate_deflate_decompress(d, in, n, out, outSize, &got);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && got == outSize;
}

}  // namespace deflate_backend
