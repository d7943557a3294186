// Cmd: external programs started from an argument vector.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "helpers/descriptors.h"
#include "helpers/env.h"
#include "helpers/file.h"
#include "helpers/helpers.h"
#include "helpers/interrupt.h"
#include "log/log.h"

extern char** environ;

namespace ks::helpers {

namespace {

// How a child program starts. Everything is prepared before the fork: the child only makes
// system calls (another thread may hold a lock the child would wait for forever).
struct Start {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int outFd = -1;        // the write end of the pipe that captures standard output, or -1
  bool nullOut = false;  // standard output to the null device
  bool nullErr = false;  // standard error to the null device
  sigset_t reset{};      // dispositions this process changed: back to the default in the child
  pid_t parent = 0;      // this process
};

// In the new child: reports `err` to the parent through `report` and ends.
[[noreturn]] void childFailed(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Moves `fd` to `target` (the descriptor then survives the exec).
int childRedirect(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
  return ::dup2(fd, target) == target ? 0 : errno;
}

int childOpenAs(const char* path, int flags, int target) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = childRedirect(fd, target);
  if (fd != target) ::close(fd);
  return e;
}

// Starts `how` in a new child; gives 0 and the child's id, or the errno of the failed set-up or
// exec (the child has then been reaped). Called under an interrupt::Hold, so the child starts
// with the handled signals held back and none of this process's handlers can run in it.
int start(const Start& how, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Above standard error, which the child replaces (this process may have started without one).
  for (int& fd : report) {
    if (fd > STDERR_FILENO) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int e = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : report)
        if (other > STDERR_FILENO) ::close(other);
      return e;
    }
  }
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    // Ends with this process however it dies: a SIGKILL sent to this process alone (by
    // `timeout -k`, or to its process group, which the child has left) would otherwise leave the
    // program running unwatched. The parent may have died before the request: then at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFailed(report[1], errno);
    if (::getppid() != how.parent) ::_exit(127);
    // A process group of its own, so that an interrupted run can end the program together with
    // whatever it started (see interrupt.h); the handler passes signals on to the group.
    if (::setpgid(0, 0) != 0) childFailed(report[1], errno);
    // The dispositions this process inherited: what it changed for itself goes back to the
    // default, and a signal ignored when it started (nohup) stays ignored. Then an empty mask.
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&how.reset, s) == 1) ::signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFailed(report[1], errno);
    int e = childOpenAs("/dev/null", O_RDONLY, STDIN_FILENO);
    if (e == 0 && how.outFd >= 0) e = childRedirect(how.outFd, STDOUT_FILENO);
    if (e == 0 && how.nullOut) e = childOpenAs("/dev/null", O_WRONLY, STDOUT_FILENO);
    if (e == 0 && how.nullErr) e = childOpenAs("/dev/null", O_WRONLY, STDERR_FILENO);
    if (e != 0) childFailed(report[1], e);
    // Nothing else this process holds open (a pooled TLS connection, a library's file) reaches
    // the program, or a daemon it leaves behind: standard input, output and error only. The
    // report pipe is kept until the exec closes it.
    if (report[1] > STDERR_FILENO + 1) CloseDescriptors(STDERR_FILENO + 1, report[1] - 1);
    CloseDescriptors(report[1] + 1, ~0U);
    ::execve(how.path, how.argv, environ);
    childFailed(report[1], errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
    return err != 0 ? err : EINVAL;
  }
  return 0;
}

