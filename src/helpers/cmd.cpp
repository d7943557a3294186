// Cmd: external programs started with posix_spawn from an argument vector.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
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

#include "helpers/env.h"
#include "helpers/file.h"
#include "helpers/helpers.h"
#include "helpers/interrupt.h"
#include "log/log.h"

extern char** environ;

namespace ks::helpers {

namespace {

// posix_spawn's attribute objects, destroyed when they go out of scope. `ok` is false when the
// initialisation failed (then there is nothing to destroy).
struct SpawnActions {
  posix_spawn_file_actions_t a;
  int rc = posix_spawn_file_actions_init(&a);
  ~SpawnActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&a);
  }
  SpawnActions() = default;
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t a;
  int rc = posix_spawnattr_init(&a);
  ~SpawnAttr() {
    if (rc == 0) posix_spawnattr_destroy(&a);
  }
  SpawnAttr() = default;
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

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

  // Each set-up call is checked: a child started without the redirections or signal set-up it
  // was meant to get would read the terminal, write where it should not, or inherit this
  // process's handlers' effects.
  SpawnActions actions;
  SpawnAttr attr;
  int rc = actions.rc != 0 ? actions.rc : attr.rc;
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output) rc = posix_spawn_file_actions_adddup2(&actions.a, writeEnd.get(), STDOUT_FILENO);
  // A program writing to a standard output nobody reads would fail or be killed by SIGPIPE;
  // what it would have shown is dropped instead, so the run does not depend on the reader.
  if (rc == 0 && !output && (quietOut_ || !writable(STDOUT_FILENO))) {
    rc = posix_spawn_file_actions_addopen(&actions.a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && (quietErr_ || !writable(STDERR_FILENO))) {
    rc = posix_spawn_file_actions_addopen(&actions.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else this process holds open (a pooled TLS connection, a library's file) reaches the
  // child, or a daemon the child leaves behind: it starts with standard input, output and error only.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.a, STDERR_FILENO + 1);

  // The child starts with an empty mask and with the dispositions this process inherited: what
  // the process changed for itself goes back to the default, and a signal ignored when it
  // started (nohup) stays ignored.
  sigset_t reset = interrupt::ChangedSignals();
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.a, &reset);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.a, &none);
  // A process group of its own, so that an interrupted run can end the program together with
  // whatever it started (see interrupt.h); the handler passes signals on to the group.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.a, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (rc != 0) return {"", errors::Sys("fork/exec", *path, rc)};

  // What this process has buffered must reach the stream before the child writes to it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();

  // glibc's posix_spawn holds signals back until the child has started and delivers them
  // before it returns: the hold makes such a signal wait until the child is recorded, so that
  // the handler passes it on and waits for the child.
  pid_t pid = 0;
  {
    interrupt::Hold hold;
    rc = ::posix_spawn(&pid, path->c_str(), &actions.a, &attr.a, argv.data(), environ);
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
