// The host's support library: files on disk or in memory, the memory calls,
// the stop alert, and the dialog set-up. Each call passes its probes
// (SupportProbes.h), which only the tests' build of it watches.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "SupportLibrary.h"
#include "SupportProbes.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

#if defined(_WIN32)
// The 64-bit calls are needed because long, which plain fseek and ftell use, has 32 bits on
// Windows and would stop at 2 GB.
int SeekTo(std::FILE* f, uint64_t offset, int whence) { return _fseeki64(f, static_cast<int64_t>(offset), whence); }
int64_t Tell(std::FILE* f) { return _ftelli64(f); }
#else
int SeekTo(std::FILE* f, uint64_t offset, int whence) { return fseeko(f, static_cast<off_t>(offset), whence); }
int64_t Tell(std::FILE* f) { return ftello(f); }
#endif

// A memory file's bytes, grown to at least twice what they held and never
// cleared but where a write starts past the end. Large ones, on Linux, lie
// in a mapping of their own asked for huge pages and moved, not copied,
// when they grow: a file of hundreds of megabytes written in small pieces
// would otherwise fault in its pages and copy itself many times over.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes() { Release(); }
  // The destructor frees data_, so a copy would release the same block twice.
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // n bytes at offset at, the bytes between the end and at zeros; false,
  // nothing changed, when there is no memory for them.
  bool Write(uint64_t at, const void* source, size_t n) {
    // An empty write ends here, so it does not extend the file even when at lies past the end.
    if (n == 0) return true;
    const uint64_t end = at + n;
    // end < at catches a sum that wrapped around 64 bits; the SIZE_MAX test matters where size_t
    // is narrower than the offset.
    if (end < at || end > SIZE_MAX || !Reserve(static_cast<size_t>(end))) return false;
    // Grown memory may hold leftovers, so the gap is cleared here. With 10 bytes held, writing 4
    // at offset 16 zeroes bytes 10 to 15 and leaves a size of 20.
    if (at > size_) std::memset(data_ + size_, 0, static_cast<size_t>(at - size_));
    std::memcpy(data_ + at, source, n);
    // A write that ends inside the file leaves its size as it was.
    if (end > size_) size_ = static_cast<size_t>(end);
    return true;
  }

 private:
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  // The capacity from which the bytes move to a mapping, 8 MiB, and the 2 MiB step it is rounded
  // to. Under AddressSanitizer neither is compiled, and all sizes stay with realloc.
  static constexpr size_t kMapFrom = size_t{8} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;
#endif

  // Makes room for n bytes in all without changing size_. On failure the old block, its capacity
  // and its contents stay valid, which is what lets Write promise that nothing changed.
  bool Reserve(size_t n) {
    if (n <= capacity_) return true;
    // Doubling keeps the number of moves small when a file grows by little writes: at capacity
    // 4096, a need of 5000 gives 8192. Past half of SIZE_MAX doubling would overflow, so it is
    // capped.
    size_t wanted = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    if (wanted < n) wanted = n;
    if (wanted < 4096) wanted = 4096;
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    if (wanted >= kMapFrom) {
      // Without this test the rounding below could wrap to a tiny size.
      if (wanted > SIZE_MAX - kHugePage) return false;
      // Rounded up to whole huge pages: 9 MiB becomes 10 MiB.
      wanted = (wanted + kHugePage - 1) / kHugePage * kHugePage;
      // mremap needs the exact length of the present mapping, so capacity_ must hold the rounded
      // size. Once mapped, capacity_ is at least kMapFrom and wanted is no smaller, so a mapped
      // block cannot reach the realloc below.
      void* moved = mapped_ ? mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                            : mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (moved == MAP_FAILED) return false;
      // Only a hint: if the kernel declines, the mapping works with ordinary pages, so the result
      // is dropped.
      static_cast<void>(madvise(moved, wanted, MADV_HUGEPAGE));
      // The one copy, when a heap block first becomes a mapping. Only the size_ bytes in use are
      // carried over; a file that starts out large has no block yet, and free accepts the null.
      if (!mapped_) {
        if (size_ > 0) std::memcpy(moved, data_, size_);
        std::free(data_);
        mapped_ = true;
      }
      data_ = static_cast<uint8_t*>(moved);
      capacity_ = wanted;
      return true;
    }
#endif
    // With data_ still null this acts as malloc. The result goes to a separate pointer because a
    // failed realloc leaves the old block alive.
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
    return true;
  }

  void Release() {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    // A mapping did not come from malloc, so it must go back through munmap with its full length.
    if (mapped_) {
      munmap(data_, capacity_);
      data_ = nullptr;
      return;
    }
#endif
    std::free(data_);
    data_ = nullptr;
  }

  uint8_t* data_ = nullptr;
  // Bytes in use, at most capacity_; those between the two are unspecified until written.
  size_t size_ = 0;
  size_t capacity_ = 0;
  // Tells how data_ was obtained, and so how it must be grown and released.
  bool mapped_ = false;
};

