// PNG read whole: the whole-buffer reader where it takes the file, libpng
// for the rest where the build has it, else the reason in words.
#include "images/Png.h"

#if PCX_HAVE_PNG

#include <algorithm>
#include <cstring>
#include <string>

#include "images/ImageChecks.h"
#include "images/PngLibpng.h"
#include "images/PngWhole.h"
#include "images/Resolution.h"

namespace images {

#if !PCX_HAVE_LIBPNG

namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Why the whole-buffer reader declined a file, in one line: the kind of
// image or the chunk it does not take, else damage. Looks at the file's
// chunk headers only.
std::string DeclinedWhy(const uint8_t* data, size_t size) {
  const char* const takes = ", which reads gray and palette PNG of up to 8 bits and RGB, not interlaced";
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 + 25 || std::memcmp(data, signature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) {
    return "PNG: the file is damaged (no image header)";
  }
  const uint8_t* ihdr = data + 16;
  const uint32_t width = Be32(ihdr), height = Be32(ihdr + 4);
  const int depth = ihdr[8], colorType = ihdr[9], interlace = ihdr[12];
  const char* kind = nullptr;
  std::string named;
  if (interlace == 1) {
    kind = "interlaced PNG";
  } else if (depth == 16) {
    kind = "16-bit PNG";
  } else if (colorType == 4) {
    kind = "gray PNG with alpha";
  } else if (colorType == 6) {
    kind = "RGBA PNG";
  } else if (colorType == 3 && depth < 8) {
    named = std::to_string(depth) + "-bit palette PNG";
  } else if (colorType == 0 && (depth == 2 || depth == 4)) {
    named = std::to_string(depth) + "-bit gray PNG";
  }
  if (kind) {
    return std::string("PNG: ") + kind + " is not read by this build of pcxhost" + takes;
  }
  // Packed rows are read by the save that streams a named file.
  if (!named.empty()) return "PNG: " + named + " is read by this build of pcxhost from a named file only";
  if (width > static_cast<uint32_t>(kMaxImageDimension) || height > static_cast<uint32_t>(kMaxImageDimension)) {
    return "PNG: image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
           std::to_string(kMaxImageDimension) + " on a side";
  }
  HostMode mode = colorType == 2 ? HostMode::Rgb : colorType == 3 ? HostMode::Indexed : HostMode::Grayscale;
  if (colorType == 0 && depth == 1) mode = HostMode::Bitmap;
  std::string tooLarge;
  if (width && height && !CheckImageSize(static_cast<int32_t>(width), static_cast<int32_t>(height), mode, tooLarge)) {
    return tooLarge;
  }
  // The chunks before the image data that the reader passes by.
  static const char* const plain[] = {"PLTE", "tRNS", "pHYs", "gAMA", "sRGB", "bKGD", "tIME", "tEXt"};
  for (size_t at = 8 + 25; at + 12 <= size;) {
    const uint32_t length = Be32(data + at);
    const uint8_t* type = data + at + 4;
    if (std::memcmp(type, "IDAT", 4) == 0 || length > size - at - 12) break;
    bool known = (type[0] & 0x20) != 0;
    for (const char* name : plain) known = known || std::memcmp(type, name, 4) == 0;
    static const char* const read[] = {"cHRM", "eXIf", "hIST", "iCCP", "iTXt", "oFFs",
                                       "pCAL", "sBIT", "sCAL", "sPLT", "zTXt"};
    for (const char* name : read) known = known && std::memcmp(type, name, 4) != 0;
    bool letters = true;
    for (int i = 0; i < 4; ++i) letters = letters && ((type[i] | 0x20) >= 'a' && (type[i] | 0x20) <= 'z');
    if (!known && letters) {
      return "PNG: a file with a " + std::string(reinterpret_cast<const char*>(type), 4) +
             " chunk is not read by this build of pcxhost" + takes;
    }
    at += 12 + length;
  }
  return "PNG: the file is damaged or unusual, and this build of pcxhost reads only plain PNG files";
}

// The most a PNG file may hold for the image its header names: the rows
// stored without compression, with room for the other chunks. A stream is
// read no further, nor is a file of more taken: any more is not an image
// this reader can use, and reading on would only fill memory. Zero when
// the first bytes name no image, so that nothing more is read.
uint64_t LargestUsefulFile(const uint8_t* head, size_t size) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 + 25 || std::memcmp(head, signature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) return 0;
  const uint64_t width = Be32(head + 16), height = Be32(head + 20);
  const int depth = head[24], colorType = head[25];
  const int channels = colorType == 0   ? 1
                       : colorType == 2 ? 3
                       : colorType == 3 ? 1
                       : colorType == 4 ? 2
                       : colorType == 6 ? 4
                                        : 0;
  if (channels == 0 || depth < 1 || depth > 16 || width == 0 || height == 0 ||
      width > static_cast<uint64_t>(kMaxImageDimension) || height > static_cast<uint64_t>(kMaxImageDimension)) {
    return 0;
  }
  const uint64_t raw = ((width * static_cast<uint64_t>(channels * depth) + 7) / 8 + 1) * height;
  return raw + raw / 8 + (uint64_t{16} << 20);
}

