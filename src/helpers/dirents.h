#pragma once
// Reading a directory with system calls only (opendir allocates): for a child between fork and
// exec, and for a signal handler.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace ks::helpers {

// Calls `each(name)` for every entry of the open directory `dir` but "." and "..". False when it
// could not be read to its end.
template <class Each>
bool ForEachEntry(int dir, Each&& each) {
  alignas(8) char buf[4096];
  long n;
  while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) each(name);
      at += reclen;
    }
  }
  return n == 0;
}

}  // namespace ks::helpers
