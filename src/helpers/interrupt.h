#pragma once
// What a run does when SIGINT, SIGTERM or SIGHUP ends it.
//
// The handler does only async-signal-safe work, in this order: it passes the signal on to the
// child program that is running (and waits for it to end), removes every registered temporary
// file and then every registered temporary directory, runs the command that starts the agent
// again when one is armed (the run stopped an agent that was running), and finally ends the
// process by the same signal with its default action, so the caller sees "killed by SIGxxx"
// as from any interrupted program (a shell reports 128+N).
//
// SIGPIPE is ignored: a reader of standard output that went away makes writes fail with EPIPE
// instead of ending the run half-way, and the run's outcome does not depend on it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ks::helpers::interrupt {

// Installs the handlers; called once at program start.
void Install();

// A path the handler removes; gives the registration's slot (-1 when the table is full or the
// path too long: the path is then cleaned up only by its owner).
int RegisterPath(const std::string& path, bool isDir);
void Unregister(int slot);

// The child program that runs now (0: none).
void SetChild(pid_t pid);

// `argv` (argv[0] an absolute path) is run by the handler before it ends the process. Disarmed
// by Disarm or by arming another command.
void ArmRestart(const std::vector<std::string>& argv);
void DisarmRestart();
bool RestartArmed();

}  // namespace ks::helpers::interrupt
