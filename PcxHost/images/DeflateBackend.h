// The deflate library under pcxhost's PNG writer and reader, chosen when
// the program is built: libdeflate where it is packaged (the faster at
// every level), zlib elsewhere (mingw-w64 has zlib only). The PNG framing,
// filters and slices above it are the same for both; the compressed bytes
// are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace deflate_backend {

uint32_t Crc32(uint32_t crc, const void* data, size_t n);
uint32_t Adler32(uint32_t adler, const void* data, size_t n);

// One compressor a thread, at one level, up to HighestLevel.
int HighestLevel();
struct Compressor;
Compressor* NewCompressor(int level);
void FreeCompressor(Compressor* compressor);
struct CompressorFree {
  void operator()(Compressor* c) const { FreeCompressor(c); }
};
using CompressorPtr = std::unique_ptr<Compressor, CompressorFree>;

// Raw deflate of n bytes as one piece of a longer stream, with a window of
// its own: a last piece ends the stream; any other ends on a byte boundary
// with no final block, so the next piece follows it directly.
bool DeflatePiece(Compressor* compressor, const uint8_t* data, size_t n, bool last, std::string& out);

// A whole zlib stream inflated into exactly outSize bytes; false for any
// other size, a bad checksum or damage.
bool InflateZlib(const uint8_t* in, size_t n, uint8_t* out, size_t outSize);

// Raw deflate data ending with a final block, inflated into exactly outSize
// bytes; false for any other size or damage.
bool InflateRaw(const uint8_t* in, size_t n, uint8_t* out, size_t outSize);

// A zlib stream inflated a piece at a time; nullptr where none can be had
// (the whole-buffer inflate serves instead).
struct Inflater;
Inflater* NewInflater();
void FreeInflater(Inflater* inflater);

enum class InflateResult {
  kMore,  // needs more input or more room
  kEnd,   // the stream ended and its checksum held
  kBad,   // damaged, or asks for a preset dictionary
};

// Inflates from *in (*inLeft bytes) into *out (*outLeft bytes), advancing
// both. At kEnd, bytes after the stream are left unconsumed.
InflateResult InflateSome(Inflater* inflater, const uint8_t** in, size_t* inLeft, uint8_t** out, size_t* outLeft);

}  // namespace deflate_backend
