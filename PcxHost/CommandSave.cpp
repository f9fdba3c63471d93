// pcxhost save: an image file in, a PCX file out through the plug-in's whole
// save sequence. The file appears under its name only once the save has
// succeeded and its size is the one the plug-in announced.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <new>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "ColourNumbers.h"
#include "Commands.h"
#include "DcxInput.h"
#include "Help.h"
#include "HostKernels.h"
#include "HostSession.h"
#include "Messages.h"
#include "Options.h"
#include "OutputFile.h"
#include "ProgressBar.h"
#include "SupportLibrary.h"
#include "images/FileNames.h"
#include "images/ImageFormat.h"
#include "images/ImageReader.h"
#include "images/PngStream.h"
#include "images/RasterFile.h"
#include "codec/PcxLayout.h"

namespace {

const char* RequestName(int16_t selector) {
  if (selector >= kSelectorOptionsPrepare && selector <= kSelectorOptionsFinish) return "the options request";
  if (selector >= kSelectorEstimatePrepare && selector <= kSelectorEstimateFinish) return "the size estimate";
  if (selector >= kSelectorWritePrepare && selector <= kSelectorWriteFinish) return "the write";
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

// The two most common conversions a row at a time, with no per-pixel
// question of the source's mode.
void RgbRowToGray(const uint8_t* rgb, int32_t width, uint8_t* row) {
  for (int32_t x = 0; x < width; ++x) row[x] = Luminance({rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]});
}

void RgbRowToBitmap(const uint8_t* rgb, int32_t width, uint8_t* row) {
  for (int32_t x0 = 0; x0 < width; x0 += 8) {
    const int32_t n = std::min(8, width - x0);
    uint32_t bits = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* p = rgb + 3 * (x0 + i);
      bits |= static_cast<uint32_t>(Luminance({p[0], p[1], p[2]}) < 128) << (7 - i);
    }
    row[x0 / 8] = static_cast<uint8_t>(bits);
  }
}

