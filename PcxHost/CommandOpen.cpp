// pcxhost open: the read sequence through the loaded module, rows written
// as they arrive; one file, or many into a folder.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Batch.h"
#include "ColourNumbers.h"
#include "Commands.h"
#include "DcxInput.h"
#include "Help.h"
#include "HostSession.h"
#include "Messages.h"
#include "Options.h"
#include "OutputFile.h"
#include "PcxInput.h"
#include "ProgressBar.h"
#include "SupportLibrary.h"
#include "codec/PcxLayout.h"
#include "images/ImageFormat.h"
#include "images/RowWriter.h"

namespace {

// What the host answers a window with when it cannot take it: a user's cancel.
constexpr int16_t kStopRead = kErrCanceled;

// Filled once by CommandOpen and passed by const reference from there on, so in a folder run every
// worker reads the same object. Anything that differs per file goes into a copy, as ReadOne does
// with writer.
struct OpenSettings {
  ImageFormat format = ImageFormat::Pam;
  RowWriterOptions writer;
  bool strict = false;
  size_t page = 0;  // a DCX file's one page to open; 0: every page
  OutputRules rules;
};

// The 1 lets callers return the failure at once or OR it into a running status.
int Fail(const std::string& file, const std::string& what) {
  SayFailure(file + ": " + what);
  return 1;
}

// One PCX file, opened from in, through the plug-in into out; file is closed here.
int ReadOne(PluginEntry entry, FileRef file, const std::string& in, const std::string& inName, const std::string& out,
            const OpenSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  const std::string outName = out == "-" ? "standard output" : out;
  std::string error;
  OutputFile target;
  // The output is prepared before the plug-in runs, so a refused target costs no read. This early
  // return has to close file itself, since the close further down is not reached.
  if (!target.Prepare(out, settings.rules, error)) {
    SupportCloseFile(file);
    return Fail(outName, error);
  }

  // Clears what earlier reads left behind, so that the alerts collected after session.Read belong
  // to this file.
  SupportClearAlerts();
  HostSession session(entry);
  uint8_t header[kHeaderSize];
  ReadPcxHeaderBytes(file, header);
  ReadInFileNumbers(session, header);
  ProgressBar progress("pcxhost: reading " + inName);
  if (Messages().rowBars) {
    session.onProgress = [&progress, &session](int32_t done, int32_t total) {
      // The cast comes before the multiplication to make the product 64-bit: a stride of 200,000
      // over 20,000 rows is 4,000,000,000, more than an int32_t holds.
      progress.UpdateRows(done, total, static_cast<int64_t>(session.params().rowStride) * total);
    };
  }
  // A stream cannot take back what it was given: with --strict the image
  // is held until the file has read without a fault.
  const bool hold = settings.strict && target.streamed();
  char* held = nullptr;
  size_t heldSize = 0;
  HostImage image;
  std::FILE* stream = nullptr;
  ImageRowWriter writer;
  std::string writeError;
  // Called during session.Read for each window of rows; 0 lets the read go on and kStopRead ends
  // it, with the reason left in writeError. It captures locals by reference, so it is valid only
  // while this call runs.
  session.onBand = [&](HostBand& band) -> int16_t {
    // The stream and the writer are set up at the window that starts at row 0, not earlier,
    // because Begin needs the image and PaletteColours the session's kept info. A read that fails
    // before that window leaves stream null.
    if (band.top == 0) {
#if !defined(_WIN32)
      stream = hold ? open_memstream(&held, &heldSize) : target.Stream(writeError);
#else
      stream = target.Stream(writeError);
#endif
      if (stream == nullptr) {
        if (writeError.empty()) writeError = std::string("cannot write: ") + std::strerror(errno);
        return kStopRead;
      }
      RowWriterOptions options = settings.writer;
      // A handle is a pointer to a pointer, so both levels are tested before the cast; if either
      // is null, PaletteColours gets nullptr.
      const HostHandle kept = session.params().keptInfo;
      options.colours = PaletteColours(file, in, kept && *kept ? reinterpret_cast<const KeptInfo*>(*kept) : nullptr);
      if (!writer.Begin(image, settings.format, stream, writeError, options)) return kStopRead;
    }
    return writer.Rows(*band.image, writeError) ? 0 : kStopRead;
  };
  const SequenceReport report = session.Read(file, &image);
  progress.End();
  SupportCloseFile(file);
  const std::vector<std::string> alerts = PluginAlerts();
  // The order matters: Finish runs only if no write failed, the read returned 0 and a window
  // opened the stream. A read that returns 0 without delivering row 0 makes ok false with
  // writeError empty, which is reported below as no rows.
  bool ok = writeError.empty() && report.result == 0 && stream != nullptr && writer.Finish(writeError);
  // open_memstream brings held and heldSize up to date only at a flush or close, so the close must
  // precede WriteAll. A close error is recorded only while ok is true, which keeps an earlier
  // message from being replaced.
  if (hold && stream != nullptr) {
    if (std::fclose(stream) != 0 && ok) {
      writeError = std::string("writing failed: ") + std::strerror(errno);
      ok = false;
    }
    stream = nullptr;
  }
  // Frees the memory stream's buffer on every return below. It holds a reference to the pointer
  // and comes after the fclose, because the stream may move the buffer until then; freeing null
  // does nothing.
  struct Held {
    char*& data;
    ~Held() { std::free(data); }
  } heldGuard{held};
  if (settings.strict && !alerts.empty()) return Fail(inName, alerts.front() + " (--strict: nothing was written)");
  for (const std::string& alert : alerts) SayWarning(inName + ": " + alert);
  // The output's own fault first: it is what stopped the read.
  if (!writeError.empty()) return Fail(outName, writeError);
  if (report.result != 0) return Fail(inName, ResultText(report.result));
  if (!ok) return Fail(outName, "the read delivered no rows");
  if (image.alpha && settings.format == ImageFormat::Ppm) {
    SayWarning(outName + ": alpha channel dropped: PPM has none; use .png or .pam");
  }
  if (hold && !target.WriteAll(reinterpret_cast<const uint8_t*>(held), heldSize, error)) return Fail(outName, error);
  // Commit is the last step that can fail, reached only after every check above has passed.
  if (!target.Commit(error)) return Fail(outName, error);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", took);
  SayVerbose(inName + ": " + text);
  return 0;
}

// Each page, or the one asked for, as a file of its own: OUT-N, or OUT for
// one page.
int OpenPages(PluginEntry entry, const std::string& in, const DcxInput& dcx, const std::string& out,
              const OpenSettings& settings) {
  const std::string inName = InputName(in);
  const size_t count = dcx.table.pages.size();
  // Pages count from 1 and 0 means all, so 0 passes here; with three pages, --page 4 is refused.
  if (settings.page > count) {
    return Fail(inName, "has " + std::to_string(count) + (count == 1 ? " page" : " pages") + "; there is no page " +
                            std::to_string(settings.page));
  }
  const bool one = settings.page != 0 || count == 1;
  if (!one && out == "-") {
    return Fail(inName, "has " + std::to_string(count) +
                            " pages and standard output takes one; --page N chooses it; nothing was written");
  }
  // One page's failure does not stop the others. Each result is 0 or 1, so the OR ends as 1 if any
  // page failed.
  int status = 0;
  for (size_t i = 0; i < count; ++i) {
    // i counts from 0: --page 2 skips i = 0 and opens i = 1.
    if (settings.page != 0 && i + 1 != settings.page) continue;
    const std::string target = one ? out : PageOutputName(out, i + 1);
    // Tested for each page, since a numbered output name can match the input even when OUT does
    // not.
    if (SameFile(in, target)) {
      status |= Fail(target, "is the input itself; nothing was written");
      continue;
    }
    FileRef page = OpenDcxPage(dcx, i);
    if (page == nullptr) {
      status |= Fail(PageName(inName, i + 1), "out of memory");
      continue;
    }
    status |= ReadOne(entry, page, in, PageName(inName, i + 1), target, settings);
  }
  return status;
}

int OpenOne(PluginEntry entry, const std::string& in, const std::string& out, const OpenSettings& settings) {
  const std::string inName = InputName(in);
  const std::string outName = out == "-" ? "standard output" : out;
  if (SameFile(in, out)) return Fail(outName, "is the input itself; nothing was written");
  std::string error;
  FileRef file = OpenPcxInput(in, error);
  if (file == nullptr) return Fail(inName, error);
  DcxInput dcx;
  switch (SortInput(file, dcx, error)) {
    case InputSort::Refused:
      return Fail(inName, error);
    case InputSort::Dcx:
      return OpenPages(entry, in, dcx, out, settings);
    case InputSort::Pcx:
      break;
  }
  // A PCX file counts as page 1, so 0 and 1 both pass. On this path file is still open: the
  // refusal closes it, otherwise ReadOne does.
  if (settings.page > 1) {
    SupportCloseFile(file);
    return Fail(inName, "is a PCX file, one page; there is no page " + std::to_string(settings.page));
  }
  return ReadOne(entry, file, in, inName, out, settings);
}

}  // namespace

