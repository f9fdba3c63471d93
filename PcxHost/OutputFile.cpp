#include "OutputFile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "Signals.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "FileNames.h"
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// A few letters that differ between processes and calls.
std::string RandomLetters(unsigned attempt) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned counter = 0;
#if defined(_WIN32)
  uint64_t x = static_cast<uint64_t>(GetCurrentProcessId()) << 32 ^ GetTickCount64();
#else
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = static_cast<uint64_t>(getpid()) << 40 ^ static_cast<uint64_t>(now.tv_nsec) ^
               static_cast<uint64_t>(now.tv_sec) << 20;
#endif
  // The counter and the attempt keep calls within one clock tick apart. Uniqueness does not rest
  // on this: Prepare creates the file exclusively and tries another name on a clash.
  x ^= (static_cast<uint64_t>(++counter) << 8) ^ attempt;
  std::string s;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    s.push_back(kLetters[x % (sizeof kLetters - 1)]);
  }
  return s;
}

// A hidden name beside base that stays within the 255 bytes a name may have.
std::string TemporaryName(const std::string& base, unsigned attempt) {
  constexpr size_t kLongestBase = 255 - 1 - 1 - 6 - 4;
  return "." + base.substr(0, kLongestBase) + "." + RandomLetters(attempt) + ".tmp";
}

#if !defined(_WIN32)
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}
#endif

std::string Reason(int code) { return std::strerror(code != 0 ? code : EIO); }

#if !defined(_WIN32)

constexpr const char kExists[] = "exists; not replaced (--no-clobber)";

// The descriptor a name stands for when it names one of this process's own
// open descriptors, else -1.
int DescriptorNamed(const std::string& target) {
  if (target == "/dev/stdin") return 0;
  if (target == "/dev/stdout") return 1;
  if (target == "/dev/stderr") return 2;
  std::string digits;
  for (const std::string& prefix :
       {std::string("/dev/fd/"), std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/"),
        "/proc/" + std::to_string(getpid()) + "/fd/"}) {
    if (target.compare(0, prefix.size(), prefix) == 0) digits = target.substr(prefix.size());
  }
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

// Gives the temporary file the name only if no file has it at that moment:
// in one step where the file system can, else by a hard link, which fails
// on a name taken, and the temporary name's removal.
bool PlaceWithoutReplacing(int dirFd, const std::string& from, const std::string& to, std::string& error) {
#if defined(RENAME_NOREPLACE)
  if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    error = kExists;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EPERM) {
    error = "cannot put the file in place: " + Reason(errno);
    return false;
  }
#endif
  if (linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
    error = errno == EEXIST ? std::string(kExists) : "cannot put the file in place: " + Reason(errno);
    return false;
  }
  unlinkat(dirFd, from.c_str(), 0);
  return true;
}

#endif

}  // namespace

OutputFile::~OutputFile() { Discard(); }

// The stream works on a duplicate descriptor, so closing it leaves the original open for its own
// owner to close. Further calls return the same stream until Commit or Discard closes it.
std::FILE* OutputFile::Stream(std::string& error) {
  if (stream_ != nullptr) return stream_;
  const int fd = streamed_ ? streamFd_ : temporaryFd_;
#if defined(_WIN32)
  const int copy = _dup(fd);
  stream_ = copy >= 0 ? _fdopen(copy, "wb") : nullptr;
#else
  // The copy is numbered 3 or higher, so it cannot land on a standard descriptor that happens to
  // be closed.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  stream_ = copy >= 0 ? fdopen(copy, "wb") : nullptr;
#endif
  if (stream_ == nullptr) {
    error = "cannot write: " + Reason(errno);
    if (copy >= 0) close(copy);
    return nullptr;
  }
  static_cast<void>(std::setvbuf(stream_, nullptr, _IOFBF, 1 << 18));
  return stream_;
}