// Palette entries of exact colours, in the order the colours first appear.
// A table over every 24-bit colour holds entry + 1 (0 for a colour not yet
// seen): one load a pixel and no branch that noise defeats. Its pages are
// fresh zero pages, touched only where a colour falls, so at most 256 of
// them ever are.
struct ColourIndex {
  struct Free {
    void operator()(uint16_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint16_t[], Free> table;
  int colours = 0;
  void Prepare() {
    table.reset(static_cast<uint16_t*>(std::calloc(size_t{1} << 24, sizeof(uint16_t))));
    if (!table) throw std::bad_alloc();
  }
};

uint32_t ColourKey(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16;
}

// The entry of a colour not in the table yet; -1 once 256 are taken.
int AddColour(ColourIndex& index, uint32_t key, HostImage& out) {
  if (index.colours == 256) return -1;
  const int entry = index.colours++;
  out.red[entry] = static_cast<uint8_t>(key);
  out.green[entry] = static_cast<uint8_t>(key >> 8);
  out.blue[entry] = static_cast<uint8_t>(key >> 16);
  index.table[key] = static_cast<uint16_t>(entry + 1);
  return entry;
}

// One RGB row as palette entries; false once it needs a 257th colour.
bool IndexRgbRow(const uint8_t* rgb, int32_t width, uint8_t* row, ColourIndex& index, HostImage& out) {
  uint16_t* const table = index.table.get();
  const auto equalStretch = HostKernelTable().equalStretch;
  uint32_t lastKey = 0xFFFFFFFFu;
  int32_t x = 0;
  while (x < width) {
    const uint32_t key = ColourKey(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    int entry = table[key] - 1;
    if (entry < 0 && (entry = AddColour(index, key, out)) < 0) return false;
    row[x++] = static_cast<uint8_t>(entry);
    if (key != lastKey) {
      lastKey = key;
      continue;
    }
    // Two equal pixels: a stretch of them is likely, and cheaper compared
    // than looked up. On noise this is seldom reached.
    const auto fill = static_cast<uint8_t>(entry);
    if (x < width) x = equalStretch(rgb, x, width, row, fill);
    while (x + 5 <= width && std::memcmp(rgb + 3 * x, rgb + 3 * x - 3, 15) == 0) {
      std::memset(row + x, fill, 5);
      x += 5;
    }
  }
  return true;
}

// A row of any other mode as palette entries, a pixel at a time.
bool IndexAnyRow(const HostImage& band, int32_t y, uint8_t* row, ColourIndex& index, HostImage& out) {
  for (int32_t x = 0; x < band.width; ++x) {
    const Rgb8 c = PixelColour(band, x, y);
    const uint32_t key = ColourKey(c.r, c.g, c.b);
    int entry = index.table[key] - 1;
    if (entry < 0 && (entry = AddColour(index, key, out)) < 0) return false;
    row[x] = static_cast<uint8_t>(entry);
  }
  return true;
}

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
  // Only a bitmap's rows are built up from a clear start; the others are
  // written whole.
  if (mode == HostMode::Bitmap) {
    out.Allocate();
  } else {
    out.AllocateUncleared();
  }
  *how = std::string("converted ") + ModeName(image->mode) + " to " + ModeName(mode);

  // Bands of about a megabyte; the whole image when it is held.
  const int32_t bandRows =
      fetch ? std::max<int32_t>(1, static_cast<int32_t>((size_t{1} << 20) / image->RowBytes())) : image->height;
  ColourIndex index;
  if (mode == HostMode::Indexed) index.Prepare();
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
        const bool indexed = band->mode == HostMode::Rgb
                                 ? IndexRgbRow(band->Row(by), image->width, row, index, out)
                                 : IndexAnyRow(*band, by, row, index, out);
        if (!indexed) {
          *error = std::string("the ") + ModeName(image->mode) +
                   " image has more than 256 colours and cannot be saved as indexed";
          return false;
        }
        continue;
      }
      if (band->mode == HostMode::Rgb && band->Channels() == 3 && mode == HostMode::Grayscale) {
        RgbRowToGray(band->Row(by), image->width, row);
        continue;
      }
      if (band->mode == HostMode::Rgb && band->Channels() == 3 && mode == HostMode::Bitmap) {
        RgbRowToBitmap(band->Row(by), image->width, row);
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
  if (mode == HostMode::Indexed) *how += " with " + std::to_string(index.colours) + " palette colours";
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
  SayFailure(file + ": " + what);
  return 1;
}

// Names that say the file is an image of another type than PCX.
bool NamesAnotherImageType(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* other : {"png", "pam", "ppm", "pgm", "pbm", "pnm", "jpg", "jpeg", "gif", "bmp", "tif", "tiff",
                            "webp", "tga", "ico"}) {
    if (ext == other) return true;
  }
  return false;
}

struct SaveSettings {
  int threads = 1;
  bool automatic = true;
  HostMode wanted = HostMode::Rgb;
  bool force = false;
  OutputRules rules;
};

// A PNG is decoded on a thread while it is saved (said null); one that turns
// out unusual on the way sets *declined, and is saved again by the reader
// that says what is wrong, with the warnings already said not said again.
// The target is prepared once for both: a FIFO or a device is opened once.
// With page, the PCX file's bytes go there and out only names them.
int SaveAttempt(PluginEntry entry, const std::string& in, const std::string& out, const SaveSettings& settings,
                const std::vector<std::string>* said, std::vector<std::string>* warningsSaid, bool* declined,
                OutputFile& target, bool* prepared, std::vector<uint8_t>* page) {
  const auto started = std::chrono::steady_clock::now();
  const std::string inName = in == "-" ? "standard input" : in;
  const std::string outName = out == "-" ? "standard output" : out;
  if (page == nullptr && out != "-" && !settings.force && NamesAnotherImageType(out)) {
    return Fail(outName, "save writes PCX, and this name says another image type; not written (--force writes it)");
  }
  if (page == nullptr && SameFile(in, out)) return Fail(outName, "is the input itself; nothing was written");

  HostImage image;
  std::vector<std::string> warnings;
  std::string error;
  // A netpbm file already laid out as the host lays out images is read a
  // band at a time where it is needed, never held whole; others are read whole.
  RasterFile raster;
  images::PngRowStream png;
  HostImage band;
  const bool rastered = raster.Open(in, image, error);
#if PCX_HAVE_PNG
  const bool streamed = !rastered && said == nullptr && in != "-" && png.Open(in, settings.threads, image, warnings);
#else
  const bool streamed = false;  // no inflate to stream with
#endif
  const bool banded = rastered || streamed;
  if (!banded) {
    std::FILE* file = in == "-" ? stdin : OpenNamedFile(in, "rb");
    if (file == nullptr) return Fail(inName, std::strerror(errno));
    if (file != stdin) static_cast<void>(std::setvbuf(file, nullptr, _IOFBF, 1 << 18));
    const bool read = ReadImage(file, image, warnings, error);
    if (file != stdin) std::fclose(file);
    if (!read) return Fail(inName, error);
  }
  for (const std::string& w : warnings) {
    if (said == nullptr || std::find(said->begin(), said->end(), w) == said->end()) SayWarning(inName + ": " + w);
  }
  BandFetch fetch;
  if (banded) {
    fetch = [&](int32_t top, int32_t rows, std::string* why) -> const HostImage* {
      if (streamed) return png.ReadRows(top, rows, band) ? &band : nullptr;
      return raster.ReadRows(top, rows, band, *why) ? &band : nullptr;
    };
  }

  if (!settings.automatic) {
    std::string how;
    bool converted = false;
    try {
      converted = ConvertImage(&image, settings.wanted, &how, &error, fetch);
    } catch (const std::bad_alloc&) {
      error = "out of memory converting it";
    }
    if (!converted && streamed && png.Declined()) {
      *warningsSaid = warnings;
      *declined = true;
      return 1;
    }
    if (!converted) return Fail(inName, error);
    if (!how.empty()) SayStatus(inName + ": " + how);
  }
  // Not converted: the rows still come from the file.
  const bool fromFile = banded && image.pixels.empty();
  if (image.mode == HostMode::Bitmap) {
    // The header's first two colours, which some readers colour 1-bit files by.
    image.red[15] = image.green[15] = image.blue[15] = 0;
    image.red[14] = image.green[14] = image.blue[14] = 255;
  }

  if (page == nullptr && !*prepared && !target.Prepare(out, settings.rules, error)) return Fail(outName, error);
  *prepared = true;
  // The plug-in seeks as it writes: a stream gets the file whole, from memory.
  const bool inMemory = page != nullptr || target.streamed();
  SequenceReport report;
  std::string sourceError;
  std::vector<uint8_t> bytes;
  // A palette whose sixteen colours cannot show pixels past them, when such
  // pixels turn up, makes the plug-in keep 8 bits: the image is then saved
  // again with its numbers arranged for 8 bits.
  const HostImage palette = [&image] {
    HostImage colours;
    std::memcpy(colours.red, image.red, 256);
    std::memcpy(colours.green, image.green, 256);
    std::memcpy(colours.blue, image.blue, 256);
    return colours;
  }();
  for (bool eightBits = false;; eightBits = true) {
    std::memcpy(image.red, palette.red, 256);
    std::memcpy(image.green, palette.green, 256);
    std::memcpy(image.blue, palette.blue, 256);
    FileRef file =
        inMemory ? SupportOpenMemoryFile(nullptr, 0) : SupportOpenDiskFile(target.temporaryPath().c_str(), 1);
    if (file == nullptr) return Fail(outName, std::string("cannot write beside it: ") + std::strerror(errno));
    PlannedLayout planned = PlannedLayout::NotIndexed;
    {
      HostSession session(entry);
      ProgressBar progress("pcxhost: saving " + outName);
      if (Messages().rowBars) {
        const int64_t imageBytes = static_cast<int64_t>(image.RowBytes()) * image.height;
        session.onProgress = [&progress, imageBytes](int32_t done, int32_t total) {
          progress.UpdateRows(done, total, imageBytes);
        };
      }
      // What a host answers when it cannot supply the pixels: a user's cancel.
      if (fromFile && streamed) {
        session.onBand = [&](HostBand& rows) -> int16_t {
          rows.data = png.RowsAt(rows.top, rows.rows);
          return rows.data != nullptr ? 0 : kErrCanceled;
        };
      } else if (fromFile) {
        session.onBand = [&](HostBand& rows) -> int16_t {
          if (!raster.ReadRows(rows.top, rows.rows, band, sourceError)) return kErrCanceled;
          rows.data = band.pixels.data();
          return 0;
        };
      }
      planned = SaveInFileNumbers(session, image, eightBits);
      report = session.Save(file, image);
    }
    const int64_t written = inMemory ? static_cast<int64_t>(SupportFileSize(file)) : -1;
    bytes.clear();
    if (inMemory && report.result == 0 && sourceError.empty()) {
      const uint8_t* data = SupportMemoryFileData(file);
      bytes.assign(data, data + written);
    }
    const bool closeFailed = SupportCloseFile(file) != 0;
    if (streamed && png.Declined()) {
      *warningsSaid = warnings;
      *declined = true;
      return 1;
    }
    if (!sourceError.empty()) return Fail(inName, sourceError + "; nothing was saved");
    if (report.result != 0) {
      return Fail(outName, RequestName(report.failedSelector) +
                               (std::string(" failed: ") + ResultInWords(report.result)) + " (" +
                               std::to_string(report.result) + "); nothing was saved");
    }
    if (closeFailed) return Fail(outName, "writing the file failed; nothing was saved");
    const int64_t size = inMemory ? written : target.TemporarySize();
    if (size < 0) return Fail(outName, "the written file has gone");
    if (size != report.estimate || report.estimate != report.estimateMax) {
      return Fail(outName, "the plug-in wrote " + std::to_string(size) + " bytes but estimated " +
                               std::to_string(report.estimate) + "; nothing was saved");
    }
    if (planned == PlannedLayout::NotIndexed) break;
    uint8_t header[kHeaderSize] = {};
    size_t got = 0;
    if (inMemory) {
      got = std::min(bytes.size(), sizeof header);
      std::memcpy(header, bytes.data(), got);
    } else if (std::FILE* saved = std::fopen(target.temporaryPath().c_str(), "rb")) {
      got = std::fread(header, 1, sizeof header, saved);
      std::fclose(saved);
    }
    if (HasPlannedLayout(header, got, planned)) break;
    if (planned == PlannedLayout::SixteenColours && !eightBits) continue;
    // A palette whose entries 0 to 239 share a colour that one of the last
    // sixteen has too takes the sixteen-colour layout whatever its
    // numbers: the colours stand.
    SayWarning(outName + ": saved in 16 colours, which cannot hold every colour number of its palette; the "
                         "colours are kept");
    break;
  }
  if (page != nullptr) {
    *page = std::move(bytes);
  } else {
    if (target.streamed() && !target.WriteAll(bytes.data(), bytes.size(), error)) return Fail(outName, error);
    if (!target.Commit(error)) return Fail(outName, error);
  }
  SayStatus(outName + ": saved " + std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
            ModeName(image.mode) + ", " + std::to_string(report.estimate) + " bytes");
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", took);
  SayVerbose(inName + ": " + text);
  return 0;
}

int SaveOne(PluginEntry entry, const std::string& in, const std::string& out, const SaveSettings& settings,
            std::vector<uint8_t>* page = nullptr) {
  std::vector<std::string> said;
  bool declined = false;
  OutputFile target;
  bool prepared = false;
  const int status = SaveAttempt(entry, in, out, settings, nullptr, &said, &declined, target, &prepared, page);
  if (!declined) return status;
  std::vector<std::string> unused;
  return SaveAttempt(entry, in, out, settings, &said, &unused, &declined, target, &prepared, page);
}

// Every input saved as a PCX page in memory, then one DCX file written like
// any other output; a page that fails leaves nothing written.
int SaveDcx(PluginEntry entry, const std::vector<std::string>& inputs, const std::string& out,
            const SaveSettings& settings) {
  const std::string outName = out == "-" ? "standard output" : out;
  std::string error;
  if (out != "-" && !settings.force && NamesAnotherImageType(out)) {
    return Fail(outName, "--dcx writes DCX, and this name says another image type; not written (--force writes it)");
  }
  size_t stdinCount = 0;
  for (const std::string& in : inputs) {
    if (SameFile(in, out)) return Fail(outName, "is one of the inputs; nothing was written");
    stdinCount += in == "-";
  }
  if (stdinCount > 1) return UsageError("save", "'-' can be only one of the pages");
  std::vector<std::vector<uint8_t>> pages(inputs.size());
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (SaveOne(entry, inputs[i], PageName(outName, i + 1), settings, &pages[i]) != 0) {
      return Fail(outName, "page " + std::to_string(i + 1) + " could not be saved; nothing was written");
    }
    sizes.push_back(pages[i].size());
  }
  std::vector<uint8_t> header;
  if (!dcx::WriteHeader(sizes, header, error)) return Fail(outName, error + "; nothing was written");
  OutputFile target;
  if (!target.Prepare(out, settings.rules, error)) return Fail(outName, error);
  uint64_t total = header.size();
  if (target.streamed()) {
    // A stream takes the file in one go, so that a reader never sees part of it.
    std::vector<uint8_t> whole = std::move(header);
    for (const std::vector<uint8_t>& page : pages) whole.insert(whole.end(), page.begin(), page.end());
    total = whole.size();
    if (!target.WriteAll(whole.data(), whole.size(), error)) return Fail(outName, error);
  } else {
    std::FILE* stream = target.Stream(error);
    if (stream == nullptr) return Fail(outName, error);
    bool wrote = std::fwrite(header.data(), 1, header.size(), stream) == header.size();
    for (const std::vector<uint8_t>& page : pages) {
      wrote = wrote && std::fwrite(page.data(), 1, page.size(), stream) == page.size();
      total += page.size();
    }
    if (!wrote) return Fail(outName, std::string("writing failed: ") + std::strerror(errno));
  }
  if (!target.Commit(error)) return Fail(outName, error);
  SayStatus(outName + ": saved " + std::to_string(pages.size()) + (pages.size() == 1 ? " page" : " pages") +
            " as DCX, " + std::to_string(total) + " bytes");
  return 0;
}

}  // namespace

