// pcxhost open: the read sequence through the loaded module, rows written
// as they arrive.
#if defined(_WIN32)
#include <io.h>
#define PCX_STDERR_IS_TERMINAL() (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define PCX_STDERR_IS_TERMINAL() (isatty(STDERR_FILENO) != 0)
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "HostSession.h"
#include "PcxInput.h"
#include "SupportTesting.h"
#include "TemporaryFile.h"
#include "images/ImageFormat.h"
#include "images/RowWriter.h"

namespace {

constexpr const char kOpenUsage[] = "usage: pcxhost open IN.pcx OUT.png|OUT.pam|OUT.ppm|OUT.pgm|OUT.pbm|-\n";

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

  FileRef file = OpenPcxInput(in);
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
    PrintPluginAlerts(in);
    if (report.result != 0) return PluginFailure(in, report.result);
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
  PrintPluginAlerts(in);
  bool ok = writeError.empty() && report.result == 0 && stream != nullptr && writer.Finish(writeError);
  if (stream != nullptr && std::fclose(stream) != 0 && ok) {
    writeError = std::string("writing ") + FormatName(format) + " failed: " + std::strerror(errno);
    ok = false;
  }
  if (!writeError.empty()) {
    std::fprintf(stderr, "pcxhost: %s: %s\n", out.c_str(), writeError.c_str());
    return 1;
  }
  if (report.result != 0) return PluginFailure(in, report.result);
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
