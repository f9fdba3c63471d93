// The two limits of a PNG conversion, each alone in one process on the
// cores it is given (taskset): PCX to PNG, the plug-in's read of the PCX
// file with its rows handed to nothing, and pcxhost's PNG writer deflating
// the same image held in memory into nothing; PNG to PCX, pcxhost's PNG
// reader decoding the file's rows (inflate and unfilter) and nothing else,
// and the plug-in's save of the same image held in memory into a file beside
// the input.
//   pcx_png_limits read|deflate IN.pcx
//   pcx_png_limits inflate|write IN.png
// Prints the median seconds of five runs after one not counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HostSession.h"
#include "PcxInput.h"
#include "PluginModule.h"
#include "SupportLibrary.h"
#include "images/ImageFormat.h"
#include "images/ImageReader.h"
#include "images/PngStream.h"
#include "images/RowWriter.h"

namespace {

double Median(const std::function<bool()>& run) {
  std::vector<double> times;
  for (int i = 0; i < 6; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) times.push_back(seconds);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The PCX file read through the plug-in; with whole, every row is kept
// there, and colours gets the palette entries the PNG writer is told of.
bool ReadPcx(PluginEntry entry, const std::string& path, HostImage* whole, int* colours) {
  std::string error;
  SupportClearAlerts();
  FileRef file = OpenPcxInput(path, error);
  if (file == nullptr) return false;
  HostSession session(entry);
  HostImage image;
  session.onBand = [&](HostBand& band) -> int16_t {
    if (whole == nullptr) return 0;
    if (band.top == 0) {
      *whole = image;
      whole->Allocate();
      const HostHandle kept = session.params().keptInfo;
      *colours = PaletteColours(file, path, kept && *kept ? reinterpret_cast<const KeptInfo*>(*kept) : nullptr);
    }
    std::memcpy(whole->Row(band.top), band.image->pixels.data(), whole->RowBytes() * static_cast<size_t>(band.rows));
    return 0;
  };
  const SequenceReport report = session.Read(file, &image);
  SupportCloseFile(file);
  return report.result == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pcx_png_limits read|deflate IN.pcx, or inflate|write IN.png\n", stderr);
    return 2;
  }
  const std::string what = argv[1], path = argv[2];
  PluginModule module;
  std::string error;
  if (!LoadPluginModule(PCX_BENCH_MODULE, &module, &error)) {
    std::fprintf(stderr, "pcx_png_limits: %s\n", error.c_str());
    return 1;
  }
  double seconds = -1;
  if (what == "read") {
    seconds = Median([&] { return ReadPcx(module.entry, path, nullptr, nullptr); });
  } else if (what == "deflate") {
    HostImage image;
    int colours = 0;
    if (!ReadPcx(module.entry, path, &image, &colours)) return 1;
    seconds = Median([&] {
      std::FILE* out = std::fopen("/dev/null", "wb");
      if (out == nullptr) return false;
      ImageRowWriter writer;
      RowWriterOptions options;
      options.colours = colours;
      const bool ok = writer.Begin(image, ImageFormat::Png, out, error, options) && writer.Rows(image, error) &&
                      writer.Finish(error);
      std::fclose(out);
      return ok;
    });
  } else if (what == "inflate") {
    seconds = Median([&] {
      images::PngRowStream stream;
      HostImage image;
      std::vector<std::string> warnings;
      if (!stream.Open(path, 0, image, warnings)) return false;
      // In the bands a save asks for.
      for (int32_t top = 0; top < image.height; top += 256) {
        if (stream.RowsAt(top, std::min(256, image.height - top)) == nullptr) return false;
      }
      return true;
    });
  } else if (what == "write") {
    HostImage image;
    std::vector<std::string> warnings;
    if (!ReadImageFile(path, image, warnings, error)) {
      std::fprintf(stderr, "pcx_png_limits: %s\n", error.c_str());
      return 1;
    }
    seconds = Median([&] {
      SupportClearAlerts();
      // Into a file beside the input, as pcxhost saves beside its target:
      // the plug-in's work and its writes, which every tool pays for.
      const std::string out = path + ".limit.pcx";
      FileRef file = SupportOpenDiskFile(out.c_str(), 1);
      if (file == nullptr) return false;
      HostSession session(module.entry);
      const SequenceReport report = session.Save(file, image);
      SupportCloseFile(file);
      std::remove(out.c_str());
      return report.result == 0;
    });
  } else {
    std::fputs("pcx_png_limits: read, deflate, inflate or write\n", stderr);
    return 2;
  }
  UnloadPluginModule(&module);
  if (seconds < 0) {
    std::fprintf(stderr, "pcx_png_limits: %s %s failed %s\n", what.c_str(), path.c_str(), error.c_str());
    return 1;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}
