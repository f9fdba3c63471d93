#include "PcxInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "DcxInput.h"
#include "codec/PcxLayout.h"
#include "FileNames.h"

namespace {

// The largest file the plug-in's stream addresses.
constexpr size_t kLargestInput = 0x7FFFFFFF;

// The alert's text without its localisation key.
const char* AlertText(const char* message) {
  const char* equals = std::strchr(message, '=');
  return std::strncmp(message, "$$$/", 4) == 0 && equals != nullptr ? equals + 1 : message;
}

}  // namespace

int PaletteColours(FileRef file, const std::string& path, const KeptInfo* kept) {
  if (kept == nullptr || kept->paletteOffset >= 0) return 256;
  uint8_t header[kHeaderSize] = {};
  const uint64_t size = SupportFileSize(file);
  if (kept->headerOffset != 0 || size < sizeof header) return 256;
  if (const uint8_t* memory = SupportMemoryFileData(file)) {
    std::memcpy(header, memory, sizeof header);
  } else if (std::FILE* raw = OpenNamedFile(path, "rb")) {
    const size_t got = std::fread(header, 1, sizeof header, raw);
    std::fclose(raw);
    if (got != sizeof header) return 256;
  } else {
    return 256;
  }
  HeaderFields fields{};
  ParseHeader(header, sizeof header, &fields);
  const int bits = fields.bitsPerPixel, planes = fields.planes;
  if (bits == 1 && planes >= 1 && planes <= 4) return 1 << planes;
  if ((bits == 2 || bits == 4) && planes == 1) return 1 << bits;
  return 256;
}

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::vector<std::string> PluginAlerts() {
  std::vector<std::string> alerts;
  for (size_t i = 0; i < SupportAlertCount(); ++i) alerts.emplace_back(AlertText(SupportAlertMessage(i)));
  return alerts;
}

std::string ResultText(int16_t code) { return std::string(ResultInWords(code)) + " (" + std::to_string(code) + ")"; }

bool ReadStream(int fd, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  size_t used = 0;
  for (;;) {
    if (bytes.size() - used < (1 << 16)) {
      // One byte past the largest file tells a longer stream from one that size.
      const size_t grown = bytes.size() < (1 << 16) ? (1 << 17) : bytes.size() * 2;
      bytes.resize(std::min<size_t>(grown, kLargestInput + 1));
    }
    const size_t room = bytes.size() - used;
#if defined(_WIN32)
    const int got = _read(fd, bytes.data() + used, static_cast<unsigned>(room > (1u << 30) ? (1u << 30) : room));
#else
    const ssize_t got = read(fd, bytes.data() + used, room);
#endif
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    // Whatever follows, a stream that does not start as a PCX or DCX file is not read on.
    if (used == 0 && !MayStartInput(bytes[0])) {
      error = RefusalWords(bytes.data(), static_cast<size_t>(got));
      return false;
    }
    used += static_cast<size_t>(got);
    if (used > kLargestInput) {
      error = "longer than the 2 GiB a PCX file can have; not read past that";
      return false;
    }
  }
  bytes.resize(used);
  return true;
}

FileRef OpenPcxInput(const std::string& path, std::string& error) {
  int fd = -1;
  if (path == "-") {
#if defined(_WIN32)
    fd = _fileno(stdin);
#else
    fd = STDIN_FILENO;
#endif
  } else {
#if defined(_WIN32)
    // Wide-character calls: a UTF-8 name may hold any character.
    const std::wstring name = SystemPath(path);
    struct _stat64 st {};
    if (_wstat64(name.c_str(), &st) != 0) {
#else
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
#endif
      error = std::strerror(errno);
      return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
      error = std::strerror(EISDIR);
      return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
      FileRef file = SupportOpenDiskFile(path.c_str(), 0);
      if (file == nullptr) error = std::strerror(errno);
      return file;
    }
#if defined(_WIN32)
    fd = _wopen(name.c_str(), _O_RDONLY | _O_BINARY);
#else
    fd = open(path.c_str(), O_RDONLY);
#endif
    if (fd < 0) {
      error = std::strerror(errno);
      return nullptr;
    }
  }
  std::vector<uint8_t> bytes;
  const bool read = ReadStream(fd, bytes, error);
  if (path != "-") close(fd);
  if (!read) return nullptr;
  FileRef file = SupportOpenMemoryFile(bytes.data(), bytes.size());
  if (file == nullptr) error = "out of memory";
  return file;
}