// Writes straight to streamFd_, so it serves streamed output, not the temporary file. It bypasses
// the buffer of Stream: bytes still held there would come out after these. A short write continues
// with the rest.
bool OutputFile::WriteAll(const uint8_t* data, size_t size, std::string& error) {
  while (size > 0) {
#if defined(_WIN32)
    // _write returns an int, so a piece is kept to 1 GiB for the count to fit.
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    const int wrote = _write(streamFd_, data, static_cast<unsigned>(chunk));
#else
    const ssize_t wrote = write(streamFd_, data, size);
#endif
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = "writing failed: " + Reason(errno);
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// Bytes still in the stream's buffer are not counted. The result is -1 when output is streamed or
// the size cannot be read.
int64_t OutputFile::TemporarySize() const {
  if (temporaryFd_ < 0) return -1;
#if defined(_WIN32)
  const long long size = _filelengthi64(temporaryFd_);
  return size >= 0 ? static_cast<int64_t>(size) : -1;
#else
  struct stat st {};
  return fstat(temporaryFd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
#endif
}

bool OutputFile::Commit(std::string& error) {
  if (stream_ != nullptr) {
    const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
    const int code = errno;
    const bool closeFailed = std::fclose(stream_) != 0;
    stream_ = nullptr;
    if (failed || closeFailed) {
      error = "writing failed: " + Reason(code);
      return false;
    }
  }
  if (streamed_) return true;
#if defined(_WIN32)
  close(temporaryFd_);
  temporaryFd_ = -1;
  // --no-clobber holds up to the last moment: the move itself refuses a
  // name that has come to exist meanwhile.
  if (!MoveFileExW(WideName(temporaryPath_).c_str(), WideName(finalName_).c_str(),
                   noClobber_ ? 0 : MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    error = noClobber_ && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
                ? "exists; not replaced (--no-clobber)"
                : "cannot put the file in place: " + Reason(code == ERROR_ACCESS_DENIED ? EACCES : EIO);
    return false;
  }
#else
  if (noClobber_) {
    if (!PlaceWithoutReplacing(dirFd_, temporaryName_, finalName_, error)) return false;
  } else if (renameat(dirFd_, temporaryName_.c_str(), dirFd_, finalName_.c_str()) != 0) {
    error = "cannot put the file in place: " + Reason(errno);
    return false;
  }
#endif
  ForgetTemporary();
  temporaryName_.clear();
  temporaryPath_.clear();
  return true;
}

void OutputFile::Discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (temporaryFd_ >= 0) close(temporaryFd_);
  temporaryFd_ = -1;
  if (!temporaryName_.empty()) {
#if defined(_WIN32)
    DeleteFileW(WideName(temporaryPath_).c_str());
#else
    unlinkat(dirFd_, temporaryName_.c_str(), 0);
#endif
    ForgetTemporary();
    temporaryName_.clear();
  }
  if (dirFd_ >= 0) close(dirFd_);
  dirFd_ = -1;
  if (ownsStreamFd_ && streamFd_ >= 0) close(streamFd_);
  streamFd_ = -1;
  ownsStreamFd_ = false;
}

#if defined(_WIN32)

namespace {

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// A name opened to look at, not to read: through links and junctions.
HANDLE OpenToLookAt(const std::wstring& name) {
  return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Where a handle's file lies, every link and junction on the way resolved.
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

}  // namespace

bool OutputFile::Prepare(const std::string& target, const OutputRules& rules, std::string& error) {
  Discard();
  noClobber_ = rules.noClobber;
  streamed_ = target == "-";
  if (streamed_) {
    streamFd_ = _fileno(stdout);
    return true;
  }
  std::wstring final = SystemPath(target);
  HANDLE existing = OpenToLookAt(final);
  if (existing != INVALID_HANDLE_VALUE) {
    if (rules.noClobber) {
      CloseHandle(existing);
      error = "exists; not replaced (--no-clobber)";
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(existing);
    if (type != FILE_TYPE_DISK) {
      // NUL, CON, a pipe: written to as a stream, never replaced.
      CloseHandle(existing);
      HANDLE stream = CreateFileW(final.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
      if (stream == INVALID_HANDLE_VALUE) {
        error = "cannot write: " + Reason(ErrnoOf(GetLastError()));
        return false;
      }
      streamFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(stream), _O_WRONLY | _O_BINARY);
      if (streamFd_ < 0) {
        CloseHandle(stream);
        error = "cannot write: " + Reason(EMFILE);
        return false;
      }
      ownsStreamFd_ = true;
      streamed_ = true;
      return true;
    }
    if (GetFileInformationByHandle(existing, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(existing);
      error = Reason(EISDIR);
      return false;
    }
    // A link or a junction is written through: the file it leads to is
    // replaced, and the link stays.
    const std::wstring resolved = FinalPath(existing);
    CloseHandle(existing);
    if (!resolved.empty()) final = resolved;
  } else {
    // The name itself is there but leads nowhere: a link is never replaced.
    const DWORD attributes = GetFileAttributesW(final.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      error = "is a link to nothing that can be opened; not replaced";
      return false;
    }
  }
  const size_t slash = final.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? std::wstring(L".") : final.substr(0, slash);
  const std::string base = Utf8Name(slash == std::wstring::npos ? final : final.substr(slash + 1));
  finalName_ = Utf8Name(final);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName(base, attempt);
    const std::wstring path = dir + L"\\" + WideName(name);
    const std::string utf8Path = Utf8Name(path);
    RememberTemporary(-1, utf8Path.c_str());
    // Shared for deletion: an interrupted run removes it by name while it is open.
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      ForgetTemporary();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      error = "cannot create a file beside it: " + Reason(ErrnoOf(code));
      return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      DeleteFileW(path.c_str());
      ForgetTemporary();
      error = "cannot create a file beside it: " + Reason(EMFILE);
      return false;
    }
    temporaryFd_ = fd;
    temporaryName_ = name;
    temporaryPath_ = utf8Path;
    return true;
  }
  error = "cannot create a file beside it: " + Reason(EEXIST);
  return false;
}

namespace {

// The volume and file index of a regular file (through links), as the
// device and inode elsewhere; false for anything else.
bool IdentityOf(const std::string& name, bool output, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE handle =
      name == "-" ? GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE) : OpenToLookAt(SystemPath(name));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  const bool known = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (name != "-") CloseHandle(handle);
  return known;
}

}  // namespace

bool SameFile(const std::string& input, const std::string& output) {
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!IdentityOf(input, false, a) || !IdentityOf(output, true, b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

#else

bool OutputFile::Prepare(const std::string& target, const OutputRules& rules, std::string& error) {
  Discard();
  noClobber_ = rules.noClobber;
  streamed_ = target == "-";
  if (streamed_) {
    streamFd_ = STDOUT_FILENO;
    return true;
  }
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && rules.noClobber) {
    error = "exists; not replaced (--no-clobber)";
    return false;
  }
  // A descriptor already open: written where it stands, whatever it is; its
  // name, resolved, would be a file to replace or a pipe to open again.
  const int named = DescriptorNamed(target);
  if (named >= 0) {
    const int flags = fcntl(named, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
      error = Reason(EBADF);
      return false;
    }
    streamed_ = true;
    streamFd_ = named;
    return true;
  }
  // Follow links to the file they name: that one is replaced, the links stay.
  std::string path = target;
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error = Reason(errno);
        return false;
      }
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (hops == 40) {
      error = Reason(ELOOP);
      return false;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) {
      error = Reason(n < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    link.resize(static_cast<size_t>(n));
    if (link.empty() || link[0] != '/') {
      std::string dir, base;
      SplitPath(path, dir, base);
      link = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") + link;
    }
    path = link;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    error = Reason(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Nothing to rename onto: written as a stream.
    streamed_ = true;
    streamFd_ = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (streamFd_ < 0) {
      error = Reason(errno);
      return false;
    }
    ownsStreamFd_ = true;
    return true;
  }
  std::string dir, base;
  SplitPath(path, dir, base);
  if (base.empty() || base == "." || base == "..") {
    error = Reason(EISDIR);
    return false;
  }
  dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    error = "cannot create a file beside it: " + Reason(errno);
    return false;
  }
  finalName_ = base;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName(base, attempt);
    RememberTemporary(dirFd_, name.c_str());
    const int fd = openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      const int code = errno;
      ForgetTemporary();
      if (code == EEXIST) continue;
      error = "cannot create a file beside it: " + Reason(code);
      return false;
    }
    temporaryFd_ = fd;
    temporaryName_ = name;
    break;
  }
  if (temporaryFd_ < 0) {
    error = "cannot create a file beside it: " + Reason(EEXIST);
    return false;
  }
  // The mode (and, where allowed, the owner) of the file it replaces; a new
  // one gets the usual mode under the umask.
  mode_t mode;
  if (exists) {
    if (fchown(temporaryFd_, st.st_uid, st.st_gid) != 0) {
      // Not ours to give away: the file becomes the writer's.
    }
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(temporaryFd_, mode) != 0) {
    error = "cannot set the mode of the file beside it: " + Reason(errno);
    return false;
  }
  const std::string full = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") + temporaryName_;
  temporaryPath_ = full.size() < PATH_MAX ? full : "/proc/self/fd/" + std::to_string(temporaryFd_);
  return true;
}

bool SameFile(const std::string& input, const std::string& output) {
  struct stat a {
  }, b{};
  const int got = input == "-" ? fstat(STDIN_FILENO, &a) : stat(input.c_str(), &a);
  if (got != 0 || !S_ISREG(a.st_mode)) return false;
  const int put = output == "-" ? fstat(STDOUT_FILENO, &b) : stat(output.c_str(), &b);
  if (put != 0 || !S_ISREG(b.st_mode)) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif
