#pragma once
// What each of this project's programs does first, before it reads its command line.

namespace ks::helpers {

// No core dump, whatever ends the process (a crash, an abort, SIGQUIT): its memory may hold the
// API key, the activation code and proxy passwords. Sets the dumpable flag off and the core size
// limit to 0 (a user-mode emulator such as qemu-user dumps its guest's memory itself and ignores
// the flag; programs started later inherit the limit). Then opens the null device on any of the
// three standard descriptors the caller left closed, which the next file opened would otherwise
// take (and log lines would land in it).
void ProtectProcess() noexcept;

}  // namespace ks::helpers
