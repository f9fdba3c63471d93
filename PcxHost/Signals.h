// Signals that end the process: the temporary file being written is removed,
// workers are stopped and waited for, and the process then dies by the same
// signal, so that a shell loop or xargs stops and sees 128 + its number.
#pragma once

#include <csignal>
#include <cstddef>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

// Once, at start. Signals ignored when pcxhost started stay ignored.
void InstallSignalHandlers();

// The one temporary file of this process: name in the folder dirFd is open
// on (Windows: a whole path, dirFd unused). Forget before it is renamed.
void RememberTemporary(int dirFd, const char* name);
void ForgetTemporary();

#if defined(_WIN32)
// Where a batch worker also keeps the temporary file's whole path, for the
// batch to remove if the worker is killed; size in wide characters.
void MirrorTemporary(wchar_t* slot, size_t size);
#endif

#if !defined(_WIN32)
// Where a batch worker says which temporary file it has, in memory its
// parent shares: one a worker, read by the parent once the worker is gone,
// so that what a worker killed outright leaves is removed.
struct TemporarySlot {
  volatile std::sig_atomic_t have;
  char folder[4096];
  char name[256];
};
void RemoveLeftTemporary(TemporarySlot& slot);

// The worker processes of a batch, to be sent the same signal and waited for.
// ForkWorker is fork() with the child remembered before any signal can be
// handled, and a child that starts with no workers of its own, tells slot
// of its temporary files, and ends when its parent does.
pid_t ForkWorker(TemporarySlot* slot);
void ForgetWorker(pid_t pid);
#endif
