/*
 * Reads PNG and netpbm images into a HostImage and writes one out again, whole or in bands.
 * Reading runs through a ByteSource over a file or memory: its first bytes are peeked at to pick a
 * reader, then handed out again. Writing goes through ImageRowWriter, whose calls must come as
 * Begin, Rows until each row is delivered, then Finish; WriteImage is that sequence with a single
 * band. Netpbm output gathers in a Sink that remembers its first error, PNG output goes through
 * libpng. RasterFile reads bands of a raw netpbm file in place.
 */
#include "ImageFiles.h"

#if PCX_HAVE_PNG
#include <png.h>
#endif
#include <sys/stat.h>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// The compiler's half of the test: it only says that the AVX2 routine can be built. HaveAvx2 asks
// the processor at run time before the routine is called.
#define PCX_TOOL_GATHER 1
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

namespace {

// ---------------------------------------------------------------- sources

// Bytes from a file or from memory. A few bytes taken from a file to
// recognise it are handed out again first, so the readers see the whole file.
struct ByteSource {
  // When set, reads come from this stream and data, size and pos stay unused; when null, the
  // memory fields are the source. Neither the stream nor the memory is owned here.
  std::FILE* file = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  uint8_t pending[8] = {};
  size_t pendingCount = 0;
  size_t pendingPos = 0;
  // Counts down as bytes are handed out, so ReadPnm can refuse a file that is too short before it
  // allocates pixels.
  int64_t bytesLeft = -1;  // -1: unknown (a pipe)
};

ByteSource MemorySource(const uint8_t* data, size_t size) {
  ByteSource s;
  s.data = data;
  s.size = size;
  s.bytesLeft = static_cast<int64_t>(size);
  return s;
}

ByteSource FileSource(std::FILE* file) {
  ByteSource s;
  s.file = file;
  struct stat st {};
  // Only a regular file has a size that says how much is left; a pipe or terminal keeps -1. The
  // current position is subtracted because the stream may already have been read from: size 1000
  // at position 200 leaves 800.
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
    long at = std::ftell(file);
    if (at >= 0 && st.st_size >= at) s.bytesLeft = static_cast<int64_t>(st.st_size) - at;
  }
  return s;
}

// Returns fewer than n bytes only at the end of the data or on a read error, and leaves it to the
// caller to tell. Peeked bytes go first, then the stream or memory continues from where the peek
// stopped.
size_t SourceRead(ByteSource& s, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n && s.pendingPos < s.pendingCount) dst[got++] = s.pending[s.pendingPos++];
  if (got < n) {
    if (s.file) {
      got += std::fread(dst + got, 1, n - got, s.file);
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

int SourceGet(ByteSource& s) {
  if (s.pendingPos < s.pendingCount) {
    if (s.bytesLeft > 0) --s.bytesLeft;
    return s.pending[s.pendingPos++];
  }
  int c;
  if (s.file) {
    c = std::getc(s.file);
  } else {
    c = s.pos < s.size ? s.data[s.pos++] : EOF;
  }
  if (c != EOF && s.bytesLeft > 0) --s.bytesLeft;
  return c;
}

// Takes the first bytes into `pending` to look at them.
void SourcePeek(ByteSource& s) {
  // Must run before the first read: it fills pending from the start and does not look at what was
  // there. Memory needs no copy, since PeekBytes can point straight at it.
  if (s.file) {
    // Still counted in bytesLeft: they are read again from pending.
    s.pendingCount = std::fread(s.pending, 1, sizeof s.pending, s.file);
  } else {
    s.pendingCount = 0;
  }
}

const uint8_t* PeekBytes(const ByteSource& s, size_t& count) {
  if (s.file) {
    count = s.pendingCount;
    return s.pending;
  }
  count = std::min<size_t>(8, s.size - s.pos);
  return s.data + s.pos;
}

// ---------------------------------------------------------------- sinks

// Output gathered into large blocks; big runs that are already laid out go
// straight to the file.
struct Sink {
  std::FILE* out = nullptr;
  std::vector<uint8_t> buffer;
  size_t used = 0;
  // Once set it stays: later writes have no effect, and the caller may check it once after many
  // rows instead of after each.
  int failure = 0;  // errno of the first failed write
};

constexpr size_t kSinkBytes = 1 << 20;

void SinkFlush(Sink& s) {
  if (s.used && !s.failure) {
    if (std::fwrite(s.buffer.data(), 1, s.used, s.out) != s.used) s.failure = errno ? errno : EIO;
  }
  // Reset after a failure too. The bytes are dropped, but the buffer has room again and
  // SinkReserve keeps handing out valid space while the rows run to their end.
  s.used = 0;
}

void SinkWrite(Sink& s, const void* data, size_t n) {
  if (s.failure) return;
  // The flush comes before the direct write below, or a large block would overtake smaller ones
  // still in the buffer, such as the header ahead of a whole RGB raster.
  if (s.used + n > s.buffer.size()) SinkFlush(s);
  if (n >= s.buffer.size()) {
    if (!s.failure && std::fwrite(data, 1, n, s.out) != n) s.failure = errno ? errno : EIO;
    return;
  }
  std::memcpy(s.buffer.data() + s.used, data, n);
  s.used += n;
}

// Room for n bytes at the end of the buffer; SinkCommit makes them count.
uint8_t* SinkReserve(Sink& s, size_t n) {
  // After these two lines used + n fits: either it did already, or the flush set used to 0 and the
  // buffer is at least n long. The pointer holds only until the next sink call, which may flush or
  // reallocate.
  if (s.used + n > s.buffer.size()) SinkFlush(s);
  if (n > s.buffer.size()) s.buffer.resize(n);
  return s.buffer.data() + s.used;
}

// May be less than was reserved: the indexed rows reserve width * 3 + 4 and commit width * 3, so
// the overshoot is overwritten by what comes next.
void SinkCommit(Sink& s, size_t n) { s.used += n; }

// ---------------------------------------------------------------- helpers


bool PaletteIsGray(const HostImage& image) {
  for (int i = 0; i < 256; ++i) {
    if (image.red[i] != image.green[i] || image.red[i] != image.blue[i]) return false;
  }
  return true;
}

// Padding bits past the last pixel of a bitmap row, cleared on the way in
// and out so they never carry stray values.
uint8_t LastByteMask(int32_t width) {
  // Pixels fill a byte from the top bit down. Width 10 uses 2 bits of its last byte, giving 0xFF
  // << 6, cut to 0xC0; width 16 fills its last byte and gives 0xFF.
  int used = width % 8;
  return used ? static_cast<uint8_t>(0xFF << (8 - used)) : 0xFF;
}

// Looks at size and mode but not at pixels, because ImageRowWriter::Begin accepts an image that
// does not hold its rows yet.
bool CheckShape(const HostImage& image, std::string& error) {
  if (image.width <= 0 || image.height <= 0) {
    error = "image has no pixels (" + std::to_string(image.width) + " x " + std::to_string(image.height) + ")";
    return false;
  }
  switch (image.mode) {
    case HostMode::Bitmap:
    case HostMode::Grayscale:
    case HostMode::Indexed:
    case HostMode::Rgb: return true;
  }
  error = "image has an unknown colour mode";
  return false;
}

bool CheckImage(const HostImage& image, std::string& error) {
  // Shape first: the product below relies on a positive height, since a negative one would become
  // a huge size_t.
  if (!CheckShape(image, error)) return false;
  if (image.pixels.size() < image.RowBytes() * static_cast<size_t>(image.height)) {
    error = "image pixel buffer is smaller than its size says";
    return false;
  }
  return true;
}

// Each bitmap byte as 8 output values: lut[byte * 8 + bit].
void BitmapByteTable(uint8_t black, uint8_t white, uint8_t* lut) {
  // A set bit is black in host bitmaps. With black 0 and white 255, byte 0xA0 (1010 0000) becomes
  // 0, 255, 0, then five times 255, so a row is converted eight pixels at a copy.
  for (int b = 0; b < 256; ++b) {
    for (int bit = 0; bit < 8; ++bit) lut[b * 8 + bit] = (b & (0x80 >> bit)) ? black : white;
  }
}

// ---------------------------------------------------------------- netpbm out

// The header, from the image's size and mode; whether the raster is RGB.
bool WritePnmHeader(Sink& sink, const HostImage& image, ImageFormat format) {
  // Expects an image that CanWriteImage accepted for the format. The returned flag must go with
  // the WritePnmRows calls that follow, since the header has fixed the bytes per pixel a reader
  // will expect.
  bool rgbOut = false;
  char header[160];
  int headerLength = 0;
  switch (format) {
    case ImageFormat::Ppm:
      headerLength = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", image.width, image.height);
      rgbOut = true;
      break;
    case ImageFormat::Pgm:
      headerLength = std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", image.width, image.height);
      break;
    case ImageFormat::Pbm:
      headerLength = std::snprintf(header, sizeof header, "P4\n%d %d\n", image.width, image.height);
      break;
    case ImageFormat::Pam: {
      const char* tuple = "RGB";
      int depth = 3;
      int maxval = 255;
      // PAM follows the image: bitmap and grayscale keep one sample a pixel, while indexed and RGB
      // go out as RGB, because the header has no place for a palette.
      if (image.mode == HostMode::Bitmap) {
        tuple = "BLACKANDWHITE", depth = 1, maxval = 1;
      } else if (image.mode == HostMode::Grayscale) {
        tuple = "GRAYSCALE", depth = 1;
      } else {
        rgbOut = true;
      }
      headerLength = std::snprintf(header, sizeof header,
                                   "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                                   image.width, image.height, depth, maxval, tuple);
      break;
    }
    case ImageFormat::Png: break;
  }
  SinkWrite(sink, header, static_cast<size_t>(headerLength));
  return rgbOut;
}

#if defined(PCX_TOOL_GATHER)
// Indexed pixels to RGB, eight a step where the processor gathers: colour
// holds each entry as 0x00BBGGRR. Returns the pixels done; the stores reach
// four bytes past the last one written.
__attribute__((target("avx2"))) size_t IndexedToRgbAvx2(uint8_t* dst, const uint8_t* src, size_t width,
                                                        const uint32_t* colour) {
  // Each lane's four pixels as twelve bytes, the last four bytes unused.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                        10, 12, 13, 14, -1, -1, -1, -1);
  // A row of colours 0 to 15 only, as 16-colour images have, is looked up
  // in registers: two eight-entry permutes, the one for colours 8 to 15
  // taken where bit 3 is set.
  __m256i top = _mm256_setzero_si256();
  // Keeps the largest value at each byte position over the 32-pixel blocks, then tests the high
  // nibbles of the result at once; leftover pixels are checked one by one. The answer covers the
  // whole row, so the loop below can choose its method without looking again.
  size_t m = 0;
  for (; m + 32 <= width; m += 32) top = _mm256_max_epu8(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + m)));
  bool small = _mm256_testz_si256(top, _mm256_set1_epi8(static_cast<char>(0xF0))) != 0;
  for (; m < width && small; ++m) small = src[m] < 16;
  const __m256i lowColours = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour));
  const __m256i highColours = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour + 8));
  // The three 32-byte stores of 32 pixels of one colour: lanes that begin
  // with red, green and blue in turn.
  const __m256i phase01 = _mm256_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
                                           0, 1, 2, 0, 1);
  // The second store begins at byte 32 of the run, and 32 % 3 = 2 makes it start with blue; the
  // third begins at byte 64, and 64 % 3 = 1 makes it start with green.
  const __m256i phase20 = _mm256_setr_epi8(2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1,
                                           2, 0, 1, 2, 0);
  const __m256i phase12 = _mm256_setr_epi8(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0,
                                           1, 2, 0, 1, 2);
  size_t x = 0;
  for (; x + 8 <= width; x += 8, dst += 24) {
    if (x + 32 <= width) {
      // 32 pixels of one colour, as the inside of flat areas is.
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
      if (static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(src[x]))))) ==
          0xFFFFFFFFu) {
        const __m256i c = _mm256_set1_epi32(static_cast<int>(colour[src[x]]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(c, phase01));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_shuffle_epi8(c, phase20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64), _mm256_shuffle_epi8(c, phase12));
        // The loop's own step adds the last 8 pixels and 24 bytes, since continue still runs it:
        // together 32 pixels and 96 bytes.
        x += 24;
        dst += 72;
        continue;
      }
    }
    uint64_t eight;
    std::memcpy(&eight, src + x, 8);
    const __m256i indices = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
    __m256i colours;
    // Shifting left by 28 moves bit 3 of an index to the sign bit that the blend tests: index 11
    // (1011) picks the second table, and its low three bits, 3, pick colour 8 + 3.
    if (small) {
      // No branch on the pixels: the permutes cost less than a mispredicted
      // test for one colour would.
      colours = _mm256_castps_si256(_mm256_blendv_ps(
          _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(lowColours, indices)),
          _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(highColours, indices)),
          _mm256_castsi256_ps(_mm256_slli_epi32(indices, 28))));
    } else if (eight == (eight & 0xFF) * 0x0101010101010101ull) {
      // Eight of one colour, as flat areas are: no look-up but one.
      colours = _mm256_set1_epi32(static_cast<int>(colour[eight & 0xFF]));
    } else {
      colours = _mm256_i32gather_epi32(reinterpret_cast<const int*>(colour), indices, 4);
    }
    const __m256i rgb = _mm256_shuffle_epi8(colours, pack);
    // Each half carries 12 good bytes in a 16-byte store. The second store starts at byte 12 and
    // covers the first one's spare bytes; its own spare four are why the caller reserves 4 bytes
    // past the row.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(rgb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm256_extracti128_si256(rgb, 1));
  }
  return x;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// band.height rows of the raster, converted as the header said.
