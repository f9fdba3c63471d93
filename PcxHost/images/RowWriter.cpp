/*
 * Writes an image to a stream as PNG or as one of the netpbm formats, in bands of rows from the
 * top down. Begin checks the image and sets up the state, Rows takes the bands in order, and
 * Finish succeeds only when every row has come. PNG goes to a png_deflate::Writer where it is
 * built in, the rest through a buffered Sink. WriteImage and WriteImageFile run the same three
 * steps on an image held whole, the latter also opening, closing and, on failure, removing the
 * file.
 */
#include "images/RowWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "images/ByteSink.h"
#include "FileNames.h"
#include "images/ImageChecks.h"
#include "images/NetpbmWriter.h"
#include "images/Resolution.h"
#if PCX_HAVE_PNG
#include "images/PngDeflate.h"
#endif

using namespace images;

struct ImageRowWriter::State {
  ImageFormat format = ImageFormat::Pam;
  int32_t width = 0;
  HostMode mode = HostMode::Rgb;
  // Counts down from height as bands are taken, and must be zero at Finish.
  int32_t rowsLeft = 0;
  int32_t height = 0;
  Sink sink;
  // What WritePnmHeader returned, handed to WritePnmRows so that the rows match the header.
  bool rgbOut = false;
#if PCX_HAVE_PNG
  png_deflate::Writer png;
#endif
};

// Defaulted here rather than in the class because destroying state_ needs State's full definition.
ImageRowWriter::ImageRowWriter() = default;
ImageRowWriter::~ImageRowWriter() = default;

// Starts afresh with a new State, dropping any earlier one; Rows and Finish are only for after it
// has returned true. Exceptions are turned into an error text and false.
bool ImageRowWriter::Begin(const HostImage& info, ImageFormat format, std::FILE* out, std::string& error,
                           const RowWriterOptions& options) {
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
      png_deflate::Options png;
      png.threads = options.threads;
      png.colours = options.colours;
      png.pixelsPerMetreX = PixelsPerMetreFromResolution(info.resolutionX);
      png.pixelsPerMetreY = PixelsPerMetreFromResolution(info.resolutionY);
      return st.png.Begin(info, out, png, error);
#else
      static_cast<void>(options);
      error = "PNG is not supported by this build of pcxhost; use .pam, .ppm, .pgm or .pbm";
      return false;
#endif
    }
    st.sink.out = out;
    // No larger than the whole output can be: a small file need not fault
    // in a mebibyte of buffer.
    const size_t whole = (static_cast<size_t>(info.width) * 3 + 4) * static_cast<size_t>(info.height) + 256;
    st.sink.capacity = std::min(kSinkBytes, whole);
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
  // The negative height is ruled out before the cast to size_t, which would turn it into a huge
  // count. A band of no rows passes.
  if (band.mode != st.mode || band.width != st.width || band.height < 0 || band.height > st.rowsLeft ||
      band.pixels.size() < band.RowBytes() * static_cast<size_t>(band.height)) {
    error = "rows that do not belong to the image being written";
    return false;
  }
  try {
    // Counted before the write, so a band that fails cannot be offered again; the image has to be
    // begun anew.
    st.rowsLeft -= band.height;
    if (st.format == ImageFormat::Png) {
#if PCX_HAVE_PNG
      return st.png.Rows(band, error);
#else
      return true;
#endif
    }
    WritePnmRows(st.sink, band, st.format, st.rgbOut);
    // The failure holds an errno value and is looked at after the whole band, so one left by the
    // header's write shows here too.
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
  // With 60 rows left of 100, the error says the image ended after 40 of its 100 rows.
  if (st.rowsLeft != 0) {
    error = "the image ended after " + std::to_string(st.height - st.rowsLeft) + " of its " +
            std::to_string(st.height) + " rows";
    return false;
  }
  if (st.format == ImageFormat::Png) {
#if PCX_HAVE_PNG
    return st.png.Finish(error);
#else
    return true;
#endif
  }
  return SinkFinish(st.sink, st.format, error);
}

// The whole image goes as a single band, and the first step to fail stops the rest with its error
// kept. The stream stays open for the caller.
bool WriteImage(const HostImage& image, ImageFormat format, std::FILE* out, std::string& error) {
  if (!CheckImage(image, error)) return false;
  ImageRowWriter writer;
  return writer.Begin(image, format, out, error) && writer.Rows(image, error) && writer.Finish(error);
}

bool WriteImageFile(const HostImage& image, const std::string& path, std::string& error) {
  ImageFormat format = ImageFormat::Pam;
  if (!ImageFormatForPath(path, format, error)) return false;
  // Checked before the file is opened, since opening with "wb" would empty an existing file for an
  // image that is then refused.
  if (!CheckImage(image, error) || !CanWriteImage(image, format, error)) return false;
  if (path == "-") return WriteImage(image, format, stdout, error);
  std::FILE* out = OpenNamedFile(path, "wb");
  if (!out) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // A buffer of 256 KiB, set before anything is written, as setvbuf requires.
  static_cast<void>(std::setvbuf(out, nullptr, _IOFBF, 1 << 18));
  bool ok = WriteImage(image, format, out, error);
  // Closing flushes what is still buffered, so a full disk may show only here. An earlier error is
  // kept, as it is nearer the cause.
  if (std::fclose(out) != 0 && ok) {
    error = std::string("writing ") + FormatName(format) + " failed: " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    // A partly written file is not left behind; it is removed only after it has been closed.
    std::remove(path.c_str());
    error = path + ": " + error;
  }
  return ok;
}
