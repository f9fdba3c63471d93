#include "Batch.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "Messages.h"
#include "ProgressBar.h"
#include "Signals.h"
#include "images/Cores.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "FileNames.h"
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// One byte a file in the shared mapping. A worker sets kStarted before it converts and kDone or
// kFailed after, so a byte still at kStarted once the workers are reaped marks a file whose worker
// ended midway.
enum FileState : uint8_t { kPending = 0, kStarted = 1, kDone = 2, kFailed = 3 };

// What the workers share with the one that started them.
struct Shared {
  // Drawn with fetch_add, so no two workers get the same index. It runs past the file count,
  // because a worker stops on the first index that is too large: 10 files and 4 workers can leave
  // it at 14.
  std::atomic<uint64_t> next{0};      // the next file to take
  // Feeds the progress bar only; the outcome is counted from the state bytes.
  std::atomic<uint64_t> finished{0};  // files done or failed
};

void Summary(size_t done, size_t failed, const std::string& verb) {
  SayStatus(std::to_string(done) + " " + verb + ", " + std::to_string(failed) + " failed");
}

// One file; running out of memory fails it like anything else.
int ConvertOne(const std::vector<std::string>& inputs, size_t i, const std::function<int(size_t)>& convert) {
  try {
    return convert(i);
  } catch (const std::bad_alloc&) {
    SayFailure(inputs[i] + ": out of memory; nothing was written");
    return 1;
  }
}

// The files a worker takes, one after another, until none are left.
void WorkOn(Shared* shared, std::atomic<uint8_t>* state, const std::vector<std::string>& inputs,
            const std::function<int(size_t)>& convert) {
  const size_t count = inputs.size();
  for (;;) {
    const uint64_t i = shared->next.fetch_add(1);
    if (i >= count) break;
    state[i].store(kStarted);
    const int status = ConvertOne(inputs, static_cast<size_t>(i), convert);
    state[i].store(status == 0 ? kDone : kFailed);
    shared->finished.fetch_add(1);
  }
}

int RunInProcess(const std::vector<std::string>& inputs, const std::function<int(size_t)>& convert,
                 const std::string& verb) {
  const size_t count = inputs.size();
  ProgressBar bar("pcxhost: " + verb);
  size_t failed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (ConvertOne(inputs, i, convert) != 0) ++failed;
    bar.Update(static_cast<int64_t>(i + 1), static_cast<int64_t>(count));
  }
  bar.End();
  Summary(count - failed, failed, verb);
  return failed == 0 ? 0 : 1;
}