int CommandOpen(const CommandContext& context) {
  CommandOptions options;
  std::string error;
  if (!ParseOptions(context.args, kOptTo | kOptOutDir | kOptJobs | kOptStrict | kOptNoClobber | kOptPage, options,
                    error)) {
    return UsageError("open", error);
  }
  if (options.help) {
    std::fputs(CommandHelp("open"), stdout);
    return 0;
  }
  OpenSettings settings;
  settings.strict = options.strict;
  settings.page = options.page;
  settings.rules.noClobber = options.noClobber;
  // Captures settings by reference, so the format and thread count assigned below still reach
  // OpenOne.
  const auto one = [&](const std::string& in, const std::string& out) {
    return OpenOne(context.entry, in, out, settings);
  };
  settings.writer.threads = options.jobs;
  if (!options.outDir.empty()) {
    if (options.files.empty()) return UsageError("open", "no PCX files to open");
    // The workers take the cores, one file each.
    settings.writer.threads = 1;
    // A folder run has no OUT name to take the format from, hence a default. It must be set before
    // RunIntoFolder, which also takes the extension from it.
    settings.format = options.haveTo ? options.to : ImageFormat::Png;
    return RunIntoFolder(options.files, options.outDir, FormatExtension(settings.format), options.jobs, "converted",
                         one);
  }
  if (options.files.size() != 2) {
    return UsageError("open", options.files.size() < 2 ? "open needs IN and OUT"
                                                       : "more than IN and OUT (--out-dir DIR takes many files)");
  }
  const std::string& out = options.files[1];
  // --to wins over OUT's extension; without it, a name that yields no format is a usage error,
  // found before the input is opened.
  if (options.haveTo) {
    settings.format = options.to;
  } else if (!ImageFormatForPath(out, settings.format, error)) {
    return UsageError("open", error);
  }
  return one(options.files[0], out);
}