// Whether writing to `fd` can reach anyone: false for a closed descriptor, a pipe whose reader
// went away and a hung-up terminal.
bool writable(int fd) {
  struct pollfd p {fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return true;  // cannot tell: leave it as it is
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// A regular file with an execute bit: what the PATH search accepts.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

errors::Err execError(std::string_view name, std::string_view what) {
  return errors::Plain(fmt::format("exec: \"{}\": {}", name, what));
}

}  // namespace

// ---- ExitError ----

std::string ExitError::Text() const {
  if (WIFEXITED(status_)) return fmt::format("exit status {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const char* desc = ::strsignal(WTERMSIG(status_));
    std::string name = desc != nullptr ? desc : fmt::format("signal {}", WTERMSIG(status_));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("exit status unknown ({})", status_);
}

int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

// ---- LookPath ----

errors::Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (int e = checkExecutable(file); e != 0) {
      return std::unexpected(execError(name, errors::Sys("stat", file, e)->Text()));
    }
    return file;
  }
  const std::string pathVar = env::Get(env::Path);
  std::string_view path = pathVar;
  // An empty or unset PATH names no directory at all; an empty entry names the current one.
  std::vector<std::string> dirs;
  if (!file.empty() && !path.empty()) {
    size_t from = 0;
    while (true) {
      size_t colon = path.find(':', from);
      dirs.emplace_back(path.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
  }
  for (const auto& entry : dirs) {
    std::string_view dir = entry.empty() ? std::string_view(".") : std::string_view(entry);
    std::string candidate;
    candidate.reserve(dir.size() + 1 + file.size());
    candidate.append(dir);
    if (!dir.ends_with('/')) candidate += '/';  // "/usr/bin/" + name gives one slash, as a path join would
    candidate.append(file);
    if (checkExecutable(candidate) == 0) {
      // A program found through a relative PATH entry depends on the working directory;
      // running it would run whatever happens to lie there.
      if (candidate.front() != '/') {
        return std::unexpected(execError(name, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
  }
  return std::unexpected(execError(name, "executable file not found in $PATH"));
}

// ---- Cmd ----

Cmd Command(std::string name, std::initializer_list<std::string> args) {
  Cmd c(std::move(name));
  c.AddArgs(args);
  return c;
}

Cmd Command(std::string name, const std::vector<std::string>& args) {
  Cmd c(std::move(name));
  c.AddArgs(args);
  return c;
}

void Cmd::AddArgs(std::initializer_list<std::string> args) {
  for (const auto& a : args) args_.push_back({a, a});
}

void Cmd::AddArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) args_.push_back({a, a});
}

void Cmd::AddSecretArg(std::string value, std::string display) {
  args_.push_back({std::move(value), std::move(display)});
}

std::string Cmd::LogText() const {
  std::string text = name_;
  for (const auto& a : args_) {
    text += ' ';
    text += a.display;
  }
  return text;
}

std::pair<std::string, errors::Err> Cmd::Output() const { return run(true); }

errors::Status Cmd::Run() const {
  auto [out, err] = run(false);
  if (err) return std::unexpected(err);
  return {};
}

std::pair<std::string, errors::Err> Cmd::run(bool output) const {
  // The lookup comes first; its failure is reported after the debug line, and nothing starts.
  errors::Result<std::string> path = name_.find('/') != std::string::npos ? errors::Result<std::string>(name_)
                                                                          : LookPath(name_);
  if (debugLog_) log::Debug(fmt::format("Running: {}", LogText()));
  if (!path) return {"", path.error()};

  // An argument is handed over as a C string: a NUL byte would silently cut it.
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (args_[i].value.find('\0') != std::string::npos) {
      return {"", execError(name_, fmt::format("argument {} holds a NUL byte, which a program cannot receive", i + 1))};
    }
  }

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(const_cast<char*>(name_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.value.c_str()));
  argv.push_back(nullptr);

  Fd readEnd, writeEnd;
  if (output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"", errors::Sys("pipe", "", errno)};
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }

  // A program writing to a standard output nobody reads would fail or be killed by SIGPIPE;
  // what it would have shown is dropped instead, so the run does not depend on the reader.
  Start how;
  how.path = path->c_str();
  how.argv = argv.data();
  how.outFd = output ? writeEnd.get() : -1;
  how.nullOut = !output && (quietOut_ || !writable(STDOUT_FILENO));
  how.nullErr = quietErr_ || !writable(STDERR_FILENO);
  how.reset = interrupt::ChangedSignals();
  how.parent = ::getpid();

  // What this process has buffered must reach the stream before the child writes to it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();

  // The child is started and recorded under a hold: a signal that arrives meanwhile waits until
  // the run knows the child, so that the handler passes it on and waits for it.
  pid_t pid = 0;
  int rc = 0;
  {
    interrupt::Hold hold;
    rc = start(how, pid);
    if (rc == 0) interrupt::SetChild(pid, output ? readEnd.get() : -1);
  }
  if (rc != 0) return {"", errors::Sys("fork/exec", *path, rc)};
  writeEnd.reset();

  std::string captured;
  errors::Err readErr;
  if (output) {
    auto got = ReadAll(readEnd.get(), fmt::format("the output of \"{}\"", LogText()), outputLimit_);
    if (got) captured = std::move(*got);
    else readErr = got.error();
    // Past the limit the child's further writes fail (or SIGPIPE ends it); it is waited for.
    interrupt::Hold hold;
    interrupt::SetChild(pid, -1);
    readEnd.reset();
  }

  // The child is waited for without being reaped: until it is forgotten, under a hold, its
  // process id cannot be given to another process that the handler would then signal.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int e = errno;
      interrupt::Hold hold;
      interrupt::SetChild(0);
      return {captured, errors::Sys("wait", *path, e)};
    }
  }
  int status = 0;
  {
    interrupt::Hold hold;
    interrupt::SetChild(0);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (readErr) return {"", readErr};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {captured, nullptr};
  return {captured, std::make_shared<ExitError>(status)};
}

}  // namespace ks::helpers
