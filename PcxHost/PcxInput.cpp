/*
 * Turns a path into something the plug-in can seek in: a regular file goes straight to the support
 * library, while other inputs are drained by ReadWhole and wrapped as a memory file. The remaining
 * functions turn names, alerts and result codes into text for messages. Failures come back as
 * nullptr or false, with the reason in error.
 */
#include "PcxInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Commands.h"

namespace {

// The alert's text without its localisation key.
const char* AlertText(const char* message) {
  const char* equals = std::strchr(message, '=');
  // "$$$/a/b=Bad file" gives "Bad file"; "x=1" lacks the prefix and is returned whole, as is a
  // prefixed message without '='.
  return std::strncmp(message, "$$$/", 4) == 0 && equals != nullptr ? equals + 1 : message;
}

}  // namespace

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::vector<std::string> PluginAlerts() {
  std::vector<std::string> alerts;
  for (size_t i = 0; i < SupportAlertCount(); ++i) alerts.emplace_back(AlertText(SupportAlertMessage(i)));
  return alerts;
}

std::string ResultText(int16_t code) { return std::string(ResultInWords(code)) + " (" + std::to_string(code) + ")"; }

bool ReadWhole(int fd, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  size_t used = 0;
  for (;;) {
    // Keeps at least 64 KiB free, so a read of 0 can only mean the end of the input, not a full
    // buffer. The size starts at 128 KiB and doubles: with 70000 bytes used, 61072 are left, so it
    // grows to 256 KiB.
    if (bytes.size() - used < (1 << 16)) bytes.resize(bytes.size() < (1 << 16) ? (1 << 17) : bytes.size() * 2);
#if defined(_WIN32)
    const int got = _read(fd, bytes.data() + used, static_cast<unsigned>(bytes.size() - used > (1u << 30) ? (1u << 30) : bytes.size() - used));
#else
    const ssize_t got = read(fd, bytes.data() + used, bytes.size() - used);
#endif
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    used += static_cast<size_t>(got);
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
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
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
    fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      error = std::strerror(errno);
      return nullptr;
    }
  }
  std::vector<uint8_t> bytes;
  const bool read = ReadWhole(fd, bytes, error);
  // Closed whether or not the read worked, but standard input was not opened here and stays open.
  if (path != "-") close(fd);
  if (!read) return nullptr;
  FileRef file = SupportOpenMemoryFile(bytes.data(), bytes.size());
  if (file == nullptr) error = "out of memory";
  return file;
}
