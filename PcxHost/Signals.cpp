#include "Signals.h"

#include <csignal>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>

namespace {
char gTemporary[32768];
volatile std::sig_atomic_t gHaveTemporary = 0;

void OnSignal(int sig) {
  if (gHaveTemporary) DeleteFileA(gTemporary);
  _exit(128 + sig);
}
}  // namespace

void InstallSignalHandlers() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

void RememberTemporary(int, const char* name) {
  gHaveTemporary = 0;
  const size_t n = std::strlen(name);
  if (n >= sizeof gTemporary) return;
  std::memcpy(gTemporary, name, n + 1);
  gHaveTemporary = 1;
}

void ForgetTemporary() { gHaveTemporary = 0; }

#else

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Everything the handler reads is set with the signals blocked.
char gTemporaryName[256];
int gTemporaryDir = -1;
volatile std::sig_atomic_t gHaveTemporary = 0;

constexpr int kMaxWorkers = 1024;
pid_t gWorkers[kMaxWorkers];
volatile std::sig_atomic_t gWorkerCount = 0;

constexpr int kMaxSignal = 65;
struct sigaction gPrevious[kMaxSignal];
bool gHandled[kMaxSignal];

// Every signal whose default action ends the process.
const int kFixedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                             SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGSYS,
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
    if (gHandled[s]) sigaddset(&set, s);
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
  if (gHaveTemporary) unlinkat(gTemporaryDir, gTemporaryName, 0);
  const int workers = gWorkerCount;
  for (int i = 0; i < workers; ++i) kill(gWorkers[i], sig);
  for (int i = 0; i < workers; ++i) {
    while (waitpid(gWorkers[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Die by the signal itself: the default action (or what was there before,
  // a sanitizer's report for instance) once this handler returns.
  sigaction(sig, &gPrevious[sig], nullptr);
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
    if (gHandled[sig] || sigismember(&candidates, sig) != 1) continue;
    struct sigaction previous {};
    if (sigaction(sig, &action, &previous) != 0) continue;
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
      sigaction(sig, &previous, nullptr);
      continue;
    }
    gPrevious[sig] = previous;
    gHandled[sig] = true;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void RememberTemporary(int dirFd, const char* name) {
  Blocked blocked;
  const size_t n = std::strlen(name);
  gHaveTemporary = 0;
  if (n >= sizeof gTemporaryName) return;
  std::memcpy(gTemporaryName, name, n + 1);
  gTemporaryDir = dirFd;
  gHaveTemporary = 1;
}

void ForgetTemporary() {
  Blocked blocked;
  gHaveTemporary = 0;
}

pid_t ForkWorker() {
  // Blocked across the fork: a signal between fork() and the parent's record
  // of the child would leave the child converting on alone.
  Blocked blocked;
  const pid_t pid = fork();
  if (pid == 0) {
    gWorkerCount = 0;
  } else if (pid > 0 && gWorkerCount < kMaxWorkers) {
    gWorkers[gWorkerCount] = pid;
    gWorkerCount = gWorkerCount + 1;
  }
  return pid;
}

void ForgetWorker(pid_t pid) {
  Blocked blocked;
  for (int i = 0; i < gWorkerCount; ++i) {
    if (gWorkers[i] == pid) {
      gWorkers[i] = gWorkers[gWorkerCount - 1];
      gWorkerCount = gWorkerCount - 1;
      return;
    }
  }
}

#endif
