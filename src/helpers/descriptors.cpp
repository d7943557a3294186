// CloseDescriptors: close_range, or the descriptors /proc/self/fd lists.
#include "helpers/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "helpers/dirents.h"

namespace ks::helpers {

namespace {

// The descriptor a /proc/self/fd entry names, or -1.
long entryNumber(const char* name) {
  long fd = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || fd > 0x7fffffffL / 10) return -1;
    fd = fd * 10 + (*c - '0');
  }
  return *name != '\0' ? fd : -1;
}

// Closes what /proc/self/fd lists in the range; false when it could not be read to its end.
bool closeListed(unsigned from, unsigned to) {
  int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  // The listing goes by descriptor number, so closing the ones already read moves nothing.
  bool whole = ForEachEntry(dir, [=](const char* name) {
    long fd = entryNumber(name);
    if (fd >= 0 && fd != dir && static_cast<unsigned long>(fd) >= from && static_cast<unsigned long>(fd) <= to)
      ::close(static_cast<int>(fd));
  });
  ::close(dir);
  return whole;
}

}  // namespace

void CloseDescriptors(unsigned from, unsigned to) noexcept {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
  if (closeListed(from, to)) return;
  constexpr unsigned cap = 65536;
  struct rlimit lim {};
  unsigned top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < cap ? static_cast<unsigned>(lim.rlim_cur) : cap;
  for (unsigned fd = from; fd <= to && fd < top; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace ks::helpers
