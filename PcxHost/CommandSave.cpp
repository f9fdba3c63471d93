// pcxhost save: an image file in, a PCX file out through the plug-in's whole
// save sequence. The file appears under its name only once the save has
// succeeded and its size is the one the plug-in announced.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PCX_TOOL_RUNS 1
#endif

#include "Commands.h"
#include "HostSession.h"
#include "images/ImageFormat.h"
#include "images/ImageReader.h"
#include "images/RasterFile.h"
#include "SupportTesting.h"
#include "TemporaryFile.h"

namespace {

const char kSaveUsage[] = "usage: pcxhost save IN OUT.pcx [--mode auto|bitmap|grayscale|indexed|rgb]\n";

const char* RequestName(int16_t selector) {
  if (selector >= 5 && selector <= 8) return "the options request";
  if (selector >= 9 && selector <= 12) return "the size estimate";
  if (selector >= 13 && selector <= 16) return "the write";
  return "the save";
}


// ---------------------------------------------------------------- conversions

struct Rgb8 {
  uint8_t r, g, b;
};

Rgb8 PixelColour(const HostImage& image, int32_t x, int32_t y) {
  const uint8_t* row = image.Row(y);
  switch (image.mode) {
    case HostMode::Bitmap: {
      const uint8_t level = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
      return {level, level, level};
    }
    case HostMode::Grayscale: return {row[x], row[x], row[x]};
    case HostMode::Indexed: return {image.red[row[x]], image.green[row[x]], image.blue[row[x]]};
    case HostMode::Rgb: break;
  }
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

uint8_t Luminance(const Rgb8& c) { return static_cast<uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000); }

#if defined(PCX_TOOL_RUNS)
// From pixel x of an RGB row (x > 0), the pixels equal to the one before
// them take entry, 32 at a time where the processor has AVX2: 96 bytes
// compared with those 3 bytes before them, the first difference ending the
// stretch. Returns where the stretch ends (x itself when it has none).
__attribute__((target("avx2,bmi"))) int32_t EqualStretch(const uint8_t* rgb, int32_t x, int32_t width, uint8_t* row,
                                                         uint8_t entry) {
  const __m256i fill = _mm256_set1_epi8(static_cast<char>(entry));
  auto same = [](const uint8_t* p) __attribute__((target("avx2"), always_inline)) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 3)))));
  };
  while (x + 32 <= width) {
    const uint8_t* p = rgb + 3 * x;
    const uint64_t first = static_cast<uint64_t>(same(p)) | static_cast<uint64_t>(same(p + 32)) << 32;
    const uint32_t last = same(p + 64);
    const int32_t equalBytes = first != ~0ull ? std::countr_zero(~first)
                               : last != ~0u  ? 64 + std::countr_zero(~last)
                                              : 96;
    const int32_t n = equalBytes / 3;
    // Entries past the stretch are written again by what follows.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), fill);
    x += n;
    if (n < 32) break;
  }
  return x;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// A band of rows of an image held in a file: rows rows from image row top,
// or nullptr with *error.
using BandFetch = std::function<const HostImage*(int32_t top, int32_t rows, std::string* error)>;

