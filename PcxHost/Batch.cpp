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

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

enum FileState : uint8_t { kPending = 0, kStarted = 1, kDone = 2, kFailed = 3 };

// What the workers share with the one that started them.
struct Shared {
  std::atomic<uint64_t> next{0};      // the next file to take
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
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
#if defined(_WIN32)
  const int made = mkdir(dir.c_str());
#else
  const int made = mkdir(dir.c_str(), 0777);
#endif
  if (made != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int CoreCount() {
#if defined(_WIN32)
  return 1;
#else
  return UsableCores();
#endif
}

#if defined(_WIN32)

int RunBatch(const std::vector<std::string>& inputs, int, const std::function<int(size_t)>& convert,
             const std::string& verb) {
  Messages().rowBars = false;
  return RunInProcess(inputs, convert, verb);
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
        for (;;) {
          const uint64_t i = shared->next.fetch_add(1);
          if (i >= count) break;
          state[i].store(kStarted);
          const int status = ConvertOne(inputs, static_cast<size_t>(i), convert);
          state[i].store(status == 0 ? kDone : kFailed);
          shared->finished.fetch_add(1);
        }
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
  if (dot != std::string::npos && dot > 0) base.resize(dot);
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
  return RunBatch(inputs, jobs, [&](size_t i) -> int {
    if (isInput[i]) {
      SayFailure(inputs[i] + ": its output " + outputs[i] + " is an input of the batch; not written");
      return 1;
    }
    if (clash[i]) {
      SayFailure(inputs[i] + ": its output " + outputs[i] + " is an earlier input's; not written");
      return 1;
    }
    return convert(inputs[i], outputs[i]);
  }, verb);
}

