#pragma once
// Running external programs and downloading to temporary files.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace ks::helpers {

// One argument: what the program receives, and what the log shows in its place.
struct cmdArg {
  std::string value;
  std::string display;
};

// An external program run from an argument vector, never through a shell.
class Cmd {
 public:
  // `name` is looked up on PATH unless it holds a "/".
  explicit Cmd(std::string name) : name_(std::move(name)) {}

  void AddArgs(std::initializer_list<std::string> args);
  void AddArgs(const std::vector<std::string>& args);
  void AddSecretArg(std::string value, std::string display);
  void Debug(bool on) { debugLog_ = on; }
  void QuietErr(bool on) { quietErr_ = on; }

  // Runs with stdout captured; stderr passed through unless QuietErr. Gives the captured bytes
  // (also when the program failed) and the error: lookup failure, start failure,
  // "exit status N" or "signal: NAME".
  std::pair<std::string, errors::Err> Output() const;
  // Runs with stdout and stderr passed through.
  errors::Status Run() const;

  const std::string& name() const { return name_; }
  const std::vector<cmdArg>& args() const { return args_; }

 private:
  std::pair<std::string, errors::Err> run(bool output) const;

  std::string name_;
  std::vector<cmdArg> args_;
  bool quietOut_ = false;
  bool quietErr_ = false;
  bool debugLog_ = false;
};

Cmd Command(std::string name, std::initializer_list<std::string> args = {});

// Finds `name` on PATH (or checks it when it holds a "/"); the error reads
//   exec: "name": executable file not found in $PATH
errors::Result<std::string> LookPath(std::string_view name);

// Removes the temporary file made by DownloadTemp (logs "Removing temporary file %s ...").
using RemoveFunc = std::function<void()>;

struct Download {
  std::string path;  // empty on failure
  RemoveFunc remove;
  errors::Err err;
};

// Downloads `url` into a new 0600 file "base-RANDOM.ext" in $TMPDIR (else /tmp) over the shared
// transport. The caller calls `remove` exactly once, also after an error.
Download DownloadTemp(const std::string& url);

std::pair<std::string, std::string> splitFilename(std::string_view url);

}  // namespace ks::helpers