void WritePnmRows(Sink& sink, const HostImage& image, ImageFormat format, bool rgbOut) {
  const size_t width = static_cast<size_t>(image.width);
  const size_t height = static_cast<size_t>(image.height);
  const size_t rowBytes = image.RowBytes();
  const uint8_t* pixels = image.pixels.data();
  // Source rows are stepped by rowBytes, the host's row size, and output rows are packed as the
  // header promised. The palette is taken from the band too, so each indexed band must carry its
  // own copy of it.
  if (rgbOut) {
    switch (image.mode) {
      case HostMode::Rgb: SinkWrite(sink, pixels, rowBytes * height); break;
      case HostMode::Grayscale:
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width * 3);
          size_t x = 0;
          if constexpr (std::endian::native == std::endian::little) {
            // Four samples a step, as twelve bytes in two stores.
            constexpr uint64_t kThrice = 0x010101;
            for (; x + 4 <= width; x += 4, dst += 12) {
              // The multiplication repeats a sample in three bytes: 0x7F * 0x010101 = 0x7F7F7F.
              // Shifts by 24 and 48 lay the pixels end to end, so the 8-byte word takes a, b and
              // two bytes of c, and the 4-byte word the last byte of c and all of d.
              const uint64_t a = src[x] * kThrice, b = src[x + 1] * kThrice;
              const uint64_t c = src[x + 2] * kThrice, d = src[x + 3] * kThrice;
              const uint64_t first = a | (b << 24) | (c << 48);
              const auto second = static_cast<uint32_t>((c >> 16) | (d << 8));
              std::memcpy(dst, &first, 8);
              std::memcpy(dst + 8, &second, 4);
            }
          }
          for (; x < width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = src[x];
          SinkCommit(sink, width * 3);
        }
        break;
      case HostMode::Indexed: {
        uint8_t lut[256 * 3];
        for (int i = 0; i < 256; ++i) {
          lut[i * 3] = image.red[i];
          lut[i * 3 + 1] = image.green[i];
          lut[i * 3 + 2] = image.blue[i];
        }
        // Four bytes stored a pixel, three kept: the fourth is overwritten by
        // the next pixel, or lies in the bytes reserved past the row.
        uint8_t wide[256][4] = {};
        for (int i = 0; i < 256; ++i) std::memcpy(wide[i], lut + i * 3, 3);
        // Colour i as a little-endian word: four pixels are twelve bytes,
        // stored as one word and a half.
        uint64_t colour[256];
        // Red goes lowest so that it is first in memory on a little-endian machine: red 0x11,
        // green 0x22, blue 0x33 give 0x332211.
        for (int i = 0; i < 256; ++i) colour[i] = lut[i * 3] | (lut[i * 3 + 1] << 8) | (lut[i * 3 + 2] << 16);
        uint32_t colour32[256];
        for (int i = 0; i < 256; ++i) colour32[i] = static_cast<uint32_t>(colour[i]);
        constexpr bool kLittle = std::endian::native == std::endian::little;
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          // The 4 extra bytes take the overshoot of the AVX2 stores and of the 4-byte copies in
          // the last loop; without them the final pixels would write past the reserved space.
          uint8_t* dst = SinkReserve(sink, width * 3 + 4);
          size_t x = 0;
#if defined(PCX_TOOL_GATHER)
          // The stages share x and dst: eight pixels a step, then four, then one. Each starts
          // where the one before stopped, so a processor without AVX2 simply begins at a later
          // stage.
          if (HaveAvx2()) {
            x = IndexedToRgbAvx2(dst, src, width, colour32);
            dst += 3 * x;
          }
#endif
          if constexpr (kLittle) {
            for (; x + 4 <= width; x += 4, dst += 12) {
              const uint64_t a = colour[src[x]], b = colour[src[x + 1]];
              const uint64_t c = colour[src[x + 2]], d = colour[src[x + 3]];
              const uint64_t first = a | (b << 24) | (c << 48);
              const auto second = static_cast<uint32_t>((c >> 16) | (d << 8));
              std::memcpy(dst, &first, 8);
              std::memcpy(dst + 8, &second, 4);
            }
          }
          for (; x < width; ++x, dst += 3) std::memcpy(dst, wide[src[x]], 4);
          SinkCommit(sink, width * 3);
        }
        break;
      }
      case HostMode::Bitmap: {
        uint8_t lut[256 * 24];
        uint8_t gray[256 * 8];
        BitmapByteTable(0, 255, gray);
        // Triples each gray value, so a source byte stands for 8 pixels of 3 bytes: 24 bytes at
        // lut + byte * 24.
        for (int i = 0; i < 256 * 8; ++i) lut[i * 3] = lut[i * 3 + 1] = lut[i * 3 + 2] = gray[i];
        const size_t whole = width / 8;
        const size_t rest = width % 8;
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width * 3);
          for (size_t i = 0; i < whole; ++i) std::memcpy(dst + i * 24, lut + src[i] * 24, 24);
          // Only rest pixels are copied from the last byte, so padding bits do not reach the
          // output. Width 10 copies 24 bytes and then 2 * 3 = 6.
          if (rest) std::memcpy(dst + whole * 24, lut + src[whole] * 24, rest * 3);
          SinkCommit(sink, width * 3);
        }
        break;
      }
    }
  } else if (format == ImageFormat::Pbm) {
    // P4 uses the host's own layout, top bit first and a set bit for black, so rows go out as they
    // are. With no padding bits the whole band is a single write; otherwise each row is copied and
    // the bits are cleared in the copy, leaving the const image alone.
    if (width % 8 == 0) {
      SinkWrite(sink, pixels, rowBytes * height);
    } else {
      const uint8_t mask = LastByteMask(image.width);
      for (size_t y = 0; y < height; ++y) {
        uint8_t* dst = SinkReserve(sink, rowBytes);
        std::memcpy(dst, pixels + y * rowBytes, rowBytes);
        dst[rowBytes - 1] &= mask;
        SinkCommit(sink, rowBytes);
      }
    }
  } else {
    // One gray sample per pixel: PGM, or PAM GRAYSCALE and BLACKANDWHITE.
    switch (image.mode) {
      case HostMode::Grayscale: SinkWrite(sink, pixels, rowBytes * height); break;
      case HostMode::Indexed: {
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width);
          // Red alone will do: CanWriteImage lets an indexed image through to PGM only with a
          // palette whose three channels agree.
          for (size_t x = 0; x < width; ++x) dst[x] = image.red[src[x]];
          SinkCommit(sink, width);
        }
        break;
      }
      case HostMode::Bitmap: {
        uint8_t lut[256 * 8];
        // PAM's BLACKANDWHITE was declared with MAXVAL 1, so white is 1 there; PGM was declared
        // with 255.
        if (format == ImageFormat::Pam) {
          BitmapByteTable(0, 1, lut);
        } else {
          BitmapByteTable(0, 255, lut);
        }
        const size_t whole = width / 8;
        const size_t rest = width % 8;
        for (size_t y = 0; y < height; ++y) {
          const uint8_t* src = pixels + y * rowBytes;
          uint8_t* dst = SinkReserve(sink, width);
          for (size_t i = 0; i < whole; ++i) std::memcpy(dst + i * 8, lut + src[i] * 8, 8);
          if (rest) std::memcpy(dst + whole * 8, lut + src[whole] * 8, rest);
          SinkCommit(sink, width);
        }
        break;
      }
      case HostMode::Rgb: break;  // refused by CanWriteImage
    }
  }
}

