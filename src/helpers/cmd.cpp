// Cmd: external programs started with posix_spawn from an argument vector.
#include <fcntl.h>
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

#include "helpers/helpers.h"
#include "log/log.h"

extern char** environ;

namespace ks::helpers {

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// posix_spawn's attribute objects, destroyed when they go out of scope.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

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
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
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

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions.a, writeEnd.get(), STDOUT_FILENO);
  } else if (quietOut_) {
    posix_spawn_file_actions_addopen(&actions.a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (quietErr_) posix_spawn_file_actions_addopen(&actions.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The child starts with default signal dispositions and an empty mask, whatever this process
  // has set for itself.
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // What this process has buffered must reach the stream before the child writes to it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions.a, &attr.a, argv.data(), environ);
  if (rc != 0) return {"", errors::Sys("fork/exec", *path, rc)};
  writeEnd.reset();

  std::string captured;
  errors::Err readErr;
  if (output) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        captured.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        readErr = errors::Sys("read", "|0", errno);
        break;
      }
    }
    readEnd.reset();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {captured, errors::Sys("wait", *path, errno)};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {captured, readErr};
  return {captured, std::make_shared<ExitError>(status)};
}

}  // namespace ks::helpers
