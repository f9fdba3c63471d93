#include "Signals.h"

#include <csignal>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>

namespace {

// The temporary file's whole path, wide, and the copy a batch worker keeps
// where the batch that started it can see it (a killed worker's file is
// removed by the batch).
wchar_t gTemporary[32768];
wchar_t* gMirror = nullptr;
size_t gMirrorSize = 0;
CRITICAL_SECTION gLock;

// Ctrl-C, Ctrl-Break, the console window closed, the session ending: the
// handler runs on a thread of its own while the conversion goes on, so the
// file is removed by name (it is open with sharing for deletion, and goes
// when the process ends) and the process ends as an interrupted one does,
// at once: an orderly exit would flush streams whose locks the conversion
// may hold.
BOOL WINAPI OnConsoleEvent(DWORD) {
  EnterCriticalSection(&gLock);
  if (gTemporary[0] != 0) DeleteFileW(gTemporary);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

void InstallSignalHandlers() {
  InitializeCriticalSection(&gLock);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RememberTemporary(int, const char* name) {
  EnterCriticalSection(&gLock);
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, name, -1, gTemporary, static_cast<int>(sizeof gTemporary / sizeof gTemporary[0]));
  if (n <= 0) gTemporary[0] = 0;
  if (gMirror != nullptr) {
    const size_t copy = n > 0 && static_cast<size_t>(n) <= gMirrorSize ? static_cast<size_t>(n) : 0;
    if (copy > 0)
      std::memcpy(gMirror, gTemporary, copy * sizeof(wchar_t));
    else
      gMirror[0] = 0;
  }
  LeaveCriticalSection(&gLock);
}

void ForgetTemporary() {
  EnterCriticalSection(&gLock);
  gTemporary[0] = 0;
  if (gMirror != nullptr) gMirror[0] = 0;
  LeaveCriticalSection(&gLock);
}

void MirrorTemporary(wchar_t* slot, size_t size) {
  EnterCriticalSection(&gLock);
  gMirror = size > 0 ? slot : nullptr;
  gMirrorSize = size;
  if (gMirror != nullptr) gMirror[0] = 0;
  LeaveCriticalSection(&gLock);
}

#else

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <string>

namespace {

// Everything the handler reads is set with the signals blocked. What every
// run touches is kept together: each page a short run first writes costs it
// a fault, and the tables below are written only when they are needed.
constexpr int kMaxSignal = 65;
struct {
  volatile std::sig_atomic_t haveTemporary = 0;
  volatile std::sig_atomic_t workerCount = 0;
  int temporaryDir = -1;
  int savedCount = 0;
  bool handled[kMaxSignal] = {};
  char temporaryName[256] = {};
} gState;

// This process's slot, when it is a batch's worker.
TemporarySlot* gSlot = nullptr;

constexpr int kMaxWorkers = 1024;
pid_t gWorkers[kMaxWorkers];

// The actions found before ours, kept only where they were not the default,
// which is what nearly every signal has.
struct SavedAction {
  int sig;
  struct sigaction action;
};
SavedAction gSaved[kMaxSignal];

struct sigaction PreviousAction(int sig) {
  for (int i = 0; i < gState.savedCount; ++i) {
    if (gSaved[i].sig == sig) return gSaved[i].action;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  return fallback;
}

// Every signal whose default action ends the process.
const int kFixedSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
};

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s < kMaxSignal; ++s) {
    if (gState.handled[s]) sigaddset(&set, s);
  }
  return set;
}

// Blocks the handled signals for the life of the object.
class Blocked {
 public:
  Blocked() {
    const sigset_t set = HandledSet();
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~Blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  sigset_t old_;
};

void OnSignal(int sig) {
  const int savedErrno = errno;
  if (gState.haveTemporary) unlinkat(gState.temporaryDir, gState.temporaryName, 0);
  const int workers = gState.workerCount;
  for (int i = 0; i < workers; ++i) kill(gWorkers[i], sig);
  for (int i = 0; i < workers; ++i) {
    while (waitpid(gWorkers[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Die by the signal itself: the default action (or what was there before,
  // a sanitizer's report for instance) once this handler returns.
  const struct sigaction previous = PreviousAction(sig);
  sigaction(sig, &previous, nullptr);
  errno = savedErrno;
  raise(sig);
}

void AddCandidate(sigset_t& set, int sig) {
  if (sig > 0 && sig < kMaxSignal) sigaddset(&set, sig);
}

}  // namespace

void InstallSignalHandlers() {
  // One call a signal, installing and reading the old action at once: an
  // ignored signal gets its SIG_IGN back, and since all are blocked meanwhile
  // one that arrives in between is discarded as it would have been.
  sigset_t candidates;
  sigemptyset(&candidates);
  for (int sig : kFixedSignals) AddCandidate(candidates, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) AddCandidate(candidates, sig);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &candidates, &old);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_mask = candidates;  // one handler at a time
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (gState.handled[sig] || sigismember(&candidates, sig) != 1) continue;
    struct sigaction previous {};
    if (sigaction(sig, &action, &previous) != 0) continue;
    const bool plain = !(previous.sa_flags & SA_SIGINFO);
    if (plain && previous.sa_handler == SIG_IGN) {
      sigaction(sig, &previous, nullptr);
      continue;
    }
    if (!plain || previous.sa_handler != SIG_DFL) {
      gSaved[gState.savedCount].sig = sig;
      gSaved[gState.savedCount].action = previous;
      ++gState.savedCount;
    }
    gState.handled[sig] = true;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void RememberTemporary(int dirFd, const char* name) {
  Blocked blocked;
  const size_t n = std::strlen(name);
  gState.haveTemporary = 0;
  if (n >= sizeof gState.temporaryName) return;
  std::memcpy(gState.temporaryName, name, n + 1);
  gState.temporaryDir = dirFd;
  gState.haveTemporary = 1;
  if (gSlot != nullptr) {
    gSlot->have = 0;
    // The folder by the path its descriptor has now: the parent cannot
    // share the descriptor.
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t got = readlink(link.c_str(), gSlot->folder, sizeof gSlot->folder - 1);
    if (got > 0 && static_cast<size_t>(got) < sizeof gSlot->folder - 1) {
      gSlot->folder[got] = '\0';
      std::memcpy(gSlot->name, name, n + 1);
      gSlot->have = 1;
    }
  }
}

void ForgetTemporary() {
  Blocked blocked;
  gState.haveTemporary = 0;
  if (gSlot != nullptr) gSlot->have = 0;
}

void RemoveLeftTemporary(TemporarySlot& slot) {
  if (!slot.have) return;
  slot.have = 0;
  const int dir = open(slot.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  unlinkat(dir, slot.name, 0);
  close(dir);
}

pid_t ForkWorker(TemporarySlot* slot) {
  // Blocked across the fork: a signal between fork() and the parent's record
  // of the child would leave the child converting on alone.
  Blocked blocked;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    gState.workerCount = 0;
    gSlot = slot;
    if (gSlot != nullptr) gSlot->have = 0;
#if defined(__linux__)
    // The parent's end is the worker's: by a signal that removes its
    // temporary file where one is handled.
    const int death = gState.handled[SIGTERM] ? SIGTERM : SIGKILL;
    prctl(PR_SET_PDEATHSIG, death);
    // A parent gone before that call sends nothing.
    if (getppid() != parent) _exit(128 + death);
#endif
  } else if (pid > 0 && gState.workerCount < kMaxWorkers) {
    gWorkers[gState.workerCount] = pid;
    gState.workerCount = gState.workerCount + 1;
  }
  return pid;
}

void ForgetWorker(pid_t pid) {
  Blocked blocked;
  for (int i = 0; i < gState.workerCount; ++i) {
    if (gWorkers[i] == pid) {
      gWorkers[i] = gWorkers[gState.workerCount - 1];
      gState.workerCount = gState.workerCount - 1;
      return;
    }
  }
}

#endif