bool SinkFinish(Sink& sink, ImageFormat format, std::string& error) {
  SinkFlush(sink);
  // fwrite may only have filled the stream's buffer; flushing here brings a full disk to light
  // while an error can still be reported.
  if (!sink.failure && std::fflush(sink.out) != 0) sink.failure = errno ? errno : EIO;
  if (sink.failure) {
    error = std::string("writing ") + FormatName(format) + " failed: " + std::strerror(sink.failure);
    return false;
  }
  return true;
}

#if PCX_HAVE_PNG
// ---------------------------------------------------------------- libpng glue

struct PngIo {
  // The state libpng's callbacks get back through its error and I/O pointers. Reading sets source
  // and warnings, writing sets out, and the others stay null. libpng keeps the address, so the
  // object must stay put until the structs are destroyed.
  ByteSource* source = nullptr;
  std::FILE* out = nullptr;
  std::vector<std::string>* warnings = nullptr;
  char message[256] = {};
  // Separate from message, because PngError copies the text it is given into message; formatting
  // there first would make the copy's source and target the same memory.
  char scratch[256] = {};
};

void PngError(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", message);
  // An error callback must not return to libpng. Control lands in the latest setjmp on this png,
  // so that function's frame must still be active; the text waits in io->message for the caller.
  png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  if (io->warnings) io->warnings->push_back(std::string("PNG: ") + message);
}

void PngRead(png_structp png, png_bytep dst, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (SourceRead(*io->source, dst, n) != n) png_error(png, "file is truncated");
}

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, n, io->out) != n) {
    std::snprintf(io->scratch, sizeof io->scratch, "write failed: %s", std::strerror(errno ? errno : EIO));
    png_error(png, io->scratch);
  }
}

void PngFlush(png_structp png) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  std::fflush(io->out);
}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Info is destroyed along with the main struct and passed only when it was created, so a failure
  // between the two creations is cleaned up as well.
  ~PngReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngWriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Runs under libpng's longjmp: no object with a destructor may live in this
