#pragma once
// A directory of fake programs put first on PATH, each recording how it was called.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/fs.h"

namespace ks::testsupport {

// The rest of PATH stays behind the fake directory (so /bin/sh and the tools the scripts use are
// found), unless only the fakes are asked for. Every fake program appends one line to a shared
// record: its name and its arguments separated by blanks.
class FakeBin {
 public:
  FakeBin() : path_("PATH", bin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {}
  explicit FakeBin(bool onlyFakes) : path_("PATH", onlyFakes ? bin() : bin() + ":/usr/bin:/bin") {}

  std::string bin() {
    std::filesystem::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }
  std::string recordPath() const { return dir_ / "record"; }

  // A program `name` that records its call and then runs `body` (sh).
  void Add(const std::string& name, const std::string& body = "exit 0") {
    std::string script = "#!/bin/sh\nprintf '%s' \"" + name + "\" >> '" + recordPath() +
                         "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + recordPath() +
                         "'; done\nprintf '\\n' >> '" + recordPath() + "'\n" + body + "\n";
    WriteFile(dir_ / ("bin/" + name), script, 0755);
  }

  // Makes the real program `name` (found on the original PATH) available in the fake directory.
  void Link(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      std::string real = std::string(dir) + "/" + name;
      if (::access(real.c_str(), X_OK) == 0) {
        std::filesystem::create_symlink(real, bin() + "/" + name);
        return;
      }
    }
  }

  // The recorded calls, one per line, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(recordPath()));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace ks::testsupport
