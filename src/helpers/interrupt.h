#pragma once
// What a run does when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends it.
//
// The handler does only async-signal-safe work, in this order: it passes the signal on to the
// child program that is running, and to its process group (SIGINT in place of SIGQUIT, so that
// the child leaves no core dump), and waits for it to end, reading and dropping what the child
// still writes into a captured output so that the child cannot block on a full pipe. A second
// request during that wait (a child that ignores or defers the first: a hung systemctl, an rpm
// transaction) ends the child and its process group with SIGKILL. A second request is a handled
// signal that arrives kSameRequest or later after the first: copies within that time are the
// same request (GNU timeout sends its one SIGTERM twice, to the program and to its own process
// group; systemd follows SIGTERM with SIGHUP), and a signal the caller left ignored (nohup's
// SIGHUP) is no request at all. The handler then removes every registered
// temporary file and then every registered temporary directory, runs the command that starts
// the agent again when one is armed (the run stopped an agent that was running), and finally
// ends the process by the same signal with its default action, so the caller sees "killed by
// SIGxxx" as from any interrupted program (a shell reports 128+N). SIGQUIT ends it without a
// core dump: the process's memory holds the API key.
//
// The restart runs in a session of its own, with standard input, output and error only: a second
// Ctrl-C, or the terminal hanging up, does not reach it. It is bounded (kRestartLimit, systemd's
// default stop timeout): a restart that has not ended by then is killed with its process group,
// and an error line in the log says so.
//
// SIGPIPE is ignored: a reader of standard output that went away makes writes fail with EPIPE
// instead of ending the run half-way, and the run's outcome does not depend on it. SIGCHLD is
// set to its default action: a parent that ignored it would otherwise make every child reap
// itself, and waiting for it fail.
//
// A signal ignored when the program started (nohup, a script's background job) stays ignored,
// in this process and in every program it starts; only the dispositions this program changed
// are reset for its children (see ChangedSignals).
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ks::helpers::interrupt {

// Installs the handlers; called once at program start, before any other thread exists.
void Install();

// The signals whose disposition Install changed (its handlers, and SIGPIPE unless it was ignored
// already): a child program gets them back at their default action. Empty before Install.
sigset_t ChangedSignals();

// Holds the handled signals back in the calling thread while it lives; one that arrives
// meanwhile is handled when the hold ends. Starting a child and recording it, and forgetting a
// child and reaping it, each happen under a hold: the handler never finds a child it does not
// know about, nor a process id that is no longer this run's child.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  sigset_t old_;
};

// A path the handler removes; gives the registration's slot (-1 when the table is full or the
// path too long: the path is then cleaned up only by its owner).
int RegisterPath(const std::string& path, bool isDir);
void Unregister(int slot);

// The child program that runs now (0: none), and the read end of the pipe that captures its
// output (-1: none), which the handler drains while it waits for the child. Called under a Hold;
// a captured output is forgotten (SetChild(pid, -1)) before its descriptor is closed.
void SetChild(pid_t pid, int outputFd = -1);

inline constexpr std::chrono::seconds kRestartLimit{90};

// How long after the first signal a further one is still the same request (see above).
inline constexpr std::chrono::milliseconds kSameRequest{1000};

// `argv` (argv[0] an absolute path) is run by the handler before it ends the process, for at most
// `limit`. Disarmed by Disarm or by arming another command.
void ArmRestart(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kRestartLimit);
void DisarmRestart();
bool RestartArmed();

}  // namespace ks::helpers::interrupt
