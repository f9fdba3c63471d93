/*
 * Looks at the start of an opened input and settles who handles it: a PCX or unrecognised file
 * goes back open and rewound, a DCX file is read whole and parsed into pages, and other image
 * kinds end in a refusal text. SortInput comes first; once it answers Dcx, the bytes and table it
 * filled are what OpenDcxPage cuts a page from. The remaining functions make the messages and
 * names for refusals and pages.
 */
#include "DcxInput.h"

#include <cstdint>

#include "PcxInput.h"
#include "codec/PcxLayout.h"
#include "images/FormatDetection.h"

namespace {

// Bytes from the start of an opened file, through the calls the plug-in
// reads with (no second open of the file); the file is left at its start.
bool ReadFromStart(FileRef file, size_t count, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.resize(count);
  size_t done = 0;
  int16_t result = FSSetForkPosition(file, 0, 0);
  while (result == 0 && done < count) {
    // FSRead counts in a signed 32-bit number, so a chunk is at most 1 GiB: 2.5 GiB goes as 1, 1
    // and 0.5 GiB.
    int32_t chunk = count - done > (size_t{1} << 30) ? (1 << 30) : static_cast<int32_t>(count - done);
    result = FSRead(file, &chunk, bytes.data() + done);
    done += static_cast<size_t>(chunk);
    if (chunk == 0) break;
  }
  // A file that ends early is no failure here: bytes shrinks to what arrived, so callers must go
  // by its size, not by count.
  bytes.resize(done);
  if (result != 0 && result != kSupportEndOfFile) {
    error = "read failed";
    return false;
  }
  if (FSSetForkPosition(file, 0, 0) != 0) {
    error = "read failed";
    return false;
  }
  return true;
}

}  // namespace

InputSort SortInput(FileRef& file, DcxInput& dcx, std::string& error) {
  std::vector<uint8_t> head;
  const uint64_t size = SupportFileSize(file);
  // A file whose start cannot be read is the plug-in's to refuse.
  if (!ReadFromStart(file, size < 16 ? static_cast<size_t>(size) : 16, head, error)) return InputSort::Pcx;
  const ImageKind kind = DetectImageKind(head.data(), head.size());
  if (kind == ImageKind::Pcx || kind == ImageKind::Unknown) return InputSort::Pcx;
  if (kind != ImageKind::Dcx) {
    SupportCloseFile(file);
    file = nullptr;
    error = RefusalWords(head.data(), head.size());
    return InputSort::Refused;
  }
  // Where size_t has 32 bits, a larger file is refused before the cast below could cut its size
  // short.
  bool read = size <= SIZE_MAX;
  if (!read) error = "too large to read";
  read = read && ReadFromStart(file, static_cast<size_t>(size), dcx.bytes, error);
  SupportCloseFile(file);
  file = nullptr;
  if (!read) return InputSort::Refused;
  const dcx::Status status = dcx::Parse(dcx.bytes.data(), dcx.bytes.size(), dcx.table);
  if (status != dcx::Status::Ok) {
    error = dcx::StatusWords(status, dcx.table, dcx.bytes.size());
    return InputSort::Refused;
  }
  return InputSort::Dcx;
}

bool MayStartInput(uint8_t first) { return first == kManufacturer || first == (dcx::kMagic & 0xFF); }

std::string RefusalWords(const uint8_t* head, size_t size) {
  const ImageKind kind = DetectImageKind(head, size);
  if (kind == ImageKind::Unknown || kind == ImageKind::Pcx || kind == ImageKind::Dcx) return ResultText(kErrBadFile);
  std::string words = ImageKindWords(kind);
  if (kind == ImageKind::Pnm) {
    static const char* const kForms[] = {"PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
    // The digit after the P picks the name: '5' gives index 4, PGM.
    words += std::string(" (") + kForms[head[1] - '1'] + ")";
  }
  words += ", not a PCX file";
  if (kind == ImageKind::Png || kind == ImageKind::Pnm) words += "; pcxhost save makes a PCX file of it";
  return words;
}

FileRef OpenDcxPage(const DcxInput& dcx, size_t i) {
  const dcx::Page& page = dcx.table.pages[i];
  // i is used as it stands, so it must be below the table's page count.
  return SupportOpenMemoryFile(dcx.bytes.data() + page.offset, static_cast<size_t>(page.size));
}

std::string PageName(const std::string& inName, size_t n) { return inName + " page " + std::to_string(n); }

std::string PageOutputName(const std::string& out, size_t n) {
  size_t slash = out.find_last_of('/');
#if defined(_WIN32)
  const size_t back = out.find_last_of('\\');
  if (back != std::string::npos && (slash == std::string::npos || back > slash)) slash = back;
#endif
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = out.find_last_of('.');
  const std::string suffix = "-" + std::to_string(n);
  // A dot in a folder's name or at the start of the file's name is no extension: a.b/out gives
  // a.b/out-2 and .png gives .png-2, while dir/page.png gives dir/page-2.png.
  if (dot == std::string::npos || dot <= nameStart) return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}