int CommandSave(const CommandContext& context) {
  CommandOptions options;
  std::string error;
  if (!ParseOptions(context.args, kOptMode | kOptOutDir | kOptJobs | kOptNoClobber | kOptForce | kOptDcx, options,
                    error)) {
    return UsageError("save", error);
  }
  if (options.help) {
    std::fputs(CommandHelp("save"), stdout);
    return 0;
  }
  SaveSettings settings;
  // A batch's workers already take every core.
  settings.threads = !options.outDir.empty() ? 1 : options.jobs > 0 ? options.jobs : CoreCount();
  settings.force = options.force;
  settings.rules.noClobber = options.noClobber;
  if (!ParseMode(options.mode, &settings.automatic, &settings.wanted)) {
    return UsageError("save", "unknown mode " + options.mode);
  }
  const auto one = [&](const std::string& in, const std::string& out) {
    return SaveOne(context.entry, in, out, settings);
  };
  if (!options.dcx.empty()) {
    if (!options.outDir.empty()) return UsageError("save", "--dcx and --out-dir each name where every page goes");
    if (options.files.empty()) return UsageError("save", "no images to save as pages");
    if (options.files.size() > dcx::kMaxPages) {
      return UsageError("save", "a DCX file holds at most " + std::to_string(dcx::kMaxPages) + " pages, not " +
                                    std::to_string(options.files.size()));
    }
    return SaveDcx(context.entry, options.files, options.dcx, settings);
  }
  if (!options.outDir.empty()) {
    if (options.files.empty()) return UsageError("save", "no images to save");
    return RunIntoFolder(options.files, options.outDir, ".pcx", options.jobs, "saved", one);
  }
  if (options.files.size() != 2) {
    return UsageError("save", options.files.size() < 2 ? "save needs IN and OUT"
                                                      : "more than IN and OUT (--out-dir DIR takes many files)");
  }
  return one(options.files[0], options.files[1]);
}
