#pragma once
// Owned file handles, self-removing temporary files and directories, and whole-file reads and
// writes. Every descriptor and temporary path has exactly one owner, so every exit path (an
// error, an exception, an interruption by a signal) cleans up.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace ks::helpers {

// A file descriptor, closed when its owner goes away. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (a failing close is ignored) and takes `fd`.
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result ("close PATH: ..." on failure).
  errors::Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Reads everything up to end of file. More than `limit` bytes is an error that names `what` and
// the limit; the read stops there, so memory stays bounded whatever the source sends.
errors::Result<std::string> ReadAll(int fd, std::string_view what, std::size_t limit);
// Writes all of `data`, retrying short writes and EINTR. `path` names the file in the error.
errors::Status WriteAll(int fd, std::string_view data, std::string_view path);

// The whole file at `path`, at most `limit` bytes ("open PATH: No such file or directory" and
// the like as SystemError, so a caller can tell a missing file apart).
errors::Result<std::string> ReadFile(const std::string& path, std::string_view what, std::size_t limit);

// The error of an input larger than its limit: "<what> is larger than the limit of <N> bytes".
errors::Err TooLarge(std::string_view what, std::size_t limit);

// A new file created exclusively (mode 0600) in `dir`, named prefix + random number + suffix,
// removed when its owner goes away unless Keep() was called. Move-only. While it exists, its
// path is also known to the interruption handler (helpers/interrupt.h), which removes it when
// the run is ended by a signal.
class TempFile {
 public:
  static errors::Result<TempFile> Create(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                         mode_t mode = 0600);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor now (the file stays); reports a failing close.
  errors::Status Close() { return fd_.Close(path_); }
  // The file no longer belongs to this object (it was renamed into place): nothing is removed.
  void Keep();
  // When on, removing the file writes the debug line "Removing temporary file PATH ...".
  void LogRemoval(bool on) { logRemoval_ = on; }
  // Removes the file now (a second call does nothing).
  void Remove();

 private:
  TempFile(std::string path, Fd fd, int slot) : path_(std::move(path)), fd_(std::move(fd)), slot_(slot) {}
  std::string path_;
  Fd fd_;
  int slot_ = -1;  // registration with the interruption handler
  bool logRemoval_ = false;
};

// A new private directory (0700) in `parent`, named prefix + six random characters, removed
// with its content when its owner goes away. Move-only; known to the interruption handler
// like TempFile.
class TempDir {
 public:
  static errors::Result<TempDir> Create(const std::string& parent, std::string_view prefix);
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  TempDir(std::string path, int slot) : path_(std::move(path)), slot_(slot) {}
  void remove();
  std::string path_;
  int slot_ = -1;
};

// An exclusive lock (flock) on the file at `path`, created 0600 when missing and never followed
// through a symbolic link; held while the returned descriptor lives (children never inherit
// it). nullopt when another process holds it.
errors::Result<std::optional<Fd>> TryLock(const std::string& path);

// Replaces the file at `path` with `data` atomically: a temporary file in the same directory is
// written, flushed to disk and renamed over `path`, and the directory is flushed. On any failure
// the old file is left exactly as it was and the temporary file is gone.
//
// The new file gets the mode `mode` (reduced by the umask) when `path` does not exist; otherwise
// it keeps the old file's owner, group and mode, masked with `keepMask` (07777: unchanged).
struct AtomicWriteError {
  enum Step { create, write } step;  // creating the temporary file, or anything after it
  errors::Err err;
};
std::expected<void, AtomicWriteError> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                                                      mode_t keepMask = 07777);

}  // namespace ks::helpers