// Converts image to mode, saying how in *how; false with *error when the
// image cannot be carried over without loss it was not asked for. With
// fetch, image holds no pixels and its rows come from fetch a band at a time.
bool ConvertImage(HostImage* image, HostMode mode, std::string* how, std::string* error, const BandFetch& fetch = {}) {
  if (image->mode == mode) return true;
  HostImage out;
  out.mode = mode;
  out.width = image->width;
  out.height = image->height;
  out.resolutionX = image->resolutionX;
  out.resolutionY = image->resolutionY;
  out.Allocate();
  *how = std::string("converted ") + ModeName(image->mode) + " to " + ModeName(mode);

  // Bands of about a megabyte; the whole image when it is held.
  const int32_t bandRows =
      fetch ? std::max<int32_t>(1, static_cast<int32_t>((size_t{1} << 20) / image->RowBytes())) : image->height;
  // Entries in the order the colours first appear. An open-addressed table
  // of 512 slots holds the at most 256 colours; neighbouring pixels mostly
  // share a colour, so the last one is checked first.
  constexpr uint32_t kSlots = 512;
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  std::vector<uint32_t> keys(kSlots, kEmpty);
  std::vector<uint8_t> values(kSlots, 0);
  size_t colours = 0;
  uint32_t lastKey = kEmpty;
  uint8_t lastEntry = 0;
  for (int32_t top = 0; top < image->height; top += bandRows) {
    const int32_t rows = std::min(bandRows, image->height - top);
    const HostImage* band = image;
    int32_t first = 0;
    if (fetch) {
      band = fetch(top, rows, error);
      if (band == nullptr) return false;
      first = top;
    }
    for (int32_t y = top; y < top + rows; ++y) {
      uint8_t* row = out.Row(y);
      const int32_t by = y - first;
      if (mode == HostMode::Indexed) {
        const uint8_t* rgb = band->mode == HostMode::Rgb ? band->Row(by) : nullptr;
        for (int32_t x = 0; x < image->width; ++x) {
          if (rgb != nullptr && x > 0) {
#if defined(PCX_TOOL_RUNS)
            if (HaveAvx2()) x = EqualStretch(rgb, x, image->width, row, lastEntry);
#endif
            // Pixels equal to the one before take its entry, five at a time.
            while (x + 5 <= image->width && std::memcmp(rgb + 3 * x, rgb + 3 * x - 3, 15) == 0) {
              std::memset(row + x, lastEntry, 5);
              x += 5;
            }
            if (x == image->width) break;
          }
          const Rgb8 c = rgb != nullptr ? Rgb8{rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]} : PixelColour(*band, x, by);
          const uint32_t key = static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
          if (key != lastKey) {
            uint32_t slot = (key * 2654435761u) >> 23;
            while (keys[slot] != kEmpty && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
            if (keys[slot] == kEmpty) {
              if (colours == 256) {
                *error = std::string("the ") + ModeName(image->mode) +
                         " image has more than 256 colours and cannot be saved as indexed";
                return false;
              }
              const auto entry = static_cast<uint8_t>(colours++);
              out.red[entry] = c.r;
              out.green[entry] = c.g;
              out.blue[entry] = c.b;
              keys[slot] = key;
              values[slot] = entry;
            }
            lastKey = key;
            lastEntry = values[slot];
          }
          row[x] = lastEntry;
        }
        continue;
      }
      for (int32_t x = 0; x < image->width; ++x) {
        const Rgb8 c = PixelColour(*band, x, by);
        switch (mode) {
          case HostMode::Bitmap:
            if (Luminance(c) < 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            break;
          case HostMode::Grayscale: row[x] = Luminance(c); break;
          case HostMode::Rgb:
            row[3 * x] = c.r;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.b;
            break;
          case HostMode::Indexed: break;
        }
      }
    }
  }
  if (mode == HostMode::Indexed) *how += " with " + std::to_string(colours) + " palette colours";
  if (mode == HostMode::Bitmap && image->mode != HostMode::Bitmap) *how += " by a 50% threshold of luminance";
  if (mode == HostMode::Grayscale && image->mode != HostMode::Bitmap) *how += " by luminance";
  *image = std::move(out);
  return true;
}

bool ParseMode(const std::string& name, bool* automatic, HostMode* mode) {
  static const struct {
    const char* name;
    HostMode mode;
  } kModes[] = {{"bitmap", HostMode::Bitmap}, {"grayscale", HostMode::Grayscale},
                {"indexed", HostMode::Indexed}, {"rgb", HostMode::Rgb}};
  *automatic = name == "auto";
  if (*automatic) return true;
  for (const auto& m : kModes) {
    if (name == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

int Fail(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "pcxhost: %s: %s\n", file.c_str(), what.c_str());
  return 1;
}

}  // namespace

int CommandSave(const CommandContext& context) {
  std::vector<std::string> positional;
  std::string modeName = "auto";
  for (size_t i = 0; i < context.args.size(); ++i) {
    const std::string& arg = context.args[i];
    if (arg == "--mode" && i + 1 < context.args.size()) {
      modeName = context.args[++i];
    } else if (arg.rfind("--mode=", 0) == 0) {
      modeName = arg.substr(7);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fputs(kSaveUsage, stderr);
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  bool automatic = true;
  HostMode wanted = HostMode::Rgb;
  if (positional.size() != 2 || !ParseMode(modeName, &automatic, &wanted)) {
    std::fputs(kSaveUsage, stderr);
    return 2;
  }
  const std::string& in = positional[0];
  const std::string& out = positional[1];

  HostImage image;
  std::vector<std::string> warnings;
  std::string error;
  // A netpbm file already laid out as the host lays out images is read a
  // band at a time where it is needed, never held whole; others are read whole.
  RasterFile raster;
  HostImage band;
  const bool banded = raster.Open(in, image, error);
  if (!banded && !ReadImageFile(in, image, warnings, error)) return Fail(in, error);
  for (const std::string& w : warnings) std::fprintf(stderr, "pcxhost: %s: %s\n", in.c_str(), w.c_str());
  BandFetch fetch;
  if (banded) {
    fetch = [&](int32_t top, int32_t rows, std::string* why) -> const HostImage* {
      return raster.ReadRows(top, rows, band, *why) ? &band : nullptr;
    };
  }

  if (!automatic) {
    std::string how;
    if (!ConvertImage(&image, wanted, &how, &error, fetch)) return Fail(in, error);
    if (!how.empty()) std::printf("%s: %s\n", in.c_str(), how.c_str());
  }
  // Not converted: the rows still come from the file.
  const bool fromFile = banded && image.pixels.empty();
  if (image.mode == HostMode::Bitmap) {
    // The header's first two colours, which some readers colour 1-bit files by.
    image.red[15] = image.green[15] = image.blue[15] = 0;
    image.red[14] = image.green[14] = image.blue[14] = 255;
  }

  TemporaryFile temporary(out);
  if (temporary.path().empty()) {
    return Fail(out, std::string("cannot create a file beside it: ") + std::strerror(errno));
  }
  FileRef file = SupportOpenDiskFile(temporary.path().c_str(), 1);
  if (file == nullptr) return Fail(out, std::string("cannot write beside it: ") + std::strerror(errno));
  SequenceReport report;
  std::string sourceError;
  {
    HostSession session(context.entry);
    if (fromFile) {
      session.rowSource = [&](int32_t top, int32_t rows, HostImage* into) -> int16_t {
        // What a host answers when it cannot supply the pixels: a user's cancel.
        return raster.ReadRows(top, rows, *into, sourceError) ? 0 : -128;
      };
    }
    report = session.Save(file, image);
  }
  const bool closeFailed = SupportCloseFile(file) != 0;
  if (!sourceError.empty()) return Fail(in, sourceError + "; nothing was saved");
  if (report.result != 0) {
    return Fail(out, RequestName(report.failedSelector) + (std::string(" failed: ") + ResultInWords(report.result)) + " (" +
                         std::to_string(report.result) + "); nothing was saved");
  }
  if (closeFailed) return Fail(out, "writing the file failed; nothing was saved");
  struct stat written {};
  if (stat(temporary.path().c_str(), &written) != 0) return Fail(out, "the written file has gone");
  if (written.st_size != report.estimate || report.estimate != report.estimateMax) {
    return Fail(out, "the plug-in wrote " + std::to_string(written.st_size) + " bytes but estimated " +
                         std::to_string(report.estimate) + "; nothing was saved");
  }
  if (!PutInPlace(temporary.path(), out)) {
    return Fail(out, std::string("cannot put the file in place: ") + std::strerror(errno));
  }
  temporary.Keep();
  std::printf("%s: saved %dx%d %s, %d bytes\n", out.c_str(), image.width, image.height, ModeName(image.mode),
              report.estimate);
  return 0;
}