// The folder for --out-dir, made when missing.
bool MakeFolder(const std::string& dir, std::string& error) {
#if defined(_WIN32)
  const std::wstring name = SystemPath(dir);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    error = dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
  if (!CreateDirectoryW(name.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    error = dir + ": " + std::strerror(GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES);
    return false;
  }
  return true;
#else
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
  const int made = mkdir(dir.c_str(), 0777);
  if (made != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
#endif
}

}  // namespace

int CoreCount() { return UsableCores(); }

#if defined(_WIN32)

namespace {

// Set for the workers a batch starts: the handle of the memory they share.
constexpr wchar_t kWorkerVariable[] = L"PCXHOST_BATCH_MEMORY";

// After the files' states: a slot a worker, where it keeps the path of the
// temporary file it is writing, so that the batch removes the file of a
// worker that was killed.
struct WorkerSlot {
  std::atomic<DWORD> process{0};
  wchar_t temporary[32768];
};
struct WorkerSlots {
  std::atomic<uint32_t> taken{0};
  uint32_t count = 0;
};

size_t SlotsOffset(size_t count) { return (sizeof(Shared) + count + 7) / 8 * 8; }
size_t MemorySize(size_t count, size_t workers) {
  return SlotsOffset(count) + sizeof(WorkerSlots) + workers * sizeof(WorkerSlot);
}
WorkerSlots* SlotsIn(void* memory, size_t count) {
  return reinterpret_cast<WorkerSlots*>(static_cast<uint8_t*>(memory) + SlotsOffset(count));
}
WorkerSlot* SlotIn(WorkerSlots* slots, size_t i) { return reinterpret_cast<WorkerSlot*>(slots + 1) + i; }

// A worker's process ended: its temporary file, if it left one, goes.
void RemoveLeftTemporary(WorkerSlots* slots, HANDLE process) {
  const DWORD id = GetProcessId(process);
  for (uint32_t i = 0; i < slots->count; ++i) {
    WorkerSlot* slot = SlotIn(slots, i);
    if (slot->process.load() != id) continue;
    if (slot->temporary[0] != 0) DeleteFileW(slot->temporary);
    slot->temporary[0] = 0;
    slot->process.store(0);
  }
}

// A worker: this very command run again, each worker with its own host
// session and plug-in state, as a forked one has on other systems.
HANDLE StartWorker() {
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (n == 0) return nullptr;
    if (n < program.size()) {
      program.resize(n);
      break;
    }
    program.resize(program.size() * 2);
  }
  std::wstring commandLine = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace

int RunBatch(const std::vector<std::string>& inputs, int workers, const std::function<int(size_t)>& convert,
             const std::string& verb) {
  const size_t count = inputs.size();
  Messages().rowBars = false;  // the bar counts files
  static_assert(sizeof(std::atomic<uint8_t>) == 1);

  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(kWorkerVariable, value, 32);
  if (length > 0 && length < 32) {
    // A worker of the batch that started it: its files from the shared list.
    SetEnvironmentVariableW(kWorkerVariable, nullptr);
    const auto mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value, nullptr, 10)));
    void* memory = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (memory == nullptr) return 1;
    auto* shared = static_cast<Shared*>(memory);
    auto* state = reinterpret_cast<std::atomic<uint8_t>*>(static_cast<uint8_t*>(memory) + sizeof(Shared));
    WorkerSlots* slots = SlotsIn(memory, count);
    WorkerSlot* slot = SlotIn(slots, slots->taken.fetch_add(1) % slots->count);
    slot->process.store(GetCurrentProcessId());
    MirrorTemporary(slot->temporary, sizeof slot->temporary / sizeof slot->temporary[0]);
    // The first process draws the bar: lines said here clear it first.
    Messages().clearLine = ProgressBar::OnTerminal();
    WorkOn(shared, state, inputs, convert);
    std::fflush(nullptr);
    return 0;
  }

  if (workers <= 0) workers = CoreCount();
  if (static_cast<size_t>(workers) > count) workers = static_cast<int>(count);
  if (workers <= 1) return RunInProcess(inputs, convert, verb);
  const size_t bytes = MemorySize(count, static_cast<size_t>(workers));

  // Inherited by the workers, and by nothing else: the batch starts them
  // before it opens any file.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const uint64_t size = bytes;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size), nullptr);
  void* memory = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes) : nullptr;
  if (memory == nullptr) {
    if (mapping != nullptr) CloseHandle(mapping);
    return RunInProcess(inputs, convert, verb);
  }
  auto* shared = new (memory) Shared;
  auto* state = reinterpret_cast<std::atomic<uint8_t>*>(static_cast<uint8_t*>(memory) + sizeof(Shared));
  for (size_t i = 0; i < count; ++i) new (&state[i]) std::atomic<uint8_t>(kPending);
  WorkerSlots* slots = new (SlotsIn(memory, count)) WorkerSlots;
  slots->count = static_cast<uint32_t>(workers);
  for (int w = 0; w < workers; ++w) new (SlotIn(slots, static_cast<size_t>(w))) WorkerSlot;
  SetEnvironmentVariableW(kWorkerVariable, std::to_wstring(reinterpret_cast<uintptr_t>(mapping)).c_str());

  std::fflush(nullptr);
  ProgressBar bar("pcxhost: " + verb);
  // Rounds: a worker that died leaves its file failed, and the files no one
  // took go to a new round.
  while (shared->next.load() < count) {
    std::vector<HANDLE> running;
    for (int w = 0; w < workers; ++w) {
      HANDLE process = StartWorker();
      if (process == nullptr) break;
      running.push_back(process);
    }
    if (running.empty()) {
      // No process to be had: the rest here, one at a time.
      WorkOn(shared, state, inputs, convert);
      break;
    }
    while (!running.empty()) {
      const DWORD n = static_cast<DWORD>(std::min<size_t>(running.size(), MAXIMUM_WAIT_OBJECTS));
      const DWORD woke = WaitForMultipleObjects(n, running.data(), FALSE, ProgressBar::OnTerminal() ? 50 : 1000);
      if (woke >= WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + n) {
        RemoveLeftTemporary(slots, running[woke - WAIT_OBJECT_0]);
        CloseHandle(running[woke - WAIT_OBJECT_0]);
        running.erase(running.begin() + (woke - WAIT_OBJECT_0));
      } else if (woke == WAIT_FAILED) {
        for (HANDLE process : running) {
          WaitForSingleObject(process, INFINITE);
          RemoveLeftTemporary(slots, process);
          CloseHandle(process);
        }
        running.clear();
      }
      bar.Update(static_cast<int64_t>(shared->finished.load()), static_cast<int64_t>(count));
    }
    for (size_t i = 0; i < count; ++i) {
      if (state[i].load() == kStarted) {
        bar.End();
        SayFailure(inputs[i] + ": the worker converting it ended");
        state[i].store(kFailed);
        shared->finished.fetch_add(1);
      }
    }
  }
  SetEnvironmentVariableW(kWorkerVariable, nullptr);
  bar.Update(static_cast<int64_t>(count), static_cast<int64_t>(count));
  bar.End();
  size_t failed = 0;
  for (size_t i = 0; i < count; ++i) failed += state[i].load() != kDone;
  UnmapViewOfFile(memory);
  CloseHandle(mapping);
  Summary(count - failed, failed, verb);
  return failed == 0 ? 0 : 1;
}

