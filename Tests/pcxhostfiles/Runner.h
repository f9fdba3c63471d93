// Runs the built pcxhost as its own process: given arguments, standard
// input, descriptors closed, a file-size limit, and a signal sent once
// files appear in a folder, to pcxhost or to the worker writing one; both
// outputs captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct Outcome {
  int raw = -1;  // the wait status
  std::string out, err;
  bool signalSent = false;
  std::vector<pid_t> workers;  // pcxhost's children when the signal was sent
  long maxResidentKb = 0;      // the child's peak memory

  bool Exited(int code) const { return WIFEXITED(raw) && WEXITSTATUS(raw) == code; }
  bool Killed(int sig) const { return WIFSIGNALED(raw) && WTERMSIG(raw) == sig; }
  std::string Status() const {
    if (WIFEXITED(raw)) return "exit " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return std::string("signal ") + strsignal(WTERMSIG(raw));
    return "?";
  }
};

struct RunOptions {
  std::string input;         // standard input's bytes, through a pipe
  std::string inputFile;     // or standard input redirected from this file
  std::vector<int> closed;   // descriptors closed in the child (0, 1, 2)
  rlim_t fileSizeLimit = 0;  // RLIMIT_FSIZE, when not 0
  int signal = 0;            // sent once a file whose name starts with '.' appears in watch
  std::string watch;
  int signalAfter = 1;        // or once this many such files have
  bool signalWorker = false;  // to the child of pcxhost that has one open, not to pcxhost
};

// The processes whose parent is pid.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = [&] {
      std::ifstream in(e.path() / "stat");
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

// The child of pid with a file open whose name starts with '.' in folder, or -1.
inline pid_t ChildWritingIn(pid_t pid, const std::string& folder) {
  for (pid_t child : ChildrenOf(pid)) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
      const fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec && target.parent_path() == fs::path(folder) && target.filename().string()[0] == '.') return child;
    }
  }
  return -1;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spill(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline Outcome RunPcxhost(const std::vector<std::string>& args, const RunOptions& o = {}) {
  Outcome run;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  int watch = -1;
  if (o.signal != 0) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, o.watch.c_str(), IN_CREATE);
  }
  // Everything the child needs is made before the fork: a test that runs
  // several at once from threads must not allocate in the child.
  std::string program = PCXHOST;
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    if (!o.inputFile.empty()) {
      const int fd = open(o.inputFile.c_str(), O_RDONLY);
      dup2(fd, 0);
      close(fd);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (int fd : o.closed) close(fd);
    // The dispositions a user's shell gives: every signal at its default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE, SIGXFSZ, SIGQUIT}) signal(s, SIG_DFL);
    if (o.fileSizeLimit != 0) {
      const rlimit limit{o.fileSizeLimit, o.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(PCXHOST, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  if (o.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (in[1] >= 0) fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool outOpen = true, errOpen = true;
  std::set<std::string> created;
  while (outOpen || errOpen) {
    std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    if (watch >= 0) fds.push_back({watch, POLLIN, 0});
    poll(fds.data(), fds.size(), watch >= 0 && !run.signalSent && !created.empty() ? 5 : 1000);
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
      bool& open = k == 0 ? outOpen : errOpen;
      if (!open) continue;
      const ssize_t n = read(k == 0 ? out[0] : err[0], buffer, sizeof buffer);
      if (n > 0) (k == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      if (n == 0) open = false;
    }
    if (in[1] >= 0) {
      const ssize_t n = write(in[1], o.input.data() + written, o.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (written == o.input.size() || (n < 0 && errno != EAGAIN)) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (watch >= 0) {
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && e->name[0] == '.') created.insert(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (!run.signalSent && static_cast<int>(created.size()) >= o.signalAfter) {
        const pid_t to = o.signalWorker ? ChildWritingIn(pid, o.watch) : pid;
        if (to > 0) {
          run.workers = ChildrenOf(pid);
          kill(to, o.signal);
          run.signalSent = true;
        }
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  if (watch >= 0) close(watch);
  rusage usage{};
  wait4(pid, &run.raw, 0, &usage);
  run.maxResidentKb = usage.ru_maxrss;
  return run;
}

// A scratch folder of the test's own, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("pcxhost_files_") + info->test_suite_name() + "_" +
                                             info->name() + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Bare names of one folder level, in a set, so comparisons do not depend on directory order.
  std::set<std::string> Entries(const std::string& sub = "") const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(sub.empty() ? dir_ : dir_ / sub)) names.insert(e.path().filename());
    return names;
  }

  fs::path dir_;
};
