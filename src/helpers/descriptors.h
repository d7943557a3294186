#pragma once
// Closing inherited descriptors in a new child, between fork and exec.

namespace ks::helpers {

// Closes the open descriptors from `from` to `to`. System calls only, no allocation: safe in a
// child between fork and exec. close_range where the kernel has it (5.9 on); before, the open
// descriptors that /proc/self/fd lists, so a descriptor limit of 2^30 costs nothing; without
// /proc, every number below the limit, at most 65536.
void CloseDescriptors(unsigned from, unsigned to) noexcept;

}  // namespace ks::helpers
