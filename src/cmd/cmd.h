#pragma once
// The command line of ks-installer:
//
//   ks-installer API_KEY [PLAN_ID_1 [PLAN_ID_2 ...]] [flags]
//
// Long flags take their value as the next argument or after "=", "--" ends the flags, flags and
// positional arguments may be interleaved, and the last occurrence of a flag wins. Help, version
// and failure output follow the usual layout of generated command-line help.
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "cmd/quote.h"
#include "errors/errors.h"

namespace ks::cmd {

// Parses the command line (argv[0] is the program) and runs the enrolment; prints help, version
// and failure output. The API key is blanked in argv once it has been read.
errors::Status Execute(int argc, char** argv);

// ----- the pieces Execute is made of -----

using runFunc =
    std::function<errors::Status(const std::string& apiKey, const std::vector<std::string>& plans, flags& f)>;

// Execute on `args` (without the program name), with `version` as the version text (empty: no
// --version flag), `run` as the run step, and the given output streams. The argument holding the
// API key is overwritten in place once it has been copied.
errors::Status executeArgs(std::span<char*> args, std::string_view version, const runFunc& run, std::FILE* out,
                           std::FILE* err);

// What the parser read.
struct parsedArgs {
  std::vector<std::string> positional;
  std::vector<size_t> positionalIndex;  // index in the input of each positional argument
  bool help = false;
  bool version = false;
};

// Reads `args` into `f`. Stops at the first error; `out` keeps what was read until then.
errors::Status parseArgs(const std::vector<std::string>& args, bool withVersion, flags& f, parsedArgs& out);

// The help output (also the usage shown under an error), ending with one newline.
std::string helpText(bool withVersion);

// Overwrites the text of one argument with 'x' characters, keeping its length, so that the
// process's command line no longer shows it.
void scrubArg(char* arg);
// Overwrites the password of a proxy URL in `arg` (as http::ProxyPasswordSpan finds it) with 'x'
// characters; an argument without one stays as it is.
void scrubProxyPassword(char* arg);


}  // namespace ks::cmd
