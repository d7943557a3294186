// Owned descriptors, temporary files and directories, whole-file reads and atomic writes.
#include "helpers/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "helpers/interrupt.h"
#include "log/log.h"

namespace ks::helpers {

// ---- Fd ----

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // a failing close of a descriptor given up changes nothing
  fd_ = fd;
}

errors::Status Fd::Close(std::string_view path) {
  if (fd_ < 0) return {};
  int rc = ::close(release());
  // After EINTR the descriptor is gone on Linux; only a real failure is reported.
  if (rc != 0 && errno != EINTR) return std::unexpected(errors::Sys("close", path, errno));
  return {};
}

// ---- reading and writing ----

errors::Err TooLarge(std::string_view what, std::size_t limit) {
  return errors::Plain(fmt::format("{} is larger than the limit of {} bytes", what, limit));
}

errors::Result<std::string> ReadAll(int fd, std::string_view what, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    // Never ask for more than one byte past the limit: that byte is enough to know.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) return std::unexpected(TooLarge(what, limit));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(errors::Sys("read", what, errno));
    }
  }
}

errors::Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Sys("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path, std::string_view what, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errors::Sys("open", path, errno));
  auto content = ReadAll(fd.get(), what, limit);
  if (!content && errors::As<errors::SystemError>(content.error())) {
    // The read error names the file, not the description.
    int e = errors::As<errors::SystemError>(content.error())->Errno();
    return std::unexpected(errors::Sys("read", path, e));
  }
  return content;
}

// ---- lock ----

errors::Result<std::optional<Fd>> TryLock(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == ENOENT) {
    // A minimal root (a container, a chroot) may lack the lock's folder: make it as the
    // system would (0755), then try once more.
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (!dir.empty()) {
      if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755);  // whatever the umask
      } else if (errno != EEXIST) {
        return std::unexpected(errors::Sys("mkdir", dir, errno));
      }
    }
    fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd) return std::unexpected(errors::Sys("open", path, errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>();
    if (errno != EINTR) return std::unexpected(errors::Sys("lock", path, errno));
  }
  return std::optional<Fd>(std::move(fd));
}

// ---- owned temporary paths ----

namespace detail {

OwnedPath::OwnedPath(std::string path, bool isDir) : path_(std::move(path)), slot_(interrupt::RegisterPath(path_, isDir)) {}

OwnedPath& OwnedPath::operator=(OwnedPath&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::exchange(o.path_, {});
    slot_ = std::exchange(o.slot_, -1);
  }
  return *this;
}

void OwnedPath::release() {
  interrupt::Unregister(std::exchange(slot_, -1));
  path_.clear();
}

}  // namespace detail

errors::Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          mode_t mode) {
  // Created exclusively with a fresh random number until the name was not taken.
  std::random_device entropy;
  std::mt19937 rng(entropy());
  int e = EEXIST;
  for (int attempt = 0; attempt < 10000 && e == EEXIST; ++attempt) {
    std::string path = fmt::format("{}/{}{}{}", dir, prefix, rng(), suffix);
    // Created and registered with the interruption handler under one hold: a signal in between
    // would leave the file behind.
    interrupt::Hold hold;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(std::move(path), Fd(fd));
    e = errno;
  }
  return std::unexpected(errors::Sys("createtemp", fmt::format("{}/{}*{}", dir, prefix, suffix), e));
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    logRemoval_ = o.logRemoval_;
  }
  return *this;
}

void TempFile::Keep() {
  fd_.reset();
  path_.release();
}

void TempFile::Remove() {
  fd_.reset();
  if (path_.empty()) return;
  if (logRemoval_) log::Debug(fmt::format("Removing temporary file {} ...", path_.get()));
  ::unlink(path_.get().c_str());  // a failure to delete is ignored
  path_.release();
}

errors::Result<TempDir> TempDir::Create(const std::string& parent, std::string_view prefix) {
  std::string tmpl = fmt::format("{}/{}XXXXXX", parent, prefix);
  interrupt::Hold hold;  // as in TempFile::Create
  if (::mkdtemp(tmpl.data()) == nullptr) {
    int e = errno;
    return std::unexpected(errors::Sys("mkdtemp", tmpl, e));
  }
  return TempDir(std::move(tmpl));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_.get(), ec);
  path_.release();
}

// ---- atomic replacement ----

std::expected<void, AtomicWriteError> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                                                      mode_t keepMask) {
  auto fail = [](AtomicWriteError::Step step, errors::Err err) {
    return std::unexpected(AtomicWriteError{step, std::move(err)});
  };
  std::string dir = ".";
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  struct stat old {};
  bool replacing = ::lstat(path.c_str(), &old) == 0;
  // Something other than a file in the place (a directory, a device) is not replaced.
  if (replacing && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    return fail(AtomicWriteError::create, errors::Sys("open", path, S_ISDIR(old.st_mode) ? EISDIR : EEXIST));
  }
  replacing = replacing && S_ISREG(old.st_mode);
  // A name systemd and most readers of configuration folders pass over: hidden, no ".conf".
  auto tmp = TempFile::Create(dir, "." + base + ".", ".tmp", mode & 0777);
  if (!tmp) return fail(AtomicWriteError::create, tmp.error());

  if (replacing) {
    // The replacement is the same file to its readers: owner, group and mode carry over. Only
    // root may give a file away; an unprivileged caller keeps its own ownership.
    if (::fchown(tmp->fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return fail(AtomicWriteError::write, errors::Sys("chown", tmp->path(), errno));
    }
    if (::fchmod(tmp->fd(), old.st_mode & 07777 & keepMask) != 0) {
      return fail(AtomicWriteError::write, errors::Sys("chmod", tmp->path(), errno));
    }
  }
  if (auto ok = WriteAll(tmp->fd(), data, tmp->path()); !ok) return fail(AtomicWriteError::write, ok.error());
  if (::fsync(tmp->fd()) != 0) return fail(AtomicWriteError::write, errors::Sys("fsync", tmp->path(), errno));
  if (auto ok = tmp->Close(); !ok) return fail(AtomicWriteError::write, ok.error());
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
    return fail(AtomicWriteError::write, errors::Sys("rename", path, errno));
  }
  tmp->Keep();
  // The rename itself reaches the disk with the directory; a failure here leaves a correct file.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
  return {};
}

}  // namespace ks::helpers
