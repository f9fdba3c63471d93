// pcxhost info: the header's fields, and what the plug-in's read start
// made of them.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "DcxInput.h"
#include "Help.h"
#include "Messages.h"
#include "Options.h"
#include "HostSession.h"
#include "PcxInput.h"
#include "SupportLibrary.h"
#include "codec/PcxLayout.h"
#include "FileNames.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  const auto tail = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  if (c >= 0xC2 && c <= 0xDF) return tail(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlong form, no surrogate
    return at(i + 1) >= lo && at(i + 1) <= hi && tail(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return at(i + 1) >= lo && at(i + 1) <= hi && tail(i + 2) && tail(i + 3) ? 4 : 0;
  }
  return 0;
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A JSON string of text; each byte that is not part of well-formed UTF-8
// becomes U+FFFD, so a strict parser takes it (the exact bytes go beside it
// where that matters: BytesMember).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

// For a text that is not UTF-8: the member name + "_bytes" with its exact
// bytes, two lowercase hex digits each; nothing for one that is.
std::string BytesMember(const std::string& name, const std::string& text) {
  if (IsUtf8(text)) return "";
  std::string hex;
  for (unsigned char c : text) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return ", " + JsonString(name + "_bytes") + ": \"" + hex + "\"";
}

const char* ModeWord(int16_t mode) {
  switch (mode) {
    case kModeBitmap:
      return "bitmap";
    case kModeGrayscale:
      return "grayscale";
    case kModeIndexed:
      return "indexed";
    case kModeRgb:
      return "rgb";
    default:
      return "unknown";
  }
}

// The layout the plug-in's read start chose, by the same rule.
std::string LayoutKindWords(const HeaderFields& h, int32_t width) {
  const int planes = h.planes;
  switch (LayoutOfHeader(h)) {
    case LayoutBitmap:
      return "bitmap (1 bit, 1 plane, stored as is)";
    case LayoutPlanar2:
    case LayoutPlanar3:
    case LayoutPlanar4:
      return "planar" + std::to_string(planes) + " (1 bit in " + std::to_string(planes) +
             " planes, merged to a colour number a pixel)";
    case LayoutPacked2:
      return "packed2 (2 bits a pixel, upper bit weighs 1, one byte a pixel)";
    case LayoutPacked4:
      return planes == 1 ? "packed4 (4 bits a pixel, split high nibble first)"
                         : "packed4 (4 bits in 3 planes, bytes passed on unsplit)";
    case LayoutIndexed8:
      return "indexed8 (8 bits, 1 plane, one byte a pixel)";
    default:
      break;
  }
  std::string words = planes == 4 ? "rgba32 (8 bits in 4 planes, red, green, blue and alpha, one plane a channel"
                                  : "rgb24 (8 bits in 3 planes, one plane a channel";
  if (h.bytesPerLine < EvenWidth(width)) words += ", planes placed by BytesPerLine";
  return words + ")";
}

std::string LayoutWords(const HeaderFields& h, int32_t width) {
  const std::string padded = h.bytesPerLine > EvenWidth(width) ? ", lines padded past the even width" : "";
  return LayoutKindWords(h, width) + padded;
}

// The value is 16.16 fixed point. 4718592 is 72 * 65536 and prints as "72"; with 32768 added it
// prints as "72.500". The text also goes into the JSON unquoted, so it has to stay a bare number.
std::string ResolutionWords(int32_t fixed) {
  char text[32];
  if ((fixed & 0xFFFF) == 0) {
    std::snprintf(text, sizeof text, "%d", fixed / 65536);
  } else {
    std::snprintf(text, sizeof text, "%.3f", fixed / 65536.0);
  }
  return text;
}

// One file's fields, in order: the plain line's key and text, and the JSON
// member's name and value.
struct Fields {
  std::vector<std::string> plain;
  std::vector<std::string> json;
  bool whole = false;  // every field there, though a DCX page failed

  // value goes into the JSON as it stands, so the caller must already have quoted or bracketed it.
  // The key's spaces become underscores in the JSON name only: "file size" is stored as
  // "file_size".
  void Add(const std::string& key, const std::string& text, const std::string& value) {
    plain.push_back(key + ": " + text);
    std::string name = key;
    for (char& c : name) c = c == ' ' ? '_' : c;
    json.push_back(JsonString(name) + ": " + value);
  }
  void AddNumber(const std::string& key, int64_t n) { Add(key, std::to_string(n), std::to_string(n)); }
  void AddString(const std::string& key, const std::string& text) { Add(key, text, JsonString(text)); }
};

// Joins values without quoting them, so strings have to come in through JsonString first. An empty
// list gives "[]".
std::string Numbers(const std::vector<std::string>& values) {
  std::string list;
  for (const std::string& v : values) list += (list.empty() ? "" : ", ") + v;
  return "[" + list + "]";
}