// frame past the setjmp.
bool ReadPngBody(PngIo& io, png_structp png, png_infop info, HostImage& image, std::vector<png_bytep>& rows) {
  // Zero on the direct call; nonzero means an error callback jumped back. A libpng call further
  // down that fails ends up here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &io, PngRead);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
  if (width > static_cast<png_uint_32>(kMaxImageDimension) || height > static_cast<png_uint_32>(kMaxImageDimension)) {
    std::snprintf(io.message, sizeof io.message, "image is %u x %u pixels, more than %d on a side", width, height,
                  kMaxImageDimension);
    return false;
  }
  HostMode mode = HostMode::Rgb;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      if (bitDepth == 1) {
        mode = HostMode::Bitmap;
        // PNG gray 0 is black, while a set bit is black in the host bitmap, so the samples are
        // flipped while reading.
        png_set_invert_mono(png);
      } else {
        mode = HostMode::Grayscale;
        if (bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      mode = HostMode::Grayscale;
      png_set_strip_alpha(png);
      io.warnings->push_back("alpha channel dropped");
      break;
    case PNG_COLOR_TYPE_PALETTE: {
      mode = HostMode::Indexed;
      // Packing spreads small indices to one per byte without scaling them, as they are palette
      // positions: a 2-bit 3 stays 3. The gray expansion above does scale: a 4-bit 15 becomes 255.
      if (bitDepth < 8) png_set_packing(png);
      png_colorp palette = nullptr;
      int count = 0;
      if (png_get_PLTE(png, info, &palette, &count) == 0) count = 0;
      for (int i = 0; i < count && i < 256; ++i) {
        image.red[i] = palette[i].red;
        image.green[i] = palette[i].green;
        image.blue[i] = palette[i].blue;
      }
      break;
    }
    case PNG_COLOR_TYPE_RGB: mode = HostMode::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      mode = HostMode::Rgb;
      png_set_strip_alpha(png);
      io.warnings->push_back("alpha channel dropped");
      break;
    default: std::snprintf(io.message, sizeof io.message, "colour type %d not handled", colorType); return false;
  }
  // Transformations must be set before png_read_update_info, which works out the row size compared
  // with RowBytes below.
  if (bitDepth == 16) png_set_scale_16(png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);

  image.mode = mode;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  // 72 dots per inch in 16.16 fixed point, 4718592; it holds unless the file gives a usable
  // resolution per metre.
  image.resolutionX = image.resolutionY = 72 << 16;
  png_uint_32 ppmX = 0, ppmY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &ppmX, &ppmY, &unit) && unit == PNG_RESOLUTION_METER) {
    int32_t rx = 0, ry = 0;
    if (ResolutionFromPixelsPerMetre(ppmX, rx) && ResolutionFromPixelsPerMetre(ppmY, ry)) {
      image.resolutionX = rx;
      image.resolutionY = ry;
    } else {
      io.warnings->push_back("resolution of " + std::to_string(ppmX) + " x " + std::to_string(ppmY) +
                             " pixels per metre ignored; using 72 dpi");
    }
  }
  // libpng will write rows straight into the image's memory, so its idea of a row must match the
  // host's exactly; a longer one would run over the next row.
  if (png_get_rowbytes(png, info) != image.RowBytes()) {
    std::snprintf(io.message, sizeof io.message, "unexpected row layout");
    return false;
  }
  image.Allocate();
  rows.resize(height);
  // Pointers are taken after Allocate, since a later change of the buffer's size could leave them
  // dangling. png_read_image wants the whole set at once, as an interlaced file fills the image in
  // several passes.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.Row(static_cast<int32_t>(y));
  png_read_image(png, rows.data());
  // Inverting turns zero padding bits into ones, so the padding is cleared afterwards.
  if (mode == HostMode::Bitmap && width % 8) {
    const uint8_t mask = LastByteMask(image.width);
    const size_t last = image.RowBytes() - 1;
    for (png_uint_32 y = 0; y < height; ++y) rows[y][last] &= mask;
  }
  return true;
}

bool ReadPng(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  // io comes before guard so that it is destroyed after the libpng structs that point to it.
  PngIo io;
  io.source = &source;
  io.warnings = &warnings;
  PngReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, PngError, PngWarning);
  if (guard.png) guard.info = png_create_info_struct(guard.png);
  if (!guard.png || !guard.info) {
    error = "PNG: out of memory";
    return false;
  }
  // Lives here and not in ReadPngBody, where a longjmp would skip its destructor.
  std::vector<png_bytep> rows;
  if (!ReadPngBody(io, guard.png, guard.info, image, rows)) {
    error = std::string("PNG: ") + io.message;
    return false;
  }
  return true;
}

bool WritePngHeader(PngIo& io, png_structp png, png_infop info, const HostImage& image) {
  // Each of the three write steps sets its own jump target: the one left by a finished function
  // points into a frame that is gone.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &io, PngWrite, PngFlush);
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  switch (image.mode) {
    case HostMode::Bitmap:
      colorType = PNG_COLOR_TYPE_GRAY;
      bitDepth = 1;
      break;
    case HostMode::Grayscale: colorType = PNG_COLOR_TYPE_GRAY; break;
    case HostMode::Indexed: colorType = PNG_COLOR_TYPE_PALETTE; break;
    case HostMode::Rgb: colorType = PNG_COLOR_TYPE_RGB; break;
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), bitDepth,
               colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (image.mode == HostMode::Indexed) {
    // The full 256 entries are written, since a pixel byte may hold any index and later bands
    // cannot extend a palette already in the file.
    png_color palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = png_color{image.red[i], image.green[i], image.blue[i]};
    png_set_PLTE(png, info, palette, 256);
  }
  const uint32_t ppmX = PixelsPerMetreFromResolution(image.resolutionX);
  const uint32_t ppmY = PixelsPerMetreFromResolution(image.resolutionY);
  if (ppmX && ppmY) png_set_pHYs(png, info, ppmX, ppmY, PNG_RESOLUTION_METER);
  // Fast over small: a light zlib level, and one fixed filter for
  // continuous-tone samples (trying several per row costs more than it saves);
  // palette and bitmap rows compress best unfiltered.
  png_set_compression_level(png, 2);
  png_set_compression_buffer_size(png, 1 << 16);
  if (image.mode == HostMode::Grayscale || image.mode == HostMode::Rgb) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  } else {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  }
  png_write_info(png, info);
  // The counterpart of the inversion in ReadPngBody: host black is 1, PNG black is 0. WritePngRows
  // hands over unchanged host rows.
  if (image.mode == HostMode::Bitmap) png_set_invert_mono(png);
  return true;
}

bool WritePngRows(png_structp png, const HostImage& band) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int32_t y = 0; y < band.height; ++y) png_write_row(png, band.Row(y));
  return true;
}

bool WritePngEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

#else

// A build without libpng knows PNG files by their signature and says so.
bool ReadPng(ByteSource&, HostImage&, std::vector<std::string>&, std::string& error) {
  error = "PNG is not supported by this build of pcxhost; use a netpbm image";
  return false;
}


#endif

// ---------------------------------------------------------------- netpbm in

bool IsPnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Carries the source, the format's name and the error text through the header and plain-raster
// parsers. Fail returns false so that a parser can report and leave in one statement.
struct PnmReader {
  ByteSource* source = nullptr;
  const char* name = "PNM";  // PBM, PGM, PPM or PAM, for messages
  std::string error;

  bool Fail(const std::string& what) {
    error = std::string(name) + ": " + what;
    return false;
  }

  // A header number of the P1 to P6 forms: whitespace and comments before it,
  // exactly one whitespace character after it.
  bool Number(const char* what, uint64_t& value) {
    int c = SourceGet(*source);
    for (;;) {
      if (c == '#') {
        while (c != EOF && c != '\n' && c != '\r') c = SourceGet(*source);
      } else if (IsPnmSpace(c)) {
        c = SourceGet(*source);
      } else {
        break;
      }
    }
    if (c == EOF) return Fail(std::string("header is truncated before the ") + what);
    if (c < '0' || c > '9') return Fail(std::string("header has no number for the ") + what);
    value = 0;
    while (c >= '0' && c <= '9') {
      // Held at 10^12, far above the limits checked later, so a long digit string cannot wrap
      // round to a small valid value.
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), 1000000000000ull);
      c = SourceGet(*source);
    }
    if (c == EOF) return Fail(std::string("header is truncated after the ") + what);
    // That whitespace character has been consumed already. After the last header number the source
    // stands on the first raster byte, even one that looks like a space.
    if (!IsPnmSpace(c)) return Fail(std::string("header has junk after the ") + what);
    return true;
  }
};

bool CheckDimension(PnmReader& r, const char* what, uint64_t value) {
  // Tests the 64-bit value before it is narrowed to int32_t; zero is refused too, so later code
  // can rely on at least one pixel.
  if (value == 0 || value > static_cast<uint64_t>(kMaxImageDimension)) {
    return r.Fail(std::string(what) + " " + std::to_string(value) + " is out of range (1 to " +
                  std::to_string(kMaxImageDimension) + ")");
  }
  return true;
}

bool CheckMaxval(PnmReader& r, uint64_t value) {
  if (value == 0 || value > 65535) {
    return r.Fail("maxval " + std::to_string(value) + " is out of range (1 to 65535)");
  }
  return true;
}

