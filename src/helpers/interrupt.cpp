// The handler of SIGINT, SIGTERM, SIGHUP and SIGQUIT; see interrupt.h. Everything the handler
// reads is prepared beforehand in fixed storage, and it calls only async-signal-safe functions
// (system calls, in practice).
#include "helpers/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

extern char** environ;

namespace ks::helpers::interrupt {

namespace {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set once by Install, before any handler can run; read-only afterwards.
sigset_t handledSet;  // every signal of `signals`, whether handled or left ignored
sigset_t changedSet;  // what Install changed: see ChangedSignals

// Registered temporary paths. A slot is free (0), being filled (3), a file (1) or a directory (2).
constexpr int slotCount = 32;
constexpr int pathMax = 4096;
struct Slot {
  std::atomic<int> kind{0};
  char path[pathMax];
};
Slot slots[slotCount];

std::atomic<pid_t> child{0};
std::atomic<int> childOutput{-1};
std::atomic<pid_t> mainThread{0};

// The restart command, valid while `restartArmed` is true.
constexpr int argMax = 8;
constexpr int argLen = 1024;
char restartStore[argMax][argLen];
char* restartArgv[argMax + 1];
std::atomic<bool> restartArmed{false};

std::atomic<int> handling{0};

// Waits for `pid` to end. While `fd` (the read end of its captured output) is open, what the
// child writes there is read and dropped: nobody else reads it any more, and a child that goes on
// writing into a full pipe would never end.
void waitFor(pid_t pid, int fd) {
  static char sink[4096];  // the handler runs once
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, fd >= 0 ? WNOHANG : 0);
    if (r == pid) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    struct pollfd p {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 20);
    if (ready > 0) {
      ssize_t n = ::read(fd, sink, sizeof sink);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd = -1;  // every writer is gone
    } else if (ready < 0 && errno != EINTR) {
      fd = -1;
    }
  }
}

// Removes what a registered directory holds (one level: the run keeps only files there, its own
// and those of the programs it hands the folder to, such as gpgv's keyring), with system calls
// only: opendir allocates.
void emptyDir(const char* path) {
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) static char buf[8192];
  while (true) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(dir, name, 0);
      at += reclen;
    }
  }
  ::close(dir);
}

void removeRegistered() {
  for (int want : {1, 2}) {  // files first, so that their directories are empty
    for (auto& s : slots) {
      if (s.kind.load() != want) continue;
      if (want == 1) {
        ::unlink(s.path);
      } else {
        emptyDir(s.path);
        ::rmdir(s.path);
      }
    }
  }
}

void runRestart() {
  pid_t pid = ::_Fork();
  if (pid == 0) {
    // A session of its own: what the terminal sends next (a second Ctrl-C, the hangup of a
    // closed SSH session) reaches the foreground group, not the restart.
    ::setsid();
    // As any child program: this program's own dispositions reset (a handled signal is reset by
    // execve anyway), an ignored one kept, an empty mask, nothing to read.
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&changedSet, s) == 1) ::signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execve(restartArgv[0], restartArgv, environ);
    ::_exit(127);
  }
  if (pid > 0) waitFor(pid, -1);
}

void onSignal(int sig) {
  // Another thread (libcurl may run one to resolve names) hands the signal to the main thread,
  // whose work it interrupts.
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t main = mainThread.load();
  if (main != 0 && self != main) {
    ::syscall(SYS_tgkill, ::getpid(), main, sig);
    return;
  }
  int expected = 0;
  if (!handling.compare_exchange_strong(expected, sig)) return;

  int savedErrno = errno;
  if (pid_t c = child.load(); c > 0) {
    ::kill(c, sig == SIGQUIT ? SIGINT : sig);
    waitFor(c, childOutput.load());
  }
  removeRegistered();
  if (restartArmed.load()) runRestart();

  // No core dump: it would write the process's memory, API key included, to a file.
  if (sig == SIGQUIT) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  errno = savedErrno;  // not reached: the default action of these signals ends the process
}

}  // namespace

void Install() {
  mainThread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  sigemptyset(&handledSet);
  sigemptyset(&changedSet);
  for (int s : signals) sigaddset(&handledSet, s);

  // A parent that ignored SIGCHLD would make every child reap itself: waiting for one would fail
  // with ECHILD.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_mask = handledSet;
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
  for (int s : signals) {
    // A signal the caller had ignored stays ignored (nohup, a background job of a script).
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &sa, nullptr) == 0) sigaddset(&changedSet, s);
  }
  struct sigaction oldPipe {};
  if (::sigaction(SIGPIPE, nullptr, &oldPipe) == 0 && oldPipe.sa_handler != SIG_IGN) {
    sigaddset(&changedSet, SIGPIPE);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

sigset_t ChangedSignals() { return changedSet; }

Hold::Hold() { ::pthread_sigmask(SIG_BLOCK, &handledSet, &old_); }

Hold::~Hold() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int RegisterPath(const std::string& path, bool isDir) {
  if (path.size() >= pathMax) return -1;
  for (int i = 0; i < slotCount; ++i) {
    int expected = 0;
    if (!slots[i].kind.compare_exchange_strong(expected, 3)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].kind.store(isDir ? 2 : 1);
    return i;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0 && slot < slotCount) slots[slot].kind.store(0);
}

void SetChild(pid_t pid, int outputFd) {
  childOutput.store(pid > 0 ? outputFd : -1);
  child.store(pid);
}

void ArmRestart(const std::vector<std::string>& argv) {
  restartArmed.store(false);
  if (argv.empty() || argv.size() > argMax) return;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].size() >= argLen) return;
    std::memcpy(restartStore[i], argv[i].c_str(), argv[i].size() + 1);
    restartArgv[i] = restartStore[i];
  }
  restartArgv[argv.size()] = nullptr;
  restartArmed.store(true);
}

void DisarmRestart() { restartArmed.store(false); }

bool RestartArmed() { return restartArmed.load(); }

}  // namespace ks::helpers::interrupt
