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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "HostSession.h"
#include "ImageFiles.h"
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

// Converts image to mode, saying how in *how; false with *error when the
// image cannot be carried over without loss it was not asked for.
bool ConvertImage(HostImage* image, HostMode mode, std::string* how, std::string* error) {
  if (image->mode == mode) return true;
  HostImage out;
  out.mode = mode;
  out.width = image->width;
  out.height = image->height;
  out.resolutionX = image->resolutionX;
  out.resolutionY = image->resolutionY;
  out.Allocate();
  *how = std::string("converted ") + ModeName(image->mode) + " to " + ModeName(mode);

  if (mode == HostMode::Indexed) {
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
    for (int32_t y = 0; y < image->height; ++y) {
      uint8_t* row = out.Row(y);
      const uint8_t* rgb = image->mode == HostMode::Rgb ? image->Row(y) : nullptr;
      for (int32_t x = 0; x < image->width; ++x) {
        if (rgb != nullptr && x > 0) {
          // Pixels equal to the one before take its entry, five at a time.
          while (x + 5 <= image->width && std::memcmp(rgb + 3 * x, rgb + 3 * x - 3, 15) == 0) {
            std::memset(row + x, lastEntry, 5);
            x += 5;
          }
          if (x == image->width) break;
        }
        const Rgb8 c = rgb != nullptr ? Rgb8{rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]} : PixelColour(*image, x, y);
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
    }
    *how += " with " + std::to_string(colours) + " palette colours";
  } else {
    for (int32_t y = 0; y < image->height; ++y) {
      uint8_t* row = out.Row(y);
      for (int32_t x = 0; x < image->width; ++x) {
        const Rgb8 c = PixelColour(*image, x, y);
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
    if (mode == HostMode::Bitmap && image->mode != HostMode::Bitmap) *how += " by a 50% threshold of luminance";
    if (mode == HostMode::Grayscale && image->mode != HostMode::Bitmap) *how += " by luminance";
  }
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
  if (!ReadImageFile(in, image, warnings, error)) return Fail(in, error);
  for (const std::string& w : warnings) std::fprintf(stderr, "pcxhost: %s: %s\n", in.c_str(), w.c_str());

  if (!automatic) {
    std::string how;
    if (!ConvertImage(&image, wanted, &how, &error)) return Fail(in, error);
    if (!how.empty()) std::printf("%s: %s\n", in.c_str(), how.c_str());
  }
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
  {
    HostSession session(context.entry);
    report = session.Save(file, image);
  }
  const bool closeFailed = SupportCloseFile(file) != 0;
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