// What the raster readers need to know, range-checked before it is filled in. depth counts samples
// a pixel in the file, alpha among them, so it can exceed the channels of mode.
struct PnmLayout {
  int kind = 0;  // the digit after 'P'
  int32_t width = 0;
  int32_t height = 0;
  uint32_t maxval = 1;
  int depth = 1;
  HostMode mode = HostMode::Grayscale;
};

// PAM's header: KEYWORD value lines up to ENDHDR.
bool ReadPamHeader(PnmReader& r, PnmLayout& layout, std::vector<std::string>& warnings) {
  int c = SourceGet(*r.source);
  if (c != '\n') return r.Fail("header does not start with \"P7\" and a newline");
  uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  bool haveWidth = false, haveHeight = false, haveDepth = false, haveMaxval = false, haveTuple = false;
  std::string tuple;
  std::string line;
  for (;;) {
    line.clear();
    for (c = SourceGet(*r.source); c != EOF && c != '\n'; c = SourceGet(*r.source)) {
      if (line.size() >= 1024) return r.Fail("header line is too long");
      line.push_back(static_cast<char>(c));
    }
    if (c == EOF) return r.Fail("header is truncated (no ENDHDR)");
    size_t at = 0;
    while (at < line.size() && IsPnmSpace(static_cast<unsigned char>(line[at]))) ++at;
    if (at == line.size() || line[at] == '#') continue;
    size_t end = at;
    while (end < line.size() && !IsPnmSpace(static_cast<unsigned char>(line[end]))) ++end;
    const std::string keyword = line.substr(at, end - at);
    size_t valueAt = end;
    while (valueAt < line.size() && IsPnmSpace(static_cast<unsigned char>(line[valueAt]))) ++valueAt;
    size_t valueEnd = line.size();
    while (valueEnd > valueAt && IsPnmSpace(static_cast<unsigned char>(line[valueEnd - 1]))) --valueEnd;
    const std::string value = line.substr(valueAt, valueEnd - valueAt);
    // The newline after ENDHDR has been consumed by now, so the source stands on the first raster
    // byte.
    if (keyword == "ENDHDR") {
      if (!value.empty()) return r.Fail("header has junk after ENDHDR");
      break;
    }
    if (keyword == "TUPLTYPE") {
      // Repeated TUPLTYPE lines are joined with a space, unlike the number keywords, which may
      // appear once.
      if (!tuple.empty() && !value.empty()) tuple += ' ';
      tuple += value;
      haveTuple = true;
      continue;
    }
    uint64_t* slot = nullptr;
    bool* seen = nullptr;
    if (keyword == "WIDTH") slot = &width, seen = &haveWidth;
    if (keyword == "HEIGHT") slot = &height, seen = &haveHeight;
    if (keyword == "DEPTH") slot = &depth, seen = &haveDepth;
    if (keyword == "MAXVAL") slot = &maxval, seen = &haveMaxval;
    if (!slot) return r.Fail("header has an unknown line \"" + keyword + "\"");
    if (*seen) return r.Fail("header has " + keyword + " twice");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      return r.Fail("header has no number for " + keyword);
    }
    *seen = true;
    *slot = 0;
    for (char digit : value) *slot = std::min<uint64_t>(*slot * 10 + static_cast<uint64_t>(digit - '0'), 1000000000000ull);
  }
  if (!haveWidth) return r.Fail("header has no WIDTH");
  if (!haveHeight) return r.Fail("header has no HEIGHT");
  if (!haveDepth) return r.Fail("header has no DEPTH");
  if (!haveMaxval) return r.Fail("header has no MAXVAL");
  if (!CheckDimension(r, "width", width) || !CheckDimension(r, "height", height) || !CheckMaxval(r, maxval)) {
    return false;
  }
  if (depth == 0 || depth > 4) return r.Fail("depth " + std::to_string(depth) + " is not handled (1 to 4)");

  struct Known {
    const char* name;
    uint64_t depth;
    HostMode mode;
    bool alpha;
  };
  static const Known known[] = {
      {"BLACKANDWHITE", 1, HostMode::Bitmap, false}, {"BLACKANDWHITE_ALPHA", 2, HostMode::Bitmap, true},
      {"GRAYSCALE", 1, HostMode::Grayscale, false},  {"GRAYSCALE_ALPHA", 2, HostMode::Grayscale, true},
      {"RGB", 3, HostMode::Rgb, false},              {"RGB_ALPHA", 4, HostMode::Rgb, true},
  };
  const Known* match = nullptr;
  for (const Known& k : known) {
    if (tuple == k.name) match = &k;
  }
  bool alpha = false;
  // A known tuple type must agree with DEPTH. An unknown or absent one is judged by DEPTH alone: 1
  // gray, 2 gray with alpha, 3 RGB, 4 RGB with alpha.
  if (match) {
    if (match->depth != depth) {
      return r.Fail("TUPLTYPE " + tuple + " needs DEPTH " + std::to_string(match->depth) + ", not " +
                    std::to_string(depth));
    }
    if (match->mode == HostMode::Bitmap && maxval != 1) {
      return r.Fail("TUPLTYPE " + tuple + " needs MAXVAL 1, not " + std::to_string(maxval));
    }
    layout.mode = match->mode;
    alpha = match->alpha;
  } else {
    if (haveTuple && !tuple.empty()) warnings.push_back("PAM tuple type \"" + tuple + "\" unknown; read by its depth");
    layout.mode = depth >= 3 ? HostMode::Rgb : HostMode::Grayscale;
    alpha = depth == 2 || depth == 4;
  }
  if (alpha) warnings.push_back("alpha channel dropped");
  layout.width = static_cast<int32_t>(width);
  layout.height = static_cast<int32_t>(height);
  layout.maxval = static_cast<uint32_t>(maxval);
  layout.depth = static_cast<int>(depth);
  return true;
}

bool ReadPnmHeader(PnmReader& r, PnmLayout& layout, std::vector<std::string>& warnings) {
  int p = SourceGet(*r.source);
  int digit = SourceGet(*r.source);
  if (p != 'P' || digit < '1' || digit > '7') return r.Fail("not a netpbm file");
  layout.kind = digit - '0';
  // Indexed by the digit, so P1 and P4 share a name; the first entry fills place 0, which the test
  // above rules out.
  static const char* const names[] = {"", "PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
  r.name = names[layout.kind];
  if (layout.kind == 7) return ReadPamHeader(r, layout, warnings);

  uint64_t width = 0, height = 0, maxval = 1;
  if (!r.Number("width", width) || !CheckDimension(r, "width", width)) return false;
  if (!r.Number("height", height) || !CheckDimension(r, "height", height)) return false;
  const bool bitmap = layout.kind == 1 || layout.kind == 4;
  // PBM has no maxval in its header; reading one would swallow the first raster bytes. It keeps
  // the 1 set above.
  if (!bitmap && (!r.Number("maxval", maxval) || !CheckMaxval(r, maxval))) return false;
  layout.width = static_cast<int32_t>(width);
  layout.height = static_cast<int32_t>(height);
  layout.maxval = static_cast<uint32_t>(maxval);
  const bool rgb = layout.kind == 3 || layout.kind == 6;
  layout.depth = rgb ? 3 : 1;
  layout.mode = bitmap ? HostMode::Bitmap : rgb ? HostMode::Rgb : HostMode::Grayscale;
  return true;
}

// Plain (ASCII) rasters: one value per sample, or per pixel in P1 where the
// digits need not be separated.
bool ReadPlainRaster(PnmReader& r, const PnmLayout& layout, HostImage& image, const std::vector<uint8_t>& scale) {
  const size_t samplesPerRow = static_cast<size_t>(layout.width) * static_cast<size_t>(layout.depth);
  for (int32_t y = 0; y < layout.height; ++y) {
    uint8_t* row = image.Row(y);
    for (size_t i = 0; i < samplesPerRow; ++i) {
      int c = SourceGet(*r.source);
      while (IsPnmSpace(c)) c = SourceGet(*r.source);
      if (c == EOF) return r.Fail("pixel data is truncated");
      if (c < '0' || c > '9') return r.Fail("pixel data has a character that is not a digit");
      // P1 takes a single character a pixel, so 0110 is four pixels; the other forms go on to
      // gather a whole number.
      if (layout.kind == 1) {
        if (c > '1') return r.Fail("pixel data has a value other than 0 or 1");
        // Only sets bits, so the row must start out as zeros.
        if (c == '1') row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        continue;
      }
      uint32_t value = 0;
      while (c >= '0' && c <= '9') {
        // Held at 1000000, above the largest maxval of 65535, so an overlong number fails the
        // maxval test instead of wrapping.
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 1000000);
        c = SourceGet(*r.source);
      }
      // The last sample may end with the file, hence EOF is accepted in place of a separator.
      if (c != EOF && !IsPnmSpace(c)) return r.Fail("pixel data has a character that is not a digit");
      // Guards the look-up that follows: scale has maxval + 1 entries.
      if (value > layout.maxval) return r.Fail("pixel data has a sample above maxval");
      row[i] = scale[value];
    }
  }
  return true;
}

