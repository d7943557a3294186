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
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "helpers/descriptors.h"
#include "helpers/dirents.h"
#include "log/log.h"

extern char** environ;

namespace ks::helpers::interrupt {

namespace {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set once by Install, before any handler can run; read-only afterwards.
sigset_t handledSet;  // every signal of `signals`, whether handled or left ignored
sigset_t changedSet;  // what Install changed: see ChangedSignals
sigset_t caughtSet;   // the signals of `signals` that the handler catches (not left ignored)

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

// The log line written when the restart does not end in time, made when the restart is armed
// (the handler cannot format): its time stamp is rewritten in place, in the zone of that moment.
constexpr int lineMax = 2048;
char restartLateLine[lineMax];
int restartLateLen = 0;
int restartLateTimeAt = -1;  // where "YYYY-MM-DDTHH:MM:SS" starts in the line
long restartLateGmtOff = 0;
long restartLimitMs = 0;

long nowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When the handler began (CLOCK_MONOTONIC, ms): the moment of the first request.
long firstSignalMs = 0;

// Whether the operator asked again: takes every caught signal that waits (held back while the
// handler runs) and tells whether one came after the grace period. A copy within it is the same
// request: GNU timeout sends its SIGTERM to the program and then to its own process group, and
// systemd follows a unit's SIGTERM with a SIGHUP. A signal left ignored (nohup's SIGHUP) is held
// back too, and so still shows as pending, but is nobody's request: it is never taken.
bool askedAgain() {
  bool again = false;
  struct timespec zero {};
  while (true) {
    int s = ::sigtimedwait(&caughtSet, nullptr, &zero);
    if (s <= 0) break;
    if (nowMs() - firstSignalMs >= kSameRequest.count()) again = true;
  }
  return again;
}

// Ends `pid` and what runs in its process group (a child program is the leader of its own).
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

enum class Wait {
  Ended,    // the process ended
  TimedOut  // `limitMs` passed first
};

// Waits for `pid` to end, for at most `limitMs` (0: no limit). While `fd` (the read end of its
// captured output) is open, what the child writes there is read and dropped: nobody else reads it
// any more, and a child that goes on writing into a full pipe would never end. With
// `killOnSignal`, a further SIGINT, SIGTERM, SIGHUP or SIGQUIT that this program catches, sent
// after the grace period (kSameRequest), ends the child and its process group at once: the
// operator asked twice.
Wait waitFor(pid_t pid, int fd, bool killOnSignal, long limitMs) {
  static char sink[4096];  // the handler runs once
  const long start = nowMs();
  bool killed = false;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::Ended;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::Ended;
    }
    if (killOnSignal && !killed && askedAgain()) {
      killGroup(pid);
      killed = true;
    }
    if (limitMs > 0 && nowMs() - start >= limitMs) return Wait::TimedOut;
    struct pollfd p {fd, POLLIN, 0};
    int ready = ::poll(&p, fd >= 0 ? 1 : 0, 20);
    if (ready > 0) {
      ssize_t n = ::read(fd, sink, sizeof sink);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd = -1;  // every writer is gone
    } else if (ready < 0 && errno != EINTR) {
      fd = -1;
    }
  }
}

void writeRestartLate() {
  if (restartLateLen <= 0) return;
  if (restartLateTimeAt >= 0) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    log::FormatDateTime(restartLateLine + restartLateTimeAt, static_cast<long long>(ts.tv_sec), restartLateGmtOff);
  }
  const char* p = restartLateLine;
  int left = restartLateLen;
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<int>(n);
  }
}

// Removes what a registered directory holds (one level: the run keeps only files there, its own
// and those of the programs it hands the folder to, such as gpgv's keyring), with system calls
// only: opendir allocates.
void emptyDir(const char* path) {
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  ForEachEntry(dir, [dir](const char* name) { ::unlinkat(dir, name, 0); });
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
    // execve anyway), an ignored one kept, an empty mask, nothing to read, and no descriptor but
    // standard input, output and error (one the caller left open would otherwise reach the agent).
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&changedSet, s) == 1) ::signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
    CloseDescriptors(STDERR_FILENO + 1, ~0U);
    ::execve(restartArgv[0], restartArgv, environ);
    ::_exit(127);
  }
  if (pid <= 0) return;
  // Bounded as systemd bounds a unit's stop: a restart that hangs is ended, and the log says so.
  if (waitFor(pid, -1, false, restartLimitMs) == Wait::TimedOut) {
    killGroup(pid);
    waitFor(pid, -1, false, 0);
    writeRestartLate();
  }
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
  firstSignalMs = nowMs();
  if (pid_t c = child.load(); c > 0) {
    // To the child's process group, as a terminal sends it to a foreground job.
    int passOn = sig == SIGQUIT ? SIGINT : sig;
    if (::kill(-c, passOn) != 0) ::kill(c, passOn);
    waitFor(c, childOutput.load(), true, 0);
  }
  removeRegistered();
  if (restartArmed.load()) runRestart();

  // No core dump: it would write the process's memory, API key included, to a file. (main marks
  // the process so at its start; this keeps the promise wherever the handler is installed.)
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
  sigemptyset(&caughtSet);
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
    if (::sigaction(s, &sa, nullptr) == 0) {
      sigaddset(&changedSet, s);
      sigaddset(&caughtSet, s);
    }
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

void ArmRestart(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  restartArmed.store(false);
  if (argv.empty() || argv.size() > argMax) return;
  std::string display;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].size() >= argLen) return;
    std::memcpy(restartStore[i], argv[i].c_str(), argv[i].size() + 1);
    restartArgv[i] = restartStore[i];
    std::string word = i == 0 ? argv[i].substr(argv[i].rfind('/') + 1) : argv[i];
    display += (i == 0 ? "" : " ") + word;
  }
  restartArgv[argv.size()] = nullptr;
  restartLimitMs = static_cast<long>(limit.count());

  const long long now = static_cast<long long>(std::time(nullptr));
  std::string line =
      log::FormatEntry(log::Level::Error,
                       fmt::format("Starting the agent again did not end within {} s and was stopped: run \"{}\" "
                                   "yourself",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count(), display),
                       {}, now) +
      "\n";
  const std::string stamp = log::RFC3339Local(now);
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  restartLateLen = 0;
  if (line.size() < lineMax) {
    std::memcpy(restartLateLine, line.data(), line.size());
    auto at = line.find("\"time\":\"" + stamp + "\"");
    restartLateTimeAt = at == std::string::npos ? -1 : static_cast<int>(at + 8);
    restartLateGmtOff = tm.tm_gmtoff;
    restartLateLen = static_cast<int>(line.size());
  }
  restartArmed.store(true);
}

void DisarmRestart() { restartArmed.store(false); }

bool RestartArmed() { return restartArmed.load(); }

}  // namespace ks::helpers::interrupt
