#include "PcxInput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Commands.h"

namespace {

// The alert's text without its localisation key.
const char* AlertText(const char* message) {
  const char* equals = std::strchr(message, '=');
  return std::strncmp(message, "$$$/", 4) == 0 && equals != nullptr ? equals + 1 : message;
}

}  // namespace

void PrintPluginAlerts(const std::string& path) {
  for (size_t i = 0; i < SupportAlertCount(); ++i) {
    std::fprintf(stderr, "pcxhost: warning: %s: %s\n", path.c_str(), AlertText(SupportAlertMessage(i)));
  }
}

int PluginFailure(const std::string& path, int16_t code) {
  std::fprintf(stderr, "pcxhost: %s: %s (%d)\n", path.c_str(), ResultInWords(code), code);
  return 1;
}

FileRef OpenPcxInput(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    std::fprintf(stderr, "pcxhost: %s: %s\n", path.c_str(), std::strerror(EISDIR));
    return nullptr;
  }
  FileRef file = SupportOpenDiskFile(path.c_str(), 0);
  if (file == nullptr) std::fprintf(stderr, "pcxhost: %s: %s\n", path.c_str(), std::strerror(errno));
  return file;
}
