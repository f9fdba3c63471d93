// pcxhost open and info: the read sequence through the loaded module.
#if defined(_WIN32)
#include <io.h>
#define PCX_STDERR_IS_TERMINAL() (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define PCX_STDERR_IS_TERMINAL() (isatty(STDERR_FILENO) != 0)
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "Commands.h"
#include "HostSession.h"
#include "ImageFiles.h"
#include "SupportTesting.h"
#include "TemporaryFile.h"
#include "codec/PcxLayout.h"

namespace {

constexpr const char kOpenUsage[] = "usage: pcxhost open IN.pcx OUT.png|OUT.pam|OUT.ppm|OUT.pgm|OUT.pbm|-\n";
constexpr const char kInfoUsage[] = "usage: pcxhost info IN.pcx\n";

constexpr int16_t kReadPrepare = 1, kReadStart = 2, kReadFinish = 4;
// What the host answers a window with when it cannot take it: a user's cancel.
constexpr int16_t kStopRead = -128;

// A bar on stderr, drawn only on a terminal and only for images large
// enough that reading them takes a noticeable while.
class ProgressBar {
 public:
  static constexpr int64_t kWorthShowingBytes = 8 << 20;

  explicit ProgressBar(const std::string& label) : label_(label), terminal_(PCX_STDERR_IS_TERMINAL()) {}
  ~ProgressBar() { End(); }

  // imageBytes: the host's bytes for the whole image.
  void Update(int32_t done, int32_t total, int64_t imageBytes) {
    if (!terminal_ || total <= 0 || imageBytes < kWorthShowingBytes) return;
    const int percent = static_cast<int>(static_cast<int64_t>(done) * 100 / total);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    const int filled = percent * kWidth / 100;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar, percent);
    std::fflush(stderr);
    drawn_ = true;
  }
  void End() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);  // leave the line clear for what follows
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  std::string label_;
  bool terminal_;
  bool drawn_ = false;
  int lastPercent_ = -1;
};

// The alert's text without its localisation key.
const char* AlertText(const char* message) {
  const char* equals = std::strchr(message, '=');
  return std::strncmp(message, "$$$/", 4) == 0 && equals != nullptr ? equals + 1 : message;
}

void PrintAlerts(const std::string& path) {
  for (size_t i = 0; i < SupportAlertCount(); ++i) {
    std::fprintf(stderr, "pcxhost: warning: %s: %s\n", path.c_str(), AlertText(SupportAlertMessage(i)));
  }
}

int Failure(const std::string& path, int16_t code) {
  std::fprintf(stderr, "pcxhost: %s: %s (%d)\n", path.c_str(), ResultInWords(code), code);
  return 1;
}

FileRef OpenInput(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    std::fprintf(stderr, "pcxhost: %s: %s\n", path.c_str(), std::strerror(EISDIR));
    return nullptr;
  }
  FileRef file = SupportOpenDiskFile(path.c_str(), 0);
  if (file == nullptr) std::fprintf(stderr, "pcxhost: %s: %s\n", path.c_str(), std::strerror(errno));
  return file;
}

const char* ModeWord(int16_t mode) {
  switch (mode) {
    case 0: return "bitmap";
    case 1: return "grayscale";
    case 2: return "indexed";
    case 3: return "rgb";
    default: return "unknown";
  }
}

int32_t Word(const uint8_t* header, int offset) {
  return static_cast<int16_t>(header[offset] | (header[offset + 1] << 8));
}

// How the plug-in turns the file's lines into host rows, as its layout table has it.
std::string LayoutWords(int bpp, int planes, int32_t bytesPerLine, int32_t width) {
  if (bpp == 1 && planes == 1) return "bitmap (1 bit, 1 plane, stored as is)";
  if (bpp == 1) return "planar" + std::to_string(planes) + " (1 bit in " + std::to_string(planes) +
                       " planes, merged to a colour number a pixel)";
  if (bpp == 2) return "packed2 (2 bits a pixel, upper bit weighs 1, one byte a pixel)";
  if (bpp == 4 && planes == 1) return "packed4 (4 bits a pixel, split high nibble first)";
  if (bpp == 4) return "packed4 (4 bits in 3 planes, bytes passed on unsplit)";
  if (planes == 1) return "indexed8 (8 bits, 1 plane, one byte a pixel)";
  std::string words = "rgb24 (8 bits in 3 planes, one plane a channel";
  if (bytesPerLine < EvenWidth(width)) words += ", planes placed by BytesPerLine";
  return words + ")";
}

