// A file beside the target that becomes it only once it is whole: what
// pcxhost writes goes there first, and a failure, a signal or Ctrl-C leaves
// the target as it was.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The temporary file's name, for the signal handler to remove it.
inline char gTemporaryPath[4096];

#if defined(_WIN32)

inline void RemoveTemporaryAndExit(int) {
  if (gTemporaryPath[0] != '\0') DeleteFileA(gTemporaryPath);
  static const char kMessage[] = "pcxhost: interrupted; the target was left as it was\n";
  DWORD ignored = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &ignored, nullptr);
  _exit(1);
}

// Removes the temporary file on every way out, Ctrl-C included.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    const size_t slash = target.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    previousInt_ = std::signal(SIGINT, RemoveTemporaryAndExit);
    previousTerm_ = std::signal(SIGTERM, RemoveTemporaryAndExit);
    handlers_ = true;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string name = dir + "." + base + "." + std::to_string(GetCurrentProcessId()) + "." +
                               std::to_string(attempt) + ".tmp";
      if (name.size() >= sizeof gTemporaryPath) return;
      HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS) continue;
        errno = EACCES;
        return;
      }
      CloseHandle(h);
      path_ = name;
      std::memcpy(gTemporaryPath, name.c_str(), name.size() + 1);
      return;
    }
    errno = EEXIST;
  }
  ~TemporaryFile() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
    gTemporaryPath[0] = '\0';
    if (handlers_) {
      std::signal(SIGINT, previousInt_);
      std::signal(SIGTERM, previousTerm_);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  void Keep() {
    path_.clear();
    gTemporaryPath[0] = '\0';
  }

 private:
  void (*previousInt_)(int) = SIG_DFL;
  void (*previousTerm_)(int) = SIG_DFL;
  bool handlers_ = false;
  std::string path_;
};

// Windows' rename refuses an existing target.
inline bool PutInPlace(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = EACCES;
  return false;
}

#else

inline void RemoveTemporaryAndExit(int) {
  if (gTemporaryPath[0] != '\0') unlink(gTemporaryPath);
  static const char kMessage[] = "pcxhost: interrupted; the target was left as it was\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  _exit(1);
}

// Removes the temporary file on every way out, signals included.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = dir + "." + base + ".XXXXXX";
    if (pattern.size() >= sizeof gTemporaryPath) return;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndExit;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &action, &previous_[i]);
    handlers_ = true;
    const int fd = mkstemp(name.data());
    if (fd < 0) return;
    path_ = name.data();
    std::memcpy(gTemporaryPath, name.data(), name.size());
    // mkstemp makes it private; give it the mode a new or the existing file would have.
    struct stat existing {};
    mode_t mode;
    if (stat(target.c_str(), &existing) == 0) {
      mode = existing.st_mode & 07777;
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);
  }
  ~TemporaryFile() {
    if (!path_.empty()) unlink(path_.c_str());
    gTemporaryPath[0] = '\0';
    if (handlers_) {
      for (size_t i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &previous_[i], nullptr);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // After a successful rename the file is the target's; nothing to remove.
  void Keep() {
    path_.clear();
    gTemporaryPath[0] = '\0';
  }

 private:
  static constexpr size_t kSignals = 3;
  static constexpr int kSignalList[kSignals] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[kSignals] {};
  bool handlers_ = false;
  std::string path_;
};

inline bool PutInPlace(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

#endif