// The fields of one opened PCX file, closed here, or false with the
// one-line error. in is read again for its header when file is on disk.
bool DescribePcx(PluginEntry entry, FileRef file, const std::string& in, const char* sizeKey, Fields& f,
                 std::string& error) {
  // What the plug-in makes of it: a ReadStart, and what it told the host.
  SupportClearAlerts();
  HostSession session(entry);
  session.params().fileRef = file;
  int16_t result = session.Call(kSelectorReadPrepare);
  if (result == 0) result = session.Call(kSelectorReadStart);
  struct Finish {
    HostSession& session;
    FileRef file;
    ~Finish() {
      session.Call(kSelectorReadFinish);
      SupportCloseFile(file);
    }
  } finish{session, file};
  if (result != 0) {
    error = ResultText(result);
    return false;
  }

  // The header as the file holds it.
  const uint64_t size = SupportFileSize(file);
  uint8_t header[kHeaderSize] = {};
  if (const uint8_t* memory = SupportMemoryFileData(file)) {
    std::memcpy(header, memory, size < sizeof header ? static_cast<size_t>(size) : sizeof header);
  } else if (std::FILE* raw = OpenNamedFile(in, "rb")) {
    static_cast<void>(std::fread(header, 1, sizeof header, raw));
    std::fclose(raw);
  }
  HeaderFields h{};
  ParseHeader(header, sizeof header, &h);
  f.AddNumber(sizeKey, static_cast<int64_t>(size));
  const int bpp = h.bitsPerPixel;
  const int planes = h.planes;
  const int version = h.version;
  const int32_t bytesPerLine = h.bytesPerLine;
  const int encoding = h.encoding;
  f.AddNumber("manufacturer", h.manufacturer);
  f.AddNumber("version", version);
  f.Add("encoding", std::to_string(encoding) + (encoding == 0 ? " (plain bytes)" : " (run-length)"),
        std::to_string(encoding));
  f.AddNumber("bits per pixel", bpp);
  f.AddNumber("planes", planes);
  const std::vector<std::string> window = {std::to_string(h.xmin), std::to_string(h.ymin), std::to_string(h.xmax),
                                           std::to_string(h.ymax)};
  f.Add("window", window[0] + " " + window[1] + " " + window[2] + " " + window[3], Numbers(window));
  const std::vector<std::string> dpi = {std::to_string(h.hDpi), std::to_string(h.vDpi)};
  f.Add("header dpi", dpi[0] + " " + dpi[1], Numbers(dpi));
  f.AddNumber("bytes per line", bytesPerLine);
  const int32_t paletteInfo = h.paletteInfo;
  // A gray mark over a block of colours opens as the colours.
  const bool overColours = bpp == 8 && planes == 1 && session.params().colorMode == kModeIndexed;
  const char* infoWords = paletteInfo != 2 ? " (colour)" : overColours ? " (its block holds colours)" : " (grayscale)";
  f.Add("palette info", std::to_string(paletteInfo) + infoWords, std::to_string(paletteInfo));
  std::string colours;
  std::vector<std::string> colourList;
  for (int k = 0; k < 16; ++k) {
    const uint8_t* c = h.colormap + 3 * k;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", c[0], c[1], c[2]);
    colours += std::string(" ") + hex;
    colourList.push_back(JsonString(hex));
  }
  f.Add("header colours", colours.substr(1), Numbers(colourList));

  const FormatParams& p = session.params();
  const auto* kept = reinterpret_cast<const KeptInfo*>(*p.keptInfo);
  f.AddString("colour mode", ModeWord(p.colorMode));
  f.AddNumber("bit depth", p.bitDepth);
  f.Add("size", std::to_string(p.columnCount) + " x " + std::to_string(p.rowCount),
        Numbers({std::to_string(p.columnCount), std::to_string(p.rowCount)}));
  f.Add("resolution", ResolutionWords(p.resolutionX) + " x " + ResolutionWords(p.resolutionY) + " dpi",
        Numbers({ResolutionWords(p.resolutionX), ResolutionWords(p.resolutionY)}));
  f.AddString("layout", LayoutWords(h, p.columnCount));
  f.AddNumber("row stride", p.rowStride);
  if (p.colorMode == kModeRgb) f.AddNumber("channel stride", p.channelStride);
  const int64_t dataEnd = kept->paletteOffset >= 0 ? kept->paletteOffset : static_cast<int64_t>(size);
  const int64_t dataBytes = dataEnd - kept->dataOffset;
  f.Add("encoded data", std::to_string(dataBytes) + " bytes from offset " + std::to_string(kept->dataOffset),
        "{\"bytes\": " + std::to_string(dataBytes) + ", \"offset\": " + std::to_string(kept->dataOffset) + "}");
  // The source the read start chose by the same rule: the header's, and
  // the trailing block where the file held one.
  const HeaderPalette palette = PaletteOfHeader(h);
  std::string source;
  PaletteSource chosen = palette.source;
  int32_t count = palette.colours;
  if (chosen == kPaletteTrailing && kept->paletteOffset < 0) {
    chosen = palette.withoutBlock;
    count = palette.coloursWithoutBlock;
  }
  if (p.colorMode != kModeIndexed) {
    source = std::string("none (") + ModeWord(p.colorMode) + ")";
  } else if (chosen == kPaletteGrayLevels) {
    source = "gray levels (the trailing block is missing)";
  } else if (chosen == kPaletteTrailing) {
    source = "trailing block at offset " + std::to_string(kept->paletteOffset) + ", 256 colours";
    const int64_t after = static_cast<int64_t>(size) - kept->paletteOffset - kTrailingPaletteSize;
    if (after > 0) source += ", right behind the image, " + std::to_string(after) + " bytes after it";
  } else if (chosen == kPaletteNone) {
    source = "none (the host's own table)";
  } else {
    source = chosen == kPaletteFixed ? "fixed 16-colour table (Version 3)" : "header";
    source += ", " + std::to_string(count) + " colours";
    if (bpp == 8) source += ", shown by pixel values 0 to 15";
  }
  f.AddString("palette source", source);
  return true;
}