// One open file, on disk or in memory. The calls work from position; for a disk file the FILE's
// own place is tracked apart and brought into line just before a read or write.
struct SupportFile {
  std::FILE* disk = nullptr;  // null for a memory file
  uint64_t diskPosition = 0;  // where the FILE stands, to skip needless seeks
  bool writing = false;
  // Stays set after a short write, so that closing reports the failure even if the writer ignored
  // it.
  bool diskFailed = false;
  FileBytes memory;
  // May lie past the end: setting it checks no size.
  uint64_t position = 0;
};

// What the library has handed out and not yet taken back, and the alerts raised. The two sets let
// a pointer be checked by its value before it is used.
struct SupportState {
  std::unordered_set<void*> livePointers;
  std::unordered_set<SupportFile*> openFiles;
  std::vector<std::string> alerts;
};

SupportState& State() {
  static SupportState state;
  return state;
}

// A result other than 0 is a fault the probe asks for: calls that can fail return it, or null,
// without doing their work. site is the caller's return address.
int16_t Enter(SupportCall call, const void* site) { return ProbeCallStart(call, site); }

void Log(SupportCall call, int16_t result, int64_t a = 0, int64_t b = 0, int64_t c = 0) {
  ProbeCallEnd(call, result, a, b, c);
}

// Looks the reference up without dereferencing it, so null or an already closed file gives null
// instead of a bad access.
SupportFile* AsFile(FileRef ref) {
  auto* file = static_cast<SupportFile*>(ref);
  return State().openFiles.count(file) != 0 ? file : nullptr;
}