#else

int RunBatch(const std::vector<std::string>& inputs, int workers, const std::function<int(size_t)>& convert,
             const std::string& verb) {
  const size_t count = inputs.size();
  Messages().rowBars = false;  // the bar counts files
  if (workers <= 0) workers = CoreCount();
  if (static_cast<size_t>(workers) > count) workers = static_cast<int>(count);
  if (workers <= 1) return RunInProcess(inputs, convert, verb);

  // The shared record, then a temporary-file slot a worker, then a state a file.
  const size_t slotBytes = sizeof(TemporarySlot) * static_cast<size_t>(workers);
  const size_t bytes = sizeof(Shared) + slotBytes + count;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return RunInProcess(inputs, convert, verb);
  auto* shared = new (memory) Shared;
  static_assert(sizeof(Shared) % alignof(TemporarySlot) == 0);
  auto* slots = reinterpret_cast<TemporarySlot*>(static_cast<uint8_t*>(memory) + sizeof(Shared));
  auto* state = reinterpret_cast<std::atomic<uint8_t>*>(static_cast<uint8_t*>(memory) + sizeof(Shared) + slotBytes);
  static_assert(sizeof(std::atomic<uint8_t>) == 1);
  for (size_t i = 0; i < count; ++i) new (&state[i]) std::atomic<uint8_t>(kPending);

  std::fflush(nullptr);  // nothing buffered is written twice
  ProgressBar bar("pcxhost: " + verb);
  // Rounds: a worker that died (it never should) leaves its file failed, and
  // the files no one took go to a new round.
  while (shared->next.load() < count) {
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
      const pid_t pid = ForkWorker(&slots[w]);
      if (pid < 0) break;
      if (pid == 0) {
        // The first process draws the bar: lines said here clear it first.
        Messages().clearLine = ProgressBar::OnTerminal();
        WorkOn(shared, state, inputs, convert);
        std::fflush(nullptr);
        _exit(0);
      }
      pids.push_back(pid);
    }
    if (pids.empty()) {
      // No process to be had: the rest here, one at a time.
      for (uint64_t i; (i = shared->next.fetch_add(1)) < count;) {
        state[i].store(ConvertOne(inputs, static_cast<size_t>(i), convert) == 0 ? kDone : kFailed);
        shared->finished.fetch_add(1);
      }
      break;
    }
    size_t running = pids.size();
    while (running > 0) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, bar.OnTerminal() ? WNOHANG : 0);
      if (pid == 0) {
        bar.Update(static_cast<int64_t>(shared->finished.load()), static_cast<int64_t>(count));
        usleep(50 * 1000);
        continue;
      }
      if (pid < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ForgetWorker(pid);
      // A worker killed outright could not remove its temporary file.
      for (size_t w = 0; w < pids.size(); ++w) {
        if (pids[w] == pid) RemoveLeftTemporary(slots[w]);
      }
      --running;
    }
    for (size_t i = 0; i < count; ++i) {
      if (state[i].load() == kStarted) {
        bar.End();
        SayFailure(inputs[i] + ": the worker converting it ended");
        state[i].store(kFailed);
        shared->finished.fetch_add(1);
      }
    }
  }
  bar.Update(static_cast<int64_t>(count), static_cast<int64_t>(count));
  bar.End();
  size_t failed = 0;
  for (size_t i = 0; i < count; ++i) failed += state[i].load() != kDone;
  munmap(memory, bytes);
  Summary(count - failed, failed, verb);
  return failed == 0 ? 0 : 1;
}

