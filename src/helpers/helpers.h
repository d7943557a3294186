#pragma once
// Running external programs and downloading to temporary files (file handles and temporary
// files: helpers/file.h; environment names: helpers/env.h; signals: helpers/interrupt.h).
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "helpers/env.h"
#include "helpers/file.h"

namespace ks::helpers {

// One argument: what the program receives, and what the log shows in its place.
struct cmdArg {
  std::string value;
  std::string display;
};

// An external program run from an argument vector, never through a shell. Its standard input is
// the null device; it inherits this process's environment and working directory.
class Cmd {
 public:
  // `name` is looked up on PATH (when the command runs) unless it holds a "/".
  explicit Cmd(std::string name) : name_(std::move(name)) {}

  void AddArgs(std::initializer_list<std::string> args);
  void AddArgs(const std::vector<std::string>& args);
  // An argument whose value the log never shows: `display` stands in its place.
  void AddSecretArg(std::string value, std::string display);
  // Writes the debug line "Running: <name> <display texts>" before the program starts.
  void Debug(bool on) { debugLog_ = on; }
  // Discards the program's standard error.
  void QuietErr(bool on) { quietErr_ = on; }
  // The most bytes of standard output Output keeps; more is an error naming the command and the
  // limit (the output is then discarded). Every captured output in this program is a short text.
  void OutputLimit(std::size_t bytes) { outputLimit_ = bytes; }
  static constexpr std::size_t defaultOutputLimit = 1 << 20;

  // Runs with stdout captured; stderr passed through unless QuietErr. Gives the captured bytes
  // (also when the program failed) and the error (null on exit status 0): the lookup failure,
  // the start failure, "exit status N" or "signal: NAME".
  std::pair<std::string, errors::Err> Output() const;
  // Runs with stdout and stderr passed through.
  errors::Status Run() const;

  const std::string& name() const { return name_; }
  const std::vector<cmdArg>& args() const { return args_; }
  // The text the debug line shows: the name and the display texts, joined by blanks.
  std::string LogText() const;

 private:
  std::pair<std::string, errors::Err> run(bool output) const;

  std::string name_;
  std::vector<cmdArg> args_;
  bool quietOut_ = false;
  bool quietErr_ = false;
  bool debugLog_ = false;
  std::size_t outputLimit_ = defaultOutputLimit;
};

Cmd Command(std::string name, std::initializer_list<std::string> args = {});
Cmd Command(std::string name, const std::vector<std::string>& args);

// A program that ran and did not end with exit status 0.
class ExitError final : public errors::Error {
 public:
  // `status` as waitpid reports it.
  explicit ExitError(int status) : status_(status) {}
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string Text() const override;
  // The exit status, or -1 when the program ended by a signal.
  int ExitCode() const;

 private:
  int status_;
};

// Finds `name` on PATH (or checks it when it holds a "/"); a missing program gives
//   exec: "name": executable file not found in $PATH
errors::Result<std::string> LookPath(std::string_view name);

// Downloads `url` into a new 0600 file "base-RANDOM.ext" in `dir` over the shared transport. A
// final status outside 2xx is an error naming `url` and the status. The file removes itself when the returned owner goes away
// (writing the debug line "Removing temporary file PATH ..."); after a failed request, an error
// status or a failed copy it is already gone.
errors::Result<TempFile> DownloadTemp(const std::string& url, const std::string& dir = env::TempDir());

// The base name and extension (dot included) of the last "/"-separated piece of `url`.
std::pair<std::string, std::string> splitFilename(std::string_view url);

}  // namespace ks::helpers