// The fields of one file, a DCX file's with each page's; false with the
// one-line error of the file or of its first page that failed.
bool Describe(PluginEntry entry, const std::string& in, Fields& f, std::string& error) {
  FileRef file = OpenPcxInput(in, error);
  if (file == nullptr) return false;
  DcxInput dcx;
  const InputSort sort = SortInput(file, dcx, error);
  if (sort == InputSort::Refused) return false;
  if (sort == InputSort::Pcx) {
    Fields pcx;
    if (!DescribePcx(entry, file, in, "file size", pcx, error)) return false;
    f.AddString("file", InputName(in));
    f.json.back() += BytesMember("file", in);
    f.plain.insert(f.plain.end(), pcx.plain.begin(), pcx.plain.end());
    f.json.insert(f.json.end(), pcx.json.begin(), pcx.json.end());
    return true;
  }
  f.AddString("file", InputName(in));
  f.json.back() += BytesMember("file", in);
  f.AddNumber("file size", static_cast<int64_t>(dcx.bytes.size()));
  f.AddString("format", "DCX");
  f.AddNumber("page count", static_cast<int64_t>(dcx.table.pages.size()));
  bool ok = true;
  std::string pagesJson;
  for (size_t i = 0; i < dcx.table.pages.size(); ++i) {
    Fields page;
    page.AddNumber("page", static_cast<int64_t>(i + 1));
    page.AddNumber("page offset", static_cast<int64_t>(dcx.table.pages[i].offset));
    std::string pageError;
    FileRef pageFile = OpenDcxPage(dcx, i);
    const bool described = pageFile != nullptr ? DescribePcx(entry, pageFile, in, "page size", page, pageError)
                                               : (pageError = "out of memory", false);
    if (!described) {
      page.AddString("error", pageError);
      if (ok) error = "page " + std::to_string(i + 1) + ": " + pageError;
      ok = false;
    }
    f.plain.push_back("");
    for (const std::string& line : page.plain) f.plain.push_back(line);
    std::string object;
    for (const std::string& member : page.json) object += (object.empty() ? "" : ", ") + member;
    pagesJson += (pagesJson.empty() ? "" : ", ") + ("{" + object + "}");
  }
  f.json.push_back(JsonString("pages") + ": [" + pagesJson + "]");
  f.whole = true;
  return ok;
}

}  // namespace

int CommandInfo(const CommandContext& context) {
  CommandOptions options;
  std::string error;
  if (!ParseOptions(context.args, kOptJson, options, error)) return UsageError("info", error);
  if (options.help) {
    std::fputs(CommandHelp("info"), stdout);
    return 0;
  }
  if (options.files.empty()) return UsageError("info", "info needs a PCX file");
  const bool array = options.json && options.files.size() > 1;
  if (array) std::fputs("[\n", stdout);
  int status = 0;
  for (size_t i = 0; i < options.files.size(); ++i) {
    const std::string& in = options.files[i];
    Fields fields;
    bool ok = false;
    // A file that fails in any way, memory too, is its own object's error.
    try {
      ok = Describe(context.entry, in, fields, error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    }
    // A DCX file whose page failed keeps its fields, that page's error among them.
    if (!ok && !fields.whole) fields = Fields();
    if (!ok) {
      SayFailure(InputName(in) + ": " + error);
      status = 1;
    }
    if (options.json) {
      std::string object = ok || !fields.json.empty()
                               ? ""
                               : JsonString("file") + ": " + JsonString(InputName(in)) + BytesMember("file", in) +
                                     ", " + JsonString("error") + ": " + JsonString(error);
      for (const std::string& member : fields.json) object += (object.empty() ? "" : ", ") + member;
      // A DCX file with a page that failed: its fields, and the error.
      if (!ok && !fields.json.empty()) object += ", " + JsonString("error") + ": " + JsonString(error);
      std::printf("%s{%s}%s\n", array ? "  " : "", object.c_str(), array && i + 1 < options.files.size() ? "," : "");
    } else if (ok || !fields.plain.empty()) {
      static bool first = true;
      if (!first) std::fputs("\n", stdout);
      first = false;
      for (const std::string& line : fields.plain) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  if (array) std::fputs("]\n", stdout);
  return status;
}