bool ReadPnm(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  PnmReader r;
  r.source = &source;
  PnmLayout layout;
  if (!ReadPnmHeader(r, layout, warnings)) {
    error = r.error;
    return false;
  }
  const size_t width = static_cast<size_t>(layout.width);
  const size_t height = static_cast<size_t>(layout.height);
  const bool plain = layout.kind <= 3;
  const size_t sampleBytes = layout.maxval > 255 ? 2 : 1;
  const size_t fileRowBytes = layout.kind == 4 ? (width + 7) / 8 : width * static_cast<size_t>(layout.depth) * sampleBytes;
  // Refuse short data before allocating for it, where the length is known.
  // A plain raster needs at least a digit and a separator per sample.
  const uint64_t samples = static_cast<uint64_t>(width) * height * static_cast<uint64_t>(layout.depth);
  // The last sample needs no separator, hence the minus 1: a 4 x 2 gray image has 8 samples and
  // needs at least 15 bytes. P1 needs one digit a pixel, so 8.
  if (plain && source.bytesLeft >= 0 &&
      static_cast<uint64_t>(source.bytesLeft) < (layout.kind == 1 ? samples : samples * 2 - 1)) {
    error = std::string(r.name) + ": pixel data is truncated";
    return false;
  }
  // Raw data has an exact length: P4 at 10 x 3 needs 2 * 3 = 6 bytes. A pipe has no known length
  // and is found short during reading instead.
  if (!plain && source.bytesLeft >= 0 && static_cast<uint64_t>(source.bytesLeft) < fileRowBytes * height) {
    error = std::string(r.name) + ": pixel data is truncated (" + std::to_string(source.bytesLeft) + " of " +
            std::to_string(fileRowBytes * height) + " bytes)";
    return false;
  }

  image.mode = layout.mode;
  image.width = layout.width;
  image.height = layout.height;
  image.resolutionX = image.resolutionY = 72 << 16;
  image.Allocate();

  std::vector<uint8_t> scale(layout.maxval + 1);
  for (uint32_t v = 0; v <= layout.maxval; ++v) {
    // Rounds v * 255 / maxval to the nearest, with both sides doubled so that the half stays a
    // whole number: maxval 3, v 1 gives (510 + 3) / 6 = 85, and v 3 gives 1533 / 6 = 255.
    scale[v] = static_cast<uint8_t>((static_cast<uint64_t>(v) * 510 + layout.maxval) / (2ull * layout.maxval));
  }

  if (plain) {
    if (!ReadPlainRaster(r, layout, image, scale)) {
      error = r.error;
      return false;
    }
    return true;
  }

  const size_t hostRowBytes = image.RowBytes();
  const int outChannels = layout.mode == HostMode::Rgb ? 3 : 1;
  // The file's bytes are already the host's: P4 rows, or 8-bit samples at maxval 255 with no alpha
  // to skip. They are read in one go, which needs both row sizes to be the same.
  const bool direct = layout.kind == 4 || (layout.mode != HostMode::Bitmap && layout.maxval == 255 &&
                                           layout.depth == outChannels);
  if (direct) {
    const size_t total = fileRowBytes * height;
    const size_t got = SourceRead(source, image.pixels.data(), total);
    if (got != total) {
      error = std::string(r.name) + ": pixel data is truncated (" + std::to_string(got) + " of " +
              std::to_string(total) + " bytes)";
      return false;
    }
    if (layout.kind == 4 && width % 8) {
      const uint8_t mask = LastByteMask(layout.width);
      for (size_t y = 0; y < height; ++y) image.pixels[y * hostRowBytes + hostRowBytes - 1] &= mask;
    }
    return true;
  }

  std::vector<uint8_t> fileRow(fileRowBytes);
  const size_t depth = static_cast<size_t>(layout.depth);
  for (size_t y = 0; y < height; ++y) {
    const size_t got = SourceRead(source, fileRow.data(), fileRowBytes);
    if (got != fileRowBytes) {
      error = std::string(r.name) + ": pixel data is truncated (" + std::to_string(y * fileRowBytes + got) + " of " +
              std::to_string(fileRowBytes * height) + " bytes)";
      return false;
    }
    uint8_t* dst = image.Row(static_cast<int32_t>(y));
    const uint8_t* src = fileRow.data();
    // The largest sample of the row, alpha included, for the maxval test at the end of the loop.
    uint32_t highest = 0;
    if (layout.mode == HostMode::Bitmap) {
      // BLACKANDWHITE: sample 0 is black, the host's set bit.
      for (size_t x = 0; x < width; ++x) {
        uint32_t v = sampleBytes == 2 ? (static_cast<uint32_t>(src[x * depth * 2]) << 8 | src[x * depth * 2 + 1])
                                      : src[x * depth];
        highest = std::max(highest, v);
        // A value other than 0 leaves the pixel white; one above 1 is caught by the test on
        // highest afterwards.
        if (v == 0) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
      if (depth == 2) {
        for (size_t x = 0; x < width; ++x) {
          uint32_t v = sampleBytes == 2 ? (static_cast<uint32_t>(src[x * 4 + 2]) << 8 | src[x * 4 + 3]) : src[x * 2 + 1];
          highest = std::max(highest, v);
        }
      }
    } else if (sampleBytes == 1) {
      const uint8_t* lut = scale.data();
      // At maxval 255 no byte can be too large, so the scan is skipped and highest stays 0.
      if (layout.maxval < 255) {
        for (size_t i = 0; i < fileRowBytes; ++i) highest = std::max<uint32_t>(highest, src[i]);
      }
      // The look-up is skipped for a row with an oversized sample: the table ends at maxval, so at
      // maxval 100 a byte of 200 would read past it. The test below then reports the row.
      if (layout.maxval >= highest) {
        if (depth == static_cast<size_t>(outChannels)) {
          for (size_t i = 0; i < fileRowBytes; ++i) dst[i] = lut[src[i]];
        } else {
          for (size_t x = 0; x < width; ++x) {
            // Copies the colour samples and steps over alpha: with depth 4, pixel 2 starts at
            // source byte 8, and byte 11 is ignored.
            for (int ch = 0; ch < outChannels; ++ch) dst[x * outChannels + ch] = lut[src[x * depth + ch]];
          }
        }
      }
    } else {
      for (size_t i = 0; i < width * depth; ++i) {
        highest = std::max<uint32_t>(highest, static_cast<uint32_t>(src[i * 2]) << 8 | src[i * 2 + 1]);
      }
      if (layout.maxval >= highest) {
        const uint8_t* lut = scale.data();
        for (size_t x = 0; x < width; ++x) {
          for (int ch = 0; ch < outChannels; ++ch) {
            // Sample position times two bytes, high byte first: at depth 3, pixel 1, channel 2 is
            // sample 5, at bytes 10 and 11.
            const size_t i = (x * depth + static_cast<size_t>(ch)) * 2;
            dst[x * outChannels + ch] = lut[static_cast<uint32_t>(src[i]) << 8 | src[i + 1]];
          }
        }
      }
    }
    if (highest > layout.maxval) {
      error = std::string(r.name) + ": pixel data has a sample above maxval (" + std::to_string(highest) + " > " +
              std::to_string(layout.maxval) + ")";
      return false;
    }
  }
  return true;
}

bool ReadAny(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  SourcePeek(source);
  size_t count = 0;
  const uint8_t* head = PeekBytes(source, count);
  switch (DetectImageKind(head, count)) {
    case ImageKind::Png: return ReadPng(source, image, warnings, error);
    case ImageKind::Pnm: return ReadPnm(source, image, warnings, error);
    // Recognised only to give a clearer message; it is still a failure.
    case ImageKind::Pcx: error = "this is a PCX file, not a PNG or netpbm image"; return false;
    case ImageKind::Unknown: break;
  }
  error = count == 0 ? "the file is empty" : "not a PNG or netpbm image";
  return false;
}

}  // namespace

