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
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "ColourNumbers.h"
#include "Commands.h"
#include "DcxInput.h"
#include "FileNames.h"
#include "Help.h"
#include "HostSession.h"
#include "Messages.h"
#include "Options.h"
#include "OutputFile.h"
#include "ProgressBar.h"
#include "SupportLibrary.h"
#include "images/ImageFormat.h"
#include "images/ImageSource.h"
#include "images/ModeConversion.h"
#include "codec/PcxLayout.h"

namespace {

const char* RequestName(int16_t selector) {
  if (selector >= kSelectorOptionsPrepare && selector <= kSelectorOptionsFinish) return "the options request";
  if (selector >= kSelectorEstimatePrepare && selector <= kSelectorEstimateFinish) return "the size estimate";
  if (selector >= kSelectorWritePrepare && selector <= kSelectorWriteFinish) return "the write";
  return "the save";
}

bool ParseMode(const std::string& name, bool* automatic, HostMode* mode) {
  static const struct {
    const char* name;
    HostMode mode;
  } kModes[] = {{"bitmap", HostMode::Bitmap},
                {"grayscale", HostMode::Grayscale},
                {"indexed", HostMode::Indexed},
                {"rgb", HostMode::Rgb}};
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
  for (const char* other :
       {"png", "pam", "ppm", "pgm", "pbm", "pnm", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "webp", "tga", "ico"}) {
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

// Says the source's warnings but those said already, from another reader.
void SayNewWarnings(const std::string& inName, const images::ImageSource& source, std::vector<std::string>& said) {
  const std::vector<std::string>& warnings = source.Warnings();
  for (const std::string& w : warnings) {
    if (std::find(said.begin(), said.end(), w) == said.end()) SayWarning(inName + ": " + w);
  }
  said.insert(said.end(), warnings.begin(), warnings.end());
}

// One save of the source's rows, from the start, into a file of its own
// beside the target. Nonzero once it has failed and said why; -1 when the
// source has turned to another reader, whose rows are saved afresh. With
// page, the PCX file's bytes go there and out only names them.
int SaveRows(PluginEntry entry, images::ImageSource& source, const std::string& inName, const std::string& out,
             const SaveSettings& settings, OutputFile& target, bool& prepared, std::vector<uint8_t>* page) {
  const std::string outName = out == "-" ? "standard output" : out;
  HostImage image = source.Header();
  images::SourceError sourceError;
  if (!settings.automatic && image.mode != settings.wanted) {
    std::string how;
    bool converted = false;
    try {
      converted = images::ConvertImage(source, settings.wanted, image, how, sourceError);
    } catch (const std::bad_alloc&) {
      sourceError.text = "out of memory converting it";
    }
    if (!converted && sourceError.replaced) return -1;
    if (!converted) return Fail(inName, sourceError.text);
    SayStatus(inName + ": " + how);
  }
  // Not converted: the rows still come from the source.
  const bool fromSource = image.pixels.empty();
  if (image.mode == HostMode::Bitmap) {
    // The header's first two colours, which some readers colour 1-bit files by.
    image.red[15] = image.green[15] = image.blue[15] = 0;
    image.red[14] = image.green[14] = image.blue[14] = 255;
  }

  std::string error;
  if (page == nullptr && !prepared && !target.Prepare(out, settings.rules, error)) return Fail(outName, error);
  prepared = true;
  // The plug-in seeks as it writes: a stream gets the file whole, from memory.
  const bool inMemory = page != nullptr || target.streamed();
  SequenceReport report;
  bool sourceFailed = false;
  // The last save in memory, kept open so that its bytes are not copied.
  struct HeldFile {
    FileRef file = nullptr;
    ~HeldFile() { Hold(nullptr); }
    void Hold(FileRef next) {
      if (file != nullptr) SupportCloseFile(file);
      file = next;
    }
    const uint8_t* data() const { return file != nullptr ? SupportMemoryFileData(file) : nullptr; }
    size_t size() const { return file != nullptr ? static_cast<size_t>(SupportFileSize(file)) : 0; }
  } bytes;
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
      if (fromSource) {
        session.onBand = [&](HostBand& rows) -> int16_t {
          rows.data = source.Rows(rows.top, rows.rows, sourceError);
          sourceFailed = rows.data == nullptr;
          return sourceFailed ? kErrCanceled : 0;
        };
      }
      planned = SaveInFileNumbers(session, image, eightBits);
      report = session.Save(file, image);
    }
    const int64_t written = inMemory ? static_cast<int64_t>(SupportFileSize(file)) : -1;
    bytes.Hold(nullptr);
    bool closeFailed = false;
    if (inMemory && report.result == 0 && !sourceFailed) {
      bytes.Hold(file);
    } else {
      closeFailed = SupportCloseFile(file) != 0;
    }
    if (sourceFailed && sourceError.replaced) return -1;
    if (sourceFailed && sourceError.unreadable) return Fail(inName, sourceError.text);
    if (sourceFailed) return Fail(inName, sourceError.text + "; nothing was saved");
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
      if (got > 0) std::memcpy(header, bytes.data(), got);
    } else if (std::FILE* saved = OpenNamedFile(target.temporaryPath(), "rb")) {
      got = std::fread(header, 1, sizeof header, saved);
      std::fclose(saved);
    }
    if (HasPlannedLayout(header, got, planned)) break;
    if (planned == PlannedLayout::SixteenColours && !eightBits) continue;
    // A palette whose entries 0 to 239 share a colour that one of the last
    // sixteen has too takes the sixteen-colour layout whatever its
    // numbers: the colours stand.
    SayWarning(outName +
               ": saved in 16 colours, which cannot hold every colour number of its palette; the "
               "colours are kept");
    break;
  }
  if (page != nullptr) {
    page->assign(bytes.data(), bytes.data() + bytes.size());
  } else {
    if (target.streamed() && !target.WriteAll(bytes.data(), bytes.size(), error)) return Fail(outName, error);
    if (!target.Commit(error)) return Fail(outName, error);
  }
  SayStatus(outName + ": saved " + std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
            ModeName(image.mode) + ", " + std::to_string(report.estimate) + " bytes");
  return 0;
}

// The target is prepared once, however often the rows are saved: a FIFO or
// a device is opened once.
int SaveOne(PluginEntry entry, const std::string& in, const std::string& out, const SaveSettings& settings,
            std::vector<uint8_t>* page = nullptr) {
  const auto started = std::chrono::steady_clock::now();
  const std::string inName = in == "-" ? "standard input" : in;
  const std::string outName = out == "-" ? "standard output" : out;
  if (page == nullptr && out != "-" && !settings.force && NamesAnotherImageType(out)) {
    return Fail(outName, "save writes PCX, and this name says another image type; not written (--force writes it)");
  }
  if (page == nullptr && SameFile(in, out)) return Fail(outName, "is the input itself; nothing was written");
  std::string error;
  const std::unique_ptr<images::ImageSource> source = images::OpenImageSource(in, settings.threads, error);
  if (!source) return Fail(inName, error);
  std::vector<std::string> said;
  SayNewWarnings(inName, *source, said);
  OutputFile target;
  bool prepared = false;
  int status = -1;
  while (status < 0) {
    status = SaveRows(entry, *source, inName, out, settings, target, prepared, page);
    if (status < 0) SayNewWarnings(inName, *source, said);
  }
  if (status != 0) return status;
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", took);
  SayVerbose(inName + ": " + text);
  return 0;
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
