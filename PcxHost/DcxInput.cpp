#include "DcxInput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "images/FormatDetection.h"

namespace {

// The first bytes, or the whole, of a file on disk.
bool ReadFromDisk(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  uint8_t chunk[1 << 16];
  while (bytes.size() < limit) {
    const size_t want = limit - bytes.size() < sizeof chunk ? limit - bytes.size() : sizeof chunk;
    const size_t got = std::fread(chunk, 1, want, f);
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < want) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) error = "read failed";
  return !failed;
}

}  // namespace

InputSort SortInput(const std::string& path, FileRef& file, DcxInput& dcx, std::string& error) {
  std::vector<uint8_t> head;
  const uint8_t* memory = SupportMemoryFileData(file);
  const size_t size = static_cast<size_t>(SupportFileSize(file));
  if (memory != nullptr) {
    head.assign(memory, memory + (size < 16 ? size : 16));
  } else if (!ReadFromDisk(path, 16, head, error)) {
    // The plug-in reads it and says what is wrong.
    return InputSort::Pcx;
  }
  const ImageKind kind = DetectImageKind(head.data(), head.size());
  if (kind == ImageKind::Pcx || kind == ImageKind::Unknown) return InputSort::Pcx;
  if (kind != ImageKind::Dcx) {
    SupportCloseFile(file);
    file = nullptr;
    error = ImageKindWords(kind);
    if (kind == ImageKind::Pnm) {
      static const char* const kForms[] = {"PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
      error += std::string(" (") + kForms[head[1] - '1'] + ")";
    }
    error += ", not a PCX file";
    if (kind == ImageKind::Png || kind == ImageKind::Pnm) error += "; pcxhost save makes a PCX file of it";
    return InputSort::Refused;
  }
  bool read = true;
  if (memory != nullptr) {
    dcx.bytes.assign(memory, memory + size);
  } else {
    read = ReadFromDisk(path, SIZE_MAX, dcx.bytes, error);
  }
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

FileRef OpenDcxPage(const DcxInput& dcx, size_t i) {
  const dcx::Page& page = dcx.table.pages[i];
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
  if (dot == std::string::npos || dot <= nameStart) return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}
