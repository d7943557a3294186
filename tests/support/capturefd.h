#pragma once
// Redirects a standard stream (1 or 2) into a temporary file while it lives.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/fs.h"

namespace ks::testsupport {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~CaptureFd() {
    restore();
    if (file_) std::fclose(file_);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Restores the stream and gives what was written to it.
  std::string Take() {
    restore();
    return ReadStream(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace ks::testsupport
