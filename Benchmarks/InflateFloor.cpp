// The floor of reading a PNG: its image data inflated in one stream with
// libdeflate, the fastest inflate packaged, and nothing else (no unfiltering,
// no output). Prints the seconds the inflate took.
//   pcx_inflate_floor IN.png
#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// PNG integers are big-endian: 00 00 01 00 gives 256. Widening before the shift keeps a top byte
// of 0x80 or more out of int's sign bit.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pcx_inflate_floor IN.png\n", stderr);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 1;
  std::vector<uint8_t> file;
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) file.insert(file.end(), buffer, buffer + n);
  std::fclose(in);
  // The signature takes 8 bytes and the IHDR chunk 25, so past this test the offsets 16 to 25
  // exist.
  if (file.size() < 33) return 1;
  const uint32_t width = Be32(&file[16]), height = Be32(&file[20]);
  const unsigned depth = file[24], type = file[25];
  const unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  // Bits round up to whole bytes, plus one filter byte per row: 10 pixels of one 1-bit channel
  // take 17 / 8 = 2, plus 1, so 3.
  const size_t rowBytes = (static_cast<size_t>(width) * channels * depth + 7) / 8 + 1;
  std::vector<uint8_t> idat;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = Be32(&file[at]);
    if (at + 12 + length > file.size()) return 1;
    // The CRC's four bytes follow the data, so the end index stays inside the vector even for the
    // last chunk.
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &file[at + 8], &file[at + 8 + length]);
    at += 12 + length;
  }
  std::vector<uint8_t> out(rowBytes * height);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(d, idat.data(), idat.size(), out.data(), out.size(), &got);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  libdeflate_free_decompressor(d);
  // Given a place for the size, libdeflate reports success on short output too, so the size is
  // checked as well.
  if (r != LIBDEFLATE_SUCCESS || got != out.size()) return 1;
  std::printf("%.4f\n", seconds);
  return 0;
}