// The rest of the source, whole, up to what its header allows.
bool ReadAll(ByteSource& source, std::vector<uint8_t>& whole, std::string& error) {
  whole.resize(8 + 25);
  size_t got = SourceRead(source, whole.data(), whole.size());
  const uint64_t largest = LargestUsefulFile(whole.data(), got);
  if (largest == 0) {
    whole.resize(got);
    return true;  // the reader says what is wrong with the header
  }
  const std::string tooLarge = "PNG: the file holds more than an image of its size needs (over " +
                               std::to_string(largest >> 20) + " MiB); not read";
  if (source.bytesLeft >= 0 && got + static_cast<uint64_t>(source.bytesLeft) > largest) {
    error = tooLarge;
    return false;
  }
  for (;;) {
    const size_t room =
        source.bytesLeft > 0
            ? static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(source.bytesLeft), largest + 1 - got))
            : size_t{1} << 20;
    whole.resize(got + room);
    const size_t n = room == 0 ? 0 : SourceRead(source, whole.data() + got, room);
    got += n;
    if (got > largest) {
      error = tooLarge;
      return false;
    }
    if (n == 0) break;
  }
  whole.resize(got);
  if (source.file != nullptr && std::ferror(source.file)) {
    error = "PNG: the file cannot be read";
    return false;
  }
  return true;
}

}  // namespace

#endif

bool ReadPng(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error) {
#if PCX_HAVE_LIBPNG
  // A file of known size that is not too large is read whole, for the one
  // whole-buffer inflate; what that declines goes to libpng from the same
  // bytes.
  if (source.bytesLeft < 0 || static_cast<uint64_t>(source.bytesLeft) > kPngWholeMaxFile) {
    return ReadPngThroughLibpng(source, image, warnings, error);
  }
  if (source.file == nullptr) {
    const uint8_t* data = source.data + source.pos;
    const size_t size = source.size - source.pos;
    if (ReadPngWhole(data, size, nullptr, image, warnings)) return true;
    return ReadPngThroughLibpng(source, image, warnings, error);
  }
  const off_t start = ftello(source.file) - static_cast<off_t>(source.pendingCount - source.pendingPos);
  std::vector<uint8_t> whole(static_cast<size_t>(source.bytesLeft));
  whole.resize(SourceRead(source, whole.data(), whole.size()));
  // The image data is gathered in place, so a file declined is read again
  // for libpng, which says what is wrong with it.
  if (ReadPngWhole(whole.data(), whole.size(), whole.data(), image, warnings)) return true;
  if (start < 0 || fseeko(source.file, start, SEEK_SET) != 0) {
    error = "PNG: the file cannot be read a second time";
    return false;
  }
  whole.resize(std::fread(whole.data(), 1, whole.size(), source.file));
  ByteSource memory = MemorySource(whole.data(), whole.size());
  return ReadPngThroughLibpng(memory, image, warnings, error);
#else
  if (source.file == nullptr) {
    const uint8_t* data = source.data + source.pos;
    const size_t size = source.size - source.pos;
    if (ReadPngWhole(data, size, nullptr, image, warnings)) return true;
    error = DeclinedWhy(data, size);
    return false;
  }
  // Read whole whatever its size, as there is no reader of rows as they
  // come to fall back on.
  std::vector<uint8_t> whole;
  if (!ReadAll(source, whole, error)) return false;
  // The image data is gathered in place over the chunk headers: the reason
  // for a refusal is found first.
  const std::string why = DeclinedWhy(whole.data(), whole.size());
  if (ReadPngWhole(whole.data(), whole.size(), whole.data(), image, warnings)) return true;
  error = why;
  return false;
#endif
}

}  // namespace images

#else

namespace images {

// A build without libpng knows PNG files by their signature and says so.
bool ReadPng(ByteSource&, HostImage&, std::vector<std::string>&, std::string& error) {
  error = "PNG is not supported by this build of pcxhost; use a netpbm image";
  return false;
}

}  // namespace images

#endif