// For a disk file, finds the size by seeking to the end, then returns the FILE to diskPosition;
// otherwise the next read or write would skip a seek it needs. A failed Tell counts as size 0.
uint64_t FileSize(SupportFile* file) {
  if (file->disk == nullptr) return file->memory.size();
  std::fflush(file->disk);
  SeekTo(file->disk, 0, SEEK_END);
  const int64_t end = Tell(file->disk);
  SeekTo(file->disk, file->diskPosition, SEEK_SET);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// The host builds the template from the module's own dialog description; the
// stand-in has no builder for it and answers with the module's standard
// dialog resource of the same id, which words the same content.
void* ModuleDialogTemplate([[maybe_unused]] void* module, [[maybe_unused]] int32_t dialogId) {
#if defined(_WIN32)
  HMODULE owner = static_cast<HMODULE>(module);
  // A null module is stopped here because FindResourceA would take it to mean the running
  // executable.
  HRSRC found = owner != nullptr ? FindResourceA(owner, MAKEINTRESOURCEA(dialogId), RT_DIALOG) : nullptr;
  HGLOBAL loaded = found != nullptr ? LoadResource(owner, found) : nullptr;
  return loaded != nullptr ? LockResource(loaded) : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace

extern "C" {

// count carries the bytes wanted in and the bytes read out. A short read still delivers what there
// was and moves the position by that much, with an end-of-file or I/O result.
PCX_SUPPORT_API int16_t FSRead(FileRef fileRef, int32_t* count, void* destination) {
  int16_t result = Enter(kCallFSRead, __builtin_return_address(0));
  SupportFile* file = AsFile(fileRef);
  const int32_t wanted = count != nullptr ? *count : 0;
  const uint64_t before = file != nullptr ? file->position : 0;
  int32_t got = 0;
  if (result == 0) {
    if (file == nullptr || count == nullptr || wanted < 0) {
      result = kErrParameter;
    } else if (file->disk == nullptr) {
      const uint64_t size = file->memory.size();
      // The comparison keeps the unsigned subtraction from wrapping when the position is past the
      // end. At size 100 and position 90, a request for 20 leaves 10: 10 are copied, the position
      // becomes 100 and the result is end of file.
      const uint64_t left = file->position < size ? size - file->position : 0;
      got = static_cast<int32_t>(left < static_cast<uint64_t>(wanted) ? left : static_cast<uint64_t>(wanted));
      if (got > 0) std::memcpy(destination, file->memory.data() + file->position, static_cast<size_t>(got));
      file->position += static_cast<uint64_t>(got);
      if (got < wanted) result = kSupportEndOfFile;
    } else {
      // Setting the position only records it; the real seek happens here, and is skipped when
      // reads simply follow one another.
      if (file->diskPosition != file->position) SeekTo(file->disk, file->position, SEEK_SET);
      const size_t n = std::fread(destination, 1, static_cast<size_t>(wanted), file->disk);
      got = static_cast<int32_t>(n);
      file->position += n;
      file->diskPosition = file->position;
      if (got < wanted) result = std::ferror(file->disk) ? kSupportIoError : kSupportEndOfFile;
    }
  }
  // Written on failure too, so after a fault or a bad parameter the caller sees 0.
  if (count != nullptr) *count = got;
  Log(kCallFSRead, result, wanted, got, static_cast<int64_t>(before));
  return result;
}

// Mirrors FSRead: count goes in as the bytes given and comes out as the bytes written. A memory
// file takes all or none; a disk file may take part, and the position then moves by that part.
PCX_SUPPORT_API int16_t FSWrite(FileRef fileRef, int32_t* count, const void* source) {
  int16_t result = Enter(kCallFSWrite, __builtin_return_address(0));
  SupportFile* file = AsFile(fileRef);
  const int32_t given = count != nullptr ? *count : 0;
  const uint64_t before = file != nullptr ? file->position : 0;
  int32_t written = 0;
  if (result == 0) {
    // Only a disk file can be open for reading alone; memory files are always writable.
    if (file == nullptr || count == nullptr || given < 0 || (file->disk != nullptr && !file->writing)) {
      result = kErrParameter;
    } else if (file->disk == nullptr) {
      if (file->memory.Write(file->position, source, static_cast<size_t>(given))) {
        file->position += static_cast<uint64_t>(given);
        written = given;
      } else {
        result = kErrNoMemory;
      }
    } else {
      if (file->diskPosition != file->position) SeekTo(file->disk, file->position, SEEK_SET);
      const size_t n = std::fwrite(source, 1, static_cast<size_t>(given), file->disk);
      written = static_cast<int32_t>(n);
      file->position += n;
      file->diskPosition = file->position;
      if (written < given) {
        file->diskFailed = true;
        result = kSupportIoError;
      }
    }
  }
  if (count != nullptr) *count = written;
  Log(kCallFSWrite, result, given, written, static_cast<int64_t>(before));
  return result;
}

// Accepts mode 0 only, with offset counted from the start. An offset past the end is allowed: a
// read there meets end of file, and a write to a memory file fills the gap with zeros.
PCX_SUPPORT_API int16_t FSSetForkPosition(FileRef fileRef, uint16_t positionMode, int64_t offset) {
  int16_t result = Enter(kCallFSSetForkPosition, __builtin_return_address(0));
  SupportFile* file = AsFile(fileRef);
  if (result == 0) {
    if (file == nullptr || positionMode != 0 || offset < 0) {
      result = kErrParameter;
    } else {
      file->position = static_cast<uint64_t>(offset);
    }
  }
  Log(kCallFSSetForkPosition, result, positionMode, offset);
  return result;
}

PCX_SUPPORT_API int16_t FSGetForkSize(FileRef fileRef, uint64_t* size) {
  int16_t result = Enter(kCallFSGetForkSize, __builtin_return_address(0));
  SupportFile* file = AsFile(fileRef);
  uint64_t answer = 0;
  if (result == 0) {
    if (file == nullptr || size == nullptr) {
      result = kErrParameter;
    } else {
      answer = FileSize(file);
      *size = answer;
    }
  }
  Log(kCallFSGetForkSize, result, static_cast<int64_t>(answer));
  return result;
}

// A size of 0 still gets a one-byte block, so null always means failure. The block is recorded in
// livePointers, without which DisposePtr would not free it.
PCX_SUPPORT_API void* NewPtr(int32_t size) {
  void* block = nullptr;
  if (Enter(kCallNewPtr, __builtin_return_address(0)) == 0 && size >= 0) {
    block = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (block != nullptr) {
      State().livePointers.insert(block);
      ProbeBlocks(1);
    }
  }
  Log(kCallNewPtr, block != nullptr ? 0 : kErrParameter, size, reinterpret_cast<intptr_t>(block));
  return block;
}

PCX_SUPPORT_API void* NewPtrClear(int32_t size) {
  void* block = nullptr;
  if (Enter(kCallNewPtrClear, __builtin_return_address(0)) == 0 && size >= 0) {
    block = std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1);
    if (block != nullptr) {
      State().livePointers.insert(block);
      ProbeBlocks(1);
    }
  }
  Log(kCallNewPtrClear, block != nullptr ? 0 : kErrParameter, size, reinterpret_cast<intptr_t>(block));
  return block;
}

// A fault from the probe is ignored, since this call has no way to report one. Erasing the record
// first means a second call with the same pointer frees nothing, unless the address has been given
// out again.
PCX_SUPPORT_API void DisposePtr(void* pointer) {
  Enter(kCallDisposePtr, __builtin_return_address(0));
  Log(kCallDisposePtr, 0, 0, reinterpret_cast<intptr_t>(pointer));
  if (pointer == nullptr) return;
  // A block this library never gave out is left alone rather than freed.
  if (State().livePointers.erase(pointer) != 0) {
    std::free(pointer);
    ProbeBlocks(-1);
  }
}

// The source comes first, the reverse of memmove. The two ranges may overlap, and a count of 0 or
// less moves nothing.
PCX_SUPPORT_API void BlockMoveData(const void* source, void* destination, int32_t count) {
  Enter(kCallBlockMoveData, __builtin_return_address(0));
  Log(kCallBlockMoveData, 0, count);
  if (count > 0) std::memmove(destination, source, static_cast<size_t>(count));
}

// Shows nothing: the text is copied into the list that SupportAlertMessage reads, and a null
// message still counts as an alert.
PCX_SUPPORT_API int16_t PIZStopAlert(const char* message, void* /*reserved*/) {
  Enter(kCallPIZStopAlert, __builtin_return_address(0));
  State().alerts.emplace_back(message != nullptr ? message : "");
  Log(kCallPIZStopAlert, 0);
  return 0;
}

PCX_SUPPORT_API int32_t CenterWindow(void* window, int32_t how) {
  Enter(kCallCenterWindow, __builtin_return_address(0));
  Log(kCallCenterWindow, 0, reinterpret_cast<intptr_t>(window), how);
#if defined(_WIN32)
  // Whatever else the mode selects, the window goes to the middle of its
  // owner, or of the screen's work area when it has none.
  HWND hwnd = static_cast<HWND>(window);
  RECT box{};
  if (hwnd == nullptr || !GetWindowRect(hwnd, &box)) return 0;
  RECT area{};
  HWND owner = GetWindow(hwnd, GW_OWNER);
  // Falls back to the work area both when there is no owner and when the owner's rectangle cannot
  // be had.
  if (owner == nullptr || !GetWindowRect(owner, &area)) SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  // With an area from 0 to 1920 and a window 600 wide, x is (1920 - 600) / 2 = 660.
  const LONG x = area.left + ((area.right - area.left) - (box.right - box.left)) / 2;
  const LONG y = area.top + ((area.bottom - area.top) - (box.bottom - box.top)) / 2;
  // The flags make the call ignore the zero size and the null z-order window, and keep the focus
  // where it is.
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
#endif
  return 0;
}

PCX_SUPPORT_API int32_t InitializePIExpressDialogs(void* basicServices) {
  const int16_t fault = Enter(kCallInitializePIExpressDialogs, __builtin_return_address(0));
  // A fault outranks the result the probe has set for the dialogs.
  const int32_t result = fault != 0 ? fault : ProbeDialogInitResult();
  Log(kCallInitializePIExpressDialogs, static_cast<int16_t>(result), reinterpret_cast<intptr_t>(basicServices));
  return result;
}

PCX_SUPPORT_API int32_t DeinitializePIExpressDialogs(void* basicServices) {
  Enter(kCallDeinitializePIExpressDialogs, __builtin_return_address(0));
  Log(kCallDeinitializePIExpressDialogs, 0, reinterpret_cast<intptr_t>(basicServices));
  return 0;
}

PCX_SUPPORT_API void* PIDMWinExpressDialog(void* module, int32_t dialogId) {
  const int16_t fault = Enter(kCallPIDMWinExpressDialog, __builtin_return_address(0));
  void* answer = nullptr;
  if (fault == 0) {
    answer = ModuleDialogTemplate(module, dialogId);
  }
  Log(kCallPIDMWinExpressDialog, answer != nullptr ? 0 : kErrParameter, reinterpret_cast<intptr_t>(module), dialogId);
  return answer;
}

// ---- the host's side ----

#if defined(_WIN32)
namespace {

// A UTF-8 name opened through the wide-character calls, whole paths past
// the old length limit prefixed \\?\, and shared for deletion as well: a
// temporary file being written is removed by name when the run is
// interrupted.
std::FILE* OpenDisk(const char* path, bool writing) {
  // Asks for the length first, terminating null included; invalid UTF-8 gives 0 and is refused.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::wstring name(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name.data(), n);
  // Drops the terminating null, which would otherwise sit inside the string when a prefix is
  // joined to it.
  name.resize(static_cast<size_t>(n - 1));
  if (name.rfind(L"\\\\?\\", 0) != 0 && name.rfind(L"\\\\.\\", 0) != 0) {
    const DWORD need = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    std::wstring full(need, L'\0');
    // On success the length comes back without the null, so it is below need; a value of need or
    // more means the path did not fit, and the name is then used as given.
    const DWORD got = need > 0 ? GetFullPathNameW(name.c_str(), need, full.data(), nullptr) : 0;
    if (got > 0 && got < need) {
      full.resize(got);
      // MAX_PATH - 12 is 248, the limit Windows sets for directory names. A network path
      // \\server\share\x becomes \\?\UNC\server\share\x, losing its own two backslashes.
      if (full.size() >= MAX_PATH - 12 && full.rfind(L"\\\\", 0) == 0) {
        name = L"\\\\?\\UNC\\" + full.substr(2);
      } else if (full.size() >= MAX_PATH - 12) {
        // The prefix turns off the system's path clean-up, so it must go on the full path, not the
        // name as given.
        name = L"\\\\?\\" + full;
      } else {
        name = full;
      }
    }
  }
  HANDLE handle = CreateFileW(name.c_str(), writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Puts the common causes into errno, where fopen leaves them on other platforms.
    errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND     ? ENOENT
            : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? EACCES
                                                                             : EIO;
    return nullptr;
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), writing ? _O_RDWR | _O_BINARY : _O_RDONLY | _O_BINARY);
  // Until _open_osfhandle succeeds the handle is still ours to close; afterwards the descriptor
  // owns it, and _close releases both.
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* disk = _fdopen(fd, writing ? "w+b" : "rb");
  if (disk == nullptr) _close(fd);
  return disk;
}

}  // namespace
#endif

// Opening for writing creates the file or empties an existing one, and allows reading back.
// Returns null if it cannot be opened.
PCX_SUPPORT_API FileRef SupportOpenDiskFile(const char* path, int32_t writing) {
#if defined(_WIN32)
  std::FILE* disk = OpenDisk(path, writing != 0);
#else
  std::FILE* disk = std::fopen(path, writing != 0 ? "w+b" : "rb");
#endif
  if (disk == nullptr) return nullptr;
  auto* file = new SupportFile;
  file->disk = disk;
  file->writing = writing != 0;
  State().openFiles.insert(file);
  ProbeFiles(1);
  return file;
}

// Starts with a copy of data and the position at 0, so a first write overwrites the copy rather
// than adding to it.
PCX_SUPPORT_API FileRef SupportOpenMemoryFile(const uint8_t* data, size_t size) {
  auto* file = new (std::nothrow) SupportFile;
  if (file == nullptr) return nullptr;
  file->writing = true;
  if (size > 0 && !file->memory.Write(0, data, size)) {
    delete file;
    return nullptr;
  }
  State().openFiles.insert(file);
  ProbeFiles(1);
  return file;
}

// Returns -1 for a reference that is not open, 1 if any write or the close failed, and 0
// otherwise. The reference is invalid afterwards in the last two cases.
PCX_SUPPORT_API int32_t SupportCloseFile(FileRef ref) {
  SupportFile* file = AsFile(ref);
  if (file == nullptr) return -1;
  int32_t failed = file->diskFailed ? 1 : 0;
  // fclose writes out what is still buffered, so a full disk may show only here.
  if (file->disk != nullptr && std::fclose(file->disk) != 0) failed = 1;
  State().openFiles.erase(file);
  ProbeFiles(-1);
  delete file;
  return failed;
}

// The pointer holds until a write makes the file grow or the file is closed. Null for a disk file,
// and for a memory file nothing was written to.
PCX_SUPPORT_API const uint8_t* SupportMemoryFileData(FileRef ref) {
  SupportFile* file = AsFile(ref);
  return file != nullptr && file->disk == nullptr ? file->memory.data() : nullptr;
}

// 0 stands for an empty file and for a reference that is not open alike.
PCX_SUPPORT_API uint64_t SupportFileSize(FileRef ref) {
  SupportFile* file = AsFile(ref);
  return file != nullptr ? FileSize(file) : 0;
}

PCX_SUPPORT_API size_t SupportAlertCount(void) { return State().alerts.size(); }
// The text stays valid until the next alert or SupportClearAlerts, either of which may move or
// destroy the stored strings.
PCX_SUPPORT_API const char* SupportAlertMessage(size_t index) {
  const auto& alerts = State().alerts;
  return index < alerts.size() ? alerts[index].c_str() : nullptr;
}
PCX_SUPPORT_API void SupportClearAlerts(void) { State().alerts.clear(); }

}  // extern "C"