#endif

std::string OutputInFolder(const std::string& dir, const std::string& input, const char* extension) {
  size_t slash = input.find_last_of('/');
#if defined(_WIN32)
  const size_t back = input.find_last_of('\\');
  if (back != std::string::npos && (slash == std::string::npos || back > slash)) slash = back;
#endif
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // Only the last extension goes, and a name that merely starts with a dot keeps it: with folder
  // "out" and ".png", "a/b.tar.pcx" gives "out/b.tar.png" and ".pcx" gives "out/.pcx.png".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  // dir must not be empty, since back() reads its last character.
  return (dir.back() == '/' ? dir : dir + "/") + base + extension;
}

int RunIntoFolder(const std::vector<std::string>& inputs, const std::string& dir, const char* extension, int jobs,
                  const std::string& verb, const std::function<int(const std::string&, const std::string&)>& convert) {
  std::string error;
  for (const std::string& in : inputs) {
    if (in == "-") return UsageError(verb == "saved" ? "save" : "open", "'-' cannot be one of the inputs of --out-dir");
  }
  if (!MakeFolder(dir, error)) {
    SayFailure(error);
    return 1;
  }
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  std::vector<bool> clash(inputs.size(), false);
  for (size_t i = 0; i < inputs.size(); ++i) {
    outputs.push_back(OutputInFolder(dir, inputs[i], extension));
    clash[i] = !seen.insert(outputs.back()).second;
  }
  // Decided before any file is converted: a conversion must not replace an
  // input that a later one reads.
  std::vector<bool> isInput(inputs.size(), false);
#if !defined(_WIN32)
  std::set<std::pair<dev_t, ino_t>> inputFiles;
  for (const std::string& in : inputs) {
    struct stat st {};
    if (stat(in.c_str(), &st) == 0) inputFiles.insert({st.st_dev, st.st_ino});
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    struct stat st {};
    isInput[i] = stat(outputs[i].c_str(), &st) == 0 && inputFiles.count({st.st_dev, st.st_ino}) != 0;
  }
#endif
  return RunBatch(
      inputs, jobs,
      [&](size_t i) -> int {
        if (isInput[i]) {
          SayFailure(inputs[i] + ": its output " + outputs[i] + " is an input of the batch; not written");
          return 1;
        }
        if (clash[i]) {
          SayFailure(inputs[i] + ": its output " + outputs[i] + " is an earlier input's; not written");
          return 1;
        }
        return convert(inputs[i], outputs[i]);
      },
      verb);
}