ImageKind DetectImageKind(const uint8_t* data, size_t size) {
  static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) return ImageKind::Png;
  // Whitespace must follow the digit when there is a third byte, so that text such as "P2P" is not
  // taken for an image.
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && (size == 2 || IsPnmSpace(data[2]))) {
    return ImageKind::Pnm;
  }
  // PCX has no long signature, so four header bytes are tested together: the 0x0A mark, a version
  // of 0 or 2 to 5, an encoding of 0 or 1, and 1, 2, 4 or 8 bits a sample.
  if (size >= 4 && data[0] == 0x0A && (data[1] <= 5 && data[1] != 1) && data[2] <= 1 &&
      (data[3] == 1 || data[3] == 2 || data[3] == 4 || data[3] == 8)) {
    return ImageKind::Pcx;
  }
  return ImageKind::Unknown;
}

bool DetectImageFileKind(const std::string& path, ImageKind& kind, std::string& error) {
  kind = ImageKind::Unknown;
  // Bytes taken from standard input could not be given back to the later read.
  if (path == "-") {
    error = "standard input cannot be examined before it is read";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t head[8];
  const size_t count = std::fread(head, 1, sizeof head, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = path + ": read failed";
    return false;
  }
  // An empty file is no error here: it comes out as Unknown with true.
  kind = DetectImageKind(head, count);
  return true;
}

bool ImageFormatForPath(const std::string& path, ImageFormat& format, std::string& error) {
  if (path == "-") {
    format = ImageFormat::Pam;
    return true;
  }
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  std::string ext;
  // A dot counts only after the last slash: "out.d/photo" has no extension and is refused, while
  // "out.d/photo.PNG" is lowered to "png" and accepted.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* ext;
    ImageFormat format;
  } table[] = {{"png", ImageFormat::Png}, {"pam", ImageFormat::Pam}, {"ppm", ImageFormat::Ppm},
               {"pgm", ImageFormat::Pgm}, {"pbm", ImageFormat::Pbm}};
  for (const auto& entry : table) {
    if (ext == entry.ext) {
      format = entry.format;
      return true;
    }
  }
  error = path + ": unknown output type (use .png, .pam, .ppm, .pgm, .pbm or - for PAM on standard output)";
  return false;
}

bool CanWriteImage(const HostImage& image, ImageFormat format, std::string& error) {
  bool fits = true;
  // PNG, PAM and PPM take each of the four modes, so only PGM and PBM are tested. An image that
  // would lose colours or gray levels is refused here, not converted.
  if (format == ImageFormat::Pgm) {
    fits = image.mode == HostMode::Bitmap || image.mode == HostMode::Grayscale ||
           (image.mode == HostMode::Indexed && PaletteIsGray(image));
    if (!fits) {
      error = std::string("a ") + ModeName(image.mode) +
              (image.mode == HostMode::Indexed ? " image with colours" : " image") +
              " cannot be written as PGM; use .ppm, .pam or .png";
    }
  } else if (format == ImageFormat::Pbm) {
    fits = image.mode == HostMode::Bitmap;
    if (!fits) error = std::string("a ") + ModeName(image.mode) + " image cannot be written as PBM; use .png, .pam or .ppm";
  }
  return fits;
}

// Kept between the calls of ImageRowWriter. It lives on the heap, so the address of io given to
// libpng in Begin is still good in Rows and Finish; guard is declared after io and so is destroyed
// first.
struct ImageRowWriter::State {
  ImageFormat format = ImageFormat::Pam;
  int32_t width = 0;
  HostMode mode = HostMode::Rgb;
  int32_t rowsLeft = 0;
  int32_t height = 0;
  Sink sink;
  bool rgbOut = false;
#if PCX_HAVE_PNG
  PngIo io;
  PngWriteGuard guard;
#endif
};

// Defined here because State is complete only at this point, and destroying state_ needs the whole
// type.
ImageRowWriter::ImageRowWriter() = default;
ImageRowWriter::~ImageRowWriter() = default;