std::string ResolutionWords(int32_t fixed) {
  char text[32];
  if ((fixed & 0xFFFF) == 0) {
    std::snprintf(text, sizeof text, "%d", fixed / 65536);
  } else {
    std::snprintf(text, sizeof text, "%.3f", fixed / 65536.0);
  }
  return text;
}

}  // namespace


int CommandOpen(const CommandContext& context) {
  if (context.args.size() != 2) {
    std::fputs(kOpenUsage, stderr);
    return 2;
  }
  const std::string& in = context.args[0];
  const std::string& out = context.args[1];
  ImageFormat format;
  std::string error;
  if (!ImageFormatForPath(out, format, error)) {
    std::fprintf(stderr, "pcxhost: %s\n", error.c_str());
    std::fputs(kOpenUsage, stderr);
    return 2;
  }

  FileRef file = OpenInput(in);
  if (file == nullptr) return 1;
  SupportReset();
  HostSession session(context.entry);
  ProgressBar progress("pcxhost: reading " + in);
  session.onProgress = [&progress, &session](int32_t done, int32_t total) {
    progress.Update(done, total, static_cast<int64_t>(session.params().rowStride) * total);
  };
  HostImage image;

  if (out == "-") {
    // Nothing goes down a pipe before the whole image is in.
    const SequenceReport report = session.Read(file, &image);
    progress.End();
    SupportCloseFile(file);
    PrintAlerts(in);
    if (report.result != 0) return Failure(in, report.result);
    if (!WriteImageFile(image, out, error)) {
      std::fprintf(stderr, "pcxhost: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }

  // Rows go to the output as the plug-in delivers them, into a file beside
  // the target that takes its name once it is whole: the image is never
  // held at once, and a failed open leaves the target as it was.
  TemporaryFile temporary(out);
  if (temporary.path().empty()) {
    SupportCloseFile(file);
    std::fprintf(stderr, "pcxhost: %s: cannot create a file beside it: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  std::FILE* stream = nullptr;
  ImageRowWriter writer;
  std::string writeError;
  session.onRows = [&](const HostImage& band, int32_t top) -> int16_t {
    if (top == 0) {
      stream = std::fopen(temporary.path().c_str(), "wb");
      if (stream == nullptr) {
        writeError = std::string("cannot write beside it: ") + std::strerror(errno);
        return kStopRead;
      }
      static_cast<void>(std::setvbuf(stream, nullptr, _IOFBF, 1 << 18));
      if (!writer.Begin(image, format, stream, writeError)) return kStopRead;
    }
    return writer.Rows(band, writeError) ? 0 : kStopRead;
  };
  const SequenceReport report = session.Read(file, &image);
  progress.End();
  SupportCloseFile(file);
  PrintAlerts(in);
  bool ok = writeError.empty() && report.result == 0 && stream != nullptr && writer.Finish(writeError);
  if (stream != nullptr && std::fclose(stream) != 0 && ok) {
    writeError = std::string("writing ") + FormatName(format) + " failed: " + std::strerror(errno);
    ok = false;
  }
  if (!writeError.empty()) {
    std::fprintf(stderr, "pcxhost: %s: %s\n", out.c_str(), writeError.c_str());
    return 1;
  }
  if (report.result != 0) return Failure(in, report.result);
  if (!ok) {
    std::fprintf(stderr, "pcxhost: %s: the read delivered no rows\n", out.c_str());
    return 1;
  }
  if (!PutInPlace(temporary.path(), out)) {
    std::fprintf(stderr, "pcxhost: %s: cannot put the file in place: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  temporary.Keep();
  return 0;
}

int CommandInfo(const CommandContext& context) {
  if (context.args.size() != 1) {
    std::fputs(kInfoUsage, stderr);
    return 2;
  }
  const std::string& in = context.args[0];
  FileRef file = OpenInput(in);
  if (file == nullptr) return 1;

  // The header as the file holds it.
  const uint64_t size = SupportFileSize(file);
  uint8_t header[kHeaderSize] = {};
  size_t got = 0;
  if (std::FILE* raw = std::fopen(in.c_str(), "rb")) {
    got = std::fread(header, 1, sizeof header, raw);
    std::fclose(raw);
  }
  std::printf("file: %s\n", in.c_str());
  std::printf("file size: %" PRIu64 "\n", size);
  const int bpp = static_cast<int8_t>(header[kOffBitsPerPixel]);
  const int planes = static_cast<int8_t>(header[kOffNPlanes]);
  const int version = static_cast<int8_t>(header[kOffVersion]);
  const int32_t bytesPerLine = Word(header, kOffBytesPerLine);
  if (got < sizeof header) {
    std::printf("header: only %zu of %d bytes\n", got, kHeaderSize);
  } else {
    const int encoding = header[kOffEncoding];
    std::printf("manufacturer: %d\n", header[kOffManufacturer]);
    std::printf("version: %d\n", version);
    std::printf("encoding: %d (%s)\n", encoding, encoding == 0 ? "plain bytes" : "run-length");
    std::printf("bits per pixel: %d\n", bpp);
    std::printf("planes: %d\n", planes);
    std::printf("window: %d %d %d %d\n", Word(header, kOffXmin), Word(header, kOffYmin), Word(header, kOffXmax),
                Word(header, kOffYmax));
    std::printf("header dpi: %d %d\n", Word(header, kOffHDpi), Word(header, kOffVDpi));
    std::printf("bytes per line: %d\n", bytesPerLine);
    const int32_t paletteInfo = Word(header, kOffPaletteInfo);
    std::printf("palette info: %d (%s)\n", paletteInfo, paletteInfo == 2 ? "grayscale" : "colour");
    std::printf("header colours:");
    for (int k = 0; k < 16; ++k) {
      const uint8_t* c = header + kOffColormap + 3 * k;
      std::printf(" %02x%02x%02x", c[0], c[1], c[2]);
    }
    std::printf("\n");
  }

  // What the plug-in makes of it: a ReadStart, and what it told the host.
  SupportReset();
  HostSession session(context.entry);
  session.params().fileRef = file;
  int16_t result = session.Call(kReadPrepare);
  if (result == 0) result = session.Call(kReadStart);
  const FormatParams& p = session.params();
  if (result == 0) {
    const auto* kept = reinterpret_cast<const KeptInfo*>(*p.keptInfo);
    std::printf("colour mode: %s\n", ModeWord(p.colorMode));
    std::printf("bit depth: %d\n", p.bitDepth);
    std::printf("size: %d x %d\n", p.columnCount, p.rowCount);
    std::printf("resolution: %s x %s dpi\n", ResolutionWords(p.resolutionX).c_str(),
                ResolutionWords(p.resolutionY).c_str());
    std::printf("layout: %s\n", LayoutWords(bpp, planes, bytesPerLine, p.columnCount).c_str());
    std::printf("row stride: %d\n", p.rowStride);
    if (p.colorMode == 3) std::printf("channel stride: %d\n", p.channelStride);
    const int64_t dataEnd = kept->paletteOffset >= 0 ? kept->paletteOffset : static_cast<int64_t>(size);
    std::printf("encoded data: %" PRId64 " bytes from offset %d\n", dataEnd - kept->dataOffset, kept->dataOffset);
    std::string source;
    const int colours = bpp == 1 ? 1 << planes : bpp == 2 ? 4 : 16;
    if (p.colorMode != 2) {
      source = std::string("none (") + ModeWord(p.colorMode) + ")";
    } else if (kept->paletteOffset >= 0) {
      source = "trailing block at offset " + std::to_string(kept->paletteOffset) + ", 256 colours";
    } else if (bpp == 4 && planes == 3) {
      source = "none (the host's own table)";
    } else {
      source = version == 3 ? "fixed 16-colour table (Version 3)" : "header";
      source += ", " + std::to_string(colours) + " colours";
      if (bpp == 8) source += ", shown by pixel values 0 to 15";
    }
    std::printf("palette source: %s\n", source.c_str());
  }
  session.Call(kReadFinish);
  SupportCloseFile(file);
  if (result != 0) {
    std::fflush(stdout);
    return Failure(in, result);
  }
  return 0;
}
