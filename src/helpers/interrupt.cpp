// The handler of SIGINT, SIGTERM and SIGHUP; see interrupt.h. Everything the handler reads is
// prepared beforehand in fixed storage, and it calls only async-signal-safe functions.
#include "helpers/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace ks::helpers::interrupt {

namespace {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};

// Registered temporary paths. A slot is free (0), being filled (3), a file (1) or a directory (2).
constexpr int slotCount = 32;
constexpr int pathMax = 4096;
struct Slot {
  std::atomic<int> kind{0};
  char path[pathMax];
};
Slot slots[slotCount];

std::atomic<pid_t> child{0};
std::atomic<pid_t> mainThread{0};

// The restart command, valid while `restartArmed` is true.
constexpr int argMax = 8;
constexpr int argLen = 1024;
char restartStore[argMax][argLen];
char* restartArgv[argMax + 1];
std::atomic<bool> restartArmed{false};

std::atomic<int> handling{0};

void waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void removeRegistered() {
  for (int want : {1, 2}) {  // files first, so that their directories are empty
    for (auto& s : slots) {
      if (s.kind.load() != want) continue;
      if (want == 1) ::unlink(s.path);
      else ::rmdir(s.path);
    }
  }
}

void runRestart() {
  pid_t pid = ::_Fork();
  if (pid == 0) {
    // The child starts with an empty mask and default dispositions (a handled signal is reset by
    // execve, an ignored one is not) and reads nothing.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execve(restartArgv[0], restartArgv, environ);
    ::_exit(127);
  }
  if (pid > 0) waitFor(pid);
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
    ::kill(c, sig);
    waitFor(c);
  }
  removeRegistered();
  if (restartArmed.load()) runRestart();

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
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : signals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
  for (int s : signals) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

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

void SetChild(pid_t pid) { child.store(pid); }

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