// Checks shape and format before a byte is written, then puts out the header. For an indexed PNG
// or PGM, info must have its palette by now, though it needs no pixels.
bool ImageRowWriter::Begin(const HostImage& info, ImageFormat format, std::FILE* out, std::string& error) {
  try {
    state_ = std::make_unique<State>();
    State& st = *state_;
    if (!CheckShape(info, error)) return false;
    if (!CanWriteImage(info, format, error)) return false;
    st.format = format;
    st.width = info.width;
    st.mode = info.mode;
    st.height = info.height;
    st.rowsLeft = info.height;
    if (format == ImageFormat::Png) {
#if PCX_HAVE_PNG
      st.io.out = out;
      st.guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st.io, PngError, PngWarning);
      if (st.guard.png) st.guard.info = png_create_info_struct(st.guard.png);
      if (!st.guard.png || !st.guard.info) {
        error = "PNG: out of memory";
        return false;
      }
      if (!WritePngHeader(st.io, st.guard.png, st.guard.info, info)) {
        error = std::string("writing PNG failed: ") + st.io.message;
        return false;
      }
      return true;
#else
      error = "PNG is not supported by this build of pcxhost; use .pam, .ppm, .pgm or .pbm";
      return false;
#endif
    }
    st.sink.out = out;
    st.sink.buffer.resize(kSinkBytes);
    // Only gathered in the sink so far; a failed write shows up in Rows or Finish.
    st.rgbOut = WritePnmHeader(st.sink, info, format);
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure while writing";
  }
  return false;
}
bool ImageRowWriter::Rows(const HostImage& band, std::string& error) {
  if (!state_) {
    error = "rows written before the image was begun";
    return false;
  }
  State& st = *state_;
  // Tested from left to right: a negative height is ruled out before it is turned into size_t. A
  // band of 0 rows passes and writes nothing.
  if (band.mode != st.mode || band.width != st.width || band.height < 0 || band.height > st.rowsLeft ||
      band.pixels.size() < band.RowBytes() * static_cast<size_t>(band.height)) {
    error = "rows that do not belong to the image being written";
    return false;
  }
  try {
    st.rowsLeft -= band.height;
    if (st.format == ImageFormat::Png) {
#if PCX_HAVE_PNG
      if (!WritePngRows(st.guard.png, band)) {
        error = std::string("writing PNG failed: ") + st.io.message;
        return false;
      }
#endif
      return true;
    }
    WritePnmRows(st.sink, band, st.format, st.rgbOut);
    if (st.sink.failure) {
      error = std::string("writing ") + FormatName(st.format) + " failed: " + std::strerror(st.sink.failure);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure while writing";
  }
  return false;
}

bool ImageRowWriter::Finish(std::string& error) {
  if (!state_) {
    error = "an image finished before it was begun";
    return false;
  }
  State& st = *state_;
  // A header that promises more rows than follow makes a broken file, so a short image is an error
  // before the format's ending is written.
  if (st.rowsLeft != 0) {
    error = "the image ended after " + std::to_string(st.height - st.rowsLeft) + " of its " +
            std::to_string(st.height) + " rows";
    return false;
  }
  if (st.format == ImageFormat::Png) {
#if PCX_HAVE_PNG
    if (!WritePngEnd(st.guard.png)) {
      error = std::string("writing PNG failed: ") + st.io.message;
      return false;
    }
    if (std::fflush(st.io.out) != 0) {
      error = std::string("writing PNG failed: ") + std::strerror(errno ? errno : EIO);
      return false;
    }
#endif
    return true;
  }
  return SinkFinish(st.sink, st.format, error);
}

bool WriteImage(const HostImage& image, ImageFormat format, std::FILE* out, std::string& error) {
  // Begin checks only the shape, so the pixel buffer is measured here.
  if (!CheckImage(image, error)) return false;
  ImageRowWriter writer;
  return writer.Begin(image, format, out, error) && writer.Rows(image, error) && writer.Finish(error);
}

bool WriteImageFile(const HostImage& image, const std::string& path, std::string& error) {
  ImageFormat format = ImageFormat::Pam;
  if (!ImageFormatForPath(path, format, error)) return false;
  // Both checks run before fopen, whose "wb" would empty an existing file even for an image that
  // is then refused.
  if (!CheckImage(image, error) || !CanWriteImage(image, format, error)) return false;
  if (path == "-") return WriteImage(image, format, stdout, error);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  static_cast<void>(std::setvbuf(out, nullptr, _IOFBF, 1 << 18));
  bool ok = WriteImage(image, format, out, error);
  // Closing writes out what stdio still holds, so its result counts too. fclose stands first so
  // that it runs in either case, and the ok test keeps an earlier error from being overwritten.
  if (std::fclose(out) != 0 && ok) {
    error = std::string("writing ") + FormatName(format) + " failed: " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    // A partial file is not left behind. This also takes away a file that stood there before,
    // whose contents fopen had emptied.
    std::remove(path.c_str());
    error = path + ": " + error;
  }
  return ok;
}

bool ReadImage(std::FILE* in, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
  try {
    ByteSource source = FileSource(in);
    if (!ReadAny(source, image, warnings, error)) return false;
    if (std::ferror(in)) {
      error = std::string("read failed: ") + std::strerror(errno ? errno : EIO);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure while reading";
  }
  return false;
}

bool ReadImageMemory(const uint8_t* data, size_t size, HostImage& image, std::vector<std::string>& warnings,
                     std::string& error) {
  try {
    ByteSource source = MemorySource(data, size);
    return ReadAny(source, image, warnings, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure while reading";
  }
  return false;
}

bool ReadImageFile(const std::string& path, HostImage& image, std::vector<std::string>& warnings,
                   std::string& error) {
  if (path == "-") return ReadImage(stdin, image, warnings, error);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  static_cast<void>(std::setvbuf(in, nullptr, _IOFBF, 1 << 18));
  const bool ok = ReadImage(in, image, warnings, error);
  std::fclose(in);
  if (!ok) error = path + ": " + error;
  return ok;
}

RasterFile::~RasterFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RasterFile::Open(const std::string& path, HostImage& info, std::string& error) {
  // Returns false without a text when the file does not suit band reading, so the caller is
  // expected to fall back on reading it whole.
  if (path == "-") return false;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;  // the whole read says why
  // Unbuffered: bands go straight into place, and a band is read from the
  // file each time, never from bytes kept from before.
  static_cast<void>(std::setvbuf(in, nullptr, _IONBF, 0));
  ByteSource source = FileSource(in);
  PnmReader r;
  r.source = &source;
  PnmLayout layout;
  std::vector<std::string> warnings;
  // A warning means something would be changed in reading, such as dropped alpha, and that needs
  // the full reader. An unknown length rules out pipes, which cannot seek.
  if (!ReadPnmHeader(r, layout, warnings) || !warnings.empty() || source.bytesLeft < 0) {
    std::fclose(in);
    return false;
  }
  const int outChannels = layout.mode == HostMode::Rgb ? 3 : 1;
  // Accepts only rasters whose bytes are the host's already, since ReadRows does not convert
  // samples. Plain forms fall out through kind >= 5, and a PAM BLACKANDWHITE through its mode, as
  // it spends a byte on each pixel.
  const bool direct = layout.kind == 4 || (layout.kind >= 5 && layout.mode != HostMode::Bitmap &&
                                           layout.maxval == 255 && layout.depth == outChannels);
  const size_t width = static_cast<size_t>(layout.width);
  rowBytes_ = layout.kind == 4 ? (width + 7) / 8 : width * static_cast<size_t>(outChannels);
  // The header parser stops right after the header, so this position is the first raster byte.
  const long offset = std::ftell(in);
  if (!direct || offset < 0 ||
      static_cast<uint64_t>(source.bytesLeft) < rowBytes_ * static_cast<uint64_t>(layout.height)) {
    std::fclose(in);
    return false;
  }
  // Taken over once the tests have passed; up to here each failure closes the stream itself, from
  // here the destructor does.
  file_ = in;
  rasterOffset_ = offset;
  info_ = HostImage{};
  info_.mode = layout.mode;
  info_.width = layout.width;
  info_.height = layout.height;
  info = info_;
  error.clear();
  return true;
}

bool RasterFile::ReadRows(int32_t top, int32_t rows, HostImage& band, std::string& error) {
  band.mode = info_.mode;
  band.width = info_.width;
  band.height = rows;
  band.Allocate();
  const size_t bytes = rowBytes_ * static_cast<size_t>(rows);
  // The offset is computed in 64 bits. A P6 header of 14 bytes and rows of 300 bytes put row 10 at
  // 14 + 3000 = 3014. Open had measured the file, so a short read means it has changed since or
  // failed.
  if (file_ == nullptr || top < 0 || rows < 0 || top + rows > info_.height ||
      fseeko(file_, static_cast<off_t>(rasterOffset_ + static_cast<int64_t>(rowBytes_) * top), SEEK_SET) != 0 ||
      std::fread(band.pixels.data(), 1, bytes, file_) != bytes) {
    error = "the image file changed or cannot be read any more";
    return false;
  }
  if (info_.mode == HostMode::Bitmap && info_.width % 8 != 0) {
    // The file's padding bits arrive as they are, so each band is masked as ReadPnm masks a whole
    // image.
    const uint8_t mask = LastByteMask(info_.width);
    for (int32_t y = 0; y < rows; ++y) band.Row(y)[rowBytes_ - 1] &= mask;
  }
  return true;
}

uint32_t PixelsPerMetreFromResolution(int32_t resolution) {
  // 72 dpi, stored as 4718592, gives 720000 / 254 = 2834.6, rounded to 2835. Zero or less gives 0,
  // which WritePngHeader takes as no resolution.
  if (resolution <= 0) return 0;
  // dpi / 0.0254, with dpi = resolution / 65536.
  return static_cast<uint32_t>(std::llround(static_cast<double>(resolution) * 10000.0 / (65536.0 * 254.0)));
}

bool ResolutionFromPixelsPerMetre(uint32_t pixelsPerMetre, int32_t& resolution) {
  if (pixelsPerMetre == 0) return false;
  const double dpi = static_cast<double>(pixelsPerMetre) * 254.0 / 10000.0;
  const long long whole = std::llround(dpi);
  // Pixels per metre are whole numbers, so a round dpi comes back slightly off. If the nearest
  // whole dpi converts to the same figure, it is taken: 2835 gives 72.009, 72 converts to 2835, so
  // the result is exactly 72. 3000 gives 76.2, but 76 converts to 2992, so it goes on as a
  // fraction.
  if (whole >= 1 && whole <= kMaxImageDimension &&
      PixelsPerMetreFromResolution(static_cast<int32_t>(whole << 16)) == pixelsPerMetre) {
    resolution = static_cast<int32_t>(whole << 16);
    return true;
  }
  const double fixed = std::round(dpi * 65536.0);
  // Outside these limits the value cannot be held in a positive int32_t. 76.2 dpi passes as
  // 4993843.
  if (fixed < 1.0 || fixed > 2147483647.0) return false;
  resolution = static_cast<int32_t>(fixed);
  return true;
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Pam: return "PAM";
    case ImageFormat::Ppm: return "PPM";
    case ImageFormat::Pgm: return "PGM";
    case ImageFormat::Pbm: return "PBM";
  }
  return "?";
}

// Like FormatName, answers a value outside the enum with a string instead of null, so both can be
// joined to a message unchecked.
const char* ModeName(HostMode mode) {
  switch (mode) {
    case HostMode::Bitmap: return "bitmap";
    case HostMode::Grayscale: return "grayscale";
    case HostMode::Indexed: return "indexed";
    case HostMode::Rgb: return "RGB";
  }
  return "unknown";
}
